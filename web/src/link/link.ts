// The host link: the client's one road to the host. One socket at a time carries
// requests and answers, pushed events and byte streams; a lost socket is retried
// with back-off.

import { AnswerCache, type CacheEntry, cacheKey, entryResult } from "./cache";
import { canonicalDigest } from "./canonical";
import { HostError, connectionLost, notConnected, replyLost, tooLarge } from "./errors";
import { CONTROL, DATA, END, type Frame, MAX_CONTROL_PAYLOAD, RESET, WINDOW, creditOf, decodeFrame, encodeFrame } from "./frame";
import { decodeUtf8 } from "./json";
import { FEATURES } from "./features";
import { applyPatch } from "./patch";
import { LinkStream, type HostStream, type StreamPort } from "./stream";
import {
  type EventData,
  type EventName,
  type HelloResult,
  type MethodName,
  type Params,
  PROTOCOL_MAJOR,
  PROTOCOL_MINOR,
  type Result,
} from "../proto.gen";

export type Hello = HelloResult;

export type LinkState =
  | { kind: "connecting"; attempt: number }
  | { kind: "connected"; hello: Hello }
  | { kind: "disconnected"; attempt: number; lastSeen?: number; retryAt: number }
  | { kind: "unauthorized" }
  | { kind: "outdated" };

// One socket, as the link sees it. The maker wires these callbacks.
export interface SocketEvents {
  onOpen(): void;
  onMessage(bytes: Uint8Array): void;
  // unauthorized: the host is up but refused the token (or there is none).
  onClose(unauthorized: boolean): void;
}

export interface Socket {
  send(bytes: Uint8Array): void;
  close(): void;
}

export type SocketMaker = (events: SocketEvents) => Socket;

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface LinkOptions {
  backoff?: number[]; // seconds
  probeSeconds?: number;
  quietSeconds?: number;
  clientVersion?: string;
  timers?: Timers;
  cache?: AnswerCache;
  // Reports a stream handler's failure; the developer console by default.
  report?: (what: string, err: unknown) => void;
}

export const DEFAULT_BACKOFF = [0.25, 0.5, 1, 2, 4, 8, 15];
export const HELLO_MAJOR = PROTOCOL_MAJOR;
export const HELLO_MINOR = PROTOCOL_MINOR;

// One request sent right behind the hello, typed like call's.
export type PipelinedRequest = { [M in MethodName]: { method: M; params?: Params<M> } }[MethodName];

// A method's params may be left out when its record has no required field.
export type ParamsArg<M extends MethodName> = {} extends Params<M> ? [params?: Params<M>] : [params: Params<M>];

export type Listener = (data: unknown) => void;

interface Pending {
  key: string;
  method: string;
  paramsText: string | undefined;
  offered: CacheEntry | undefined;
  store: boolean;
  retried: boolean;
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

interface SendOptions {
  offer: boolean; // add "have" from the cache
  store: boolean; // keep a digested answer in the cache
  retried?: boolean;
}

class Conn {
  socket: Socket | null = null;
  open = false;
  dead = false;
  minor = 0;
  lastFrame = 0;
  probing = false;
  pending = new Map<number, Pending>();
  streams = new Map<number, LinkStream>();
  early: Map<string, Promise<unknown>> | null = null;
}

const utf8 = new TextEncoder();

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A name fit to show: only visible characters and plain spaces, at most 64;
// `none` when nothing is left.
export function cleanName(name: string, none: string): string {
  const kept = name.replace(/[^\p{L}\p{M}\p{N}\p{P}\p{S}\p{Zs}]|\p{Default_Ignorable_Code_Point}|\uFFFD/gu, "");
  const cut = Array.from(kept.trim()).slice(0, 64).join("").trim();
  return cut === "" ? none : cut;
}

export const cleanMachineName = (name: string): string => cleanName(name, "unnamed machine");

export class HostLink {
  private current: Conn | null = null;
  private st: LinkState = { kind: "connecting", attempt: 0 };
  private attempt = 0;
  private lastSeen: number | undefined;
  private retryTimer: unknown = null;
  private closed = false;
  private nextId = 1;
  private stateListeners = new Set<(s: LinkState) => void>();
  private listeners = new Map<string, Set<Listener>>();
  private everWanted = new Set<string>();
  private narrowed: Set<string> | null = null;
  private wantScheduled = false;
  private providers = new Set<() => PipelinedRequest[]>();
  private readonly backoff: number[];
  private readonly probeMs: number;
  private readonly quietMs: number;
  private readonly clientVersion: string;
  private readonly timers: Timers;
  private readonly report: (what: string, err: unknown) => void;
  readonly cache: AnswerCache;

