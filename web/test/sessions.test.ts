import assert from "node:assert/strict";
import { test } from "node:test";
import { type PendingRequest, type Session, readSession } from "../src/proto.gen";
import { readWorktreeList } from "../src/proto.gen";
import type { Forecast } from "../src/git/forecast";
import { attachReason, imageProblem, interruptReason, typedPath } from "../src/sessions/actions";
import { answersMissing, buildCard, diffText, kicker, shownPath, sizeLabel, summary } from "../src/sessions/cards";
import { branchProblem, defaultBranch, optionsSummary } from "../src/sessions/form";
import { age, matches, pick } from "../src/sessions/lists";
import { chipLabel, limitTitle, sessionSummary, windowLabel } from "../src/sessions/usage";
import { announcedState, dotOf, groupOf, processFigures, stateSentence, touchedFiles, withHelpers } from "../src/sessions/vocab";

const session = (extra: Record<string, unknown> = {}): Session => readSession({ id: "s1", name: "fix login", projectId: "p", checkout: "/w/app", state: "idle", ...extra })!;

test("state words: sentence, announced status, dot and group", () => {
  const today = Math.floor(Date.now() / 1000) + 60;
  const cases: [Record<string, unknown>, string, string, string, string][] = [
    [{ state: "working", tool: "Bash", background: 2 }, "working: Bash, 2 in background", "working", "working", "working"],
    [{ state: "working", stuckSince: "2026-01-01T00:00:00Z" }, "may be stuck", "may be stuck", "waiting", "stuck"],
    [{ state: "waiting", waitingFor: "permission", tool: "Edit" }, "waiting: Edit", "waiting: Edit", "waiting", "waiting"],
    [{ state: "waiting", waitingFor: "spawn" }, "waiting: start a helper", "waiting: start a helper", "waiting", "waiting"],
    [{ state: "waiting", waitingFor: "startup" }, "waiting: a startup prompt in its pane", "waiting: a startup prompt in its pane", "waiting", "waiting"],
    [{ state: "waiting" }, "waiting", "waiting", "waiting", "waiting"],
    [{ state: "limited" }, "out of Claude usage", "out of Claude usage", "waiting", "waiting"],
    [{ state: "exited", resuming: true }, "starting again", "starting again", "working", "working"],
    [{ state: "exited" }, "exited", "exited", "failed", "finished"],
    [{ state: "finished" }, "finished", "finished", "finished", "finished"],
    [{ state: "starting" }, "starting", "starting", "working", "working"],
    [{ state: "idle" }, "idle", "idle", "idle", "idle"],
  ];
  for (const [extra, sentence, said, dot, group] of cases) {
    const s = session(extra);
    assert.equal(stateSentence(s), sentence, JSON.stringify(extra));
    assert.equal(announcedState(s), said, JSON.stringify(extra));
    assert.equal(dotOf(s), dot, JSON.stringify(extra));
    assert.equal(groupOf(s), group, JSON.stringify(extra));
  }
  assert.match(stateSentence(session({ state: "limited", limit: { reason: "rate", resetsAt: today } })), /^out of Claude usage until \S/);
  assert.match(stateSentence(session({ state: "unknown", stateSince: "2026-03-04T05:06:07Z" })), /^unknown since \d\d:\d\d$/);
});

test("helpers follow their parents; an orphan starts at the top", () => {
  const l = [session({ id: "a" }), session({ id: "h2", parentId: "h1" }), session({ id: "b" }), session({ id: "h1", parentId: "a" }), session({ id: "o", parentId: "gone" })];
  assert.deepEqual(
    withHelpers(l).map((x) => `${x.s.id}:${x.depth}`),
    ["a:0", "h1:1", "h2:2", "b:0", "o:0"],
  );
  assert.equal(processFigures({ id: "a", cpuPercent: 12.4, memory: 300 * 1048576, processes: 1 }), "CPU 12%, memory 300 MB, 1 process");
  assert.equal(processFigures({ id: "a", memory: 1048576, processes: 3 }), "memory 1 MB, 3 processes");
  assert.deepEqual(touchedFiles(session({ filesTouched: ["a.ts", "/etc/x", "b.ts"] })), { inside: ["b.ts", "a.ts"], outside: 1 });
});

