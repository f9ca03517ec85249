import assert from "node:assert/strict";
import { test } from "node:test";
import type { Provider, ProviderStatus } from "../src/proto.gen";
import {
  type Endpoint,
  bytesText,
  formFields,
  nextSample,
  parseEnv,
  providerFrom,
  providerName,
  saveReason,
  sameEndpoint,
  siteLinks,
  statusLine,
  summary,
  timeLeft,
  tokenHint,
} from "../src/settings/providers";

const PREFIX = " cannot be set. A variable starts with ANTHROPIC_ or CLAUDE_CODE_, or is one of MAX_THINKING_TOKENS, API_TIMEOUT_MS, DISABLE_TELEMETRY.";
const FIELDS = " cannot be set. The address and Token fields say where requests go and how they sign in.";

test("parseEnv: lines trimmed and blank ones skipped; the first line that cannot be set is the error", () => {
  const cases: [string, ReturnType<typeof parseEnv>][] = [
    ["", { ok: true, env: [] }],
    ["  ANTHROPIC_SMALL_FAST_MODEL = qwen3 \n\n MAX_THINKING_TOKENS=0\n", { ok: true, env: [{ name: "ANTHROPIC_SMALL_FAST_MODEL", value: "qwen3" }, { name: "MAX_THINKING_TOKENS", value: "0" }] }],
    // The value is everything after the first "=".
    ["CLAUDE_CODE_EXTRA=a=b", { ok: true, env: [{ name: "CLAUDE_CODE_EXTRA", value: "a=b" }] }],
    ["PATH=/bin", { ok: false, error: `PATH${PREFIX}` }],
    ["anthropic_model=x", { ok: false, error: `anthropic_model${PREFIX}` }],
    ["ANTHROPIC_=x", { ok: false, error: `ANTHROPIC_${PREFIX}` }],
    ["=x", { ok: false, error: PREFIX }],
    // A secret's name says where it goes before the fixed names do.
    ["ANTHROPIC_AUTH_TOKEN=t", { ok: false, error: "Put the token in the Token field, not in ANTHROPIC_AUTH_TOKEN." }],
    ["ANTHROPIC_API_KEY=k", { ok: false, error: "Put the token in the Token field, not in ANTHROPIC_API_KEY." }],
    ["CLAUDE_CODE_CLIENT_SECRET=s", { ok: false, error: "Put the token in the Token field, not in CLAUDE_CODE_CLIENT_SECRET." }],
    ["ANTHROPIC_CUSTOM_HEADERS=x: y", { ok: false, error: "Put the token in the Token field, not in ANTHROPIC_CUSTOM_HEADERS." }],
    ["ANTHROPIC_BASE_URL=http://x", { ok: false, error: `ANTHROPIC_BASE_URL${FIELDS}` }],
    ["CLAUDE_CODE_USE_BEDROCK=1", { ok: false, error: `CLAUDE_CODE_USE_BEDROCK${FIELDS}` }],
    ["ANTHROPIC_VERTEX_BASE_URL=http://x", { ok: false, error: `ANTHROPIC_VERTEX_BASE_URL${FIELDS}` }],
    ["API_TIMEOUT_MS=", { ok: false, error: "API_TIMEOUT_MS needs a value." }],
    ["DISABLE_TELEMETRY", { ok: false, error: "DISABLE_TELEMETRY needs a value." }],
    ["API_TIMEOUT_MS=1\nAPI_TIMEOUT_MS=2", { ok: false, error: "API_TIMEOUT_MS is set twice." }],
    // Only the first error is told.
    ["PATH=x\nANTHROPIC_AUTH_TOKEN=t", { ok: false, error: `PATH${PREFIX}` }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseEnv(text), want, JSON.stringify(text));
});

test("sameEndpoint: kind, the origins of both addresses and the variables decide", () => {
  const saved: Endpoint = { kind: "custom", baseUrl: "http://127.0.0.1:8080", env: "API_TIMEOUT_MS=5" };
  const cases: [Partial<Endpoint>, boolean][] = [
    [{}, true],
    [{ baseUrl: "http://127.0.0.1:8080/api" }, true],
    [{ baseUrl: "HTTP://127.0.0.1:8080/" }, true],
    [{ baseUrl: "http://127.0.0.1:8081" }, false],
    [{ baseUrl: "https://127.0.0.1:8080" }, false],
    [{ baseUrl: "http://localhost:8080" }, false],
    // The models address counts as the base address when empty.
    [{ modelsUrl: "http://127.0.0.1:8080/models" }, true],
    [{ modelsUrl: "http://models.example:80/v1/models" }, false],
    [{ env: "API_TIMEOUT_MS=6" }, false],
    [{ kind: "ollama" }, false],
    // Text that is not an address is compared as it is.
    [{ baseUrl: "not a url" }, false],
  ];
  for (const [edit, want] of cases) assert.equal(sameEndpoint({ ...saved, ...edit }, saved), want, JSON.stringify(edit));
  assert.equal(sameEndpoint({ kind: "custom", baseUrl: "not a url", env: "" }, { kind: "custom", baseUrl: "not a url", env: "" }), true);
  assert.equal(sameEndpoint({ kind: "custom", baseUrl: "x://a", env: "" }, { kind: "custom", baseUrl: "x://b", env: "" }), false);
});

test("the token hint follows the edit of a service with a kept token", () => {
  const saved: Provider = { id: "p1", name: "Box", kind: "custom", baseUrl: "http://box:8080", model: "qwen3", env: [{ name: "API_TIMEOUT_MS", value: "5" }], hasToken: true };
  const f = formFields(saved);
  assert.equal(tokenHint(saved, f), "kept");
  assert.equal(tokenHint(saved, { ...f, env: "\n  API_TIMEOUT_MS = 5\n" }), "kept", "spacing is not a change");
  assert.equal(tokenHint(saved, { ...f, baseUrl: "http://other:8080" }), "dropped");
  assert.equal(tokenHint(saved, { ...f, env: "" }), "dropped");
  assert.equal(tokenHint({ ...saved, hasToken: false }, { ...f, baseUrl: "http://other:8080" }), "optional");
  assert.equal(tokenHint(undefined, f), "optional");
});

test("byte counts: bytes below 1 KB, whole KB below 1 MB, one decimal above", () => {
  const cases: [number, string][] = [
    [0, "0 bytes"],
    [1, "1 byte"],
    [999, "999 bytes"],
    [1000, "1 KB"],
    [999_999, "999 KB"],
    [1_000_000, "1.0 MB"],
    [41_250_000, "41.3 MB"],
    [999_960_000, "1.0 GB"],
    [18_600_000_000, "18.6 GB"],
  ];
  for (const [n, want] of cases) assert.equal(bytesText(n), want, String(n));
});

test("time left: nothing for 10 s or without progress, then minutes or hours from the first sample", () => {
  const s = { at: 0, completed: 1000 };
  const cases: [number, number, number, string][] = [
    // now (ms after the sample), completed, total
    [9_999, 500_000, 1_000_000, ""],
    [20_000, 1000, 1_000_000, ""],
    [10_000, 501_000, 1_000_000, ", about a minute left"], // 10 s
    [10_000, 100_000, 1_000_000, ", about 2 minutes left"], // 91 s
    [60_000, 11_000, 900_000, ", about 89 minutes left"], // 5334 s
    [60_000, 11_000, 1_000_000, ", about 2 hours left"], // 5934 s
  ];
  for (const [now, completed, total, want] of cases) assert.equal(timeLeft(s, completed, total, now), want, `${now} ${completed} ${total}`);
  assert.equal(timeLeft(undefined, 11_000, 1_000_000, 60_000), "");
});

test("the first sample is renewed when a download starts or starts over", () => {
  const dl = (completed: number): ProviderStatus => ({ id: "p", state: "downloading", completed, total: 100 });
  const first = nextSample(undefined, undefined, dl(10), 1000);
  assert.deepEqual(first, { at: 1000, completed: 10 });
  assert.deepEqual(nextSample(first, dl(10), dl(40), 5000), first, "progress keeps it");
  assert.deepEqual(nextSample(first, dl(40), dl(5), 6000), { at: 6000, completed: 5 }, "fewer bytes: started over");
  assert.deepEqual(nextSample(first, { id: "p", state: "refused" }, dl(40), 7000), { at: 7000, completed: 40 }, "a new download");
  assert.equal(nextSample(first, dl(40), { id: "p", state: "ready" }, 8000), undefined);
});

test("the status line of each state, with its name, the host's reason after Ready, and its warning", () => {
  const cases: [Partial<ProviderStatus>, string][] = [
    [{ state: "stopped" }, "Stopped. It starts with the first session."],
    [{ state: "starting" }, "Starting Ollama..."],
    [{ state: "downloading" }, "Downloading the model..."],
    [{ state: "downloading", completed: 2_500_000, total: 18_600_000_000 }, "Downloading the model: 2.5 MB of 18.6 GB"],
    [{ state: "loading" }, "Loading the model into GPU memory..."],
    [{ state: "ready" }, "Ready"],
    [{ state: "ready", vram: 5_400_000_000 }, "Ready, using 5.4 GB of GPU memory"],
    [{ state: "ready", reason: "The download of qwen3 failed." }, "Ready. The download of qwen3 failed."],
    [{ state: "refused", reason: "Ollama is not installed on this machine" }, "Not running: Ollama is not installed on this machine"],
    [{ state: "refused" }, "Not running: it stopped"],
    [{ state: "loading", warning: "It may not fit in GPU memory." }, "Loading the model into GPU memory... It may not fit in GPU memory."],
    [{}, ""],
  ];
  for (const [st, want] of cases) assert.equal(statusLine({ id: "p", ...st }), want, JSON.stringify(st));
  assert.equal(statusLine({ id: "p", state: "downloading", completed: 1, total: 10 }, { name: "Local", left: ", about a minute left" }), "Local: Downloading the model: 1 byte of 10 bytes, about a minute left");
});

test("Ollama's website is a link wherever the text names it", () => {
  assert.deepEqual(siteLinks("Get it from ollama.com"), ["Get it from ", { text: "ollama.com", href: "https://ollama.com" }]);
  assert.deepEqual(siteLinks("Check the model name at https://ollama.com/library and the connection."), [
    "Check the model name at ",
    { text: "https://ollama.com/library", href: "https://ollama.com/library" },
    " and the connection.",
  ]);
  assert.deepEqual(siteLinks("Ready"), ["Ready"]);
});

test("Save waits for each reason in turn", () => {
  const local = formFields({ id: "", name: "Local", kind: "ollama", model: "qwen3", contextLength: 65536, parallel: 1, port: 11435, idleTimeout: "10m" });
  const service = formFields({ id: "", name: "Box", kind: "custom", baseUrl: "http://box:8080", model: "qwen3" });
  const cases: [typeof local, boolean, string | undefined][] = [
    [{ ...service, name: "" }, true, "Saving..."],
    [{ ...service, name: " ", model: "" }, false, "Name the provider"],
    [{ ...service, model: "", baseUrl: "" }, false, "Name the model"],
    [{ ...service, baseUrl: " ", env: "PATH=x" }, false, "Give the server's address"],
    [{ ...service, env: "ANTHROPIC_BASE_URL=x" }, false, `ANTHROPIC_BASE_URL${FIELDS}`],
    [service, false, undefined],
    [{ ...local, baseUrl: "" }, false, undefined],
    [{ ...local, port: "" }, false, "Context length, parallel requests and port are whole numbers"],
    [{ ...local, parallel: "1.5" }, false, "Context length, parallel requests and port are whole numbers"],
    [{ ...local, contextLength: "64k" }, false, "Context length, parallel requests and port are whole numbers"],
    [{ ...local, port: " 11436 " }, false, undefined],
  ];
  for (const [f, saving, want] of cases) assert.equal(saveReason(f, saving), want, JSON.stringify(f));
});

test("the provider sent is the record with the fields put in, never its token mark", () => {
  const base: Provider = { id: "p1", name: "Local", kind: "ollama", model: "qwen3", contextLength: 65536, parallel: 1, port: 11435, hasToken: false };
  const sent = providerFrom(base, { ...formFields(base), name: " Big ", port: " 11440 ", env: "API_TIMEOUT_MS=9", kvCacheType: "f16" });
  assert.deepEqual(sent, { id: "p1", name: "Big", kind: "ollama", model: "qwen3", contextLength: 65536, parallel: 1, port: 11440, kvCacheType: "f16", idleTimeout: "", env: [{ name: "API_TIMEOUT_MS", value: "9" }] });
});

test("summaries and names", () => {
  assert.equal(summary({ kind: "ollama", port: 11435, model: "qwen3:30b" }), "Local (Ollama), Ollama on port 11435, qwen3:30b");
  assert.equal(summary({ kind: "custom", baseUrl: "http://box:8080", model: "" }), "Anthropic-compatible service, http://box:8080");
  const list = { providers: [{ id: "anthropic", name: "Anthropic", kind: "anthropic" }, { id: "p1", name: "Box", kind: "custom" }], presets: [] };
  assert.deepEqual([providerName(list, ""), providerName(list, "anthropic"), providerName(list, "p1"), providerName(list, "gone")], ["Anthropic", "Anthropic", "Box", "another provider"]);
});
