import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Change, StatusResult } from "../src/proto.gen";
import {
  aheadBehind,
  commitBlocked,
  commitLabel,
  commitWay,
  firstLineNote,
  gitHint,
  isChecked,
  isNewToGit,
  partlyStagedNote,
  pathsOf,
  readRecent,
  recentMenu,
  revertConfirmation,
  unstageOffered,
  withRecent,
} from "../src/git/git";
import { changedKeys, pickLines, sidesOf } from "../src/git/difftab";
import { hunkTexts, parseDiff, sideRows } from "../src/git/diff";
import { leftText, shelveWhat } from "../src/git/shelf";
import { entriesOf, firstRendered, hunkWhere, readViewed, signed, writeViewed } from "../src/git/branchdiff";
import { checksLine, summaryHeading } from "../src/git/summary";

const change = (path: string, index: string, worktree: string, more: Partial<Change> = {}): Change => ({ path, index, worktree, conflict: false, ...more });
const status = (changes: Change[], more: Partial<StatusResult> = {}): StatusResult => ({
  head: "abc",
  checkout: { path: "/p", branch: "main", projectId: "p", dirty: true, ahead: 0, behind: 0 } as StatusResult["checkout"],
  changes,
  ...more,
});

describe("what a change is", () => {
  test("unstage is offered for staged files git already had", () => {
    const cases: [Change, boolean, boolean][] = [
      [change("a", "M", "."), true, false],
      [change("a", "M", "M"), true, false],
      [change("a", ".", "M"), false, false],
      [change("a", "A", "."), false, true],
      [change("b", "R", ".", { from: "a" }), false, true],
      [change("a", "?", "?"), false, false],
      [change("a", "U", "U", { conflict: true }), false, false],
    ];
    for (const [c, offered, fresh] of cases) {
      assert.equal(unstageOffered(c), offered, JSON.stringify(c));
      assert.equal(isNewToGit(c), fresh, JSON.stringify(c));
    }
    assert.deepEqual(pathsOf(change("b", "R", ".", { from: "a" })), ["a", "b"]);
  });
});

describe("which changes start ticked", () => {
  test("once something is staged, files with nothing staged start unticked and can be ticked", () => {
    const staged = change("s", "M", "M");
    const plain = change("m", ".", "M");
    const untracked = change("u", "?", "?");
    const none = { unchecked: new Set<string>(), ticked: new Set<string>() };
    const ticks = (s: StatusResult, st: typeof none) => s.changes.filter((c) => isChecked(s, c, st)).map((c) => c.path);
    assert.deepEqual(ticks(status([plain, untracked]), none), ["m", "u"]);
    const some = status([staged, plain, untracked]);
    assert.deepEqual(ticks(some, none), ["s"]);
    assert.deepEqual(ticks(some, { unchecked: new Set(["s"]), ticked: new Set(["m"]) }), ["m"]);
  });
});

describe("commit rules", () => {
  const a = change("a.go", "M", ".");
  const partly = change("b.go", "M", "M");
  const facts = (over: Partial<Parameters<typeof commitBlocked>[0]> = {}) => ({ status: status([a, partly]), checked: [a], message: "fix", amending: false, stagedCommit: true, ...over });

  test("why a commit is refused", () => {
    const cases: [string, ReturnType<typeof facts>, string | undefined][] = [
      ["ready", facts(), undefined],
      ["nothing checked", facts({ checked: [] }), "No file is checked"],
      ["nothing checked while amending", facts({ checked: [], amending: true }), undefined],
      ["no message", facts({ message: "  \n" }), "Write a commit message"],
      ["a rebase", facts({ status: status([a], { operation: "rebase" }) }), "Continue the rebase instead"],
      ["a merge with no changes left", facts({ checked: [], status: status([], { operation: "merge" }) }), undefined],
      ["a merge with changes, none checked", facts({ checked: [], status: status([a], { operation: "merge" }) }), "No file is checked"],
    ];
    for (const [what, f, want] of cases) assert.equal(commitBlocked(f), want, what);
  });

  test("the button's label and the staged parts", () => {
    assert.equal(commitLabel(facts()), "Commit 1");
    assert.equal(commitLabel(facts({ checked: [] })), "Commit");
    assert.equal(commitLabel(facts({ amending: true })), "Amend with 1");
    assert.equal(commitLabel(facts({ amending: true, checked: [] })), "Amend");
    assert.equal(commitWay(facts({ checked: [a, partly] })), "staged");
    assert.equal(commitLabel(facts({ checked: [a, partly] })), "Commit staged parts");
    assert.equal(commitLabel(facts({ checked: [a, partly], amending: true })), "Amend with staged parts");
    // A checked file with nothing staged goes whole: the label says the count, not "staged parts".
    const plain = change("m", ".", "M");
    const untracked = change("u", "?", "?");
    assert.equal(commitWay(facts({ checked: [partly, plain] })), "staged");
    assert.equal(commitLabel(facts({ checked: [partly, plain] })), "Commit 2");
    assert.equal(commitLabel(facts({ checked: [partly, untracked], amending: true })), "Amend with 2");
    assert.equal(commitWay(facts({ checked: [a, partly], stagedCommit: false })), "whole");
    assert.equal(partlyStagedNote(facts({ checked: [a, partly], stagedCommit: false }), "box"), "b.go is partly staged, and Commit takes it whole. To commit only the staged parts, update Quillmere on box.");
    assert.equal(partlyStagedNote(facts({ checked: [partly, change("c", "A", "M")], stagedCommit: false }), "box"), "2 checked files are partly staged, and Commit takes them whole. To commit only the staged parts, update Quillmere on box.");
    assert.equal(partlyStagedNote(facts({ checked: [a, partly] }), "box"), undefined);
  });

  test("the first line's length: 72 is fine, 73 is noted", () => {
    assert.equal(firstLineNote("x".repeat(72) + "\n\n" + "y".repeat(200)), undefined);
    assert.equal(firstLineNote("x".repeat(73)), "The first line is 73 characters. Git log and most tools show about 72; the rest can go below a blank line.");
  });

  test("ahead and behind", () => {
    const c = status([]).checkout;
    assert.equal(aheadBehind(c), "up to date");
    assert.equal(aheadBehind({ ...c, ahead: 2, behind: 1 }), "2 ahead, 1 behind");
    assert.equal(aheadBehind({ ...c, newBranch: true } as typeof c & { newBranch: boolean }), "new branch");
  });
});