test("what stops attach and interrupt", () => {
  const cases: [Record<string, unknown>, string | undefined, string | undefined][] = [
    [{ state: "working", termId: "t" }, undefined, undefined],
    [{ state: "idle", termId: "t" }, undefined, "Claude is not working"],
    [{ state: "exited", termId: "t" }, "Claude has exited", "Claude has exited"],
    [{ state: "working", resuming: true }, "The session is starting again", "The session is starting again"],
    [{ state: "working" }, "The session is not running", "The session is not running"],
  ];
  for (const [extra, attach, interrupt] of cases) {
    assert.equal(attachReason(session(extra)), attach, JSON.stringify(extra));
    assert.equal(interruptReason(session(extra)), interrupt, JSON.stringify(extra));
  }
  assert.equal(imageProblem({ name: "big.png", type: "image/png", size: 11 * 1024 * 1024 }), "big.png: only PNG, JPEG, GIF and WebP up to 10 MB");
  assert.equal(imageProblem({ name: "a.svg", type: "image/svg+xml", size: 10 }), "a.svg: only PNG, JPEG, GIF and WebP up to 10 MB");
  assert.equal(imageProblem({ name: "a.webp", type: "image/webp", size: 10 * 1024 * 1024 }), undefined);
  assert.equal(typedPath("/w/.quillmere/attachments/a b.png"), '"/w/.quillmere/attachments/a b.png" ');
  assert.equal(typedPath("/w/a.png"), "/w/a.png ");
  for (const bad of ['/w/a".png', "/w/a\x1b[2J.png", "/w/a\n.png"]) assert.throws(() => typedPath(bad), /cannot be typed/);
});

const req = (kind: string, toolName: string, toolInput: unknown, extra: Partial<PendingRequest> = {}): PendingRequest => ({ id: "r1", sessionId: "s1", kind, outcome: "open", openedAt: "", toolName, toolInput, truncated: false, ...extra });

test("permission cards: the path made relative only inside the folder, bodies per tool", () => {
  assert.equal(shownPath("/w/app/src/a.ts", "/w/app"), "src/a.ts");
  assert.equal(shownPath("/w/apple/a.ts", "/w/app"), "/w/apple/a.ts");
  assert.equal(shownPath("/W/APP/a.ts", "/w/app"), "/W/APP/a.ts");
  assert.equal(shownPath("/w/app/../etc/passwd", "/w/app"), "/w/app/../etc/passwd");
  const edit = buildCard(req("permission", "Edit", { file_path: "/w/app/a.ts", old_string: "x\ny", new_string: `z${"\n".repeat(21)}w`, replace_all: false }), "/w/app");
  assert.equal(edit.title, "Edit a.ts");
  assert.ok(edit.canAllow);
  const d = edit.parts[0]!;
  assert.ok("diff" in d);
  assert.deepEqual(diffText(d.diff), ["− x", "− y", "+ z", "+ [20 blank lines]", "+ w"]);
  assert.deepEqual(edit.parts[1], { label: "replace_all", text: "false" });
  const bash = buildCard(req("permission", "Bash", { command: "ls\x1b[2J", description: "List" }), "/w/app");
  assert.equal(bash.title, "Bash");
  assert.deepEqual(bash.parts, [{ text: "ls\\u{1b}[2J" }, { label: "description", text: "List" }]);
  const cut = buildCard(req("permission", "Write", {}, { truncated: true }), "/w/app");
  assert.equal(cut.canAllow, false);
  assert.match(cut.note ?? "", /too large/);
  assert.equal(sizeLabel("a\n".repeat(12)), "13 lines");
  assert.equal(sizeLabel("x".repeat(501)), "1 line, 501 characters");
  assert.equal(sizeLabel("short"), undefined);
});

