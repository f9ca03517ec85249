import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { AppHost, session } from "./apphost";
import { WorktreeForecast, type ForecastPort } from "../src/git/forecast";
import { RepoStatusReader } from "../src/git/repostatus";
import type { WorktreeList } from "../src/proto.gen";
import { FakeTimers, settle } from "./helpers";

async function connected(more: ConstructorParameters<typeof AppHost>[0] = {}) {
  const h = new AppHost(more);
  await h.connect();
  return h;
}
const toast = (h: AppHost) => h.model.store.get().toast;
const change = async (h: AppHost, id: string, state: string, more: Record<string, unknown> = {}) => {
  h.event("session.changed", session(id, state, more));
  await h.pump();
};

describe("bursts and toasts", () => {
  test("three sessions waiting within 8 s share one toast; a fourth after 9 s starts a new one", async () => {
    const h = await connected();
    for (const id of ["A", "B", "C"]) await change(h, id, "working");
    await change(h, "A", "waiting");
    await h.advance(3000);
    await change(h, "B", "waiting");
    await h.advance(3000);
    await change(h, "C", "waiting");
    assert.equal(toast(h)?.text, "3 sessions are waiting: A, B and C");
    assert.equal(toast(h)?.sessionId, "A", "the toast opens the first of the burst");
    assert.deepEqual(h.model.store.get().notices.map((n) => n.text), ["3 sessions are waiting: A, B and C"]);
    await h.advance(9000);
    await change(h, "D", "waiting");
    assert.equal(toast(h)?.text, "D is waiting");
    assert.deepEqual(h.model.store.get().notices.map((n) => n.text), ["D is waiting", "3 sessions are waiting: A, B and C"]);
  });

  test("a session that stops waiting hands the toast to the newest waiting one, or takes it away", async () => {
    const h = await connected();
    await change(h, "A", "waiting", { stateSince: "2026-01-01T00:00:00Z" });
    await h.advance(9000);
    await change(h, "B", "waiting", { stateSince: "2026-01-01T00:01:00Z", waitingFor: "question" });
    assert.equal(toast(h)?.text, "B asked a question");
    await change(h, "B", "working");
    assert.equal(toast(h)?.text, "A is waiting");
    await change(h, "A", "working");
    assert.equal(toast(h), undefined);
  });

  test("a helper that finishes and works again within 20 s is not told; one that stays idle is", async () => {
    const h = await connected();
    await change(h, "P", "working", { checkout: "" });
    await change(h, "H", "working", { parentId: "P", checkout: "" });
    await change(h, "H", "idle", { parentId: "P", checkout: "" });
    await h.advance(5000);
    await change(h, "H", "working", { parentId: "P", checkout: "" });
    await h.advance(30_000);
    assert.equal(toast(h), undefined);
    await change(h, "H", "idle", { parentId: "P", checkout: "/wt/h" });
    await h.advance(19_000);
    assert.equal(toast(h), undefined);
    await h.advance(2000);
    assert.equal(toast(h)?.text, "H has finished: review its branch to merge it or ask for changes");
    assert.equal(toast(h)?.review, "H");
  });

  test("the same notice for the same session twice in a row is listed once", async () => {
    const h = await connected();
    await change(h, "A", "waiting");
    await change(h, "A", "working");
    await h.advance(9000);
    await change(h, "A", "waiting");
    assert.equal(h.model.store.get().notices.length, 1);
  });

  test("finished sessions are told only when asked for; in-app notices off shows no toast", async () => {
    const h = await connected();
    await change(h, "A", "working");
    await change(h, "A", "idle");
    assert.equal(toast(h), undefined, "finished is off by default");
    h.model.setNotify({ finished: true });
    await change(h, "A", "working");
    await change(h, "A", "finished");
    assert.equal(toast(h)?.text, "A has finished");
    h.model.setNotify({ inApp: false });
    assert.equal(toast(h), undefined);
    await change(h, "B", "waiting");
    assert.equal(toast(h), undefined);
    assert.equal(h.storage.get("quillmere.notify"), JSON.stringify({ inApp: false, browser: false, finished: true, helpers: true, names: false }));
  });
});

