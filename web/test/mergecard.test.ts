import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Session } from "../src/proto.gen";
import type { Worktree } from "../src/proto.gen";
import type { ChecksState, MergeState } from "../src/proto.gen";
import { askRefusal, askToResolveText, checksSummary, conflictSentence, mergeAllPlan, mergeAllResult, regionsHeading, sessionFor, setOf, worktreeLabel } from "../src/git/mergecard";

const preview = (more: Partial<MergeState> = {}): MergeState => ({
  branch: "b",
  commit: "c".repeat(40),
  subject: "s",
  into: "main",
  intoCommit: "d".repeat(40),
  commits: 2,
  files: 1,
  added: 1,
  removed: 0,
  passed: 0,
  diff: "",
  diffFiles: [],
  diffCut: false,
  uncommitted: "",
  uncommittedFiles: [],
  uncommittedCut: false,
  ...more,
});
const wt = (path: string, repo: string, more: Partial<Worktree> = {}): Worktree => ({ path, branch: "s", repo, main: false, made: true, prunable: false, dirty: 0, merged: false, kept: "", ahead: 1, behind: 0, ...more });
const session = (name: string, checkout: string, state: string, parentId = ""): Session => ({ id: name, name, checkout, state, parentId }) as unknown as Session;

describe("the merge card's texts", () => {
  test("predicted conflicts: the first three paths and how many more; regions and their files", () => {
    assert.equal(conflictSentence("main", ["a", "b"]), "Will conflict with main in a, b");
    assert.equal(conflictSentence("main", ["a", "b", "c", "d", "e"]), "Will conflict with main in a, b, c and 2 more");
    assert.equal(regionsHeading([{ path: "a" }]), "Where it conflicts: 1 region");
    assert.equal(regionsHeading([{ path: "a" }, { path: "a" }, { path: "b" }]), "Where it conflicts: 3 regions in 2 files");
  });

  test("the text queued to the session names ten paths, then how many more, with line breaks written out", () => {
    const paths = Array.from({ length: 12 }, (_, i) => `f${i}`);
    paths[0] = "odd\nname\r";
    const t = askToResolveText("main", paths);
    assert.ok(t.startsWith("Merging this branch into main would conflict in odd\\nname\\r, f1, f2"), t);
    assert.ok(t.includes("f9 and 2 more. Rebase this branch onto main here in this worktree"), t);
    assert.ok(!/[\r\n]/.test(t));
  });

  test("checks: none, counts by state, and runs of another commit", () => {
    const s = (runs: ChecksState["runs"], commit = "h"): ChecksState =>
      ({ checks: [{ name: "tests", command: "t" }, { name: "lint", command: "l" }], runs, commit, allowed: true, dirty: false }) as unknown as ChecksState;
    const run = (name: string, exit: number, running = false) => ({ name, exit, running, commit: "h", startedAt: "2026-01-01T00:00:00Z" }) as unknown as ChecksState["runs"][number];
    assert.equal(checksSummary(undefined, "h"), "...");
    assert.equal(checksSummary({ ...s([]), checks: [] }, "h"), "No checks for this project");
    assert.equal(checksSummary(s([run("tests", 0), run("lint", 1)]), "h"), "1 passed, 1 failed");
    assert.equal(checksSummary(s([run("tests", 0, true)]), "h"), "1 running, 1 not run");
    assert.equal(checksSummary(s([run("tests", 0)]), "other"), "1 passed, 1 not run; checks ran on h, not the head");
  });

  test("the session asked: a running helper, else the first running, else the last; refusals", () => {
    const list = [session("old", "/w", "exited"), session("main", "/w", "idle"), session("helper", "/w", "working", "main"), session("elsewhere", "/x", "idle")];
    assert.equal(sessionFor(list, "/w")?.name, "helper");
    assert.equal(sessionFor(list.slice(0, 2), "/w")?.name, "main");
    assert.equal(sessionFor([session("a", "/w", "exited"), session("b", "/w", "exited")], "/w")?.name, "b");
    assert.equal(askRefusal(undefined), "No session works in this worktree");
    assert.equal(askRefusal(session("b", "/w", "exited")), "b has ended. Resume it to ask for changes");
    assert.equal(askRefusal(session("b", "/w", "idle")), undefined);
  });

  test("a set is the members gathered in one folder; labels name the set folder", () => {
    const list = [wt("/p", "", { main: true }), wt("/s/api", "api"), wt("/s/web", "web"), wt("/t/web", "web"), wt("/p-feat", "")];
    assert.deepEqual(setOf(list, "/s/api").map((w) => w.path), ["/s/api", "/s/web"]);
    assert.deepEqual(setOf(list, "/p-feat"), []);
    assert.equal(worktreeLabel(list[2]!), "s/web");
    assert.equal(worktreeLabel(list[4]!), "p-feat");
  });
});

describe("merging a set", () => {
  test("refused before asking: nothing left, a predicted conflict, a blocked member (the first decides)", () => {
    const merged = { label: "s/a", preview: preview(), merged: true };
    assert.deepEqual(mergeAllPlan([merged, { label: "s/b", preview: preview({ commits: 0 }), merged: false }]), { refusal: "Nothing in the set is left to merge." });
    assert.deepEqual(mergeAllPlan([{ label: "s/a", preview: preview({ conflicts: ["x"] }), merged: false }, { label: "s/b", preview: preview({ blocked: "main has uncommitted changes." }), merged: false }]), {
      refusal: "s/a: Will conflict with main in x. Merge it on its own card, where its conflicts can be resolved.",
    });
    assert.deepEqual(mergeAllPlan([{ label: "s/b", preview: preview({ blocked: "tests failed" }), merged: false }]), { refusal: "s/b cannot be merged: tests failed. Merge the others on their own cards." });
    const plan = mergeAllPlan([merged, { label: "s/b", preview: preview(), merged: false }, { label: "s/c", preview: preview(), merged: false }]);
    assert.deepEqual("merge" in plan ? plan.merge.map((m) => m.label) : plan, ["s/b", "s/c"]);
  });

  test("the result names what merged, where it stopped and why, and the rest", () => {
    assert.equal(mergeAllResult(["s/a", "s/b"], undefined, []), "Merged s/a and s/b.");
    assert.equal(
      mergeAllResult(["s/a"], { label: "s/b", why: "the merge has 2 conflicting files, left in its project folder to resolve" }, ["s/c"]),
      "Merged s/a. Stopped at s/b: the merge has 2 conflicting files, left in its project folder to resolve. s/c was not merged.",
    );
    assert.equal(mergeAllResult([], { label: "s/a", why: "the branch has new commits" }, ["s/b", "s/c"]), "Stopped at s/a: the branch has new commits. Nothing was merged. s/b and s/c were not merged.");
  });
});