test("question and plan cards", () => {
  const q = (questions: unknown, extra: Partial<PendingRequest> = {}) => buildCard(req("question", "AskUserQuestion", { questions }, extra), "/w");
  const one = q([{ question: "Which?", options: [{ label: "A", description: "first" }, { label: "B" }] }]);
  assert.equal(one.canAllow, true);
  assert.equal(one.own, true);
  assert.deepEqual(one.question?.choices.map((c) => c.value), ["A", "B"]);
  const two = q([
    { question: "One?", options: [{ label: "a" }] },
    { question: "Two?", options: [{ label: "b" }], multiSelect: true },
  ]);
  assert.equal(two.questions?.length, 2);
  assert.equal(two.own, false);
  assert.equal(answersMissing(two.questions!, {}), "Answer every question");
  assert.equal(answersMissing(two.questions!, { "One?": "a" }), "Answer the 1 left");
  assert.equal(answersMissing(two.questions!, { "One?": "a", "Two?": "b" }), undefined);
  const unlabelled = q([{ question: "Q?", options: [{ description: "no label" }] }]);
  assert.equal(unlabelled.canAllow, false);
  assert.deepEqual(unlabelled.parts, [{ text: "Q?" }]);
  const plan = buildCard(req("plan", "ExitPlanMode", { plan: "1. do it" }), "/w");
  assert.deepEqual([plan.title, plan.canAllow, plan.prose], ["Plan ready", true, true]);
  const cutPlan = buildCard(req("plan", "ExitPlanMode", {}, { truncated: true }), "/w");
  assert.equal(cutPlan.canAllow, false);
  assert.match(cutPlan.note ?? "", /too large/);
  assert.equal(kicker(req("plan", "", {}), 0, 1), "Plan ready");
  assert.equal(kicker(req("permission", "", {}), 0, 1), undefined);
  assert.equal(kicker(req("permission", "", {}), 0, 3), "1 of 3 waiting");
  assert.equal(kicker(req("permission", "", {}), 2, 3), "3 of 3");
});

test("summaries of closed cards", () => {
  const r = (outcome: string, kind = "permission") => req(kind, "Bash", { command: "ls" }, { outcome });
  const card = buildCard(r("open"), "/w");
  assert.deepEqual(summary(r("sent"), card, { decision: "allow", at: "10:00:01" }), { heading: "Sent 10:00:01", lines: ["Allow: Bash", "Waiting for Claude to confirm."], tone: "waiting" });
  assert.deepEqual(summary(r("sent"), card, undefined).heading, "Sent from a device");
  assert.deepEqual(summary(r("confirmed"), card, undefined, "10:00:05").lines, ["Bash ran."]);
  assert.deepEqual(summary(r("confirmed", "plan"), card, undefined).lines, ["Claude went on with the plan."]);
  assert.deepEqual(summary(r("deniedSent", "question"), card, { decision: "dismiss", at: "x" }).lines, ["Dismiss: the question", "If it arrives in time, Claude carries on without it."]);
  assert.deepEqual(summary(r("timedOut"), card, undefined).heading, "Timed out");
  assert.deepEqual(summary(r("weird"), card, undefined).lines, ["Bash", "Look in the terminal to see what happened."]);
});

test("the new session form: branch names and the default branch", () => {
  const cases: [string, string | undefined][] = [
    ["", "Name the branch"],
    ["session-1", "A branch with this name already exists"],
    ["feature/login", undefined],
    ["a..b", "Git does not allow this branch name"],
    ["topic.lock/x", "Git does not allow this branch name"],
    ["x/y.lock", "Git does not allow this branch name"],
    ["-x", "Git does not allow this branch name"],
    ["x/", "Git does not allow this branch name"],
    ["x/.y", "Git does not allow this branch name"],
    ["a b", "Git does not allow this branch name"],
    ["a@{b", "Git does not allow this branch name"],
    ["@", "Git does not allow this branch name"],
  ];
  for (const [name, want] of cases) assert.equal(branchProblem(name, ["session-1", "session-3"]), want, name);
  assert.equal(defaultBranch(["session-1", "session-3"]), "session-2");
  assert.equal(defaultBranch([]), "session-1");
  assert.equal(optionsSummary({ model: "", mode: "", effort: "" }), "your settings");
  assert.equal(optionsSummary({ model: "opus", mode: "plan", effort: "high" }), "on opus, plan, high effort");
});

