import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Desk } from "../src/app/desk";
import { KEYS } from "../src/app/storage";
import { releaseName } from "../src/app/model";
import { Forecasts } from "../src/git/forecast";
import { RepoStatus } from "../src/git/repostatus";
import { Requests } from "../src/sessions/requests";
import { Sessions } from "../src/sessions/service";
import { UserSettings } from "../src/settings/service";
import { AppHost, later, notInVersion, session } from "./apphost";

const project = (id: string, name = id) => ({ id, name, root: `/home/u/${name}`, openedAt: "2026-01-01T00:00:00Z" });
const toastText = (h: AppHost) => h.model.store.get().toast?.text;
const prefs = (h: AppHost) => h.model.services.get(UserSettings);
const sessions = (h: AppHost) => h.model.services.get(Sessions);

describe("connecting", () => {
  test("the early requests go right behind the hello, and the reload takes their answers", async () => {
    const h = new AppHost({ "projects.list": () => ({ projects: [project("p1")] }) });
    h.storage.set(KEYS.project, "p1");
    await h.connect();
    const sent = h.socket.requests().map((r) => r.method);
    assert.deepEqual(sent.slice(0, 7), ["hello", "projects.list", "sessions.list", "usage.get", "requests.list", "vcs.repos", "vcs.status"]);
    assert.deepEqual(h.sent("vcs.status")[0]!.params, { projectId: "p1", checkout: "" });
    // The reload asked again for none of them.
    for (const m of ["projects.list", "sessions.list", "requests.list", "vcs.repos"]) assert.equal(h.sent(m).length, 1, m);
    const st = h.model.store.get();
    assert.equal(st.projectId, "p1");
    assert.equal(st.everConnected, true);
    assert.deepEqual(sessions(h).store.get().sessions, []);
    assert.equal(h.model.services.get(Requests).store.get().read, true);
  });

  test("a stored project removed on the host: the first listed is entered and nothing says not found", async () => {
    const h = new AppHost({
      "projects.list": () => ({ projects: [project("p2"), project("p3")] }),
      "vcs.repos": (p) => ((p as { projectId: string }).projectId === "gone" ? { error: { code: "not_found", message: "no such project" } } : { repos: [{ path: "" }] }),
      "vcs.status": (p) => ((p as { projectId: string }).projectId === "gone" ? { error: { code: "not_found", message: "no such project" } } : notInVersion),
      "files.watch": (p) => ((p as { projectId: string }).projectId === "gone" ? { error: { code: "not_found", message: "no such project" } } : {}),
    });
    h.storage.set(KEYS.project, "gone");
    await h.connect();
    assert.equal(h.model.store.get().projectId, "p2");
    assert.equal(h.storage.get(KEYS.project), "p2");
    assert.equal(h.model.store.get().toast, undefined, `said: ${toastText(h)}`);
    assert.deepEqual(h.model.store.get().notices, []);
  });

  test("methods this host does not have stay silent; other failures say their sentence", async () => {
    const quiet = new AppHost({ "requests.list": () => notInVersion, "sessions.list": () => notInVersion });
    await quiet.connect();
    assert.equal(quiet.model.store.get().toast, undefined);
    const loud = new AppHost({ "requests.list": () => ({ error: { code: "internal", message: "x", detail: "c0ffee12" } }) });
    await loud.connect();
    assert.equal(
      toastText(loud),
      "Waiting permission requests could not be listed: Something went wrong on studio. Try again. If it happens again, the Quillmere log, under Settings, Help and logs, has error c0ffee12",
    );
    assert.deepEqual(loud.model.services.get(Requests).store.get().requests, []);
  });

  test("a later hello with another version offers a reload; the release notes wait for a second release", async () => {
    const h = new AppHost({ "app.whatsNew": () => ({ version: "1.0.39", notes: "# Quillmere v1.0.39\n\nNew." }) });
    await h.connect();
    assert.equal(h.storage.get(KEYS.whatsNew), "1.0.38");
    assert.equal(h.sent("app.whatsNew").length, 0, "a first start on a new device offers nothing");
    h.socket.drop();
    h.hello = { ...h.hello, version: "ide-v1.0.39" };
    await h.advance(250);
    await h.connect();
    assert.equal(toastText(h), "Quillmere was updated to 1.0.39. Reload this window to use the new version.");
    assert.equal(h.model.store.get().toast?.action?.label, "Reload");
    assert.equal(h.sent("app.whatsNew").length, 1);
    assert.deepEqual(h.model.store.get().whatsNew, { version: "1.0.39", notes: "# Quillmere v1.0.39\n\nNew.", offered: true });
    assert.equal(releaseName("v1.0.38"), "1.0.38");
    assert.equal(releaseName("ide-v1.0.38"), "1.0.38");
    assert.equal(releaseName("dev"), "dev");
  });

  test("a page that had a project offers the notes of a release it has not seen", async () => {
    const h = new AppHost({ "app.whatsNew": () => ({ version: "1.0.38", notes: "notes" }) });
    h.storage.set(KEYS.project, "p1");
    await h.connect();
    assert.equal(h.model.store.get().whatsNew?.offered, true);
  });
});

