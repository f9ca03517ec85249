import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { PushPlan, ResetPreview } from "../src/proto.gen";
import { nothingToPush, replacedWarning, withStop } from "../src/git/remote";
import { resetSentences } from "../src/git/reset";

const T = "0123456789abcdef0123";
const preview = (more: Partial<ResetPreview> = {}): ResetPreview => ({ branch: "main", commits: 3, unique: 0, files: [], filesTotal: 0, ...more });

describe("the reset's sentences", () => {
  test("commits leaving, by how many are held nowhere else", () => {
    assert.equal(resetSentences(preview(), "mixed", T)[0], "3 commits leave main.");
    assert.equal(resetSentences(preview({ unique: 3 }), "mixed", T)[0], "3 commits leave main. They are on no other branch or tag.");
    assert.equal(resetSentences(preview({ unique: 2 }), "mixed", T)[0], "3 commits leave main. 2 of them are on no other branch or tag.");
    assert.equal(resetSentences(preview({ commits: 1, unique: 1, branch: "" }), "soft", T)[0], "1 commit leaves the folder. It is on no other branch or tag.");
  });

  test("a hard reset names the host's listed files and how many more", () => {
    const files = Array.from({ length: 10 }, (_, i) => `f${i}.txt`);
    const said = resetSentences(preview({ files, filesTotal: 12 }), "hard", T);
    assert.equal(said[1], `Your files become as they were at 01234567: the changes those commits made, and the uncommitted changes to 12 files (${files.join(", ")} and 2 more), are dropped.`);
    assert.equal(said[2], "Local history keeps a copy of each file it changes.");
    assert.equal(said[3], "Undo, offered after, moves the branch back to its commits; the uncommitted changes come back only from local history.");
    // Without uncommitted changes, none are named, and the undo is whole.
    const clean = resetSentences(preview(), "hard", T);
    assert.equal(clean[1], "Your files become as they were at 01234567: the changes those commits made are dropped.");
    assert.equal(clean.at(-1), "Undo, offered after, moves the branch back.");
  });

  test("soft and mixed leave the files", () => {
    assert.deepEqual(resetSentences(preview({ filesTotal: 4, files: ["a"] }), "soft", T).slice(1), ["Your files are not changed: the changes those commits made stay staged.", "Undo, offered after, moves the branch back."]);
    assert.equal(resetSentences(preview(), "mixed", T)[1], "Your files are not changed: the changes those commits made are left in them, unstaged.");
  });
});

describe("the push plan", () => {
  const plan = (more: Partial<PushPlan> = {}): PushPlan => ({ branch: "main", remote: "origin", target: "main", commits: [], replaced: [], ...more });
  const c = { id: T, parents: [], author: "a", email: "e", date: "", subject: "s" };
  test("nothing to push only with no commit, no new branch and nothing replaced", () => {
    assert.equal(nothingToPush(plan()), true);
    assert.equal(nothingToPush(plan({ newBranch: true })), false);
    assert.equal(nothingToPush(plan({ commits: [c] })), false);
    assert.equal(nothingToPush(plan({ replaced: [c] })), false);
  });
  test("the replacement warning counts the commits", () => {
    assert.match(replacedWarning(plan({ replaced: [c] })), /no longer has this commit,/);
    assert.match(replacedWarning(plan({ replaced: [c, c] })), /no longer has these commits,/);
    assert.match(replacedWarning(plan({ replaced: [c], moreReplaced: true })), /these commits/);
  });
  test("the host's sentence ends with one full stop", () => {
    assert.equal(withStop("The branches have diverged"), "The branches have diverged.");
    assert.equal(withStop("Done."), "Done.");
  });
});
