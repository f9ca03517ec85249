import assert from "node:assert/strict";
import { test } from "node:test";
import { type Session, readSession } from "../src/proto.gen";
import type { TeamState } from "../src/proto.gen";
import { CLOSED_PARENT, askFacts, buildTeam, dotOfNode, finishedBranches, foldText, nextFinished, nodeLine, rows, teamSummary } from "../src/team/tree";

const s = (id: string, more: Record<string, unknown> = {}): Session => readSession({ id, name: id, projectId: "p", checkout: `/w/${id}`, state: "idle", ...more })!;
const h = (sessionId: string, parentId: string, more: Record<string, unknown> = {}) => ({ sessionId, parentId, name: sessionId, state: "idle", finished: false, readByParent: false, ...more });
const tree = (helpers: ReturnType<typeof h>[], more: Partial<TeamState> = {}): TeamState => ({ helpers, pending: [], perSession: 4, onComputer: 8, ...more });

test("the tree: sessions and helpers of the project, depth first; sessions with no helper left out", () => {
  const sessions = [s("lead"), s("alone"), s("a", { parentId: "lead" }), s("a1", { parentId: "a" }), s("b", { parentId: "lead" }), s("other", { projectId: "q" })];
  const t = buildTeam("p", sessions, tree([h("a", "lead"), h("a1", "a"), h("b", "lead"), h("gone", "lead", { name: "old helper", finished: true })]));
  assert.deepEqual(t.nodes.map((n) => [n.name, n.depth]), [["lead", 0], ["a", 1], ["a1", 2], ["b", 1], ["old helper", 1]]);
  const gone = t.byId.get("gone")!;
  assert.deepEqual([gone.state, gone.open, gone.files, gone.checkout, dotOfNode(gone)], ["exited", false, 0, "", "finished"]);
  assert.deepEqual(t.helpers.map((n) => n.id), ["a", "a1", "b", "gone"]);
});

test('a helper whose parent is gone is listed under "A closed session"', () => {
  const t = buildTeam("p", [s("orphan", { parentId: "removed" })], tree([h("orphan", "removed")]));
  assert.deepEqual(t.nodes.map((n) => [n.name, n.depth, n.open]), [[CLOSED_PARENT, 0, false], ["orphan", 1, true]]);
  assert.equal(dotOfNode(t.nodes[0]!), "failed");
  assert.equal(nodeLine(t.nodes[0]!), "exited, orphan still at work, its answer kept for when it is resumed");
});

test("places: the per-session limit with finished helpers to end, the machine's limit, or nothing", () => {
  const kids = ["h1", "h2", "h3", "h4"];
  const sessions = [s("lead"), ...kids.map((k) => s(k, { parentId: "lead", state: "working" }))];
  const cases: [string, Partial<TeamState>, Record<string, Record<string, unknown>>, string | undefined][] = [
    ["four running, one finished", {}, { h4: { finished: true } }, "4 of 4 helpers running, the most at once: end h4, finished, to start another"],
    ["four running", {}, {}, "4 of 4 helpers running, the most at once: another starts when one is ended"],
    ["the machine full", { perSession: 6, onComputer: 4 }, {}, "4 of 4 helpers on this machine, the most at once: another starts when one is ended"],
    ["room left", { perSession: 6 }, {}, undefined],
    ["a limit of one", { perSession: 1 }, {}, "4 of 1 helper running, the most at once: another starts when one is ended"],
  ];
  for (const [what, limits, extra, want] of cases) {
    const t = buildTeam("p", sessions, tree(kids.map((k) => h(k, "lead", extra[k] ?? {})), limits));
    assert.equal(t.byId.get("lead")!.places, want, what);
    assert.equal(t.byId.get("h1")!.places, undefined, `${what}: a helper without running helpers has none`);
  }
  const done = buildTeam("p", [s("lead", { state: "exited" }), s("h1", { parentId: "lead", state: "working" })], tree([h("h1", "lead")], { perSession: 1 }));
  assert.equal(done.byId.get("lead")!.places, undefined, "an exited session has none");
});

