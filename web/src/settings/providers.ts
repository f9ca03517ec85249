// The words and rules of model providers that the Providers page, the new
// session form and the limit views share: kind labels, a provider's summary,
// the extra variables as text and their parse, whether a kept token still
// holds after an edit, byte counts, a download's time left and the status line.

import type { EnvPair, Provider, ProviderList, ProviderStatus } from "../proto.gen";

export const BUILTIN_ID = "anthropic";
export const OLLAMA_SITE = "ollama.com";

export const isBuiltin = (id: string | undefined): boolean => id === undefined || id === "" || id === BUILTIN_ID;

export const KIND_LABELS: Record<string, string> = {
  anthropic: "Anthropic",
  custom: "Anthropic-compatible service",
  ollama: "Local (Ollama)",
};

export const kindLabel = (kind: string): string => KIND_LABELS[kind] ?? kind;

// The kind label, where it runs and the model, joined by ", ".
export function summary(p: Pick<Provider, "kind" | "baseUrl" | "port" | "model">): string {
  const where = p.kind === "ollama" ? (p.port !== undefined && p.port !== 0 ? `Ollama on port ${p.port}` : "") : (p.baseUrl ?? "");
  return [kindLabel(p.kind), where, p.model ?? ""].filter((x) => x !== "").join(", ");
}

// The providers of a list (none until it is read).
export function providersOf(list: ProviderList | undefined): Provider[] {
  return list?.providers ?? [];
}

// A provider's name as a person reads it: "Anthropic" for the built-in one,
// "another provider" for an id the list does not hold.
export function providerName(list: ProviderList | undefined, id: string | undefined): string {
  if (isBuiltin(id)) return "Anthropic";
  return providersOf(list).find((p) => p.id === id)?.name ?? "another provider";
}

// ---- the extra variables ----

const ALLOWED = ["MAX_THINKING_TOKENS", "API_TIMEOUT_MS", "DISABLE_TELEMETRY"];
const PREFIXED = /^(ANTHROPIC_|CLAUDE_CODE_)[A-Z0-9_]+$/;
const FIXED = new Set([
  "ANTHROPIC_BASE_URL",
  "ANTHROPIC_AUTH_TOKEN",
  "ANTHROPIC_API_KEY",
  "CLAUDE_CODE_OAUTH_TOKEN",
  "ANTHROPIC_CUSTOM_HEADERS",
  "CLAUDE_CODE_USE_BEDROCK",
  "CLAUDE_CODE_USE_VERTEX",
  "ANTHROPIC_BEDROCK_BASE_URL",
  "ANTHROPIC_VERTEX_BASE_URL",
]);
const secretName = (n: string) => n === "ANTHROPIC_CUSTOM_HEADERS" || n.endsWith("_TOKEN") || n.endsWith("_KEY") || n.endsWith("_SECRET");

export const envText = (env: readonly EnvPair[] | undefined): string => (env ?? []).map((e) => `${e.name}=${e.value}`).join("\n");

export type EnvParse = { ok: true; env: EnvPair[] } | { ok: false; error: string };

// One "NAME=value" a line; the first line that cannot be set ends the parse.
export function parseEnv(text: string): EnvParse {
  const env: EnvPair[] = [];
  const seen = new Set<string>();
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (line === "") continue;
    const at = line.indexOf("=");
    const name = (at < 0 ? line : line.slice(0, at)).trim();
    const value = at < 0 ? "" : line.slice(at + 1).trim();
    let error: string | undefined;
    if (!PREFIXED.test(name) && !ALLOWED.includes(name))
      error = `${name} cannot be set. A variable starts with ANTHROPIC_ or CLAUDE_CODE_, or is one of ${ALLOWED.join(", ")}.`;
    else if (secretName(name)) error = `Put the token in the Token field, not in ${name}.`;
    else if (FIXED.has(name)) error = `${name} cannot be set. The address and Token fields say where requests go and how they sign in.`;
    else if (value === "") error = `${name} needs a value.`;
    else if (seen.has(name)) error = `${name} is set twice.`;
    if (error !== undefined) return { ok: false, error };
    seen.add(name);
    env.push({ name, value });
  }
  return { ok: true, env };
}

