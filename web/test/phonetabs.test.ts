import assert from "node:assert/strict";
import { test } from "node:test";
import type { Change, DiffResult } from "../src/proto.gen";
import { parseDiff } from "../src/git/diff";
import { DiffReader, commentFiles, diffLines, eventNames, largeText, rowLine, rowNames, sideHeading, type ReadDiff } from "../src/phone/reviewmodel";
import { placeAll } from "../src/git/comments";
import { applyStep, backLabel, stackStep } from "../src/phone/stack";
import { dayOf, earlierSearches, resumeRefusals, startBlocked } from "../src/phone/startrules";
import { hitsByFile, hitText, namesFor } from "../src/phone/filesmodel";
import { sameFolder } from "../src/phone/rules";

const ch = (path: string, index = " ", worktree = "M", more: Partial<Change> = {}): Change => ({ path, index, worktree, conflict: false, ...more });

// A reader over a fake host: every read waits until the test lets it end.
function fakeReader(limit?: number) {
  const calls: string[] = [];
  const pending: { path: string; ok: (r: DiffResult) => void; fail: (e: unknown) => void }[] = [];
  let shown: ReadonlyMap<string, ReadDiff> = new Map();
  const reader = new DiffReader(
    {
      read: (path) =>
        new Promise<DiffResult>((ok, fail) => {
          calls.push(path);
          pending.push({ path, ok, fail });
        }),
      publish: (d) => (shown = d),
    },
    limit,
  );
  const settle = async (fail = false) => {
    for (const p of pending.splice(0)) (fail ? p.fail(new Error("no")) : p.ok({ diff: `diff of ${p.path}`, binary: false, truncated: false, version: "v1" }));
    await new Promise((r) => setTimeout(r, 0));
  };
  return { reader, calls, pending, settle, shown: () => shown };
}

test("background diffs: read again when a letter changes or a file event names the path, not otherwise", async () => {
  const f = fakeReader();
  const a = ch("src/a.go");
  const b = ch("lib/a.go");
  f.reader.status([a, b]);
  await f.settle();
  assert.deepEqual(f.calls, ["src/a.go", "lib/a.go"]);
  assert.equal(f.shown().get("src/a.go")?.result?.diff, "diff of src/a.go");

  // the same letters: nothing is read
  f.calls.length = 0;
  f.reader.status([{ ...a }, { ...b }]);
  await f.settle();
  assert.deepEqual(f.calls, []);

  // the index letter of one changed (staged now): that one only
  f.reader.status([ch("src/a.go", "M", " "), b]);
  await f.settle();
  assert.deepEqual(f.calls, ["src/a.go"]);

  // events: a longer form of the path names it; a shared base name does not
  const cases: [string, string[]][] = [
    ["/home/u/shop/src/a.go", ["src/a.go"]],
    ["src/a.go", ["src/a.go"]],
    ["lib/a.go", ["lib/a.go"]],
    ["a.go", []],
    ["xsrc/a.go", []],
  ];
  const now = [ch("src/a.go", "M", " "), b];
  for (const [event, want] of cases) {
    f.calls.length = 0;
    f.reader.filesChanged([event], now);
    f.reader.status(now);
    await f.settle();
    assert.deepEqual(f.calls, want, event);
  }
  assert.equal(eventNames("/w/src/a.go", "src/a.go"), true);
  assert.equal(eventNames("/w/xsrc/a.go", "src/a.go"), false);
});

test("background diffs: at most 8 at once; a failed read is skipped and not retried until its change changes; gone paths are dropped", async () => {
  const f = fakeReader();
  const many = Array.from({ length: 20 }, (_, i) => ch(`f${i}.go`));
  f.reader.status(many);
  assert.equal(f.pending.length, 8);
  // a status meanwhile starts nothing more
  f.reader.status(many);
  assert.equal(f.pending.length, 8);
  await f.settle(true); // those eight fail
  assert.equal(f.pending.length, 8);
  await f.settle();
  await f.settle();
  assert.equal(f.calls.length, 20);
  assert.equal(f.shown().get("f0.go")?.result, undefined); // skipped: shown as nothing
  assert.equal(f.shown().get("f19.go")?.result?.diff, "diff of f19.go");

  f.calls.length = 0;
  f.reader.status(many);
  await f.settle();
  assert.deepEqual(f.calls, [], "a failed read is not read again by itself");

  // a change that goes is dropped, also when its read ends after it went
  f.reader.status([ch("f1.go", "M", "M"), ...many.slice(2)]);
  assert.deepEqual(f.calls, ["f1.go"]);
  f.reader.status(many.slice(2));
  await f.settle();
  assert.equal(f.shown().has("f0.go"), false);
  assert.equal(f.shown().has("f1.go"), false);
});