describe("recent messages", () => {
  test("newest first, no repeats, at most 20, bad entries dropped", () => {
    let list = readRecent('["b", "", 3, "a", "b"]');
    assert.deepEqual(list, ["b", "a"]);
    list = withRecent(list, "a");
    assert.deepEqual(list, ["a", "b"]);
    for (let i = 0; i < 30; i++) list = withRecent(list, `m${i}`);
    assert.equal(list.length, 20);
    assert.equal(list[0], "m29");
    assert.deepEqual(readRecent("not json"), []);
    assert.deepEqual(recentMenu(["fix\nlong two", "fix\nlong one", "other"]), [
      { first: "fix", message: "fix\nlong two" },
      { first: "other", message: "other" },
    ]);
  });
});

describe("revert confirmations", () => {
  test("one file by what it is, several by counts", () => {
    const one = (c: Change) => {
      const r = revertConfirmation([c]);
      return [r.title, r.action, r.danger];
    };
    assert.deepEqual(one(change("n.txt", "?", "?")), ["Delete n.txt?", "Delete", true]);
    assert.deepEqual(one(change("a.go", "M", ".")), ["Revert a.go?", "Revert", true]);
    const moved = revertConfirmation([change("b.go", "R", ".", { from: "a.go" })]);
    assert.equal(moved.title, "Unstage b.go?");
    assert.equal(moved.text, "It is not in the last commit. This removes it from the index. The file stays on disk. a.go is restored.");
    assert.equal(moved.danger, false);

    const many = revertConfirmation([change("a", "M", "."), change("b", "A", "."), change("c", "?", "?"), change("d", ".", "M")]);
    assert.equal(many.title, "Revert 4 files?");
    assert.equal(
      many.text,
      "2 files go back to the last commit. 1 file not in the last commit leaves the index and stays on disk. 1 file not in git is deleted. Local history keeps each text file under 1 MB as it was.",
    );
    assert.equal(many.danger, true);
    const unstageOnly = revertConfirmation([change("a", "A", "."), change("b", "A", ".")]);
    assert.equal(unstageOnly.text, "2 files not in the last commit leave the index and stay on disk.");
    assert.equal(unstageOnly.danger, false);
  });
});

test("hints above git's failures", () => {
  const cases: [string, RegExp | undefined][] = [
    [" ! [rejected]        main -> main (fetch first)", /Pull them, then push/],
    ["Push rejected: the remote has commits this branch does not. Pull them in, then push again.", /Pull them, then push/],
    ["fatal: could not read Username for 'https://x': terminal prompts disabled", /could not sign in/],
    ["git@x: Permission denied (publickey).", /could not sign in/],
    ["remote: Repository not found.", /was not found/],
    ["fatal: unable to access 'https://x/': Could not resolve host: x", /could not be reached/],
    ["error: something else", undefined],
  ];
  for (const [out, want] of cases) {
    const h = gitHint(out);
    if (want === undefined) assert.equal(h, undefined, out);
    else assert.match(h ?? "", want, out);
  }
});