test("status reads asked for soon wait till 2 s after the last read, and at least 250 ms", async () => {
  const h = new AppHost({ "projects.list": () => ({ projects: [project("p1")] }), "vcs.status": () => ({ head: "", checkout: { path: "/home/u/p1", branch: "main", ahead: 0, behind: 0 }, changes: [] }) });
  h.storage.set(KEYS.project, "p1");
  await h.connect();
  const reads = () => h.sent("vcs.status").length;
  const first = reads();
  // Two changes 100 ms after a read: one read, 2 s after it.
  await h.advance(100);
  h.event("vcs.changed", { projectId: "p1", checkout: "" });
  h.event("vcs.changed", { projectId: "p1", checkout: "" });
  await h.advance(1850);
  assert.equal(reads(), first);
  await h.advance(100);
  assert.equal(reads(), first + 1);
  // Long after the last read: 250 ms.
  await h.advance(5000);
  h.event("vcs.changed", { projectId: "p1", checkout: "" });
  await h.advance(200);
  assert.equal(reads(), first + 1);
  await h.advance(100);
  assert.equal(reads(), first + 2);
});

describe("sessions", () => {
  test("a session event that arrives while the list is in flight survives the list's answer", async () => {
    const answer = later();
    let calls = 0;
    const h = new AppHost({ "sessions.list": () => (++calls === 1 ? { sessions: [session("a", "idle")] } : answer.promise) });
    await h.connect();
    const loading = sessions(h).load();
    await h.pump();
    h.event("session.changed", session("b", "working"));
    h.event("session.changed", session("a", "working"));
    await h.pump();
    answer.resolve({ sessions: [session("a", "idle")] });
    await loading;
    const got = sessions(h).store.get().sessions!.map((s) => [s.id, s.state]);
    assert.deepEqual(got, [["a", "working"], ["b", "working"]]);
  });

  test("sessions missing from a new list are gone: their toast goes", async () => {
    let list = [session("a", "idle"), session("b", "idle")];
    const h = new AppHost({ "sessions.list": () => ({ sessions: list }) });
    await h.connect();
    h.event("session.changed", session("b", "waiting"));
    await h.pump();
    assert.equal(h.model.store.get().toast?.sessionId, "b");
    list = [session("a", "idle")];
    const loading = sessions(h).load();
    await h.pump();
    await loading;
    assert.equal(h.model.store.get().toast, undefined);
    assert.deepEqual(sessions(h).store.get().sessions!.map((s) => s.id), ["a"]);
  });

  test("sessions listed or changed: a record without an id is dropped and an empty state reads as unknown", async () => {
    const h = new AppHost({ "sessions.list": () => ({ sessions: [session("s1", ""), session("", "idle")] }) });
    await h.connect();
    const shown = () => sessions(h).store.get().sessions?.map((s) => [s.id, s.state]);
    assert.deepEqual(shown(), [["s1", "unknown"]]);
    h.event("session.changed", session("", "working"));
    h.event("session.changed", session("s2", ""));
    await h.pump();
    assert.deepEqual(shown(), [["s1", "unknown"], ["s2", "unknown"]]);
  });

  test("what the sessions' changes mean to the page: a gone session's terminal and tabs, a replaced terminal, the window told once", async () => {
    let list = [session("a", "idle", { termId: "t1" }), session("b", "idle", { termId: "t2" })];
    const h = new AppHost({ "sessions.list": () => ({ sessions: list }) });
    const posted: string[] = [];
    const m = h.make({ bridge: { post: (t) => void posted.push(t) } });
    const did: string[] = [];
    const own: Partial<Desk> = {
      layoutOf: () => undefined,
      onConnect: async () => {},
      projectLoads: async () => {},
      showsAsTool: () => false,
      onScreen: () => [],
      dropTerminal: (t) => void did.push(`drop ${t}`),
      closeSessionTabs: (id) => void did.push(`close ${id}`),
    };
    m.attachDesk(() => new Proxy(own, { get: (t, k: string) => t[k as keyof Desk] ?? (() => {}) }) as Desk);
    await h.connect();
    h.event("session.changed", session("a", "working", { termId: "t3" }));
    await h.pump();
    assert.deepEqual(did, ["drop t1"]);
    list = [session("a", "working", { termId: "t3" })];
    const loading = sessions(h).load();
    await h.pump();
    await loading;
    assert.deepEqual(did, ["drop t1", "drop t2", "close b"]);
    assert.equal(posted.filter((p) => p === "quillmere:ready").length, 1);
  });

  test("request events are merged and pruned; answers of requests no longer listed are dropped", async () => {
    const h = new AppHost({ "requests.answer": (p) => ({ ...(p as object), sessionId: "s", kind: "permission", outcome: "allowed", openedAt: "2026-01-01T00:00:00Z" }) });
    await h.connect();
    const req = (id: string, outcome = "open") => ({ id, sessionId: "s", kind: "permission", outcome, openedAt: "2026-01-01T00:00:00Z" });
    h.event("request.opened", req("r1"));
    await h.pump();
    const requests = h.model.services.get(Requests);
    assert.equal(requests.store.get().requests.length, 1);
    const ok = requests.answer("r1", "allow");
    await h.pump();
    assert.equal(await ok, undefined);
    assert.equal(requests.store.get().requests[0]!.outcome, "allowed");
    assert.equal(requests.store.get().answers.r1, "allow");
    assert.deepEqual(h.sent("requests.answer")[0]!.params, { id: "r1", decision: "allow" });
  });
});

