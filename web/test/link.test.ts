import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { canonicalDigest } from "../src/link/canonical";
import { HostError } from "../src/link/errors";
import { hasFeature, updateMessage } from "../src/link/features";
import { DATA, END, RESET, WINDOW, windowFrame } from "../src/link/frame";
import { HostLink, type LinkOptions, type LinkState, cleanMachineName } from "../src/link/link";
import { CREDIT_BATCH, readWhole } from "../src/link/stream";
import { FakeSockets, FakeTimers, settle, until } from "./helpers";

function setup(opts: LinkOptions = {}) {
  const timers = new FakeTimers();
  const sockets = new FakeSockets();
  const states: LinkState[] = [];
  const reports: string[] = [];
  const link = new HostLink(sockets.maker, { timers, report: (what) => reports.push(what), ...opts });
  link.watchState((s) => states.push(s));
  return { timers, sockets, link, states, reports };
}

async function connected(minor = 20) {
  const t = setup();
  t.link.start();
  t.sockets.last.open();
  t.sockets.last.greet(minor);
  await t.timers.advance(0); // the greeting's task is over
  assert.equal(t.link.state.kind, "connected");
  return t;
}

async function rejectsWith(p: Promise<unknown>, code: string, message: string) {
  await assert.rejects(p, (e: unknown) => {
    assert.ok(e instanceof HostError, `not a HostError: ${e}`);
    assert.equal(e.name, "HostError");
    assert.equal(e.code, code);
    assert.equal(e.message, message);
    return true;
  });
}

const utf8 = new TextEncoder();

describe("greeting", () => {
  test("hello first, the pipelined requests right behind it, then connected", async () => {
    const t = setup();
    t.link.pipeline(() => [{ method: "projects.list", params: {} }, { method: "sessions.list" }]);
    t.link.start();
    assert.deepEqual(t.link.state, { kind: "connecting", attempt: 0 });
    const s = t.sockets.last;
    s.open();
    const sent = s.requests();
    assert.deepEqual(
      sent.map((r) => r.method),
      ["hello", "projects.list", "sessions.list"],
    );
    assert.equal(sent[0]!.text, `{"id":${sent[0]!.id},"method":"hello","params":{"major":1,"minor":20,"clientVersion":"dev"}}`);
    assert.equal(sent[2]!.text, `{"id":${sent[2]!.id},"method":"sessions.list"}`);
    assert.deepEqual(
      sent.map((r) => r.id),
      [1, 2, 3],
    );
    s.greet(20, "  studio\u200b\u0007 mac\ufffd ");
    await settle();
    const st = t.link.state as LinkState;
    assert.equal(st.kind, "connected");
    if (st.kind === "connected") assert.deepEqual(st.hello, { major: 1, minor: 20, version: "v1.0.38", role: "owner", machine: "studio mac" });
  });

  test("pipelined answers that came early serve the first call only", async () => {
    const t = setup();
    t.link.pipeline(() => [{ method: "projects.list", params: {} }]);
    t.link.start();
    const s = t.sockets.last;
    s.open();
    s.answer("projects.list", { projects: ["early"] });
    let first: Promise<unknown> | undefined;
    let second: Promise<unknown> | undefined;
    t.link.watchState((st) => {
      if (st.kind !== "connected") return;
      first = t.link.call("projects.list", {});
      second = t.link.call("projects.list", {});
    });
    s.greet(20);
    await settle();
    assert.deepEqual(await first, { projects: ["early"] });
    assert.equal(s.requests().filter((r) => r.method === "projects.list").length, 2, "the second call went out afresh");
    s.answer("projects.list", { projects: ["fresh"] });
    assert.deepEqual(await second, { projects: ["fresh"] });
    // Once the task is over the early map is gone.
    await t.timers.advance(0);
    const third = t.link.call("projects.list", {});
    assert.equal(s.requests().filter((r) => r.method === "projects.list").length, 3);
    s.answer("projects.list", {});
    await third;
  });

  test("below feature level 5 the early answers are not used", async () => {
    const t = setup();
    t.link.pipeline(() => [{ method: "projects.list", params: {} }]);
    t.link.start();
    const s = t.sockets.last;
    s.open();
    s.answer("projects.list", { projects: ["early"] });
    s.greet(4);
    await settle();
    const p = t.link.call("projects.list", {});
    assert.equal(s.requests().filter((r) => r.method === "projects.list").length, 2);
    s.answer("projects.list", { projects: ["fresh"] });
    assert.deepEqual(await p, { projects: ["fresh"] });
  });

  test("hello refused: unauthorized, outdated, or retried", async () => {
    for (const [error, want] of [
      [{ code: "unauthorized", message: "no" }, "unauthorized"],
      [{ code: "invalid", message: "reload the page to update it" }, "outdated"],
      [{ code: "internal", message: "something went wrong" }, "disconnected"],
    ] as const) {
      const t = setup();
      t.link.start();
      const s = t.sockets.last;
      s.open();
      s.sendMsg({ id: s.request("hello")!.id, error });
      await settle();
      assert.equal(t.link.state.kind, want, error.code);
      assert.equal(s.closed, true);
    }
    const t = setup();
    t.link.start();
    t.sockets.last.open();
    t.sockets.last.answer("hello", { major: 2, minor: 0, version: "v9", role: "owner", machine: "m" });
    await settle();
    assert.equal(t.link.state.kind, "outdated");
    t.link.retryNow();
    assert.equal(t.link.state.kind, "outdated", "outdated is final for the page");
    assert.equal(t.sockets.all.length, 1);
  });

  test("machine names are cleaned for showing", () => {
    assert.equal(cleanMachineName("Studio\u0000\u001b[31m"), "Studio[31m");
    assert.equal(cleanMachineName("\u200b\u00ad\ufeff\ufffd  "), "unnamed machine");
    assert.equal(cleanMachineName("é".repeat(70)), "é".repeat(64));
    assert.equal(cleanMachineName("a".repeat(63) + " b"), "a".repeat(63));
    assert.equal(cleanMachineName("Ana’s MacBook\u2028Pro"), "Ana’s MacBookPro");
  });
});

