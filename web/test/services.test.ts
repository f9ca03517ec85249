import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Requests } from "../src/sessions/requests";
import { UsageInfo } from "../src/sessions/usageservice";
import { Providers } from "../src/settings/providerlist";
import { Team } from "../src/team/store";
import { AppHost, later } from "./apphost";

const tree = (n: number) => ({ helpers: [], pending: [], perSession: n, onComputer: 8 });
const usage = (percent: number) => ({ statusLine: true, windows: [{ name: "five_hour", percent }], sessions: [] });

describe("feature services", () => {
  test("the team is read and followed only while a view shows it, and read again after a reconnect only then", async () => {
    let reads = 0;
    const h = new AppHost({ "team.tree": () => tree(++reads) });
    await h.connect();
    const team = h.model.services.get(Team);
    assert.equal(h.sent("team.tree").length, 0, "nobody shows it yet");
    const off = team.use();
    await h.pump();
    assert.equal(team.store.get().team?.perSession, 1);
    h.event("team.changed", tree(7));
    await h.pump();
    assert.equal(team.store.get().team?.perSession, 7);
    h.socket.drop();
    await h.advance(60_000);
    await h.connect();
    assert.equal(h.sent("team.tree").length, 2, "read again after the reconnect");
    off();
    h.event("team.changed", tree(9));
    h.socket.drop();
    await h.advance(60_000);
    await h.connect();
    assert.equal(h.sent("team.tree").length, 2, "no read once the last view went");
    assert.equal(team.store.get().team?.perSession, 2, "no longer followed");
  });

  test("a read's answer older than the last event is dropped", async () => {
    const cases = [
      { what: "usage", method: "usage.get", event: "usage.changed", old: usage(10), fresh: usage(80), service: (h: AppHost) => h.model.services.get(UsageInfo), got: (h: AppHost) => h.model.services.get(UsageInfo).store.get().usage?.windows[0]?.percent, want: 80 },
      { what: "team", method: "team.tree", event: "team.changed", old: tree(1), fresh: tree(5), service: (h: AppHost) => h.model.services.get(Team), got: (h: AppHost) => h.model.services.get(Team).store.get().team?.perSession, want: 5 },
    ];
    for (const c of cases) {
      const h = new AppHost();
      await h.connect();
      const answer = later();
      h.handlers[c.method] = () => answer.promise;
      const s = c.service(h);
      s.use();
      void s.reload();
      await h.pump();
      h.event(c.event, c.fresh);
      await h.pump();
      answer.resolve(c.old);
      await h.pump();
      assert.equal(c.got(h), c.want, c.what);
    }
  });

  test("providers: reads at once share one request; a watch-only device asks for none", async () => {
    const list = { providers: [{ id: "p1", name: "Box", kind: "custom" }], presets: [] };
    const owner = new AppHost({ "providers.list": () => list });
    await owner.connect();
    const p = owner.model.services.get(Providers);
    const before = owner.sent("providers.list").length;
    const both = Promise.all([p.read(), p.read()]);
    await owner.pump();
    await both;
    assert.equal(owner.sent("providers.list").length, before + 1);
    assert.equal(p.count(), 1);
    const watcher = new AppHost({ "providers.list": () => list });
    watcher.hello = { ...watcher.hello, role: "viewer" };
    await watcher.connect();
    await watcher.model.services.get(Providers).read();
    assert.equal(watcher.sent("providers.list").length, 0);
  });

  test("while the page is quiet, every service's store tells its views once on release, one made meanwhile too", async () => {
    const h = new AppHost();
    await h.connect();
    const told: string[] = [];
    h.model.services.get(UsageInfo).store.subscribe(() => told.push("usage"));
    h.model.services.hold();
    h.event("usage.changed", usage(20));
    h.event("usage.changed", usage(30));
    const team = h.model.services.get(Team);
    team.store.subscribe(() => told.push("team"));
    team.later("a");
    team.later("b");
    await h.pump();
    assert.deepEqual(told, []);
    h.model.services.release();
    assert.deepEqual(told.sort(), ["team", "usage"]);
    assert.deepEqual(team.store.get().later, ["a", "b"]);
  });

  test("the requests a reload lists replace those of the last connect; events add to them", async () => {
    const req = (id: string, outcome = "open") => ({ id, sessionId: "s", kind: "permission", toolName: "Bash", toolInput: null, outcome, openedAt: "2026-01-01T00:00:00Z" });
    let listed = [req("r1")];
    const h = new AppHost({ "requests.list": () => ({ requests: listed }) });
    await h.connect();
    const r = h.model.services.get(Requests);
    h.event("request.opened", req("r2"));
    h.event("request.opened", { ...req(""), toolName: "nameless" });
    await h.pump();
    assert.deepEqual(r.store.get().requests.map((x) => x.id), ["r1", "r2"]);
    listed = [req("r2", "allowed")];
    const reloaded = r.reload();
    await h.pump();
    await reloaded;
    assert.deepEqual(r.store.get().requests.map((x) => [x.id, x.outcome]), [["r2", "allowed"]]);
  });
});