  constructor(
    private readonly makeSocket: SocketMaker,
    opts: LinkOptions = {},
  ) {
    this.backoff = opts.backoff && opts.backoff.length > 0 ? opts.backoff : DEFAULT_BACKOFF;
    this.probeMs = (opts.probeSeconds ?? 4) * 1000;
    this.quietMs = (opts.quietSeconds ?? 15) * 1000;
    this.clientVersion = opts.clientVersion ?? "dev";
    this.timers = opts.timers ?? systemTimers;
    this.cache = opts.cache ?? new AnswerCache();
    this.report = opts.report ?? ((what, err) => console.error(what, err));
  }

  // Begins connecting; the page calls it once after building the link.
  start(): void {
    this.connect();
  }

  get state(): LinkState {
    return this.st;
  }

  watchState(fn: (s: LinkState) => void): () => void {
    this.stateListeners.add(fn);
    return () => this.stateListeners.delete(fn);
  }

  // The host's feature level while connected, else undefined.
  get minor(): number | undefined {
    return this.st.kind === "connected" ? this.st.hello.minor : undefined;
  }

  // Calls a method of the table: its params and its answer are typed from the
  // table's records.
  call<M extends MethodName>(method: M, ...params: ParamsArg<M>): Promise<Result<M>> {
    return this.request(method, params[0]) as Promise<Result<M>>;
  }

  // Any method by name, untyped: for names outside the table (tests) and data
  // that only passes through.
  request(method: string, params?: unknown): Promise<unknown> {
    const c = this.current;
    if (this.st.kind !== "connected" || c === null || c.dead) return Promise.reject(notConnected());
    let paramsText: string | undefined;
    try {
      paramsText = params === undefined ? undefined : JSON.stringify(params);
    } catch (e) {
      return Promise.reject(e);
    }
    const key = cacheKey(method, paramsText ?? "");
    const early = c.early?.get(key);
    if (early !== undefined) {
      c.early!.delete(key);
      return early;
    }
    return this.send(c, method, paramsText, { offer: true, store: true });
  }

  // Listens to an event of the table, its data typed from the table's record.
  on<E extends EventName>(name: E, fn: (data: EventData<E>) => void): () => void {
    return this.onAny(name, fn as Listener);
  }

  // Any event by name, untyped.
  onAny(name: string, fn: Listener): () => void {
    let set = this.listeners.get(name);
    if (set === undefined) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(fn);
    if (!this.everWanted.has(name)) {
      this.everWanted.add(name);
      this.scheduleWant();
    }
    const s = set;
    return () => {
      s.delete(fn);
    };
  }

  pipeline(provider: () => PipelinedRequest[]): () => void {
    this.providers.add(provider);
    return () => this.providers.delete(provider);
  }

  narrow(names?: string[] | null): void {
    this.narrowed = names && names.length > 0 ? new Set(names) : null;
    this.scheduleWant();
  }

  // The event names the next "events.want" lists.
  wantedEvents(): string[] {
    return [...this.everWanted].filter((n) => this.narrowed === null || this.narrowed.has(n));
  }

  stream(id: number): HostStream {
    const c = this.current;
    if (c === null || c.dead) return LinkStream.failed(id, connectionLost());
    return this.streamOf(c, id);
  }

  retryNow(): void {
    if (this.closed) return;
    switch (this.st.kind) {
      case "disconnected":
      case "unauthorized":
        this.connect();
        break;
      case "connected": {
        const c = this.current;
        if (c !== null && !c.dead && this.timers.now() - c.lastFrame >= this.quietMs) this.probe(c);
        break;
      }
      default:
        break;
    }
  }

  close(): void {
    this.closed = true;
    this.cancelRetry();
    this.abandonCurrent();
    this.attempt = 0;
    this.setState({ kind: "disconnected", attempt: 0, lastSeen: this.lastSeen, retryAt: this.timers.now() });
  }

  // ---- connecting and losing ----

  private setState(s: LinkState): void {
    this.st = s;
    for (const fn of [...this.stateListeners]) {
      try {
        fn(s);
      } catch (e) {
        this.report("A state listener failed", e);
      }
    }
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) {
      this.timers.clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }

  private connect(): void {
    if (this.closed || this.st.kind === "outdated") return;
    this.cancelRetry();
    this.abandonCurrent();
    this.setState({ kind: "connecting", attempt: this.attempt });
    const c = new Conn();
    this.current = c;
    const socket = this.makeSocket({
      onOpen: () => this.opened(c),
      onMessage: (b) => this.received(c, b),
      onClose: (unauthorized) => this.lost(c, unauthorized),
    });
    c.socket = socket;
  }

  // Takes the current connection out of service without planning a retry.
  private abandonCurrent(): void {
    const c = this.current;
    if (c === null) return;
    this.current = null;
    this.lost(c, false);
    c.socket?.close();
  }

  private stopEverything(next: LinkState): void {
    this.cancelRetry();
    this.abandonCurrent();
    this.setState(next);
  }