describe("settings", () => {
  test("saving before the settings were read saves nothing and says to make the change again", async () => {
    let reads = 0;
    const h: AppHost = new AppHost({
      // The connect's own read never answers; the one the save starts does.
      "settings.get": (): unknown => (++reads === 1 ? new Promise(() => {}) : { ...prefs(h).store.get().settings, accent: "#123456" }),
      "settings.set": () => ({}),
    });
    await h.connect();
    const saving = prefs(h).save({ accent: "#ff0000" });
    await h.pump();
    assert.equal(await saving, false);
    assert.equal(h.sent("settings.set").length, 0);
    assert.equal(toastText(h), "The settings have loaded. Make the change again.");
    assert.equal(prefs(h).store.get().settings.accent, "#123456");
    // Now it saves.
    const again = prefs(h).save({ accent: "#ff0000" });
    await h.pump();
    assert.equal(await again, true);
    assert.deepEqual(h.sent("settings.set")[0]!.params, { accent: "#ff0000" });
  });

  test("a refused save puts the old settings back; an accepted one applies the host's record", async () => {
    const h = new AppHost({ "settings.set": () => ({ error: { code: "invalid", message: "accent is not a colour" } }) });
    await h.connect();
    const before = prefs(h).store.get().settings;
    const refused = prefs(h).save({ accent: "#00ff00" });
    await h.pump();
    assert.equal(await refused, false);
    assert.deepEqual(prefs(h).store.get().settings, before);
    assert.equal(toastText(h), "Accent is not a colour");
    h.handlers["settings.set"] = (p) => ({ ...before, ...(p as object), todo: ["TODO", "NOTE"] });
    const saved = prefs(h).save({ accent: "#00ff00" });
    assert.equal(prefs(h).store.get().settings.accent, "#00ff00", "applied at once");
    await h.pump();
    assert.equal(await saved, true);
    assert.deepEqual(prefs(h).store.get().settings.todo, ["TODO", "NOTE"]);
  });

  test("two saves in a row go to the host one after the other, and the first answer does not undo the second change", async () => {
    let answer: (() => void) | undefined;
    const h = new AppHost();
    await h.connect();
    const before = prefs(h).store.get().settings;
    h.handlers["settings.set"] = (p): unknown => {
      const rec = { ...before, ...(p as object) };
      if (answer !== undefined) return rec;
      return new Promise((r) => (answer = () => r(rec)));
    };
    const first = prefs(h).save({ accent: "#00ff00" });
    const second = prefs(h).save({ memoryAsk: false });
    await h.pump();
    assert.equal(h.sent("settings.set").length, 1, "the second waits for the first's answer");
    answer!();
    await h.pump();
    assert.equal(await first, true);
    assert.equal(prefs(h).store.get().settings.memoryAsk, false, "the second change still shown");
    assert.equal(await second, true);
    assert.deepEqual(h.sent("settings.set").map((r) => r.params), [{ accent: "#00ff00" }, { memoryAsk: false }]);
    assert.equal(prefs(h).store.get().settings.memoryAsk, false);
  });
  test("the page's accent follows the settings: read, saved, and changed on another device", async () => {
    const accent: (string | undefined)[] = [];
    const h: AppHost = new AppHost({ "settings.get": () => ({ accent: "#111111" }), "settings.set": (p): unknown => ({ ...prefs(h).store.get().settings, ...(p as object) }) });
    h.make({ root: { style: { setProperty: (_k: string, v: string) => accent.push(v), removeProperty: () => accent.push(undefined) } } });
    await h.connect();
    assert.deepEqual(accent, ["#111111"]);
    const saving = prefs(h).save({ accent: "#222222" });
    await h.pump();
    assert.equal(await saving, true);
    h.event("settings.changed", { ...prefs(h).store.get().settings, accent: "not a colour" });
    await h.pump();
    assert.deepEqual(accent, ["#111111", "#222222", "#222222", undefined]);
  });
});

