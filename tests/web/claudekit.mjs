// The real Claude Code for browser tests: the program pinned in tests/claude,
// a home folder that has done its onboarding and trusts the project, and a
// stand-in for Anthropic's model service on the loopback that answers
// "POST /v1/messages" with scripted replies streamed as server-sent events.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { repo } from "./support.mjs";

export const claudeBin = join(repo, "tests/claude/node_modules/.bin");
export const pinnedVersion = "2.1.353";
export const noClaude = existsSync(join(claudeBin, "claude")) ? false : `Claude Code is not installed (${claudeBin}); run scripts/setup.sh`;

let messages = 0;
const start = () => ({
  type: "message_start",
  message: { id: `msg_standin_${++messages}`, type: "message", role: "assistant", model: "claude-stand-in", content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 } },
});
const delta = (stop, out) => ({ type: "message_delta", delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: out } });

// An assistant text, streamed in pieces of 16 characters; `pause` ms between events.
export function text(t, pause = 0) {
  const ev = [["message_start", start()], ["content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }]];
  for (let i = 0; i < t.length; i += 16) ev.push(["content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: t.slice(i, i + 16) } }]);
  ev.push(["content_block_stop", { type: "content_block_stop", index: 0 }], ["message_delta", delta("end_turn", Math.floor(t.length / 4) + 1)], ["message_stop", { type: "message_stop" }]);
  return { events: ev, pause };
}

// An assistant message asking for one tool, then stopping for its result.
export function toolUse(name, input, id = "toolu_01") {
  return {
    events: [
      ["message_start", start()],
      ["content_block_start", { type: "content_block_start", index: 0, content_block: { type: "tool_use", id, name, input: {} } }],
      ["content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: JSON.stringify(input) } }],
      ["content_block_stop", { type: "content_block_stop", index: 0 }],
      ["message_delta", delta("tool_use", 20)],
      ["message_stop", { type: "message_stop" }],
    ],
    pause: 0,
  };
}

// The stand-in model: conversation requests (those offering tools) take the
// scripted replies in order, everything else the fallback.
export class Model {
  constructor() {
    this.script = [];
    this.fallback = text("Done.");
    this.seen = [];
    this.models = []; // the ids "GET /v1/models" lists
    this.respond = undefined; // (request body) => a reply, or undefined for the script
    this.asked = []; // every request's method, path and Authorization header
    this.aborted = 0;
    this.server = createServer((req, res) => this.serve(req, res));
  }
  async start() {
    await new Promise((r) => this.server.listen(0, "127.0.0.1", r));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
  }
  stop() {
    this.server.closeAllConnections?.();
    return new Promise((r) => this.server.close(r));
  }
  conversation() {
    return this.seen.filter((b) => Array.isArray(b?.tools) && b.tools.length > 0);
  }
  serve(req, res) {
    let body = "";
    req.on("data", (d) => {
      if (body.length < 8 << 20) body += d;
    });
    req.on("end", async () => {
      const path = (req.url ?? "").split("?")[0];
      this.asked.push({ method: req.method, path, authorization: req.headers.authorization ?? "" });
      const json = (status, v) => {
        res.writeHead(status, { "content-type": "application/json", connection: "close" });
        res.end(JSON.stringify(v));
      };
      if (req.method === "HEAD" || (req.method === "GET" && path === "/")) return res.writeHead(200, { "content-length": 0 }).end();
      if (req.method === "POST" && path === "/v1/messages/count_tokens") return json(200, { input_tokens: 12 });
      if (req.method === "GET" && path === "/v1/models") return json(200, { data: this.models.map((id) => ({ type: "model", id })), has_more: false });
      if (req.method !== "POST" || path !== "/v1/messages") return json(404, { type: "error", error: { type: "not_found_error", message: "no such route here" } });
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {}
      this.seen.push(parsed);
      const talk = Array.isArray(parsed?.tools) && parsed.tools.length > 0;
      // `respond`, when set, picks each conversation's reply from the request itself.
      const chosen = talk && this.respond !== undefined ? this.respond(parsed) : undefined;
      const reply = chosen ?? (talk && this.script.length > 0 ? this.script.shift() : this.fallback);
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "close" });
      let closed = false;
      res.on("close", () => {
        if (!res.writableFinished) {
          closed = true;
          this.aborted++;
        }
      });
      for (const [i, [name, data]] of reply.events.entries()) {
        if (i > 0 && reply.pause > 0) await new Promise((r) => setTimeout(r, reply.pause));
        if (closed) return;
        res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
      }
      res.end();
    });
  }
}

// A home for Claude Code: onboarding done, the key approved, the folders trusted.
export function claudeHome(home, trusted) {
  const key = "sk-ant-api03-standin-0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
  mkdirSync(join(home, ".claude"), { recursive: true });
  const projects = Object.fromEntries(trusted.map((f) => [f, { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true, allowedTools: [] }]));
  writeFileSync(
    join(home, ".claude.json"),
    JSON.stringify({ hasCompletedOnboarding: true, lastOnboardingVersion: pinnedVersion, numStartups: 1, customApiKeyResponses: { approved: [key.slice(-20)], rejected: [] }, projects }, null, 2),
  );
  return key;
}

// The environment the host runs Claude Code with.
export function claudeEnv(model, key) {
  return {
    PATH: `${claudeBin}:/usr/bin:/bin`,
    TERM: "xterm-256color",
    LANG: "C.UTF-8",
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: key,
    DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1",
    DISABLE_AUTOUPDATER: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
  };
}
