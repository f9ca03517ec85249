import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { EditorState, type Extension } from "@codemirror/state";
import { ensureSyntaxTree } from "@codemirror/language";
import { go } from "../src/editor/go";
import { javascript } from "@codemirror/lang-javascript";
import { changedLines, parseDiff } from "../src/git/diff";
import { blameLines, lineMap, placeChanges } from "../src/editor/blame";
import { stickyLinesAt, symbolPath } from "../src/editor/marks";
import { folderMask } from "../src/files/tree";

const MODIFIED = `diff --git a/src/a.go b/src/a.go
index 1111111..2222222 100644
--- a/src/a.go
+++ b/src/a.go
@@ -1,5 +1,6 @@
 package a
-var x = 1
+var x = 2
+var y = 3
 
 func f() {
-}
\\ No newline at end of file
+}
`;

describe("unified diffs", () => {
  test("files, hunks and rows with both sides' line numbers", () => {
    const [f, ...rest] = parseDiff(MODIFIED);
    assert.equal(rest.length, 0);
    assert.equal(f!.oldPath, "src/a.go");
    assert.equal(f!.newPath, "src/a.go");
    const h = f!.hunks[0]!;
    assert.deepEqual([h.oldStart, h.oldCount, h.newStart, h.newCount], [1, 5, 1, 6]);
    assert.deepEqual(
      h.rows.map((r) => [r.kind, r.old ?? null, r.new ?? null, r.text]),
      [
        ["context", 1, 1, "package a"],
        ["del", 2, null, "var x = 1"],
        ["add", null, 2, "var x = 2"],
        ["add", null, 3, "var y = 3"],
        ["context", 3, 4, ""],
        ["context", 4, 5, "func f() {"],
        ["del", 5, null, "}"],
        ["add", null, 6, "}"],
      ],
    );
    assert.equal(h.rows[6]!.noEol, true);
    assert.equal(h.rows[7]!.noEol, undefined);
  });

  test("file heads: new, deleted, renamed, binary and quoted paths", () => {
    const text = [
      "diff --git a/new.txt b/new.txt",
      "new file mode 100644",
      "--- /dev/null",
      "+++ b/new.txt",
      "@@ -0,0 +1 @@",
      "+hi",
      "diff --git a/old.txt b/old.txt",
      "deleted file mode 100644",
      "--- a/old.txt",
      "+++ /dev/null",
      "@@ -1 +0,0 @@",
      "-bye",
      "diff --git a/x.ts b/y.ts",
      "similarity index 100%",
      "rename from x.ts",
      "rename to y.ts",
      "diff --git a/i.png b/i.png",
      "Binary files a/i.png and b/i.png differ",
      'diff --git "a/caf\\303\\251.md" "b/caf\\303\\251.md"',
      '--- "a/caf\\303\\251.md"',
      '+++ "b/caf\\303\\251.md"',
      "@@ -1 +1 @@",
      "-a",
      "+b",
      "",
    ].join("\n");
    const files = parseDiff(text);
    assert.deepEqual(
      files.map((f) => [f.oldPath, f.newPath, f.binary, f.hunks.length]),
      [
        ["", "new.txt", false, 1],
        ["old.txt", "", false, 1],
        ["x.ts", "y.ts", false, 0],
        ["i.png", "i.png", true, 0],
        ["café.md", "café.md", false, 1],
      ],
    );
  });

  test("changed lines of the new side", () => {
    const cases: [string, string, [number, string][]][] = [
      ["a change and an addition", MODIFIED, [[2, "modified"], [3, "modified"], [6, "modified"]]],
      ["lines added at the top", "@@ -0,0 +1,2 @@\n+a\n+b\n", [[1, "added"], [2, "added"]]],
      ["lines deleted in the middle", "@@ -2,3 +2,1 @@\n a\n-b\n-c\n", [[3, "deleted"]]],
      ["everything deleted", "@@ -1,2 +0,0 @@\n-a\n-b\n", [[1, "deleted"]]],
      ["a deletion after line 4 with no context", "@@ -5 +4,0 @@\n-gone\n", [[5, "deleted"]]],
      ["two hunks", "@@ -1 +1 @@\n-a\n+A\n@@ -10,0 +11 @@\n+k\n", [[1, "modified"], [11, "added"]]],
    ];
    for (const [what, diff, want] of cases)
      assert.deepEqual(changedLines(parseDiff(diff)).map((c) => [c.line, c.kind]), want, what);
  });

  test("marks of the saved text placed on unsaved text", () => {
    const saved = "a\nb\nc\nd\n";
    const now = "new\na\nb\nd\n"; // a line typed on top, c deleted
    assert.deepEqual(placeChanges(changedLines(parseDiff("@@ -2 +2 @@\n-x\n+b\n@@ -3,0 +4 @@\n+d\n")), saved, now), [
      { line: 3, kind: "modified" },
      { line: 4, kind: "added" },
    ]);
    const map = lineMap(saved, now);
    assert.deepEqual([1, 2, 3, 4, 5].map(map), [2, 3, 0, 4, 0]);
  });
});