describe("requests", () => {
  test("a call while not connected fails at once", async () => {
    const t = setup();
    await rejectsWith(t.link.call("projects.list", {}), "unavailable", "Not connected");
    t.link.start();
    await rejectsWith(t.link.call("projects.list", {}), "unavailable", "Not connected");
    assert.equal(t.sockets.last.requests().length, 0);
  });

  test("1 MiB of request text is sent, one byte more is refused here", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const nextId = s.requests().at(-1)!.id + 1;
    const frame = (n: number, id: number) => `{"id":${id},"method":"m","params":"${"x".repeat(n)}"}`;
    const fill = 1048576 - frame(0, nextId + 1).length;
    await rejectsWith(t.link.request("m", "x".repeat(fill + 1)), "too_large", "That is too large to send to the machine at once");
    const before = s.requests().length;
    void t.link.request("m", "x".repeat(fill));
    assert.equal(s.requests().length, before + 1);
    assert.equal(utf8.encode(s.requests().at(-1)!.text).length, 1048576);
  });

  test("answers match by id in any order; errors become HostError", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const a = t.link.request("a", {});
    const b = t.link.request("b", {});
    s.answer("b", { n: 2 });
    s.sendMsg({ id: s.request("a")!.id, error: { code: "conflict", message: "it changed", detail: "d", reason: "r" } });
    s.sendMsg({ id: 999999, result: {} }); // unknown ids are ignored
    s.sendText("not json");
    assert.deepEqual(await b, { n: 2 });
    await assert.rejects(a, (e: unknown) => {
      assert.ok(e instanceof HostError);
      assert.deepEqual([e.code, e.message, e.detail, e.reason], ["conflict", "it changed", "d", "r"]);
      return true;
    });
    const c = t.link.request("c");
    s.sendMsg({ id: s.request("c")!.id });
    assert.deepEqual(await c, {});
  });

  test("events go to their listeners, from the current connection only", async () => {
    const t = await connected();
    const got: unknown[] = [];
    t.link.on("session.changed", (d) => got.push(d));
    const old = t.sockets.last;
    old.sendMsg({ event: "session.changed", data: { id: "s1" } });
    old.sendMsg({ event: "session.changed" });
    old.sendMsg({ event: "other", data: 1 });
    assert.deepEqual(got, [{ id: "s1" }, {}]);
    old.drop();
    old.sendMsg({ event: "session.changed", data: { id: "late" } });
    assert.equal(got.length, 2);
  });
});