test("background diffs: a change that changes again while read is read once more after the read ends", async () => {
  const f = fakeReader();
  f.reader.status([ch("a.go")]);
  f.reader.status([ch("a.go", "M", "M")]);
  assert.equal(f.pending.length, 1, "not twice at once");
  await f.settle();
  assert.deepEqual(f.calls, ["a.go", "a.go"]);
  await f.settle();
  assert.equal(f.shown().get("a.go")?.sig, "\nM\nM");
});

test("rows: folders for shared base names, the row line, the large-file gate", () => {
  const names = rowNames([ch("a.go"), ch("src/a.go"), ch("lib/x/a.go"), ch("main.go")]);
  assert.deepEqual(names.get("a.go"), { name: "a.go", folder: "top folder" });
  assert.deepEqual(names.get("src/a.go"), { name: "a.go", folder: "src" });
  assert.deepEqual(names.get("lib/x/a.go"), { name: "a.go", folder: "lib/x" });
  assert.deepEqual(names.get("main.go"), { name: "main.go" });

  const files = parseDiff("diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n+three\n");
  const cases: [Change, string[], Parameters<typeof rowLine>[2], string, boolean, boolean][] = [
    [ch("x"), [], { binary: false, files }, "+2 −1", false, false],
    [ch("x"), [], { binary: true, files: [] }, "binary", false, false],
    [ch("x"), ["Ann"], { binary: false, files }, "Ann", false, true],
    [ch("x"), ["Ann", "Bo"], undefined, "edited by 2 sessions", false, true],
    [ch("x", "U", "U", { conflict: true }), ["Ann"], undefined, "conflict, Ann", true, true],
    [ch("x"), [], undefined, "", false, false],
  ];
  for (const [c, by, d, text, bad, shared] of cases) assert.deepEqual(rowLine(c, by, d), { text, bad, shared }, text);

  const big = parseDiff(`diff --git a/b b/b\nnew file mode 100644\n--- /dev/null\n+++ b/b\n@@ -0,0 +1,1200 @@\n${Array.from({ length: 1200 }, (_, i) => `+line ${i}`).join("\n")}\n`);
  assert.equal(diffLines(big), 1200);
  assert.equal(largeText(diffLines(big)), "A large file: 1,200 lines.");
  assert.equal(sideHeading("unstaged", 1), "Not staged: 1 hunk");
  assert.equal(sideHeading("staged", 2), "Staged: 2 hunks");
});

test("the page stack: replace, push, files, the desktop, and the back label", () => {
  const cmpBranches = { kind: "compareBranches", checkout: "", a: "main", b: "x" };
  const cases: [string, { kind: string; [k: string]: unknown }[], { kind: string; [k: string]: unknown }, string, number][] = [
    ["a branch comparison over one replaces it", [cmpBranches], { ...cmpBranches, b: "y" }, "replace", 1],
    ["the same file compared with another branch replaces it", [{ kind: "compareRef", path: "a.go", ref: "main" }], { kind: "compareRef", path: "a.go", ref: "dev" }, "replace", 1],
    ["another file's comparison stacks", [{ kind: "compareRef", path: "a.go" }], { kind: "compareRef", path: "b.go" }, "push", 2],
    ["a file comparison from a branch comparison stacks", [cmpBranches], { kind: "compareRef", path: "a.go" }, "push", 2],
    ["a commit from the log stacks", [{ kind: "gitLog" }], { kind: "commit", commit: "abc" }, "push", 2],
    ["a file goes to the opener", [{ kind: "gitLog" }], { kind: "file", path: "a.go" }, "file", 1],
    ["anything else is for the desktop", [{ kind: "gitLog" }], { kind: "stashes" }, "desktop", 1],
  ];
  for (const [what, stack, t, kind, size] of cases) {
    const s = stackStep(stack, t);
    assert.equal(s.kind, kind, what);
    const next = applyStep(stack, s);
    assert.equal(next.length, size, what);
    if (kind === "replace" || kind === "push") assert.deepEqual(next[next.length - 1], t, what);
  }
  assert.equal(backLabel([cmpBranches], "Back to Review"), "Back to Review");
  assert.equal(backLabel(applyStep([cmpBranches], stackStep([cmpBranches], { ...cmpBranches, b: "z" })), "Back to Review"), "Back to Review");
  assert.equal(backLabel([cmpBranches, { kind: "compareRef" }], "Back to Review"), "Back");
});