describe("the diff tab's picks and sides", () => {
  test("Shift picks every changed line from the last picked, in display order", () => {
    const diff = "@@ -1,4 +1,8 @@\n a\n-b\n+B\n+C\n c\n+D\n+E\n+F\n+G\n d\n";
    const file = parseDiff(diff)[0];
    const order = changedKeys(file);
    assert.deepEqual(order, ["old:2", "new:2", "new:3", "new:5", "new:6", "new:7", "new:8"]);
    let picked = pickLines(order, new Set(), undefined, "new:3", false);
    picked = pickLines(order, picked, "new:3", "new:7", true);
    assert.deepEqual([...picked].sort(), ["new:3", "new:5", "new:6", "new:7"]);
    // Shift backwards from the last pick, over a removed line.
    picked = pickLines(order, new Set(["new:6"]), "new:6", "old:2", true);
    assert.deepEqual([...picked].sort(), ["new:2", "new:3", "new:5", "new:6", "old:2"]);
    // A plain click toggles.
    assert.deepEqual([...pickLines(order, picked, "old:2", "new:5", false)].sort(), ["new:2", "new:3", "new:6", "old:2"]);
  });

  test("sides of a change", () => {
    assert.deepEqual(sidesOf(change("a", "M", "M")), ["staged", "unstaged"]);
    assert.deepEqual(sidesOf(change("a", "M", ".")), ["staged"]);
    assert.deepEqual(sidesOf(change("a", ".", "M")), ["unstaged"]);
    assert.deepEqual(sidesOf(change("a", "?", "?")), ["unstaged"]);
    assert.deepEqual(sidesOf(undefined), []);
  });
});

test("what a shelf takes and leaves", () => {
  assert.equal(shelveWhat(["src/a.go"]), "a.go");
  assert.equal(shelveWhat(["a", "b"]), "2 files");
  assert.equal(shelveWhat(["src/a.go"], [{ path: "src/a.go", hunk: 1, version: "v" }, { path: "src/a.go", hunk: 2, version: "v" }]), "2 hunks of a.go");
  assert.equal(leftText([]), "");
  assert.equal(leftText(["src/a.go"]), " a.go changed while shelving, so it was left as it is.");
  assert.equal(leftText(["a", "b", "c", "d", "e", "f", "g"]), " a, b, c, d, e and 2 more changed while shelving, so they were left as they are.");
});

describe("the branch review", () => {
  const file = (path: string, n: number) => ({ path, rel: path, added: n, removed: 0 });
  const diffOf = (path: string, n: number, blob = "1111111..2222222") =>
    `diff --git a/${path} b/${path}\nindex ${blob} 100644\n--- a/${path}\n+++ b/${path}\n@@ -0,0 +1,${n} @@\n` + Array.from({ length: n }, (_, i) => `+l${i}`).join("\n") + "\n";

  test("a small review renders whole; a large one about 300 lines first, never a file over 1000 lines", () => {
    const small = entriesOf([file("a", 10), file("b", 20)], diffOf("a", 10) + diffOf("b", 20), new Map());
    assert.deepEqual([...firstRendered(small)], ["a", "b"]);
    const files = Array.from({ length: 10 }, (_, i) => file(`p${i}`, 200));
    const big = entriesOf(files, files.map((f) => diffOf(f.path, 200)).join(""), new Map());
    assert.equal(big[0]!.lines, 201);
    assert.deepEqual([...firstRendered(big)], ["p0", "p1"]);
    const huge = entriesOf([file("h", 1200), file("s", 5)], diffOf("h", 1200) + diffOf("s", 5), new Map());
    assert.deepEqual([...firstRendered(huge)], ["s"]);
  });

  test("viewed marks by blob pair: a changed file counts again", () => {
    const viewed = readViewed(JSON.stringify([["a", "1111111..2222222"], ["b", "old..old"], [3, "x"]]));
    const e = entriesOf([file("a", 5), file("b", 5)], diffOf("a", 5) + diffOf("b", 5), viewed);
    assert.deepEqual(e.map((x) => x.lines), [0, 6]);
    assert.deepEqual(readViewed("nope"), new Map());
    const many = new Map(Array.from({ length: 600 }, (_, i) => [`f${i}`, "x"] as [string, string]));
    assert.equal((JSON.parse(writeViewed(many)) as unknown[]).length, 500);
  });

  test("where a hunk is", () => {
    const [f] = parseDiff("@@ -3,2 +3,3 @@\n a\n+b\n+c\n d\n@@ -9,1 +10,0 @@\n-x\n@@ -20,0 +21 @@\n+y\n");
    assert.deepEqual(f!.hunks.map(hunkWhere), ["lines 4 to 5", "near line 10", "line 21"]);
  });

  test("a hunk's lines as the host compares them for an undo: no last line end, no CRs", () => {
    const [f] = parseDiff("@@ -1,2 +1,2 @@\n a\r\n-b\r\n+B\r\n");
    assert.equal(signed(f!.hunks[0]!), " a\n-b\n+B");
  });
});