describe("wanted events", () => {
  test("every name ever listened to, narrowed on demand", async () => {
    const t = setup();
    const offA = t.link.onAny("a", () => {});
    t.link.start();
    const s = t.sockets.last;
    s.open();
    s.greet(20);
    await settle();
    assert.deepEqual(s.request("events.want")!.params, { events: ["a"] });
    const offB = t.link.onAny("b", () => {});
    t.link.onAny("b", () => {});
    await settle();
    assert.deepEqual(s.request("events.want")!.params, { events: ["a", "b"] });
    const count = s.requests().filter((r) => r.method === "events.want").length;
    assert.equal(count, 2, "one message for the new name");
    offA();
    offB();
    t.link.onAny("c", () => {});
    await settle();
    assert.deepEqual(s.request("events.want")!.params, { events: ["a", "b", "c"] });
    t.link.narrow(["c", "zzz"]);
    await settle();
    assert.deepEqual(s.request("events.want")!.params, { events: ["c"] });
    t.link.narrow();
    await settle();
    assert.deepEqual(s.request("events.want")!.params, { events: ["a", "b", "c"] });
  });

  test("a host below feature level 4 is never sent events.want", async () => {
    const t = await connected(3);
    t.link.onAny("a", () => {});
    t.link.narrow(["a"]);
    await settle();
    assert.equal(t.sockets.last.request("events.want"), undefined);
  });
});

describe("back-off and loss", () => {
  test("the delays grow to 15 s and stay there", async () => {
    const t = setup();
    t.sockets.refuse = "down";
    t.link.start();
    await settle();
    const waits: number[] = [];
    for (let i = 1; i <= 9; i++) {
      const st = t.link.state;
      assert.equal(st.kind, "disconnected");
      if (st.kind !== "disconnected") return;
      assert.equal(st.attempt, i);
      assert.equal(st.lastSeen, undefined);
      waits.push(st.retryAt - t.timers.now());
      await t.timers.advance(st.retryAt - t.timers.now());
    }
    assert.deepEqual(waits, [250, 500, 1000, 2000, 4000, 8000, 15000, 15000, 15000]);
    assert.ok(t.states.some((s) => s.kind === "connecting" && s.attempt === 3));
  });

  test("a refused token: unauthorized, no retry until asked", async () => {
    const t = setup();
    t.sockets.refuse = "unauthorized";
    t.link.start();
    await settle();
    assert.equal(t.link.state.kind, "unauthorized");
    assert.deepEqual(t.timers.pending(), []);
    t.sockets.refuse = "no";
    t.link.retryNow();
    assert.equal(t.link.state.kind, "connecting");
    assert.equal(t.sockets.all.length, 2);
  });

  test("losing the connection fails what waits on it, then retries; success resets the count", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const p = t.link.request("slow", {});
    const seen = t.timers.now();
    s.drop();
    await rejectsWith(p, "unavailable", "The connection was lost");
    const st = t.link.state;
    assert.deepEqual(st, { kind: "disconnected", attempt: 1, lastSeen: seen, retryAt: t.timers.now() + 250 });
    t.link.retryNow(); // at once, cancelling the planned attempt
    assert.equal(t.sockets.all.length, 2);
    assert.deepEqual(t.timers.pending(), []);
    t.sockets.last.open();
    t.sockets.last.greet();
    await settle();
    assert.equal(t.link.state.kind, "connected");
    t.sockets.last.drop();
    const again = t.link.state as LinkState;
    assert.ok(again.kind === "disconnected" && again.attempt === 1);
  });

  test("a quiet connection is probed, and dropped when the probe goes unanswered", async () => {
    const t = await connected();
    const s = t.sockets.last;
    t.link.retryNow();
    assert.equal(s.request("projects.list"), undefined, "not quiet yet");
    await t.timers.advance(15000);
    t.link.retryNow();
    t.link.retryNow();
    assert.equal(s.requests().filter((r) => r.method === "projects.list").length, 1, "one probe at a time");
    assert.equal(s.request("projects.list")!.text.includes("have"), false);
    s.answer("projects.list", {});
    await t.timers.advance(4000);
    assert.equal(t.link.state.kind, "connected");

    await t.timers.advance(15000);
    t.link.retryNow();
    assert.equal(s.requests().filter((r) => r.method === "projects.list").length, 2);
    await t.timers.advance(4000);
    assert.equal(t.link.state.kind, "disconnected");
    assert.equal(s.closed, true);
  });

  test("close ends the link for good", async () => {
    const t = await connected();
    t.link.close();
    const st = t.link.state;
    assert.deepEqual(st, { kind: "disconnected", attempt: 0, lastSeen: st.kind === "disconnected" ? st.lastSeen : 0, retryAt: t.timers.now() });
    t.link.retryNow();
    await t.timers.advance(60000);
    assert.equal(t.sockets.all.length, 1);
  });
});