test("three ended helpers fold into one row, two do not; running ones come first", () => {
  const sessions = [s("lead"), s("live", { parentId: "lead", state: "working" })];
  const ended = (n: number) => Array.from({ length: n }, (_, i) => h(`e${i}`, "lead", { finished: true }));
  const three = buildTeam("p", sessions, tree([...ended(3), h("live", "lead")]));
  const shown = (r: ReturnType<typeof rows>) => r.map((x) => (x.kind === "fold" ? foldText(x.count, x.open) : x.node.id));
  assert.deepEqual(shown(rows(three, new Set())), ["lead", "live", "3 ended helpers"]);
  assert.deepEqual(shown(rows(three, new Set(["lead"]))), ["lead", "live", "Fold 3 ended helpers", "e0", "e1", "e2"]);
  const two = buildTeam("p", sessions, tree([...ended(2), h("live", "lead")]));
  assert.deepEqual(shown(rows(two, new Set())), ["lead", "live", "e0", "e1"]);
});

test("node lines: results waiting, finished, stopped, waiting on helpers, files, cost and places", () => {
  const sessions = [
    s("lead", { state: "waiting" }),
    s("a", { parentId: "lead", state: "working", tool: "Bash", filesTouched: ["x.go", "y.go"] }),
    s("b", { parentId: "lead", state: "exited" }),
    s("c", { parentId: "lead", state: "idle" }),
  ];
  const t = buildTeam("p", sessions, tree([h("a", "lead"), h("b", "lead"), h("c", "lead", { finished: true })]));
  assert.equal(nodeLine(t.byId.get("lead")!, { role: "manager", cost: "~$0.42" }), "manager, 1 result waiting to be read, waiting on a, ~$0.42");
  assert.equal(nodeLine(t.byId.get("a")!), "working: Bash, 2 files edited");
  assert.equal(nodeLine(t.byId.get("b")!), "stopped without an answer");
  assert.equal(nodeLine(t.byId.get("c")!), "idle");
  const ended = buildTeam("p", [s("lead", { state: "exited" }), s("a", { parentId: "lead", state: "working" }), s("b", { parentId: "lead", state: "idle" })], tree([h("a", "lead"), h("b", "lead")]));
  assert.equal(nodeLine(ended.byId.get("lead")!), "exited, a and b still at work, their answers kept for when it is resumed");
  assert.equal(teamSummary(t.helpers), "3 helpers: 1 working, 1 finished, 1 stopped");
  assert.equal(teamSummary([]), "");
});

test("finished branches: one per worktree of a set, else the folder; Next wraps", () => {
  const sessions = [s("lead"), s("a", { parentId: "lead" }), s("b", { parentId: "lead" })];
  const t = buildTeam("p", sessions, tree([h("a", "lead", { finished: true, worktrees: ["/w/a/api", "/w/a/web"] }), h("b", "lead", { finished: true })]));
  const list = finishedBranches(t.helpers);
  assert.deepEqual(list.map((f) => f.label), ["a, api", "a, web", "b"]);
  assert.equal(nextFinished(list, undefined)?.label, "a, api");
  assert.equal(nextFinished(list, "/w/a/web")?.label, "b");
  assert.equal(nextFinished(list, "/w/b")?.label, "a, api");
  assert.equal(nextFinished([], undefined), undefined);
});

test("an ask's facts", () => {
  const base = { id: "x", parentId: "lead", parent: "lead", projectId: "p", task: "Write the tests", role: "worker" };
  assert.deepEqual(askFacts({ ...base, worktree: "tests-1", repos: ["api", "web"], provider: "Workstation", model: "qwen3", mode: "acceptEdits" }), [
    ["Task", "Write the tests"],
    ["Worktree", "new, tests-1 of api, web"],
    ["Provider", "Workstation"],
    ["Model", "qwen3"],
    ["Role", "worker"],
    ["Permission mode", "acceptEdits"],
  ]);
  assert.deepEqual(askFacts(base), [
    ["Task", "Write the tests"],
    ["Worktree", 'none, so it works on the same files as "lead"'],
    ["Model", "Claude's own default"],
    ["Role", "worker"],
    ["Permission mode", "your setting"],
  ]);
});