describe("quiet mode", () => {
  test("hidden for 9 s changes nothing; for 11 s it narrows the events and holds the store, until shown again", async () => {
    const h = new AppHost();
    await h.connect();
    const wants = () => h.sent("events.want").map((r) => (r.params as { events: string[] }).events);
    const reloadsBefore = h.sent("projects.list").length;
    h.hidden = true;
    h.model.quiet.visibility(true);
    await h.advance(9000);
    h.hidden = false;
    h.model.quiet.visibility(false);
    await h.pump();
    assert.equal(h.model.quiet.quiet, false);
    assert.equal(h.sent("projects.list").length, reloadsBefore, "no reload after 9 s");
    const wantsBefore = wants().length;

    h.hidden = true;
    h.model.quiet.visibility(true);
    await h.advance(11_000);
    assert.equal(h.model.quiet.quiet, true);
    assert.deepEqual([...wants().at(-1)!].sort(), ["host.notice", "request.changed", "request.opened", "session.changed", "session.exited"]);
    const seen: string[][] = [];
    sessions(h).store.subscribe((s) => seen.push((s.sessions ?? []).map((x) => x.id)));
    h.event("session.changed", session("a", "waiting"));
    h.event("session.changed", session("b", "waiting"));
    await h.pump();
    assert.equal(seen.length, 0, "listeners wait while quiet");
    h.hidden = false;
    h.model.quiet.visibility(false);
    assert.deepEqual(seen[0], ["a", "b"], "the first notification holds everything collected");
    await h.pump();
    assert.ok(wants().length > wantsBefore + 1);
    assert.ok(wants().at(-1)!.includes("settings.changed"), "the limit is lifted");
    assert.ok(h.sent("projects.list").length > reloadsBefore, "reloaded");
  });
});