test("start: the first reason that blocks, when Earlier searches, resume refusals", () => {
  const base = { projectId: "p", uploading: 0 };
  const cases: [Parameters<typeof startBlocked>[0], string | undefined][] = [
    [{ ...base, why: "Not connected", uploading: 1, branchWhy: "bad" }, "Not connected"],
    [{ uploading: 1 }, "Open a project first"],
    [{ ...base, uploading: 1, branchWhy: "bad", previewNote: "note" }, "Waiting for the photo to upload"],
    [{ ...base, branchWhy: "bad", previewNote: "note" }, "bad"],
    [{ ...base, previewNote: "note" }, "note"],
    [base, undefined],
  ];
  for (const [facts, want] of cases) assert.equal(startBlocked(facts), want, JSON.stringify(facts));
  for (const [q, want] of [["", false], ["a", false], [" a ", false], ["a b", true], ["ab", true]] as const) assert.equal(earlierSearches(q), want, q);
  assert.deepEqual(resumeRefusals(undefined, "c1", undefined), {});
  assert.deepEqual(resumeRefusals("c1", "c2", undefined), { resume: "Wait until the other session has resumed", fork: "Wait until the session has resumed" });
  assert.deepEqual(resumeRefusals("c1", "c1", undefined), { fork: "Wait until the session has resumed" });
  assert.deepEqual(resumeRefusals("c1", "c2", "Not connected"), { resume: "Not connected", fork: "Not connected" });
  assert.equal(dayOf("2026-03-04T12:00:00Z"), ", 4 Mar");
  assert.equal(dayOf("nonsense"), "");
});

test("files: unsaved first without a query, at most 50 names, hits by file and line, cut texts", () => {
  assert.deepEqual(namesFor(["a.go", "b.go"], "", ["b.go", "c.go"], undefined), [
    { path: "b.go", unsaved: true },
    { path: "c.go", unsaved: true },
    { path: "a.go", unsaved: false },
  ]);
  const many = Array.from({ length: 80 }, (_, i) => `f${i}.go`);
  assert.equal(namesFor(many, "f", [], undefined).length, 50);
  assert.deepEqual(namesFor(["a.go", "b.txt"], "go", [], (q, n) => n.includes(q)), [{ path: "a.go", unsaved: false }]);
  const h = (path: string, line: number, col = 1) => ({ path, line, col, text: "" });
  assert.deepEqual(
    hitsByFile([h("b", 9), h("a", 3), h("b", 2, 5), h("b", 2, 1)]).map(([p, l]) => [p, l.map((x) => `${x.line}:${x.col}`)]),
    [
      ["b", ["2:1", "2:5", "9:1"]],
      ["a", ["3:1"]],
    ],
  );
  assert.equal(hitText(`   ${"x".repeat(300)}  `).length, 200);
  assert.equal(hitText("  return a  "), "return a");
});

test("the worktree the branch page asks Review for is found however its path is written", () => {
  const cases: [string, string, boolean][] = [
    ["/home/ann/trees/session-1", "/home/ann/trees/session-1", true],
    ["/home/ann/trees/session-1/", "/home/ann/trees/session-1", true],
    ["C:\\Users\\Ann\\trees\\Session-1\\", "c:/users/ann/trees/session-1", true],
    ["/home/ann/trees/session-1", "/home/ann/trees/session-10", false],
    ["/home/ann/trees/session-1", "/home/ann/trees", false],
  ];
  for (const [a, b, same] of cases) assert.equal(sameFolder(a, b), same, `${a} | ${b}`);
});

test("the checkout's comments: placed in a read diff, waiting for one being read, outdated once their file is no longer changed", () => {
  const read = parseDiff("diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1,2 +1,2 @@\n one\n-two\n+two changed\n");
  const files = commentFiles([ch("a.go"), ch("b.go")], new Map([["a.go", read]]));
  const at = (id: string, path: string) => ({ id, path, side: "new", line: 2, endLine: 2, lines: ["two changed"], body: id });
  const placed = placeAll([at("read", "a.go"), at("reading", "b.go"), at("committed", "c.go")], files, true);
  assert.deepEqual(Object.fromEntries(placed), { read: { line: 2, endLine: 2 }, committed: "outdated" });
});