describe("system notifications", () => {
  test("names off says only that something needs you; a second within 8 s is not shown, the toast still is", async () => {
    const h = await connected();
    h.model.setNotify({ browser: true });
    await change(h, "A", "waiting");
    assert.deepEqual(h.notifier.shown.map((n) => n.body), ["Something needs you"]);
    await h.advance(4000);
    await change(h, "B", "limited");
    assert.equal(h.notifier.shown.length, 1);
    assert.equal(toast(h)?.text, "B is out of Claude usage: add another provider to continue it meanwhile, or wait");
    await h.advance(5000);
    h.model.setNotify({ names: true });
    await change(h, "C", "working", { stuckLong: false });
    await change(h, "C", "working", { stuckLong: true });
    assert.deepEqual(h.notifier.shown.map((n) => n.body), ["Something needs you", "C may be stuck: restart it to resume its conversation"]);
  });

  test("a notification is withdrawn when its session moves on, and a click opens the session", async () => {
    const h = await connected();
    h.model.setNotify({ browser: true });
    await change(h, "A", "waiting");
    const n = h.notifier.shown[0]!;
    await change(h, "A", "waiting", { tool: "Bash" });
    assert.equal(n.closed, false, "the same state keeps it");
    await change(h, "A", "working");
    assert.equal(n.closed, true);
    await h.advance(9000);
    await change(h, "B", "waiting");
    const opened: string[] = [];
    h.model.openSession = (id: string) => void opened.push(id);
    h.notifier.shown[1]!.click();
    assert.deepEqual(opened, ["B"]);
    assert.equal(h.notifier.shown[1]!.closed, true);
  });

  test("a session on screen is announced instead of toasted; the desktop window notifies by itself", async () => {
    const h = await connected();
    h.model.setOnScreen(["A"]);
    h.model.setNotify({ browser: true });
    await change(h, "A", "waiting");
    assert.equal(toast(h), undefined);
    assert.equal(h.notifier.shown.length, 0, "visible and on screen: nothing outside the page");
    await h.advance(200);
    assert.equal(h.model.announcer.current, "A is waiting");

    const d = new AppHost();
    d.notifier = (await import("./apphost")).capturingNotifier(true);
    await d.connect();
    d.model.setNotify({ browser: true });
    await change(d, "A", "waiting");
    assert.equal(d.notifier.shown.length, 0);
    assert.equal(toast(d)?.text, "A is waiting");
  });
});

describe("push.showing", () => {
  test("sent only when what is on screen or the focus changes", async () => {
    const h = await connected();
    const sent = () => h.sent("push.showing").map((r) => r.params);
    assert.deepEqual(sent(), [{ sessions: [], focused: true }]);
    h.model.setOnScreen(["A"]);
    h.model.setOnScreen(["A"]);
    h.hidden = true;
    h.model.showing();
    h.model.showing();
    await h.pump();
    assert.deepEqual(sent(), [{ sessions: [], focused: true }, { sessions: ["A"], focused: true }, { sessions: [] }]);
  });
});

