import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { CommitInfo } from "../src/proto.gen";
import { type PlanStep, type RebaseAction, lineAbove, rebaseRefusal } from "../src/git/rebase";

const step = (commit: string, action: RebaseAction = "pick", message = commit): PlanStep => ({ commit, subject: commit, action, message });
const commit = (id: string, parents: string[]): CommitInfo => ({ id, parents, subject: id, author: "Ann", email: "a@x", date: "2026-01-01T00:00:00Z" }) as CommitInfo;

describe("the interactive rebase's plan", () => {
  const original = ["a", "b", "c"];
  const cases: [string, PlanStep[], string | undefined][] = [
    ["every step a pick, in the log's order", [step("a"), step("b"), step("c")], "Nothing would change"],
    ["a squash first", [step("a", "squash"), step("b"), step("c")], "The first commit kept cannot be squashed or fixed up: there is none before it to go into"],
    ["a fix-up first after a drop", [step("a", "drop"), step("b", "fixup"), step("c")], "The first commit kept cannot be squashed or fixed up: there is none before it to go into"],
    ["a reword without a message", [step("a"), step("b", "reword", "  "), step("c")], "A reworded commit needs a message"],
    ["picks moved", [step("b"), step("a"), step("c")], undefined],
    ["a squash into the one above", [step("a"), step("b", "squash"), step("c", "drop")], undefined],
  ];
  for (const [what, steps, want] of cases) test(what, () => assert.equal(rebaseRefusal(steps, original), want));

  test("only a straight line of single-parent commits above a commit can be rebased", () => {
    const line = [commit("c", ["b"]), commit("b", ["a"]), commit("a", ["root"]), commit("root", [])];
    assert.deepEqual(lineAbove(line, 2)?.map((c) => c.id), ["b", "c"]);
    assert.equal(lineAbove(line, 0), undefined);
    const merged = [commit("m", ["b", "x"]), commit("b", ["a"]), commit("a", [])];
    assert.equal(lineAbove(merged, 2), undefined);
    // A log filtered by path skips commits: the line is broken.
    assert.equal(lineAbove([commit("c", ["b"]), commit("a", [])], 1), undefined);
  });
});
