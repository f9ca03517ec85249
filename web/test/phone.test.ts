import assert from "node:assert/strict";
import { test } from "node:test";
import { type Device, type PendingRequest, type Project, type Session, readSession } from "../src/proto.gen";
import { DEPTH, type HistoryPort, PhoneNav } from "../src/phone/nav";
import {
  applyFind,
  conflictLine,
  decideOpening,
  deviceLine,
  findShown,
  groupSessions,
  groupsKey,
  lastSeen,
  operationRow,
  rowLine,
  sessionsAtRisk,
  stripText,
  RESTART_TAIL,
  usageLine,
  versionText,
} from "../src/phone/rules";

const NOW = Date.parse("2026-03-04T12:00:00Z");
const ago = (s: number) => new Date(NOW - s * 1000).toISOString();
const s = (id: string, more: Record<string, unknown> = {}): Session => readSession({ id, name: id, projectId: "p", checkout: "", state: "idle", stateSince: ago(60), ...more })!;
const projects: Project[] = [
  { id: "p", name: "shop", root: "/w/shop", openedAt: "" },
  { id: "q", name: "docs", root: "/w/docs", openedAt: "" },
];

test("groups: Needs you oldest first, the others newest first with pinned sessions ahead; the filter keeps one project", () => {
  const list = [
    s("w1", { state: "waiting", stateSince: ago(30) }),
    s("w2", { state: "limited", stateSince: ago(300) }),
    s("run", { state: "working", stateSince: ago(10) }),
    s("back", { state: "exited", resuming: true, stateSince: ago(5) }),
    s("i1", { stateSince: ago(20) }),
    s("i2", { stateSince: ago(200), pinned: true }),
    s("gone", { state: "exited", stateSince: ago(1) }),
    s("other", { projectId: "q", state: "working" }),
  ];
  const g = groupSessions(list, undefined);
  assert.deepEqual(g.needs.map((x) => x.id), ["w2", "w1"]);
  assert.deepEqual(g.working.map((x) => x.id), ["back", "run", "other"]);
  assert.deepEqual(g.idle.map((x) => x.id), ["i2", "gone", "i1"]);
  const only = groupSessions(list, "q");
  assert.deepEqual([only.needs.length, only.working.map((x) => x.id), only.idle.length], [0, ["other"], 0]);
  // a session moving between groups changes the key the tap guard follows
  const moved = groupSessions(list.map((x) => (x.id === "run" ? { ...x, state: "waiting", stateSince: ago(1) } : x)), undefined);
  assert.notEqual(groupsKey(moved), groupsKey(g));
});

test("row lines, with two projects open and no filter", () => {
  const req = (sessionId: string, toolName: string, file_path?: string): PendingRequest => ({ id: `r-${sessionId}`, sessionId, kind: "permission", toolName, toolInput: file_path === undefined ? {} : { file_path }, openedAt: "", outcome: "open" });
  const requests = [req("edit", "Edit", "/w/shop/src/main.go"), req("nofile", "Write")];
  const cases: [Session, boolean, boolean, string][] = [
    [s("idle"), true, false, "shop"],
    [s("closed", { projectId: "gone" }), true, false, "closed project"],
    [s("work", { state: "working", tool: "Bash" }), true, false, "shop: Bash"],
    [s("bg", { state: "working", background: 2 }), false, false, "working, 2 in background"],
    [s("wait", { state: "waiting", waitingFor: "permission", tool: "Bash", stateSince: ago(125) }), true, true, "shop: wants to use Bash, 2 min ago"],
    [s("edit", { state: "waiting", waitingFor: "permission", tool: "Edit" }), false, false, "wants to edit main.go"],
    [s("nofile", { state: "waiting", waitingFor: "permission", tool: "Write" }), false, false, "wants to use Write"],
    [s("q", { state: "waiting", waitingFor: "question", stateSince: ago(7) }), false, true, "asked a question, 7 s ago"],
    [s("plan", { state: "waiting", waitingFor: "plan" }), false, false, "plan ready"],
    [s("spawn", { state: "waiting", waitingFor: "spawn" }), false, false, "wants to start a helper"],
    [s("startup", { state: "waiting", waitingFor: "startup" }), false, false, "asks something before it starts"],
    [s("odd", { state: "waiting", waitingFor: "something" }), false, false, "waiting"],
    [s("told", { state: "finished", notice: "moved to docs" }), true, false, "shop: moved to docs"],
    [s("done", { state: "finished" }), false, false, "finished"],
  ];
  for (const [x, prefix, needs, want] of cases) assert.equal(rowLine(x, { requests, projects, prefix, needs, now: NOW }), want, x.id);
});