test("picking rows: Ctrl toggles, Shift takes a range, Ctrl+Shift adds one", () => {
  const order = ["r1", "r2", "r3", "r4", "r5", "r6", "r7"];
  let st = pick(order, new Set(), undefined, "r2", { toggle: true, range: false });
  st = pick(order, st.picked, st.anchor, "r5", { toggle: false, range: true });
  assert.deepEqual([...st.picked].sort(), ["r2", "r3", "r4", "r5"]);
  st = pick(order, st.picked, "r5", "r7", { toggle: true, range: true });
  assert.deepEqual([...st.picked].sort(), ["r2", "r3", "r4", "r5", "r6", "r7"]);
  st = pick(order, st.picked, st.anchor, "r3", { toggle: true, range: false });
  assert.ok(!st.picked.has("r3"));
  assert.ok(matches(session({ name: "Fix Login", checkout: "/w/app" }), "Shop", "login shop"));
  assert.ok(!matches(session({ name: "Fix Login" }), "Shop", "login cart"));
  const now = Date.parse("2026-01-01T12:00:00Z");
  assert.deepEqual(["2026-01-01T11:59:30Z", "2026-01-01T11:55:00Z", "2026-01-01T09:00:00Z", "2025-12-29T12:00:00Z"].map((t) => age(t, now)), ["30 s", "5 min", "3 h", "3 d"]);
});