describe("the desk", () => {
  test("the attached desk is the one the model hands out, and an entered project takes the desk's stored layout", async () => {
    const h = new AppHost({ "projects.list": () => ({ projects: [project("p1")] }) });
    const m = h.make();
    assert.throws(() => m.desk(), /attachDesk/);
    const layout = { groups: [{ tabs: [{ kind: "file", checkout: "", path: "a.go" }], active: 0 }], focused: 0, ratios: [1] };
    const seen: unknown[] = [];
    const own: Partial<Desk> = {
      layoutOf: () => layout,
      onConnect: async () => {},
      projectLoads: async () => {},
      showsAsTool: () => false,
      onScreen: () => [],
      focus: (g, i) => void seen.push([g, i]),
    };
    // every other method of the desk does nothing
    const desk = new Proxy(own, { get: (t, k: string) => t[k as keyof Desk] ?? (() => {}) }) as Desk;
    m.attachDesk(() => desk);
    await h.connect();
    m.desk().focus(1, 2);
    assert.deepEqual(seen, [[1, 2]]);
    assert.deepEqual(m.store.get().layout, layout);
  });
});

describe("the worktree forecast", () => {
  // Project p1 holds the repository "sub" beside its own; each lists itself and one worktree.
  const forecastHost = (conflicts: () => boolean) =>
    new AppHost({
      "projects.list": () => ({ projects: [project("p1")] }),
      "vcs.repos": () => ({ repos: [{ path: "" }, { path: "sub" }] }),
      "vcs.worktrees.list": (p) => {
        const repo = (p as { repo?: string }).repo ?? "";
        const root = repo === "" ? "/home/u/p1" : `/home/u/p1/${repo}`;
        const wt = `/home/u/wt-${repo || "root"}`;
        return {
          worktrees: [
            { path: root, branch: "main", main: true },
            { path: wt, branch: `b-${repo || "root"}` },
          ],
          overlaps: conflicts() ? [{ a: root, b: wt, files: ["x.go"], conflicts: ["x.go"] }] : [],
          order: [],
        };
      },
    });
  const listed = (h: AppHost) => h.sent("vcs.worktrees.list").map((r) => (r.params as { repo?: string }).repo ?? "");

  test("the current project's file and git events list again only the repositories they touch", async () => {
    const h = forecastHost(() => false);
    h.storage.set(KEYS.project, "p1");
    await h.connect();
    await h.advance(300);
    const f = h.model.services.get(Forecasts);
    assert.deepEqual(f.store.get().forecast?.worktrees.map((w) => w.path).sort(), ["/home/u/p1", "/home/u/p1/sub", "/home/u/wt-root", "/home/u/wt-sub"]);
    const before = listed(h).length;
    const cases: { what: string; name: string; data: unknown; lists: string[] }[] = [
      // The project folder's own worktree holds the sub-repository's folder too.
      { what: "git in the sub-repository's folder", name: "vcs.changed", data: { projectId: "p1", checkout: "/home/u/p1/sub" }, lists: ["", "sub"] },
      { what: "a file in a worktree of the sub-repository", name: "files.changed", data: { projectId: "p1", checkout: "/home/u/wt-sub", paths: ["a.go"] }, lists: ["sub"] },
      { what: "a file in a worktree of the project folder", name: "files.changed", data: { projectId: "p1", checkout: "/home/u/wt-root", paths: ["a.go"] }, lists: [""] },
      { what: "another project's git", name: "vcs.changed", data: { projectId: "p2", checkout: "/home/u/p1/sub" }, lists: [] },
      { what: "another project's files", name: "files.changed", data: { projectId: "p2", checkout: "", paths: ["sub/a.go"] }, lists: [] },
    ];
    let seen = before;
    for (const c of cases) {
      h.event(c.name, c.data);
      await h.advance(10_000);
      assert.deepEqual(listed(h).slice(seen).sort(), c.lists, c.what);
      seen = listed(h).length;
    }
  });

  test("a pair newly predicted to conflict is told once, with a way to the worktrees", async () => {
    let conflicts = false;
    const h = forecastHost(() => conflicts);
    h.storage.set(KEYS.project, "p1");
    await h.connect();
    await h.advance(300);
    assert.equal(h.model.store.get().toast, undefined);
    conflicts = true;
    h.event("vcs.changed", { projectId: "p1", checkout: "/home/u/p1/sub" });
    await h.advance(10_000);
    const t = h.model.store.get().toast;
    assert.match(t?.text ?? "", /^main and b-root are now predicted to conflict in x\.go, and main and b-sub in x\.go\./);
    assert.equal(t?.action?.label, "Worktrees");
    h.model.notices.dismiss();
    h.event("vcs.changed", { projectId: "p1", checkout: "/home/u/p1/sub" });
    await h.advance(10_000);
    assert.equal(h.model.store.get().toast, undefined, "a pair already told is not told again");
  });
});

