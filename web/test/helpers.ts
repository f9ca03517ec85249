// Test doubles for the link: a clock whose time moves only when told, and a host
// end of each socket that records what the client sent and answers by hand.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { CONTROL, type Frame, decodeFrame, encodeFrame } from "../src/link/frame";
import type { Socket, SocketEvents, SocketMaker, Timers } from "../src/link/link";

export class FakeTimers implements Timers {
  private t = 1_000_000;
  private seq = 0;
  private due: { at: number; seq: number; fn: () => void }[] = [];

  now(): number {
    return this.t;
  }
  setTimeout(fn: () => void, ms: number): unknown {
    const h = { at: this.t + ms, seq: this.seq++, fn };
    this.due.push(h);
    return h;
  }
  clearTimeout(h: unknown): void {
    this.due = this.due.filter((d) => d !== h);
  }
  pending(): number[] {
    return this.due.map((d) => d.at - this.t).sort((a, b) => a - b);
  }
  // Moves time on, running every timer that comes due on the way.
  async advance(ms: number): Promise<void> {
    await settle();
    const end = this.t + ms;
    for (;;) {
      this.due.sort((a, b) => a.at - b.at || a.seq - b.seq);
      const next = this.due[0];
      if (next === undefined || next.at > end) break;
      this.due.shift();
      this.t = next.at;
      next.fn();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

// Lets every pending promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise<void>((r) => setImmediate(r));
}

// Turns the event loop until the condition holds (WebCrypto answers from another
// thread, so a fixed number of turns is not enough).
export async function until(cond: () => boolean, what = "the condition"): Promise<void> {
  for (let i = 0; i < 10000; i++) {
    if (cond()) return;
    await new Promise<void>((r) => setImmediate(r));
  }
  throw new Error(`${what} never came true`);
}

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

export interface SentRequest {
  id: number;
  method: string;
  params?: unknown;
  have?: string;
  text: string;
}

export class FakeSocket implements Socket {
  sent: Frame[] = [];
  closed = false;
  constructor(readonly ev: SocketEvents) {}

  send(bytes: Uint8Array): void {
    const f = decodeFrame(bytes);
    this.sent.push({ type: f.type, stream: f.stream, payload: f.payload.slice() });
  }
  close(): void {
    if (this.closed) return;
    this.closed = true;
    queueMicrotask(() => this.ev.onClose(false));
  }

  // ---- the host's side ----
  open(): void {
    this.ev.onOpen();
  }
  requests(): SentRequest[] {
    return this.sent
      .filter((f) => f.type === CONTROL)
      .map((f) => {
        const text = fromUtf8.decode(f.payload);
        return { ...(JSON.parse(text) as Omit<SentRequest, "text">), text };
      });
  }
  request(method: string): SentRequest | undefined {
    return this.requests().filter((r) => r.method === method).at(-1);
  }
  streamFrames(type?: number): Frame[] {
    return this.sent.filter((f) => f.type !== CONTROL && (type === undefined || f.type === type));
  }
  sendText(text: string): void {
    this.ev.onMessage(encodeFrame({ type: CONTROL, stream: 0, payload: utf8.encode(text) }));
  }
  sendMsg(msg: unknown): void {
    this.sendText(JSON.stringify(msg));
  }
  sendFrame(f: Frame): void {
    this.ev.onMessage(encodeFrame(f));
  }
  sendRaw(bytes: Uint8Array): void {
    this.ev.onMessage(bytes);
  }
  answer(method: string, result: unknown, extra: Record<string, unknown> = {}): void {
    const r = this.request(method);
    if (r === undefined) throw new Error(`no ${method} was sent`);
    this.sendMsg({ id: r.id, result, ...extra });
  }
  greet(minor = 20, machine = "studio"): void {
    this.answer("hello", { major: 1, minor, version: "v1.0.38", role: "owner", machine });
  }
  // Host closes it, as when the process stops.
  drop(unauthorized = false): void {
    this.closed = true;
    this.ev.onClose(unauthorized);
  }
}

export class FakeSockets {
  all: FakeSocket[] = [];
  // When set, the next sockets close at once as the socket maker would report.
  refuse: "no" | "unauthorized" | "down" = "no";
  maker: SocketMaker = (ev) => {
    const s = new FakeSocket(ev);
    this.all.push(s);
    if (this.refuse !== "no") {
      const unauthorized = this.refuse === "unauthorized";
      queueMicrotask(() => ev.onClose(unauthorized));
    }
    return s;
  };
  get last(): FakeSocket {
    const s = this.all.at(-1);
    if (s === undefined) throw new Error("no socket yet");
    return s;
  }
}

// The vectors file the host's tests share with these, when it is there.
export function sharedVectors(): Record<string, unknown> | undefined {
  const repo = process.env.QM_REPO ?? join(process.cwd(), "..");
  const path = join(repo, "tests/vectors/proto.json");
  if (!existsSync(path)) return undefined;
  return JSON.parse(readFileSync(path, "utf8")) as Record<string, unknown>;
}