  private lost(c: Conn, unauthorized: boolean): void {
    if (c.dead) return;
    c.dead = true;
    c.open = false;
    c.early = null;
    const pending = [...c.pending.values()];
    c.pending.clear();
    for (const p of pending) p.reject(connectionLost());
    for (const s of [...c.streams.values()]) s.fail(connectionLost());
    c.streams.clear();
    if (c !== this.current) return;
    this.current = null;
    if (this.closed) return;
    if (unauthorized) {
      this.setState({ kind: "unauthorized" });
      return;
    }
    const delay = this.backoff[Math.min(this.attempt, this.backoff.length - 1)]! * 1000;
    this.attempt++;
    const retryAt = this.timers.now() + delay;
    this.retryTimer = this.timers.setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, delay);
    this.setState({ kind: "disconnected", attempt: this.attempt, lastSeen: this.lastSeen, retryAt });
  }

  private opened(c: Conn): void {
    if (c.dead || c !== this.current) return;
    c.open = true;
    const hello = this.send(
      c,
      "hello",
      JSON.stringify({ major: HELLO_MAJOR, minor: HELLO_MINOR, clientVersion: this.clientVersion }),
      { offer: false, store: false },
    );
    const early = new Map<string, Promise<unknown>>();
    c.early = early;
    for (const provider of [...this.providers]) {
      let reqs: PipelinedRequest[];
      try {
        reqs = provider();
      } catch (e) {
        this.report("A pipeline provider failed", e);
        continue;
      }
      for (const r of reqs) {
        let paramsText: string | undefined;
        try {
          paramsText = r.params === undefined ? undefined : JSON.stringify(r.params);
        } catch {
          continue;
        }
        const answer = this.send(c, r.method, paramsText, { offer: true, store: true });
        answer.catch(() => {});
        early.set(cacheKey(r.method, paramsText ?? ""), answer);
      }
    }
    hello.then(
      (res) => this.greeted(c, res),
      (err) => this.helloFailed(c, err),
    );
  }

  private greeted(c: Conn, res: unknown): void {
    if (c.dead || c !== this.current) return;
    const r = isObject(res) ? res : {};
    const hello: Hello = {
      major: typeof r.major === "number" ? r.major : 0,
      minor: typeof r.minor === "number" ? r.minor : 0,
      version: typeof r.version === "string" ? r.version : "",
      role: typeof r.role === "string" ? r.role : "",
      machine: cleanMachineName(typeof r.machine === "string" ? r.machine : ""),
    };
    if (hello.major !== HELLO_MAJOR) {
      this.stopEverything({ kind: "outdated" });
      return;
    }
    c.minor = hello.minor;
    if (hello.minor >= FEATURES.earlyAnswers.gate) {
      // Kept until this task is over, so calls made on connecting find their answers.
      this.timers.setTimeout(() => {
        c.early = null;
      }, 0);
    } else {
      c.early = null;
    }
    if (hello.minor >= FEATURES.wantEvents.gate) this.sendWant(c);
    this.attempt = 0;
    const now = this.timers.now();
    this.lastSeen = now;
    c.lastFrame = now;
    this.setState({ kind: "connected", hello });
  }

  private helloFailed(c: Conn, err: unknown): void {
    if (c.dead || c !== this.current) return;
    const code = err instanceof HostError ? err.code : "";
    if (code === "unauthorized") this.stopEverything({ kind: "unauthorized" });
    else if (code === "invalid") this.stopEverything({ kind: "outdated" });
    else c.socket?.close();
  }

  private probe(c: Conn): void {
    if (c.probing) return;
    c.probing = true;
    const timer = this.timers.setTimeout(() => {
      if (c === this.current && !c.dead) {
        c.socket?.close();
        this.lost(c, false);
      }
    }, this.probeMs);
    const settle = () => {
      c.probing = false;
      this.timers.clearTimeout(timer);
    };
    this.send(c, "projects.list", "{}", { offer: false, store: false }).then(settle, settle);
  }

  // ---- wanted events ----

  private scheduleWant(): void {
    if (this.wantScheduled) return;
    this.wantScheduled = true;
    queueMicrotask(() => {
      this.wantScheduled = false;
      const c = this.current;
      if (this.st.kind === "connected" && c !== null && !c.dead && c.minor >= FEATURES.wantEvents.gate) this.sendWant(c);
    });
  }

  private sendWant(c: Conn): void {
    this.send(c, "events.want", JSON.stringify({ events: this.wantedEvents() }), { offer: false, store: false }).catch(
      () => {},
    );
  }

  // ---- frames ----

  private sendFrame(c: Conn, f: Frame): void {
    if (!c.open || c.dead || c.socket === null) return;
    c.socket.send(encodeFrame(f));
  }