describe("the repository status", () => {
  test("while the grouped view shows, file and git events read again only the repositories they touch", async () => {
    const h = new AppHost({
      "projects.list": () => ({ projects: [project("p1")] }),
      "vcs.repos": () => ({ repos: [{ path: "" }, { path: "sub" }] }),
      "vcs.status": (p) => ({ head: "", checkout: { path: (p as { checkout: string }).checkout, branch: "main", ahead: 0, behind: 0 }, changes: [] }),
    });
    h.storage.set(KEYS.project, "p1");
    await h.connect();
    const rs = h.model.services.get(RepoStatus);
    const reads = () => h.sent("vcs.status").map((r) => (r.params as { checkout: string }).checkout);
    rs.showGrouped(true);
    await h.pump();
    assert.deepEqual(Object.keys(rs.store.get().repoStatus).sort(), ["", "sub"]);
    assert.equal(rs.store.get().repoStatus.sub?.status?.checkout.path, "/home/u/p1/sub");
    const cases: { what: string; name: string; data: unknown; read: string[] }[] = [
      { what: "a file of the sub-repository", name: "files.changed", data: { projectId: "p1", checkout: "", paths: ["sub/a.go"] }, read: ["/home/u/p1/sub"] },
      { what: "git in the sub-repository", name: "vcs.changed", data: { projectId: "p1", checkout: "/home/u/p1/sub" }, read: ["/home/u/p1/sub"] },
      { what: "another project's files", name: "files.changed", data: { projectId: "p2", checkout: "", paths: ["sub/a.go"] }, read: [] },
    ];
    for (const c of cases) {
      const seen = reads().length;
      h.event(c.name, c.data);
      await h.pump();
      // The selected checkout's own read comes later, gathered (the project folder's).
      assert.deepEqual(reads().slice(seen), c.read, c.what);
      await h.advance(3000);
    }
    rs.toggleRepo("sub");
    h.event("files.changed", { projectId: "p1", checkout: "", paths: ["sub/b.go"] });
    await h.pump();
    assert.equal(rs.store.get().repoStatus.sub?.stale, true, "a folded repository is marked old, not read");
  });

  test("entering another project forgets the last one's status and reads", async () => {
    const h = new AppHost({
      "projects.list": () => ({ projects: [project("p1"), project("p2")] }),
      "vcs.repos": () => ({ repos: [{ path: "" }] }),
      "vcs.status": (p) => ((p as { projectId: string }).projectId === "p2" ? later().promise : { head: "", checkout: { path: "/home/u/p1", branch: "main", ahead: 0, behind: 0 }, changes: [] }),
    });
    h.storage.set(KEYS.project, "p1");
    await h.connect();
    const rs = h.model.services.get(RepoStatus);
    rs.toggleRepo("x");
    assert.equal(typeof rs.store.get().status, "object");
    h.model.switchProject("p2");
    await h.pump();
    assert.equal(rs.store.get().status, undefined);
    assert.deepEqual(rs.store.get().repoStatus, {});
    assert.equal(rs.store.get().collapsedRepos.size, 0);
  });
});