describe("pacing", () => {
  const list = (paths: string[], conflicts = false): WorktreeList => ({
    worktrees: paths.map((p, i) => ({ path: p, branch: i === 0 ? "main" : `b${i}`, repo: "", main: i === 0, made: false, prunable: false, dirty: 0, merged: false, kept: "", ahead: 0, behind: 0 })),
    overlaps: conflicts ? [{ a: paths[0]!, b: paths[1]!, files: ["x.go"], conflicts: ["x.go"] }] : [],
    order: [],
  });

  // A port for one repository that shows and tells nothing, with the parts a test needs.
  const port = (own: Partial<ForecastPort> & Pick<ForecastPort, "list">): ForecastPort => ({
    repos: () => [""],
    sentence: String,
    publish: () => {},
    newConflicts: () => {},
    active: () => true,
    ...own,
  });

  test("forecast runs never overlap, are 250 ms apart, and change-made runs 10 s apart", async () => {
    const timers = new FakeTimers();
    const started: { repo: string; at: number }[] = [];
    let running = 0;
    let most = 0;
    let conflicts = false;
    const told: string[] = [];
    const f = new WorktreeForecast(
      port({
        list: async (_p, repo) => {
          started.push({ repo, at: timers.now() });
          most = Math.max(most, ++running);
          await settle();
          running--;
          return list([`/p/${repo}`, `/p/${repo}-wt`], conflicts);
        },
        repos: () => ["", "a", "b", "c", "d", "e"],
        newConflicts: (o) => told.push(o.map((x) => x.a).join()),
      }),
      timers,
    );
    f.start("p");
    await timers.advance(0);
    assert.equal(started.length, 6);
    assert.equal(most, 4, "at most four listings at once");
    const t0 = started[0]!.at;
    f.changed(["/p/a-wt/file.go"]);
    f.changed(["/p/b/x"]);
    await timers.advance(9000);
    assert.equal(started.length, 6, "a change-made run waits 10 s after the last");
    await timers.advance(1000);
    // The project folder's own worktree holds the other repositories' folders too.
    assert.deepEqual(started.slice(6).map((s) => s.repo).sort(), ["", "a", "b"]);
    assert.ok(started[6]!.at - t0 >= 10_000);
    conflicts = true;
    f.start("p");
    await timers.advance(250);
    assert.equal(started.length, 15, "a restart lists everything again, 250 ms after the last run");
    assert.equal(told.length, 1, "one notice for the run");
    assert.equal(told[0]!.split(",").length, 6, "naming each newly conflicting pair");
    f.start("p");
    await timers.advance(250);
    assert.equal(told.length, 1, "pairs already told are not told again");
  });

  test("a restart asked for during a run goes 250 ms after it, even after a change asked too", async () => {
    const timers = new FakeTimers();
    const started: number[] = [];
    let finish: (() => void) | undefined;
    const f = new WorktreeForecast(
      port({
        list: async () => {
          started.push(timers.now());
          await new Promise<void>((res) => (finish = res));
          return list(["/p", "/p-wt"]);
        },
      }),
      timers,
    );
    f.start("p");
    await timers.advance(0);
    f.touch("");
    f.start("p");
    finish!();
    await settle();
    await timers.advance(250);
    assert.equal(started.length, 2, "the restart is not held for the change gap");
    assert.equal(started[1]! - started[0]!, 250);
  });

  test("a project entered while another's run is out gets its own run once that one ends", async () => {
    const timers = new FakeTimers();
    const asked: string[] = [];
    const published: (string | undefined)[] = [];
    let finish: (() => void) | undefined;
    const f = new WorktreeForecast(
      port({
        list: async (projectId) => {
          asked.push(projectId);
          if (projectId === "q") await new Promise<void>((res) => (finish = res));
          return list([`/${projectId}`, `/${projectId}-wt`]);
        },
        publish: (x) => published.push(x?.worktrees[0]?.path),
      }),
      timers,
    );
    f.start("q");
    await timers.advance(0);
    f.start("p");
    finish!();
    await settle();
    await timers.advance(250);
    assert.deepEqual(asked, ["q", "p"]);
    assert.deepEqual(published, ["/p"], "the old project's answer is not shown");
  });

  test("at most two status reads at once: the selected repository first, then the most recently changed", async () => {
    const order: string[] = [];
    const waiting: (() => void)[] = [];
    const r = new RepoStatusReader({
      read: (_p, repo) => {
        order.push(repo);
        return new Promise((res) => waiting.push(() => res({ checkout: { path: repo, branch: "main", projectId: "p", dirty: false, ahead: 0, behind: 0 }, head: "", changes: [] })));
      },
      sentence: String,
      projectId: () => "p",
      selected: () => "sel",
      shown: () => true,
      folded: (x) => x === "folded",
      publish: () => {},
      selectedStatus: () => {},
    });
    r.changed("old");
    r.changed("mid");
    r.changed("folded");
    r.changed("new");
    r.actedOn("sel");
    assert.deepEqual(order, ["old", "mid"]);
    waiting.shift()!();
    await settle();
    assert.deepEqual(order, ["old", "mid", "sel"], "the selected repository goes first");
    waiting.shift()!();
    await settle();
    assert.deepEqual(order, ["old", "mid", "sel", "new"], "then the most recently changed; folded ones wait");
    assert.equal(r.read("old")?.stale, false);
  });
});
