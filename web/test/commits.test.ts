import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { CommitInfo, LocalBranch } from "../src/proto.gen";
import { authorLine, commitDate, fileStatusText, logHeading, noSelection, onCheckedOutLog, ranged, selectionText, toggled } from "../src/git/commits";
import { branchLine, tagLine, wouldOverwrite } from "../src/git/branches";

const order = ["c1", "c2", "c3", "c4", "c5", "c6"];
const commit = (more: Partial<CommitInfo> = {}): CommitInfo => ({ id: "0123456789abcdef", parents: ["p"], author: "Ann", email: "a@x", date: "2026-03-04T10:00:00+01:00", subject: "s", ...more });
const now = new Date("2026-06-01T12:00:00Z");

describe("the log's selection", () => {
  test("Ctrl toggles and Shift takes the range from the last toggled, in log order", () => {
    let s = toggled(noSelection, "c2", order);
    s = ranged(s, "c5", order);
    assert.deepEqual(s.ids, ["c2", "c3", "c4", "c5"]);
    // Upwards from the anchor, too, in log order.
    assert.deepEqual(ranged(toggled(noSelection, "c5", order), "c3", order).ids, ["c3", "c4", "c5"]);
    // Toggled out again; the rest stays in log order.
    assert.deepEqual(toggled(toggled(s, "c6", order), "c3", order).ids, ["c2", "c4", "c5", "c6"]);
    // Shift without an anchor toggles.
    assert.deepEqual(ranged(noSelection, "c4", order).ids, ["c4"]);
  });

  const cases: [number, { compare: boolean; act: boolean }, string][] = [
    [1, { compare: true, act: true }, "1 commit selected. Add another to compare the two."],
    [1, { compare: false, act: true }, "1 commit selected."],
    [2, { compare: true, act: true }, "2 commits selected. Open the menu of one of them to compare, cherry-pick or revert them."],
    [3, { compare: true, act: true }, "3 commits selected. Open the menu of one of them to cherry-pick or revert them."],
    [2, { compare: true, act: false }, "2 commits selected. Open the menu of one of them to compare them."],
    [3, { compare: false, act: false }, "3 commits selected."],
  ];
  test("the selection's sentence names only the verbs offered", () => {
    for (const [n, o, want] of cases) assert.equal(selectionText(n, o), want, `${n} ${JSON.stringify(o)}`);
  });

  test("undo of the last commit belongs to the unfiltered log of the checked-out branch", () => {
    assert.equal(onCheckedOutLog({ ref: "", path: "", filtered: false, current: "main" }), true);
    assert.equal(onCheckedOutLog({ ref: "main", path: "", filtered: false, current: "main" }), true);
    assert.equal(onCheckedOutLog({ ref: "", path: "", filtered: true, current: "main" }), false);
    assert.equal(onCheckedOutLog({ ref: "other", path: "", filtered: false, current: "main" }), false);
    assert.equal(onCheckedOutLog({ ref: "", path: "a.txt", filtered: false, current: "main" }), false);
  });
});

describe("commit texts", () => {
  test("the author line: the session, merges, and the year only when not this year", () => {
    assert.equal(authorLine(commit(), now), `Ann, ${commitDate("2026-03-04T10:00:00+01:00", now)}`);
    assert.doesNotMatch(commitDate("2026-03-04T10:00:00+01:00", now), /2026/);
    assert.match(commitDate("2024-03-04T10:00:00+01:00", now), /2024/);
    assert.match(authorLine(commit({ session: "tidy up" }), now), /^Ann by tidy up, /);
    assert.match(authorLine(commit({ parents: ["a", "b"] }), now), /^Merge of 2 branches · Ann, /);
  });

  test("file status words, with the old path", () => {
    assert.equal(fileStatusText({ status: "A" }), "added");
    assert.equal(fileStatusText({ status: "T" }), "type changed");
    assert.equal(fileStatusText({ status: "R100", from: "old.txt" }), "renamed from old.txt");
  });

  test("the log's heading from its ref and path", () => {
    assert.equal(logHeading("", ""), "Commits of this folder");
    assert.equal(logHeading("dev", ""), "Commits of dev");
    assert.equal(logHeading("", "a/b.txt"), "Commits that changed a/b.txt");
    assert.equal(logHeading("dev", "a"), "Commits of dev that changed a");
  });

  test("branch and tag lines", () => {
    const b = (more: Partial<LocalBranch>): LocalBranch => ({ name: "x", merged: true, ...more });
    assert.equal(branchLine(b({ name: "main", upstream: "origin/main" }), "main"), "checked out here, tracks origin/main");
    assert.equal(branchLine(b({ merged: false, worktree: "/w/trees/fix" }), "main"), "checked out in fix, not merged into main");
    assert.equal(branchLine(b({ merged: false }), ""), "not merged into HEAD");
    assert.equal(branchLine(b({}), "main"), "");
    assert.equal(tagLine({ name: "v1", commit: "0123456789ab", annotated: true, subject: "First" }), "on 01234567, First");
    assert.equal(tagLine({ name: "v1", commit: "0123456789ab" }), "on 01234567");
  });

  test("git's refusals to switch over changes are told apart", () => {
    assert.ok(wouldOverwrite("error: Your local changes to the following files would be overwritten by checkout:\n\ta.txt"));
    assert.ok(wouldOverwrite("error: Your local changes to the following files would be overwritten by switch:"));
    assert.ok(wouldOverwrite("Please commit your changes or stash them before you switch branches."));
    assert.ok(!wouldOverwrite("fatal: invalid reference: nope"));
  });
});
