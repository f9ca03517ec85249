// A scripted host for timing and ordering cases: it serves the built client with
// the host's content policy and speaks the host's "/ws" protocol (binary frames,
// JSON control messages), answering each method from a table the test sets and
// pushing the events the test sends. Every request it receives is kept.
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join } from "node:path";
import { CSP, dist, repo } from "./support.mjs";

const { WebSocketServer } = createRequire(join(repo, "web/package.json"))("ws");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".webmanifest": "application/manifest+json",
};

export const notInVersion = { error: { code: "unavailable", message: "not in this version" } };

const STREAM = Symbol("stream");

// An answer that is a stream of lines: the result names the stream, the lines
// follow on it (a few to a frame), then its end unless `open` keeps it going.
export function lines(list, { open = false, perFrame = 7 } = {}) {
  return { [STREAM]: { list, open, perFrame } };
}

export function defaultAnswers() {
  return {
    "projects.list": () => ({ projects: [] }),
    "sessions.list": () => ({ sessions: [] }),
    "usage.get": () => notInVersion,
    "requests.list": () => ({ requests: [] }),
    "settings.get": () => ({
      accent: "#5b83ff", shortcuts: {}, macShortcuts: {}, updateCheck: true,
      terminal: { fontSize: 12.5, scrollback: 10000, cursor: "block", cursorBlink: true },
      history: { keepDays: 30, maxMB: 256 }, editor: { foldGutter: true, inlayHints: false, stickyLines: true },
      todo: ["TODO"], debug: { jsDebug: "" }, memoryAsk: true,
    }),
    "state.notices": () => ({ notices: [] }),
    "app.whatsNew": () => ({ version: "1.0.38", notes: "" }),
    "events.want": () => ({}),
    "push.showing": () => ({}),
  };
}

function frame(type, stream, payload) {
  const b = Buffer.alloc(5 + payload.length);
  b[0] = type;
  b.writeUInt32BE(stream, 1);
  payload.copy(b, 5);
  return b;
}

// `extra` maps more page names to files (a widget fixture page, say).
export async function scriptedHost(answers = {}, extra = {}) {
  const host = {
    holdHello: false,
    answers: { ...defaultAnswers(), ...answers },
    hello: { major: 1, minor: 20, version: "v1.0.38", role: "owner", machine: "studio" },
    requests: [],
    resets: [],
    sockets: new Set(),
    held: new Set(), // sockets whose hello is held
    nextStream: 100,
    // Pushes an event to every greeted socket.
    event(name, data) {
      const text = Buffer.from(JSON.stringify({ event: name, data }));
      for (const ws of host.sockets) ws.send(frame(1, 0, text));
    },
    sent(method) {
      return host.requests.filter((r) => r.method === method);
    },
    dropAll() {
      for (const ws of [...host.sockets, ...host.held]) ws.terminate();
      host.sockets.clear();
      host.held.clear();
    },
  };
  const http = createServer((req, res) => {
    res.setHeader("Content-Security-Policy", CSP);
    res.setHeader("Cache-Control", "no-store");
    const url = new URL(req.url, "http://x");
    const name = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const path = extra[name] ?? join(dist, name);
    if (name.includes("..") || !existsSync(path)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(name)] ?? "application/octet-stream" });
    res.end(req.method === "HEAD" ? undefined : readFileSync(path));
  });
  const wss = new WebSocketServer({ noServer: true, handleProtocols: (p) => (p.has("quillmere.v1") ? "quillmere.v1" : false) });
  http.on("upgrade", (req, sock, head) => {
    if (new URL(req.url, "http://x").pathname !== "/ws") return sock.destroy();
    wss.handleUpgrade(req, sock, head, (ws) => {
      ws.on("message", async (data, binary) => {
        if (!binary) return;
        const b = Buffer.from(data);
        if (b.length >= 5 && b[0] === 5) host.resets.push(b.readUInt32BE(1));
        if (b.length < 5 || b[0] !== 1) return;
        let msg;
        try {
          msg = JSON.parse(b.subarray(5).toString("utf8"));
        } catch {
          return;
        }
        host.requests.push({ method: msg.method, params: msg.params, at: Date.now() });
        const reply = (m) => ws.readyState === 1 && ws.send(frame(1, 0, Buffer.from(JSON.stringify({ id: msg.id, ...m }))));
        if (msg.method === "hello") {
          if (host.holdHello) {
            host.held.add(ws);
            return;
          }
          host.sockets.add(ws);
          reply({ result: host.hello });
          return;
        }
        const h = host.answers[msg.method];
        const a = h === undefined ? notInVersion : await h(msg.params ?? {});
        if (a === undefined) return; // never answered
        if (a && typeof a === "object" && STREAM in a) {
          const { list, open, perFrame } = a[STREAM];
          const id = host.nextStream++;
          reply({ result: { stream: id } });
          for (let i = 0; i < list.length; i += perFrame) {
            if (ws.readyState !== 1) return;
            ws.send(frame(2, id, Buffer.from(list.slice(i, i + perFrame).map((l) => l + "\n").join(""))));
          }
          if (!open && ws.readyState === 1) ws.send(frame(4, id, Buffer.alloc(0)));
          return;
        }
        if (a && typeof a === "object" && "error" in a) reply({ error: a.error });
        else reply({ result: a });
      });
      ws.on("close", () => {
        host.sockets.delete(ws);
        host.held.delete(ws);
      });
    });
  });
  await new Promise((r) => http.listen(0, "127.0.0.1", r));
  host.base = `http://127.0.0.1:${http.address().port}/`;
  host.close = () =>
    new Promise((r) => {
      host.dropAll();
      wss.close();
      http.close(() => r());
      http.closeAllConnections?.();
    });
  return host;
}