test("find: shown from five sessions or while a query is typed; every word must match", () => {
  assert.deepEqual([findShown(3, ""), findShown(5, ""), findShown(0, "x")], [false, true, true]);
  const g = groupSessions([s("fix login", { state: "working" }), s("docs pass"), s("login page", { projectId: "q" })], undefined);
  const name = (x: Session) => projects.find((p) => p.id === x.projectId)!.name;
  const found = applyFind(g, "LOGIN docs", name);
  assert.deepEqual([...found.working, ...found.idle].map((x) => x.id), ["login page"]);
});

test("the notification decision", () => {
  const device = (addedAgo: number, needsCode: boolean): Device => ({ id: "d", name: "phone", role: "owner", addedBy: "email", addedAt: ago(addedAgo), safetyCode: [], fingerprint: "", needsCode });
  const helper = (finishedAgo: number) => s("h", { parentId: "lead", state: "finished", stateSince: ago(finishedAgo) });
  const none = new Set<string>();
  const cases: [string, Device[] | undefined, Session[], ReturnType<typeof decideOpening>][] = [
    ["two waiting", [], [s("a", { state: "waiting" }), s("b", { state: "limited" })], { kind: "sessions" }],
    ["one waiting", [], [s("a", { state: "waiting" }), s("b")], { kind: "session", id: "a" }],
    ["a helper finished 10 min ago", [], [s("lead"), helper(600)], { kind: "branch", id: "h" }],
    ["the same helper at 16 min", [], [s("lead"), helper(960)], { kind: "sessions" }],
    ["two helpers finished", [], [helper(60), { ...helper(120), id: "h2" }], { kind: "team" }],
    ["a device by e-mail 5 min ago, ahead of a waiting session", [device(300, true)], [s("a", { state: "waiting" })], { kind: "more" }],
    ["the device compared its code", [device(300, false)], [s("a", { state: "waiting" })], { kind: "session", id: "a" }],
    ["the device list failed", undefined, [], { kind: "sessions" }],
  ];
  for (const [what, devices, sessions, want] of cases) assert.deepEqual(decideOpening(devices, sessions, none, NOW), want, what);
  // an idle helper counts once the team tree says it answered
  assert.deepEqual(decideOpening([], [s("h", { parentId: "lead", stateSince: ago(60) })], new Set(["h"]), NOW), { kind: "branch", id: "h" });
});

test("the frame's and the More page's texts", () => {
  assert.deepEqual(["localhost", "[::1]", "127.0.0.2", "box.local"].map((h) => stripText(false, h)), ["this machine", "this machine", "this machine", "this network"]);
  assert.equal(stripText(true, "localhost"), "offline");
  const today = new Date(NOW);
  today.setHours(9, 5);
  assert.equal(lastSeen(today.getTime(), NOW), "Last seen 09:05. ");
  const before = new Date(NOW);
  before.setDate(before.getDate() - 3);
  before.setHours(18, 30);
  assert.match(lastSeen(before.getTime(), NOW), /^Last seen \d+ [A-Z][a-z]{2}, 18:30\. $/);
  assert.equal(lastSeen(undefined, NOW), "");
  assert.deepEqual(["v1.0.39", "ide-v2.1.0", "1.2.3"].map(versionText), ["1.0.39", "2.1.0", "1.2.3"]);
  assert.equal(usageLine({ statusLine: true, windows: [{ name: "five_hour", percent: 12.4 }, { name: "seven_day", percent: 40 }], sessions: [{ id: "a", costUsd: 0.5 }, { id: "b", costUsd: 0.256 }] }), "Weekly limit 40%. Session cost ~$0.76.");
  assert.equal(usageLine({ statusLine: true, windows: [{ name: "five_hour", percent: 12.4 }], sessions: [] }), "5 hour limit 12%.");
  assert.equal(usageLine({ statusLine: true, windows: [], sessions: [] }), "");
  assert.equal(conflictLine([{ name: "a", files: 1 }, { name: "b", files: 2 }, { name: "c", files: 3 }]), "Predicted to conflict with a in 1 file, b in 2 files and c in 3 files.");
  const dev = (more: Partial<Device>): Device => ({ id: "x", name: "", role: "watch", addedBy: "", addedAt: "", safetyCode: [], fingerprint: "", ...more });
  assert.equal(deviceLine(dev({ verifiedAt: "2026-01-01T00:00:00Z", connected: true }), "x"), "this device, watch, now");
  assert.equal(deviceLine(dev({ needsCode: true }), "y"), "not verified, added by email, never");
  const st = (operation: string, conflicts: number, branch = "main") => ({ checkout: { path: "", branch, projectId: "p", dirty: false, ahead: 0, behind: 0 }, head: "", changes: Array.from({ length: conflicts }, (_, i) => ({ path: `f${i}`, index: "U", worktree: "U", conflict: true })), operation });
  assert.deepEqual(operationRow(st("rebase", 2, ""), false), { title: "Rebase in progress on a detached HEAD", line: "2 files in conflict: resolve or abort in Review." });
  assert.deepEqual(operationRow(st("merge", 0), true), { title: "Merge in progress on main", line: "An Owner device can resolve it, or you can at the machine." });
  assert.equal(operationRow(st("bisect", 0), false), undefined);
  assert.equal(
    sessionsAtRisk([s("a", { state: "working" }), s("b", { state: "starting" }), s("c", { state: "waiting" })], RESTART_TAIL),
    "2 sessions are working and 1 is waiting on you. Their current turns will be lost. Open sessions start again once Quillmere is back.",
  );
  assert.equal(sessionsAtRisk([s("a")], RESTART_TAIL), `No session is busy. ${RESTART_TAIL}`);
  assert.equal(sessionsAtRisk([s("a", { state: "waiting" })], RESTART_TAIL), `1 session is waiting on you. Its current turn will be lost. ${RESTART_TAIL}`);
});