// ---- the kept token ----

export interface Endpoint {
  kind: string;
  baseUrl?: string | undefined;
  modelsUrl?: string | undefined;
  env: string; // the variables as text
}

// The scheme and the host with its port, as the host compares them; the text
// itself when it does not parse as an address.
function origin(address: string): string {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/(?:[^@/?#]*@)?([^/?#]*)/.exec(address);
  return m === null ? address : `${m[1]!.toLowerCase()}://${m[2]}`;
}

// Whether a token kept for `saved` still holds for the edited provider.
export function sameEndpoint(edited: Endpoint, saved: Endpoint): boolean {
  const base = (e: Endpoint) => e.baseUrl ?? "";
  const models = (e: Endpoint) => (e.modelsUrl !== undefined && e.modelsUrl !== "" ? e.modelsUrl : base(e));
  return edited.kind === saved.kind && origin(base(edited)) === origin(base(saved)) && origin(models(edited)) === origin(models(saved)) && edited.env === saved.env;
}

// ---- sizes and times ----

const KB = 1000;
const MB = KB * KB;
const GB = MB * KB;

// "1 byte", "512 bytes", "12 KB", "3.4 MB", "1.2 GB".
export function bytesText(n: number): string {
  if (n < KB) return `${n} ${n === 1 ? "byte" : "bytes"}`;
  if (n < MB) return `${Math.floor(n / KB)} KB`;
  const mb = (n / MB).toFixed(1);
  if (n < GB && Number(mb) < 1000) return `${mb} MB`;
  return `${(n / GB).toFixed(1)} GB`;
}

export interface Sample {
  at: number; // ms
  completed: number;
}

// The first sample of a download: taken when one starts, and again when the
// completed bytes go down (the download started over).
export function nextSample(prev: Sample | undefined, was: ProviderStatus | undefined, now: ProviderStatus, at: number): Sample | undefined {
  if (now.state !== "downloading") return undefined;
  const completed = now.completed ?? 0;
  if (prev === undefined || was?.state !== "downloading" || completed < (was.completed ?? 0)) return { at, completed };
  return prev;
}

export const LEFT_AFTER_MS = 10_000;

// ", about a minute left" and the like, or "" until 10 s of progress are seen.
export function timeLeft(s: Sample | undefined, completed: number, total: number, now: number): string {
  if (s === undefined || now - s.at < LEFT_AFTER_MS) return "";
  const done = completed - s.completed;
  if (done <= 0) return "";
  const secs = ((total - completed) / done) * ((now - s.at) / 1000);
  if (secs < 90) return ", about a minute left";
  if (secs < 5400) return `, about ${Math.round(secs / 60)} minutes left`;
  return `, about ${Math.round(secs / 3600)} hours left`;
}

// What a local provider is doing, as one line (without its name or warning).
export function statusText(st: ProviderStatus, left = ""): string {
  const total = st.total ?? 0;
  switch (st.state) {
    case "downloading":
      return total > 0 ? `Downloading the model: ${bytesText(st.completed ?? 0)} of ${bytesText(total)}${left}` : "Downloading the model...";
    case "stopped":
      return "Stopped. It starts with the first session.";
    case "starting":
      return "Starting Ollama...";
    case "loading":
      return "Loading the model into GPU memory...";
    case "ready": {
      const ready = st.vram !== undefined && st.vram > 0 ? `Ready, using ${bytesText(st.vram)} of GPU memory` : "Ready";
      // A download that failed while the server kept serving leaves its reason here.
      return st.reason !== undefined && st.reason !== "" ? `${ready}. ${st.reason}` : ready;
    }
    case "refused":
      return `Not running: ${st.reason !== undefined && st.reason !== "" ? st.reason : "it stopped"}`;
    default:
      return "";
  }
}

// The line with its name and warning: `named` puts "<name>: " in front.
export function statusLine(st: ProviderStatus, o: { name?: string; left?: string } = {}): string {
  const text = statusText(st, o.left ?? "");
  if (text === "") return "";
  const warning = st.warning !== undefined && st.warning !== "" ? ` ${st.warning}` : "";
  return `${o.name !== undefined ? `${o.name}: ` : ""}${text}${warning}`;
}

// The text cut where Ollama's website is named, each mention with its address.
export function siteLinks(text: string): (string | { text: string; href: string })[] {
  const out: (string | { text: string; href: string })[] = [];
  const re = /(?:https:\/\/)?ollama\.com(\/[A-Za-z0-9_/-]*)?/g;
  let from = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    if (m.index > from) out.push(text.slice(from, m.index));
    out.push({ text: m[0], href: `https://${OLLAMA_SITE}${m[1] ?? ""}` });
    from = m.index + m[0].length;
  }
  if (from < text.length) out.push(text.slice(from));
  return out;
}

// ---- the form ----

export interface FormFields {
  kind: string;
  name: string;
  model: string;
  baseUrl: string;
  modelsUrl: string;
  env: string;
  contextLength: string;
  kvCacheType: string;
  parallel: string;
  idleTimeout: string;
  port: string;
}

const num = (n: number | undefined) => (n === undefined || n === 0 ? "" : String(n));

export function formFields(p: Provider): FormFields {
  return {
    kind: p.kind,
    name: p.name,
    model: p.model ?? "",
    baseUrl: p.baseUrl ?? "",
    modelsUrl: p.modelsUrl ?? "",
    env: envText(p.env),
    contextLength: num(p.contextLength),
    kvCacheType: p.kvCacheType !== undefined && p.kvCacheType !== "" ? p.kvCacheType : "q8_0",
    parallel: num(p.parallel),
    idleTimeout: p.idleTimeout ?? "",
    port: num(p.port),
  };
}

const digits = (s: string) => /^\d+$/.test(s.trim());

// Why "Save" cannot act yet, in the order the user meets them.
export function saveReason(f: FormFields, saving: boolean): string | undefined {
  if (saving) return "Saving...";
  if (f.name.trim() === "") return "Name the provider";
  if (f.model.trim() === "") return "Name the model";
  if (f.kind === "custom" && f.baseUrl.trim() === "") return "Give the server's address";
  const env = parseEnv(f.env);
  if (!env.ok) return env.error;
  if (f.kind === "ollama" && !(digits(f.contextLength) && digits(f.parallel) && digits(f.port))) return "Context length, parallel requests and port are whole numbers";
  return undefined;
}

// The provider "providers.set" is sent: the record it started from with the fields put in.
export function providerFrom(base: Provider, f: FormFields): Provider {
  const env = parseEnv(f.env);
  const p: Provider = { ...base, kind: f.kind, name: f.name.trim(), model: f.model.trim(), env: env.ok ? env.env : [] };
  delete p.hasToken;
  if (f.kind === "custom") {
    p.baseUrl = f.baseUrl.trim();
    p.modelsUrl = f.modelsUrl.trim();
  }
  if (f.kind === "ollama") {
    p.contextLength = Number(f.contextLength.trim());
    p.parallel = Number(f.parallel.trim());
    p.port = Number(f.port.trim());
    p.kvCacheType = f.kvCacheType;
    p.idleTimeout = f.idleTimeout.trim();
  }
  return p;
}

export type TokenHint = "kept" | "dropped" | "optional";

// What the Token field's hint says: a kept token that holds, one the edit removes, or none.
export function tokenHint(saved: Provider | undefined, f: FormFields): TokenHint {
  if (saved === undefined || saved.hasToken !== true) return "optional";
  // The variables as the host will hold them: blank lines and spaces do not count.
  const parsed = parseEnv(f.env);
  const env = parsed.ok ? envText(parsed.env) : f.env;
  const held = sameEndpoint({ kind: f.kind, baseUrl: f.baseUrl.trim(), modelsUrl: f.modelsUrl.trim(), env }, { kind: saved.kind, baseUrl: saved.baseUrl, modelsUrl: saved.modelsUrl, env: envText(saved.env) });
  return held ? "kept" : "dropped";
}

export const TOKEN_HINTS: Record<TokenHint, string> = {
  kept: "A token is kept. Leave this empty to keep it.",
  dropped: "The address or the other variables changed, so the kept token is removed. Enter it again to keep using it.",
  optional: "Optional. Sent to the server as a bearer token.",
};