  private send(c: Conn, method: string, paramsText: string | undefined, o: SendOptions): Promise<unknown> {
    const id = this.nextId++;
    const key = cacheKey(method, paramsText ?? "");
    const offered = o.offer ? this.cache.get(key) : undefined;
    let text = `{"id":${id},"method":${JSON.stringify(method)}`;
    if (paramsText !== undefined) text += `,"params":${paramsText}`;
    if (offered !== undefined) text += `,"have":${JSON.stringify(offered.digest)}`;
    text += "}";
    const payload = utf8.encode(text);
    if (payload.length > MAX_CONTROL_PAYLOAD) return Promise.reject(tooLarge());
    if (c.dead) return Promise.reject(connectionLost());
    return new Promise((resolve, reject) => {
      c.pending.set(id, { key, method, paramsText, offered, store: o.store, retried: o.retried ?? false, resolve, reject });
      this.sendFrame(c, { type: CONTROL, stream: 0, payload });
    });
  }

  private received(c: Conn, bytes: Uint8Array): void {
    if (c.dead) return;
    let f: Frame;
    try {
      f = decodeFrame(bytes);
    } catch {
      return;
    }
    const now = this.timers.now();
    c.lastFrame = now;
    this.lastSeen = now;
    if (f.type === CONTROL) {
      this.control(c, f.payload);
      return;
    }
    const existing = c.streams.get(f.stream);
    const s = existing ?? this.streamOf(c, f.stream);
    switch (f.type) {
      case DATA:
        s.received(f.payload);
        break;
      case WINDOW:
        s.credited(creditOf(f));
        break;
      case END:
        s.hostEnded();
        break;
      case RESET: {
        let rec: unknown = {};
        try {
          rec = JSON.parse(decodeUtf8(f.payload));
        } catch {
          rec = {};
        }
        s.fail(HostError.from(rec, "internal", "The stream failed"));
        break;
      }
    }
  }

  private streamOf(c: Conn, id: number): LinkStream {
    let s = c.streams.get(id);
    if (s === undefined) {
      const port: StreamPort = {
        send: (f) => this.sendFrame(c, f),
        forget: (st) => {
          if (c.streams.get(id) === st) c.streams.delete(id);
        },
        report: this.report,
      };
      s = new LinkStream(id, port);
      c.streams.set(id, s);
    }
    return s;
  }

  private control(c: Conn, payload: Uint8Array): void {
    const text = decodeUtf8(payload);
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!isObject(msg)) return;
    if (typeof msg.event === "string") {
      if (c !== this.current) return;
      const set = this.listeners.get(msg.event);
      if (set === undefined) return;
      const data = msg.data === undefined ? {} : msg.data;
      for (const fn of [...set]) {
        try {
          fn(data);
        } catch (e) {
          this.report("An event listener failed", e);
        }
      }
      return;
    }
    if (typeof msg.id !== "number") return;
    const p = c.pending.get(msg.id);
    if (p === undefined) return;
    c.pending.delete(msg.id);
    this.answer(c, p, msg, text);
  }

  private answer(c: Conn, p: Pending, msg: Record<string, unknown>, text: string): void {
    if (msg.error !== undefined && msg.error !== null) {
      p.reject(HostError.from(msg.error, "internal", "something went wrong"));
      return;
    }
    if (msg.same === true) {
      if (p.offered === undefined) p.reject(replyLost());
      else p.resolve(entryResult(p.offered));
      return;
    }
    if (msg.patch !== undefined) {
      void this.patched(c, p, msg);
      return;
    }
    if (p.store && typeof msg.digest === "string") this.cache.put(p.key, { digest: msg.digest, text });
    p.resolve(msg.result === undefined ? {} : msg.result);
  }

  private async patched(c: Conn, p: Pending, msg: Record<string, unknown>): Promise<void> {
    let result: Record<string, unknown> | undefined;
    if (p.offered !== undefined && typeof msg.digest === "string" && isObject(msg.patch)) {
      const check = msg.patch.check;
      result = applyPatch(entryResult(p.offered), msg.patch);
      if (result !== undefined) {
        try {
          if ((await canonicalDigest(result)) !== check) result = undefined;
        } catch {
          result = undefined;
        }
      }
    }
    if (result !== undefined) {
      this.cache.put(p.key, { digest: msg.digest as string, text: `{"result":${JSON.stringify(result)}}` });
      p.resolve(result);
      return;
    }
    // Never show a damaged copy: forget it and ask for the whole answer once.
    this.cache.delete(p.key);
    if (p.retried) {
      p.reject(replyLost());
      return;
    }
    if (c.dead) {
      p.reject(connectionLost());
      return;
    }
    this.send(c, p.method, p.paramsText, { offer: false, store: p.store, retried: true }).then(p.resolve, p.reject);
  }
}