// A history of entries with states, as the browser keeps it.
function fakeHistory(): HistoryPort & { entries: unknown[]; at: number; back(): void } {
  const pops = new Set<(s: unknown) => void>();
  const h = {
    entries: [null as unknown],
    at: 0,
    state: () => h.entries[h.at],
    push(st: unknown) {
      h.entries = [...h.entries.slice(0, h.at + 1), st];
      h.at++;
    },
    go(n: number) {
      h.at = Math.max(0, Math.min(h.entries.length - 1, h.at + n));
      for (const f of pops) f(h.entries[h.at]);
    },
    back() {
      h.go(-1);
    },
    onPop(fn: (s: unknown) => void) {
      pops.add(fn);
      return () => pops.delete(fn);
    },
  };
  return h;
}

test("a screen owns one history entry: Back removes it, the back gesture closes the screen, focus goes back to the row", () => {
  const h = fakeHistory();
  const nav = new PhoneNav(h);
  const restored: (string | undefined)[] = [];
  nav.restoreFocus = (k) => restored.push(k);
  nav.tapped("session:a");
  nav.open({ kind: "session", sessionId: "a", cards: false }, "sessions");
  assert.deepEqual([h.entries.length, h.at, h.entries[1]], [2, 1, { [DEPTH]: 1 }]);
  // a screen changed in place keeps its entry
  nav.open({ kind: "session", sessionId: "b", cards: true });
  nav.update({ cards: false });
  assert.deepEqual([h.entries.length, nav.store.get().screen], [2, { kind: "session", sessionId: "b", cards: false }]);
  nav.close();
  assert.deepEqual([h.at, nav.store.get().screen, restored], [0, undefined, ["session:a"]]);
  // the gesture: a step back to an entry below the pushed one
  nav.tapped("session:c");
  nav.open({ kind: "branch", sessionId: "c" }, "sessions");
  h.back();
  assert.deepEqual([h.at, nav.store.get().screen, restored.at(-1)], [0, undefined, "session:c"]);
  // on a page whose entry already has a depth, the screen's is one more
  const h2 = fakeHistory();
  h2.entries = [{ [DEPTH]: 3 }];
  const nav2 = new PhoneNav(h2);
  nav2.open({ kind: "team" });
  assert.deepEqual(h2.entries[1], { [DEPTH]: 4 });
  // a tab closes the screen, removes its entry, drops what Review was asked to open and restores no focus
  nav2.store.set({ reviewFile: "a.go", focusReview: "/w/trees/session-1" });
  nav2.tab("files");
  assert.deepEqual([h2.at, nav2.store.get().screen, nav2.store.get().reviewFile, nav2.store.get().focusReview, nav2.store.get().tab], [0, undefined, undefined, undefined, "files"]);
  nav.dispose();
  nav2.dispose();
});