test("side by side: context on both sides, removed lines beside the added ones, the longer run leaving empty cells", () => {
  const [f] = parseDiff("@@ -1,5 +1,5 @@\n a\n-b\n-c\n-d\n+B\n e\n+f\n+g\n");
  const shown = sideRows(f!.hunks[0]!).map((r) => [r.old === undefined ? "" : `${r.old.line}${r.old.changed ? "-" : " "}${r.old.text}`, r.new === undefined ? "" : `${r.new.line}${r.new.changed ? "+" : " "}${r.new.text}`]);
  assert.deepEqual(shown, [
    ["1 a", "1 a"],
    ["2-b", "2+B"],
    ["3-c", ""],
    ["4-d", ""],
    ["5 e", "3 e"],
    ["", "4+f"],
    ["", "5+g"],
  ]);
});

describe("the branch summary", () => {
  test("its heading, with and without commits and a branch", () => {
    const cases: [{ branch: string; into: string; total: number }, string][] = [
      [{ branch: "fix", into: "main", total: 3 }, "3 commits on fix that main does not have."],
      [{ branch: "", into: "main", total: 1 }, "1 commit on a detached HEAD that main does not have."],
      [{ branch: "main", into: "main", total: 0 }, "This session works in the project folder, on main, so it has no branch of its own."],
      [{ branch: "fix", into: "main", total: 0 }, "fix has no commits that main does not have."],
      [{ branch: "", into: "main", total: 0 }, "This detached HEAD has no commits that main does not have."],
    ];
    for (const [s, want] of cases) assert.equal(summaryHeading(s), want);
  });

  test("the checks' counts, for the head or the commit they ran on", () => {
    const run = (name: string, commit: string, exit: number, running = false) => ({ projectId: "p", commit, name, command: "", exit, startedAt: `2026-01-0${exit + 1}T00:00:00Z`, logFile: "", running });
    const st = (runs: ReturnType<typeof run>[]) => ({ present: true, allowed: true, commit: "head", dirty: false, checks: [{ name: "a", command: "" }, { name: "b", command: "" }, { name: "c", command: "" }], runs });
    assert.equal(checksLine({ ...st([]), checks: [] }, "head"), "No checks for this project");
    assert.equal(checksLine(st([run("a", "head", 0), run("b", "head", 1)]), "head"), "1 passed, 1 failed, 1 not run");
    assert.equal(checksLine(st([run("a", "older1234", 0), run("b", "older1234", 0, true)]), "head"), "1 passed, 1 running, 1 not run; checks ran on older123, not the head");
  });
});

test("a hunk as two texts: each change covers whole lines of each side, at the start, in the middle and at the end", () => {
  // What each change takes from each side, as text.
  const cases: [string, string, [string, string][]][] = [
    ["a change in the middle", "@@ -1,4 +1,4 @@\n a\n-b\n-c\n+B\n d\n+e\n", [["b\nc\n", "B\n"], ["", "e\n"]]],
    ["lines added after the last line", "@@ -1,1 +1,2 @@\n a\n+b\n", [["", "b\n"]]],
    ["lines removed at the end", "@@ -1,2 +1,1 @@\n a\n-b\n", [["b\n", ""]]],
    ["a new file", "@@ -0,0 +1,2 @@\n+a\n+b\n", [["", "a\nb\n"]]],
    ["a change on the first line, and a blank line removed", "@@ -1,3 +1,2 @@\n-x\n+y\n z\n-\n", [["x\n", "y\n"], ["\n", ""]]],
  ];
  for (const [name, diff, want] of cases) {
    const h = parseDiff(diff)[0]!.hunks[0]!;
    const t = hunkTexts(h);
    assert.equal(t.oldText.split("\n").length - 1, t.oldRows.length, name);
    assert.equal(t.newText.split("\n").length - 1, t.newRows.length, name);
    assert.deepEqual(
      t.changes.map((c) => [t.oldText.slice(c.fromA, c.toA), t.newText.slice(c.fromB, c.toB)]),
      want,
      name,
    );
    // Every change starts and ends on a line boundary of both sides.
    for (const c of t.changes)
      for (const [text, at] of [[t.oldText, c.fromA], [t.oldText, c.toA], [t.newText, c.fromB], [t.newText, c.toB]] as const) assert.ok(at === 0 || text[at - 1] === "\n", `${name}: ${at}`);
  }
});
