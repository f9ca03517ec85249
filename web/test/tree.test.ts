import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { copyName, dropMoves, namedFiles, gitignorePattern, moveFolder, nameRefusal, reuseEntries, rowsOf, withPattern, type TreeState } from "../src/files/tree";

const file = (name: string, size = 1) => ({ name, kind: "file", size });
const dir = (name: string) => ({ name, kind: "dir", size: 0 });

describe("the Files tool's model", () => {
  test("rows: folders first, depth first, loading and cut listings, the editors in place", () => {
    const s: TreeState = {
      expanded: new Set(["", "src", "docs"]),
      lists: new Map([
        ["", { entries: [file("b.txt"), dir("src"), file("a.txt"), dir("docs")], truncated: true }],
        ["src", { entries: [file("main.go")], truncated: false }],
      ]),
      editing: { kind: "rename", path: "a.txt" },
    };
    const shape = rowsOf(s).map((r) => `${r.kind}:${"path" in r ? r.path : r.folder}:${r.level}`);
    assert.deepEqual(shape, ["entry:docs:0", "loading:docs:1", "entry:src:0", "entry:src/main.go:1", "rename:a.txt:0", "entry:b.txt:0", "truncated::0"]);
    const adding = rowsOf({ ...s, editing: { kind: "new", folder: "src", entry: "file" } });
    assert.deepEqual(adding.filter((r) => r.kind === "new").map((r) => r.level), [1]);
    assert.deepEqual(rowsOf({ expanded: new Set([""]), lists: new Map([["", { error: "gone" }]]) }), [{ kind: "error", folder: "", level: 0, text: "gone" }]);
  });

  test("a listing read again keeps unchanged entries as they were", () => {
    const a = file("a.txt");
    const b = file("b.txt", 2);
    const again = reuseEntries({ entries: [a, b], truncated: false }, [file("a.txt"), file("b.txt", 3)]);
    assert.equal(again[0], a);
    assert.notEqual(again[1], b);
  });

  test("names, copies, moves and drops", () => {
    const refusals: [string, string | undefined][] = [
      ["", "Enter a name"],
      ["..", "That name is not allowed"],
      ["a/b", "A name cannot contain / or \\"],
      ["a\\b", "A name cannot contain / or \\"],
      ["taken", "That name is already used"],
      ["fine.go", undefined],
    ];
    for (const [n, want] of refusals) assert.equal(nameRefusal(n, ["taken"]), want, n);

    assert.equal(copyName("notes.txt", new Set(["notes.txt"]), true), "notes copy.txt");
    assert.equal(copyName("notes.txt", new Set(["notes.txt", "notes copy.txt"]), true), "notes copy 2.txt");
    assert.equal(copyName(".env", new Set([".env"]), true), ".env copy");
    assert.equal(copyName("notes.txt", new Set(), false), "notes.txt");
    assert.equal(copyName("notes.txt", new Set(["notes.txt"]), false), "notes copy.txt");

    assert.deepEqual(moveFolder("/lib/", "src/a.go", false), { folder: "lib" });
    assert.deepEqual(moveFolder("/", "src/a.go", false), { folder: "" });
    assert.deepEqual(moveFolder("lib\\x", "src/a.go", false), { refusal: "Use / between folders" });
    assert.deepEqual(moveFolder("a/../b", "src/a.go", false), { refusal: "That is not a folder in the project" });
    assert.deepEqual(moveFolder("src/inner", "src", true), { refusal: "A folder cannot move into itself" });

    assert.equal(dropMoves("src", "src/inner"), false, "into its own subfolder");
    assert.equal(dropMoves("src/a.go", "src"), false, "its own folder");
    assert.equal(dropMoves("src/a.go", ""), true);
    assert.equal(dropMoves("srcx/a.go", "src"), true);
  });

  test("the files of a patch, at most ten named", () => {
    assert.equal(namedFiles(["a", "b"]), "a, b");
    const twelve = Array.from({ length: 12 }, (_, i) => `f${i}`);
    assert.equal(namedFiles(twelve), "f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, and 2 more");
  });

  test(".gitignore patterns", () => {
    assert.deepEqual(gitignorePattern("build", true), { pattern: "/build/" });
    assert.deepEqual(gitignorePattern("a/*[x]?.log", false), { pattern: "/a/\\*\\[x\\]\\?.log" });
    assert.deepEqual(gitignorePattern("out/", false), { pattern: "/out/" });
    assert.deepEqual(gitignorePattern("trail  ", false), { pattern: "/trail\\ \\ " });
    assert.deepEqual(gitignorePattern("a\nb", false), { refusal: "That name has a line break, so it cannot go in .gitignore." });
    assert.equal(withPattern("", "/build/"), "/build/\n");
    assert.equal(withPattern("/build/\n", "/build/"), undefined);
    assert.equal(withPattern("node_modules", "/build/"), "node_modules\n/build/\n");
    assert.equal(withPattern("a\r\nb\r\n", "/build/"), "a\r\nb\r\n/build/\r\n");
  });
});