describe("answer cache", () => {
  const big = { items: Array.from({ length: 50 }, (_, i) => ({ i, name: `file-${i}.ts` })), total: 50 };

  async function digestOf(v: unknown) {
    return canonicalDigest(v);
  }

  test("a repeated request offers its digest; same gives the held result", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const first = t.link.request("files.tree", { path: "" });
    s.answer("files.tree", big, { digest: "D1" });
    const r1 = await first;
    const second = t.link.request("files.tree", { path: "" });
    const req = s.request("files.tree")!;
    assert.equal(req.text, `{"id":${req.id},"method":"files.tree","params":{"path":""},"have":"D1"}`);
    s.sendMsg({ id: req.id, digest: "D1", same: true });
    assert.deepEqual(await second, r1);
    assert.notEqual(await second, r1, "each call gets its own copy");
    // Params that serialise differently are another entry.
    void t.link.request("files.tree", { path: "", x: 1 });
    assert.equal(s.request("files.tree")!.have, undefined);
  });

  test("a patch is applied and checked, and becomes the held copy", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const first = t.link.request("files.tree", {});
    s.answer("files.tree", big, { digest: "D1" });
    await first;
    const next = { ...big, items: [...big.items.slice(0, 2), { i: 99, name: "new.ts" }, ...big.items.slice(2)], total: 51 };
    const second = t.link.request("files.tree", {});
    s.sendMsg({
      id: s.request("files.tree")!.id,
      digest: "D2",
      patch: { splice: { items: [{ at: 2, ins: [{ i: 99, name: "new.ts" }] }] }, set: { total: 51 }, check: await digestOf(next) },
    });
    assert.deepEqual(await second, next);
    void t.link.request("files.tree", {});
    assert.equal(s.request("files.tree")!.have, "D2");
  });

  test("a patch that does not fit or fails its check is asked for again in full", async () => {
    for (const patch of [
      { splice: { items: [{ at: 5000, del: 1 }] }, check: "x" },
      { set: { total: 7 }, check: "not-the-digest" },
    ]) {
      const t = await connected();
      const s = t.sockets.last;
      const first = t.link.request("files.tree", {});
      s.answer("files.tree", big, { digest: "D1" });
      await first;
      const second = t.link.request("files.tree", {});
      const before = s.requests().length;
      s.sendMsg({ id: s.request("files.tree")!.id, digest: "D2", patch });
      await until(() => s.requests().length > before, "the resend");
      const again = s.request("files.tree")!;
      assert.equal(again.have, undefined, "the damaged entry is gone");
      assert.equal(t.link.cache.has('files.tree {}'), false);
      s.answer("files.tree", { total: 7 }, { digest: "D3" });
      assert.deepEqual(await second, { total: 7 });
      assert.equal(t.link.cache.get("files.tree {}")?.digest, "D3");
    }
  });

  test("same without an offered copy, and a resend on a lost connection", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const p = t.link.request("x", {});
    s.sendMsg({ id: s.request("x")!.id, same: true, digest: "D" });
    await rejectsWith(p, "internal", "The reply from the machine was lost. Try again.");
    const q = t.link.request("y", {});
    s.sendMsg({ id: s.request("y")!.id, patch: { check: "c" }, digest: "D" });
    s.drop();
    await rejectsWith(q, "unavailable", "The connection was lost");
  });

  test("errors and undigested answers leave the cache alone", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const a = t.link.request("small", {});
    s.answer("small", { a: 1 });
    await a;
    assert.equal(t.link.cache.has("small {}"), false);
    const b = t.link.request("files.tree", {});
    s.answer("files.tree", big, { digest: "D1" });
    await b;
    const c = t.link.request("files.tree", {});
    s.sendMsg({ id: s.request("files.tree")!.id, error: { code: "not_found", message: "gone" } });
    await assert.rejects(c);
    assert.equal(t.link.cache.get("files.tree {}")?.digest, "D1");
  });
});

