// Byte streams over the link, paced by credit: each side may have at most 256 KiB
// unacknowledged; the client returns credit only after its handler took a chunk,
// and in batches (CREDIT_BATCH).

import { HostError, cancelled, cutShort } from "./errors";
import { DATA, END, type Frame, MAX_DATA_PAYLOAD, RESET, windowFrame } from "./frame";

export const STREAM_CREDIT = 262144;
// Credit handled is given back once it reaches this much, so a keystroke's echo
// costs the host no window frame to read. A quarter of the narrowest window the
// host sends with (64 KiB): the host never waits on credit held back here, and a
// client slow to handle its chunks still holds the host back.
export const CREDIT_BATCH = 16384;

export type DataHandler = (chunk: Uint8Array) => void | Promise<void>;

export interface HostStream {
  readonly id: number;
  readonly done: Promise<void>;
  onData(handler: DataHandler): void;
  write(bytes: Uint8Array): Promise<void>;
  close(): void;
  cancel(): void;
  fail(err: HostError): void;
}

// What a stream needs of its connection.
export interface StreamPort {
  send(f: Frame): void;
  forget(s: LinkStream): void;
  report(what: string, err: unknown): void;
}

const utf8 = new TextEncoder();

export class LinkStream implements HostStream {
  readonly done: Promise<void>;
  private credit = STREAM_CREDIT;
  private owed = 0; // handled, not yet given back
  private queue: Uint8Array[] = [];
  private handler: DataHandler | null = null;
  private running = false;
  private closed = false;
  private ended = false;
  private cancelled = false;
  private failure: HostError | null = null;
  private settled = false;
  private resolveDone!: () => void;
  private rejectDone!: (e: HostError) => void;
  private waiters: (() => void)[] = [];
  private writeChain: Promise<void> = Promise.resolve();

  constructor(
    readonly id: number,
    private readonly port: StreamPort | null,
  ) {
    this.done = new Promise<void>((res, rej) => {
      this.resolveDone = res;
      this.rejectDone = rej;
    });
    // A failure nobody waits for is not an unhandled rejection.
    this.done.catch(() => {});
  }

  static failed(id: number, err: HostError): LinkStream {
    const s = new LinkStream(id, null);
    s.fail(err);
    return s;
  }

  onData(handler: DataHandler): void {
    this.handler = handler;
    void this.pump();
  }

  write(bytes: Uint8Array): Promise<void> {
    const run = this.writeChain.then(() => this.writeNow(bytes));
    this.writeChain = run.catch(() => {});
    return run;
  }

  close(): void {
    if (this.closed || this.failure !== null) return;
    this.closed = true;
    this.port?.send({ type: END, stream: this.id, payload: new Uint8Array(0) });
    if (this.ended) this.port?.forget(this);
  }

  cancel(): void {
    if (this.cancelled) return;
    this.cancelled = true;
    if (this.failure === null) {
      const payload = utf8.encode(JSON.stringify({ code: "unavailable", message: "cancelled" }));
      this.port?.send({ type: RESET, stream: this.id, payload });
    }
    this.fail(cancelled());
  }

  fail(err: HostError): void {
    if (this.failure !== null) return;
    this.failure = err;
    this.queue = [];
    this.wake();
    if (!this.settled) {
      this.settled = true;
      this.rejectDone(err);
    }
    this.port?.forget(this);
  }

  // ---- from the connection ----

  received(payload: Uint8Array): void {
    if (this.failure !== null) return;
    this.queue.push(payload.slice());
    void this.pump();
  }

  credited(n: number): void {
    this.credit += n;
    this.wake();
  }

  hostEnded(): void {
    if (this.failure !== null || this.ended) return;
    this.ended = true;
    this.wake();
    this.finishIfDone();
  }

  // ---- inside ----

  private wake(): void {
    const w = this.waiters;
    this.waiters = [];
    for (const fn of w) fn();
  }

  private async pump(): Promise<void> {
    if (this.running || this.handler === null) return;
    this.running = true;
    while (this.queue.length > 0 && this.handler !== null && this.failure === null) {
      const chunk = this.queue.shift()!;
      try {
        await this.handler(chunk);
      } catch (e) {
        this.port?.report("A stream handler failed", e);
      }
      if (this.failure !== null) break;
      if (this.ended) continue;
      this.owed += chunk.length;
      if (this.owed >= CREDIT_BATCH) {
        this.port?.send(windowFrame(this.id, this.owed));
        this.owed = 0;
      }
    }
    this.running = false;
    this.finishIfDone();
  }

  private finishIfDone(): void {
    if (!this.ended || this.running || this.queue.length > 0 || this.failure !== null || this.settled) return;
    this.settled = true;
    this.resolveDone();
    if (this.closed) this.port?.forget(this);
  }

  private async writeNow(bytes: Uint8Array): Promise<void> {
    let off = 0;
    while (off < bytes.length) {
      if (this.failure !== null) throw this.failure;
      if (this.ended) return; // the host has finished with this stream
      if (this.closed) throw new HostError("internal", "The stream failed");
      if (this.credit <= 0) {
        await new Promise<void>((res) => this.waiters.push(res));
        continue;
      }
      const n = Math.min(this.credit, bytes.length - off, MAX_DATA_PAYLOAD);
      this.port?.send({ type: DATA, stream: this.id, payload: bytes.subarray(off, off + n) });
      this.credit -= n;
      off += n;
    }
    if (this.failure !== null) throw this.failure;
  }
}

// Collects every chunk until the host ends the stream, then closes it.
export async function readWhole(s: HostStream, expectedSize?: number): Promise<Uint8Array> {
  const chunks: Uint8Array[] = [];
  s.onData((c) => {
    chunks.push(c);
  });
  await s.done;
  s.close();
  let total = 0;
  for (const c of chunks) total += c.length;
  if (expectedSize !== undefined && total !== expectedSize) throw cutShort();
  const out = new Uint8Array(total);
  let off = 0;
  for (const c of chunks) {
    out.set(c, off);
    off += c.length;
  }
  return out;
}

// Writes the bytes (or stops when the stream ends first), closes, waits for the end.
export async function writeWhole(s: HostStream, bytes: Uint8Array): Promise<void> {
  s.onData(() => {});
  await s.write(bytes);
  s.close();
  await s.done;
}

// Reads a stream of text lines as they arrive: each whole line goes to `line`;
// `line` returning false stops the reading and cancels the stream. Resolves
// "ended" when the host ended the stream (a last line without a newline is
// given too), "stopped" when the reader stopped it.
export async function readLines(s: HostStream, line: (text: string) => boolean | void): Promise<"ended" | "stopped"> {
  const dec = new TextDecoder("utf-8");
  let rest = "";
  let stopped = false;
  const take = (text: string): void => {
    rest += text;
    let nl: number;
    while (!stopped && (nl = rest.indexOf("\n")) >= 0) {
      const l = rest.slice(0, nl).replace(/\r$/, "");
      rest = rest.slice(nl + 1);
      if (line(l) === false) {
        stopped = true;
        s.cancel();
      }
    }
  };
  s.onData((chunk) => {
    if (!stopped) take(dec.decode(chunk, { stream: true }));
  });
  try {
    await s.done;
  } catch (e) {
    if (stopped) return "stopped";
    throw e;
  }
  if (stopped) return "stopped";
  take(dec.decode());
  if (rest !== "" && !stopped) line(rest.replace(/\r$/, ""));
  s.close();
  return stopped ? "stopped" : "ended";
}
