// The page's own sockets and token, with the browser's objects stood in for.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserSockets } from "../src/link/browser";
import { TOKEN_KEY, adoptToken, tokenFromFragment } from "../src/link/token";
import { until } from "./helpers";

class Store {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
}

class StubSocket {
  static OPEN = 1;
  static made: StubSocket[] = [];
  readyState = 0;
  binaryType = "blob";
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((m: { data: unknown }) => void) | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    StubSocket.made.push(this);
  }
  send(b: unknown) {
    this.sent.push(b);
  }
  close() {
    this.onclose?.();
  }
}

const g = globalThis as Record<string, unknown>;
g.WebSocket = StubSocket;
const loc = (protocol: string) => ({ protocol, host: "127.0.0.1:4100" }) as Location;

function events() {
  const e = { closes: [] as boolean[], opened: 0, msgs: [] as Uint8Array[] };
  return {
    e,
    ev: { onOpen: () => e.opened++, onMessage: (b: Uint8Array) => e.msgs.push(b), onClose: (u: boolean) => e.closes.push(u) },
  };
}

test("without a token: unauthorized at once, and no socket", () => {
  StubSocket.made = [];
  const { e, ev } = events();
  browserSockets(loc("http:"), new Store())(ev);
  assert.deepEqual(e.closes, [true]);
  assert.equal(StubSocket.made.length, 0);
});

test("the socket goes to /ws of the page's host with both subprotocols", () => {
  StubSocket.made = [];
  const store = new Store();
  store.setItem(TOKEN_KEY, "tok_123-x");
  for (const [proto, url] of [
    ["http:", "ws://127.0.0.1:4100/ws"],
    ["https:", "wss://127.0.0.1:4100/ws"],
  ]) {
    const { e, ev } = events();
    const s = browserSockets(loc(proto!), store)(ev);
    const ws = StubSocket.made.at(-1)!;
    assert.equal(ws.url, url);
    assert.deepEqual(ws.protocols, ["quillmere.v1", "token.tok_123-x"]);
    assert.equal(ws.binaryType, "arraybuffer");
    s.send(new Uint8Array([1]));
    assert.equal(ws.sent.length, 0, "nothing is sent before the socket is open");
    ws.readyState = 1;
    ws.onopen!();
    s.send(new Uint8Array([1]));
    assert.equal(ws.sent.length, 1);
    ws.onmessage!({ data: "text is ignored" });
    ws.onmessage!({ data: new Uint8Array([1, 0, 0, 0, 0]).buffer });
    assert.equal(e.msgs.length, 1);
    ws.onclose!();
    assert.deepEqual(e.closes, [false]);
  }
});

test("a socket that never opened asks the page server whether the host is up", async () => {
  const store = new Store();
  store.setItem(TOKEN_KEY, "t");
  const asked: unknown[] = [];
  for (const [answer, want] of [
    [() => Promise.resolve({ ok: true }), true],
    [() => Promise.resolve({ ok: false }), false],
    [() => Promise.reject(new TypeError("failed to fetch")), false],
  ] as const) {
    g.fetch = (url: string, init: unknown) => {
      asked.push([url, init]);
      return answer();
    };
    const { e, ev } = events();
    browserSockets(loc("http:"), store)(ev);
    StubSocket.made.at(-1)!.onclose!();
    await until(() => e.closes.length > 0);
    assert.deepEqual(e.closes, [want]);
  }
  assert.deepEqual(asked[0], ["/", { method: "HEAD", cache: "no-store" }]);
});

test("the token comes from the fragment and the fragment leaves the address", () => {
  assert.equal(tokenFromFragment("#token=abc"), "abc");
  assert.equal(tokenFromFragment("#x=1&token=a%2Bb"), "a+b");
  assert.equal(tokenFromFragment("#xtoken=1"), undefined);
  assert.equal(tokenFromFragment("#a=token=1"), undefined);
  assert.equal(tokenFromFragment(""), undefined);
  const store = new Store();
  const replaced: unknown[] = [];
  const hist = { state: { s: 1 }, replaceState: (...a: unknown[]) => replaced.push(a) } as unknown as History;
  const l = { hash: "#token=T1", pathname: "/", search: "?q=1" } as Location;
  assert.equal(adoptToken(l, hist, store), true);
  assert.equal(store.getItem(TOKEN_KEY), "T1");
  assert.deepEqual(replaced, [[{ s: 1 }, "", "/?q=1"]]);
  assert.equal(adoptToken({ hash: "", pathname: "/", search: "" } as Location, hist, store), false);
  assert.equal(store.getItem(TOKEN_KEY), "T1", "a reload keeps it");
});