describe("streams", () => {
  test("chunks reach the handler in order, each handled before its credit goes back", async () => {
    const t = await connected();
    const s = t.sockets.last;
    // Chunks of a batch or more are each credited on their own.
    const chunk = (c: string, n: number) => utf8.encode(c.repeat(n));
    s.sendFrame({ type: DATA, stream: 3, payload: chunk("a", CREDIT_BATCH) });
    const st = t.link.stream(3);
    const seen: string[] = [];
    let release: () => void = () => {};
    st.onData(async (c) => {
      seen.push(new TextDecoder().decode(c).slice(0, 1));
      if (seen.length === 2) await new Promise<void>((r) => (release = r));
    });
    s.sendFrame({ type: DATA, stream: 3, payload: chunk("b", CREDIT_BATCH + 1) });
    s.sendFrame({ type: DATA, stream: 3, payload: chunk("c", 2 * CREDIT_BATCH) });
    await settle();
    assert.deepEqual(seen, ["a", "b"]);
    const credits = () => s.streamFrames(WINDOW).map((f) => new DataView(f.payload.buffer).getUint32(0));
    assert.deepEqual(credits(), [CREDIT_BATCH]);
    release();
    await settle();
    assert.deepEqual(seen, ["a", "b", "c"]);
    assert.deepEqual(credits(), [CREDIT_BATCH, CREDIT_BATCH + 1, 2 * CREDIT_BATCH]);
    s.sendFrame({ type: END, stream: 3, payload: new Uint8Array(0) });
    await st.done;
    st.close();
    assert.equal(s.streamFrames(END).length, 1);
  });

  test("small chunks' credit goes back in one frame once a batch of them is handled", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const st = t.link.stream(6);
    let release: () => void = () => {};
    let handled = 0;
    st.onData(async (c) => {
      handled += c.length;
      // The chunk that completes the batch is held by its handler for a while.
      if (handled >= CREDIT_BATCH) await new Promise<void>((r) => (release = r));
    });
    const credits = () => s.streamFrames(WINDOW).map((f) => new DataView(f.payload.buffer).getUint32(0));
    const key = CREDIT_BATCH / 4 - 1;
    for (let i = 0; i < 4; i++) s.sendFrame({ type: DATA, stream: 6, payload: new Uint8Array(key) });
    await settle();
    assert.deepEqual(credits(), [], "typed keys' echoes send no credit");
    s.sendFrame({ type: DATA, stream: 6, payload: new Uint8Array(10) });
    await settle();
    assert.deepEqual(credits(), [], "no credit before the handler is done");
    release();
    await settle();
    assert.deepEqual(credits(), [4 * key + 10]);
    s.sendFrame({ type: DATA, stream: 6, payload: new Uint8Array(1) });
    await settle();
    assert.deepEqual(credits(), [4 * key + 10]);
  });

  test("a failing handler is reported and the stream goes on", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const st = t.link.stream(4);
    let n = 0;
    st.onData(() => {
      if (n++ === 0) throw new Error("boom");
    });
    s.sendFrame({ type: DATA, stream: 4, payload: utf8.encode("1") });
    s.sendFrame({ type: DATA, stream: 4, payload: utf8.encode("2") });
    await settle();
    assert.equal(n, 2);
    assert.deepEqual(t.reports, ["A stream handler failed"]);
  });

  test("writes stay within the credit and wait for more", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const st = t.link.stream(5);
    let done = false;
    const w = st.write(new Uint8Array(300 * 1024)).then(() => (done = true));
    await settle();
    const sizes = () => s.streamFrames(DATA).map((f) => f.payload.length);
    assert.deepEqual(sizes(), [65536, 65536, 65536, 65536]);
    assert.equal(done, false);
    s.sendFrame(windowFrame(5, 10000));
    await settle();
    assert.deepEqual(sizes().slice(4), [10000]);
    s.sendFrame(windowFrame(5, 65536));
    await w;
    assert.deepEqual(sizes().slice(5), [300 * 1024 - 262144 - 10000]);
  });

  test("losing the connection fails a write in progress and its stream", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const st = t.link.stream(6);
    const w = st.write(new Uint8Array(400 * 1024));
    await settle();
    s.drop();
    await rejectsWith(w, "unavailable", "The connection was lost");
    await rejectsWith(st.done, "unavailable", "The connection was lost");
    await rejectsWith(t.link.stream(7).done, "unavailable", "The connection was lost");
  });

  test("reset from the host, cancel from the client", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const a = t.link.stream(8);
    s.sendFrame({ type: RESET, stream: 8, payload: utf8.encode('{"code":"not_found","message":"gone","reason":"r"}') });
    await rejectsWith(a.done, "not_found", "gone");
    const b = t.link.stream(9);
    s.sendFrame({ type: RESET, stream: 9, payload: utf8.encode("{oops") });
    await rejectsWith(b.done, "internal", "The stream failed");
    const c = t.link.stream(10);
    c.cancel();
    c.cancel();
    await rejectsWith(c.done, "unavailable", "cancelled");
    const resets = s.streamFrames(RESET);
    assert.equal(resets.length, 1);
    assert.deepEqual(JSON.parse(new TextDecoder().decode(resets[0]!.payload)), { code: "unavailable", message: "cancelled" });
  });

  test("malformed frames are dropped without a word", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const st = t.link.stream(11);
    const got: number[] = [];
    st.onData((c) => {
      got.push(c.length);
    });
    const big = new Uint8Array(5 + 65537);
    big[0] = DATA;
    big[4] = 11;
    s.sendRaw(big);
    s.sendRaw(new Uint8Array([WINDOW, 0, 0, 0, 11, 0, 0, 1]));
    s.sendRaw(new Uint8Array([DATA, 0, 0, 0]));
    s.sendRaw(new Uint8Array([DATA, 0, 0, 0, 0, 1]));
    s.sendFrame({ type: DATA, stream: 11, payload: new Uint8Array(65536) });
    await settle();
    assert.deepEqual(got, [65536]);
    assert.equal(t.link.state.kind, "connected");
  });

  test("read whole checks the size it expects", async () => {
    const t = await connected();
    const s = t.sockets.last;
    const ok = readWhole(t.link.stream(12), 5);
    s.sendFrame({ type: DATA, stream: 12, payload: utf8.encode("hel") });
    s.sendFrame({ type: DATA, stream: 12, payload: utf8.encode("lo") });
    s.sendFrame({ type: END, stream: 12, payload: new Uint8Array(0) });
    assert.equal(new TextDecoder().decode(await ok), "hello");
    const short = readWhole(t.link.stream(13), 10);
    s.sendFrame({ type: DATA, stream: 13, payload: utf8.encode("hel") });
    s.sendFrame({ type: END, stream: 13, payload: new Uint8Array(0) });
    await rejectsWith(short, "unavailable", "The file was cut short on the way. Open it again.");
  });
});

test("feature gates by the host's level", async () => {
  const t = await connected(11);
  assert.equal(hasFeature(t.link.state, "stagedCommit"), true);
  assert.equal(hasFeature(t.link.state, "gitInit"), false);
  const down: LinkState = { kind: "disconnected", attempt: 1, retryAt: 0 };
  assert.equal(hasFeature(down, "queueWas"), true);
  assert.equal(updateMessage("studio", "gitInit"), "Update Quillmere on studio to make this folder a git repository.");
  assert.equal(updateMessage("studio", "cancelPull"), undefined);
});