describe("blame on the current text", () => {
  test("runs of the saved file follow the lines, typed lines are not committed", () => {
    const commits = [
      { id: "a".repeat(40), author: "Ada", date: "2026-01-02T10:00:00Z", subject: "one", parents: [], email: "" },
      { id: "b".repeat(40), author: "Bo", date: "2026-02-03T10:00:00Z", subject: "two", parents: [], email: "" },
    ];
    const r = { commits, ranges: [{ line: 1, count: 2, commit: 0 }, { line: 3, count: 1, commit: -1 }, { line: 4, count: 1, commit: 1 }] };
    const saved = "a\nb\nc\nd\n";
    const b = blameLines(r, saved, "a\nnew\nb\nc\nd\n");
    assert.deepEqual([...b.lineCommit], [0, null, 0, null, 1]);
    assert.deepEqual([...blameLines(r, saved, saved).lineCommit], [0, 0, null, 1]);
    // Without a final line break the last line counts; an empty text has none.
    assert.deepEqual([...blameLines(r, saved, "a\nb\nc\nd\ntyped").lineCommit], [0, 0, null, 1, null]);
    assert.deepEqual([...blameLines(r, saved, "").lineCommit], []);
  });
});

describe("the syntax around the caret", () => {
  // A state whose syntax tree is whole: creating a state parses only for a few
  // milliseconds, and the tree parsed further is the state's only after an update.
  const parsed = (doc: string, language: Extension) => {
    const s = EditorState.create({ doc, extensions: [language] });
    ensureSyntaxTree(s, s.doc.length, 5000);
    return s.update({}).state;
  };
  const goState = (doc: string) => parsed(doc, go);
  const GO = "package a\n\ntype T struct {\n\tx int\n}\n\nfunc (t T) Run() {\n\tif t.x > 0 {\n\t\tfor {\n\t\t\tif true {\n\t\t\t\tprintln()\n\t\t\t}\n\t\t}\n\t}\n}\n";

  test("the symbol path names the method, outermost first", () => {
    const s = goState(GO);
    const at = (line: number) => symbolPath(s, s.doc.line(line).from + 2).map((x) => `${x.name}@${x.line}:${x.col}`);
    assert.deepEqual(at(11), ["Run@7:12"]);
    assert.deepEqual(at(4), ["T@3:6"]);
    assert.deepEqual(at(1), []);
    const ts = parsed("class A {\n  go() {\n    return 1;\n  }\n}\n", javascript({ typescript: true }));
    assert.deepEqual(symbolPath(ts, ts.doc.line(3).from + 4).map((x) => x.name), ["A", "go"]);
  });

  test("sticky lines: the openers of the blocks holding a line, at most three, innermost last", () => {
    const s = goState(GO);
    assert.deepEqual(stickyLinesAt(s, 11), [8, 9, 10]);
    assert.deepEqual(stickyLinesAt(s, 9), [7, 8]);
    assert.deepEqual(stickyLinesAt(s, 6), []);
    assert.deepEqual(stickyLinesAt(s, 1), []);
  });
});

test("a folder as a file mask", () => {
  const cases: [string, string | undefined][] = [
    ["", ""],
    ["src", "src/"],
    ["src/lib", "src/lib/"],
    ["a,b", undefined],
    ["w*ld", undefined],
    ["!x", undefined],
    ["[x]", undefined],
    [" pad", undefined],
  ];
  for (const [path, mask] of cases) assert.equal(folderMask(path), mask, path);
});