test("usage words: the chip, the summary and the limit title", () => {
  const u = (windows: { name: string; percent: number }[], sessions = [{ id: "s1", model: "opus", contextPercent: 41.6, costUsd: 1.234 }]) => ({ statusLine: true, windows, sessions });
  assert.equal(chipLabel(u([{ name: "five_hour", percent: 12 }, { name: "seven_day", percent: 40 }]), false, true), "5h 12% · week 40% · ~$1.23");
  assert.equal(chipLabel(u([{ name: "five_hour", percent: 12 }, { name: "seven_day", percent: 40 }]), true, false), "5h 12%");
  assert.equal(chipLabel(u([{ name: "seven_day", percent: 40 }]), true, false), "week 40%");
  assert.equal(chipLabel(undefined, false, true), "Usage");
  assert.equal(chipLabel(u([], []), false, true), "Usage");
  assert.equal(sessionSummary(u([]), "s1"), "opus, context 42%, ~$1.23");
  assert.equal(sessionSummary(u([]), "other"), "");
  assert.equal(windowLabel("five_hour"), "5 hour limit");
  assert.equal(windowLabel("seven_day"), "Weekly limit");
  assert.equal(windowLabel("opus_week"), "opus_week");
  assert.equal(limitTitle("billing", undefined), "Claude's credit has run out");
  assert.match(limitTitle("rate", Math.floor(Date.now() / 1000) + 60), /^Claude's usage limit is reached until \S/);
});

test("the information page's model and mode", async () => {
  const { modelAndMode } = await import("../src/sessions/info");
  assert.equal(modelAndMode("opus", "opus", "plan"), "opus, plan");
  assert.equal(modelAndMode("", "claude-opus-5", ""), "claude-opus-5 (started with Claude's own), your setting");
  assert.equal(modelAndMode("sonnet", "", "default"), "sonnet, default (set at start; change with /model)");
});

test("the conversation reader's turns and the speaker shown when it changes", async () => {
  const { readTurns, speakers } = await import("../src/sessions/conversation");
  const p = readTurns({ title: "Fix", updatedAt: "2026-01-02T03:04:05Z", turns: [{ claude: false, text: "hi" }, { claude: true, text: "a", tools: ["Read", 3] }, { claude: true, text: "b" }, { text: "c" }], next: "" });
  assert.deepEqual(speakers(p.turns), ["You", "Claude", undefined, "You"]);
  assert.deepEqual(p.turns[1]!.tools, ["Read"]);
  assert.equal(p.next, undefined);
  // the host's page mark is the byte offset to read on from
  assert.equal(readTurns({ next: 4096 }).next, 4096);
  assert.equal(readTurns({ next: "4096" }).next, undefined);
});

test("moving back after a reset: sessions at rest offered, those in a turn named for later", async () => {
  const { moveBackPlan, moveBackText } = await import("../src/sessions/moveback");
  const moved = (id: string, state: string) => session({ id, name: id, state, provider: "local", movedFrom: "anthropic" });
  const plan = moveBackPlan([moved("a", "idle"), moved("b", "working"), session({ id: "c", provider: "local" }), moved("d", "exited")]);
  assert.deepEqual(plan.now.map((s) => s.id), ["a"]);
  assert.deepEqual(plan.later.map((s) => s.id), ["b"]);
  assert.equal(moveBackText(plan.now, plan.later), "a is still on another provider. Move it back to Anthropic? Each starts again and resumes its conversation. b is offered once its turn ends.");
  assert.equal(moveBackText([moved("a", "idle"), moved("e", "idle")], []), "a and e are still on another provider. Move them back to Anthropic? Each starts again and resumes its conversation.");
});

test("moving picked sessions: who moves, who is left out and why", async () => {
  const { movePlan } = await import("../src/sessions/lists");
  const s = (id: string, state: string, provider = "") => session({ id, name: id, state, provider });
  const picked = [s("a", "idle"), s("b", "limited"), s("c", "working"), s("d", "exited"), s("e", "idle", "local"), s("f", "finished", "local")];
  const toLocal = movePlan(picked, "local", "Ollama");
  assert.deepEqual(toLocal.moving.map((x) => x.id), ["a", "b"]);
  assert.equal(toLocal.leftOut, " Left out: d has exited; e and f are on Ollama already; c is in a turn: it can move once its turn ends.");
  // an empty provider is Anthropic's
  const back = movePlan([s("a", "idle"), s("e", "idle", "local"), s("g", "waiting", "local"), s("h", "working", "local")], "anthropic", "Anthropic");
  assert.deepEqual(back.moving.map((x) => x.id), ["e"]);
  assert.equal(back.leftOut, " Left out: a is on Anthropic already; g and h are in a turn: they can move once their turns end.");
  assert.equal(movePlan([s("a", "idle")], "local", "Ollama").leftOut, "");
});

test("what a find and a conversation search are for", async () => {
  const { searchable } = await import("../src/sessions/lists");
  assert.deepEqual(["q", " q ", "q r", "qr", "  ab  "].map(searchable), [false, false, true, true, true]);
  const { termToSearch } = await import("../src/term/finder");
  const layout = (kind: string, id = "") => ({ groups: [{ tabs: [{ kind, id }], active: 0 }], focused: 0, ratios: [1] });
  const sessions = [{ id: "s1", termId: "t-s1" }, { id: "s2", termId: "" }];
  const cases: [string | undefined, ReturnType<typeof layout>, string | undefined, boolean, string | undefined][] = [
    ["t-asked", layout("session", "s1"), "t-dock", true, "t-asked"],
    [undefined, layout("session", "s1"), "t-dock", true, "t-s1"],
    [undefined, layout("session", "s2"), "t-dock", true, "t-dock"], // the session is not running
    [undefined, layout("file"), "t-dock", false, undefined], // the dock is hidden
    [undefined, layout("file"), undefined, true, undefined],
  ];
  for (const [asked, l, dock, shown, want] of cases) assert.equal(termToSearch(asked, l, sessions, dock, shown), want);
});

test("the form's worktree set and provider", async () => {
  const { SET_MAX, effectiveProvider, optionsSummary, setRepos } = await import("../src/sessions/form");
  const repos = ["", "api", "web", "a", "b", "c", "d", "e", "f", "g"];
  assert.deepEqual(setRepos(repos, "web", new Set(["api", "x"])), ["web", "api"]);
  const many = setRepos(repos, "api", new Set(repos));
  assert.equal(many.length, SET_MAX);
  assert.equal(many[0], "api");
  assert.deepEqual([effectiveProvider("", undefined), effectiveProvider("", ""), effectiveProvider("", "local"), effectiveProvider("other", "local")], ["anthropic", "anthropic", "local", "other"]);
  // the role's provider comes before the project's
  assert.deepEqual([effectiveProvider("", "role-p", "local"), effectiveProvider("", "", "local"), effectiveProvider("mine", "role-p", "local")], ["role-p", "local", "mine"]);
  const { readRoles } = await import("../src/sessions/form");
  assert.deepEqual(readRoles({ roles: [{ id: "lead", name: "Lead", maySpawn: true, provider: "local" }, { id: "rev", name: "" }, { name: "no id" }, 3] }), [
    { id: "lead", name: "Lead", provider: "local", maySpawn: true },
    { id: "rev", name: "rev", provider: "", maySpawn: false },
  ]);
  assert.deepEqual(readRoles(undefined), []);
  assert.equal(optionsSummary({ provider: "Ollama", model: "qwen", role: "Lead", mode: "", effort: "high" }), "on Ollama, qwen, Lead, high effort");
  assert.equal(optionsSummary({ model: "", mode: "", effort: "" }), "your settings");
});

test("the helpers line: waiting helpers by name, then how many work and rest", async () => {
  const { helpersLine } = await import("../src/sessions/vocab");
  const lead = session({ id: "lead", name: "lead" });
  const h = (id: string, state: string, extra: Record<string, unknown> = {}) => session({ id, name: id, state, parentId: "lead", ...extra });
  const all = [lead, h("a", "waiting", { waitingFor: "question" }), h("b", "working"), h("c", "starting"), h("d", "idle"), h("e", "exited"), session({ id: "x", state: "working" })];
  const l = helpersLine(lead, all)!;
  assert.equal(l.text, "4 helpers running: a waiting: question, which only you can answer, 2 working, 1 at rest");
  assert.deepEqual(l.waiting.map((s) => s.id), ["a"]);
  assert.equal(helpersLine(lead, [lead, h("e", "exited")]), undefined);
  assert.equal(helpersLine(lead, [lead, h("d", "finished")])!.text, "1 helper running: 1 at rest");
});

test("conflicts the forecast predicts for a session's folder", async () => {
  const { predictedConflicts } = await import("../src/sessions/lists");
  const f: Forecast = readWorktreeList({
    worktrees: [{ path: "/w/app", branch: "main", main: true }, { path: "/w/wt/s1", branch: "s1" }, { path: "/w/wt/s2", branch: "s2" }],
    overlaps: [
      { a: "/w/wt/s1", b: "/w/wt/s2", files: ["a.go", "b.go"], conflicts: ["a.go"] },
      { a: "/w/app", b: "/w/wt/s1", files: ["c.go", "d.go"], conflicts: ["c.go", "d.go"] },
      { a: "/w/wt/s2", b: "/w/app", files: ["e.go"] }, // shared, no conflict
    ],
  });
  const one = session({ id: "1", name: "one", checkout: "/w/wt/s1" });
  const two = session({ id: "2", name: "two", checkout: "/w/wt/s2" });
  const root = session({ id: "3", name: "root", checkout: "" });
  const all = [one, two, root];
  assert.deepEqual(predictedConflicts(one, f, all), ["will conflict with two in a.go", "will conflict with the project folder in 2 files"]);
  assert.deepEqual(predictedConflicts(two, f, [two]), ["will conflict with s1 in a.go"]);
  assert.deepEqual(predictedConflicts(root, f, all), ["will conflict with one in 2 files"]);
  assert.deepEqual(predictedConflicts(session({ checkout: "scratch" }), f, all), []);
  assert.deepEqual(predictedConflicts(one, undefined, all), []);
});

test("what stands before starting sessions, from Claude Code's status as the host reads it (absent members are empty)", async () => {
  const { blocker } = await import("../src/app/claude");
  const cases: [string, Parameters<typeof blocker>[0], string | undefined][] = [
    ["no answer", undefined, undefined],
    ["not installed", { installed: false }, "notInstalled"],
    ["too old", { installed: true, version: "1.0.1", needs: "2.0.0" }, "tooOld"],
    ["signed out on Anthropic", { installed: true, version: "2.1.0", signedIn: false }, "signedOut"],
    ["signed out, another provider", { installed: true, signedIn: false, provider: "ollama" }, undefined],
    ["signed out with an API key", { installed: true, signedIn: false, apiKey: true }, undefined],
    ["sign-in not known", { installed: true, signedIn: null }, undefined],
    ["ready", { installed: true, version: "2.1.0", signedIn: true }, undefined],
  ];
  for (const [what, status, want] of cases) assert.equal(blocker(status, "studio")?.kind, want, what);
  assert.equal(blocker({ installed: true, version: "1.0.1", needs: "2.0.0" }, "studio")?.title, "Claude Code 1.0.1 is too old on studio");
});
