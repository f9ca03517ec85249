// What goes to a terminal: pasted text made safe to type, cut into chunks the
// host takes, and sent strictly in order with retries while its buffer is full.

import type { Timers } from "../link/link";
import { HostError } from "../link/errors";

export const CHUNK_UNITS = 32768;
export const ASK_PASTE_OVER = 100_000;
export const RETRY_MS = 100;
export const RETRY_FOR_MS = 30_000;

// Every line break becomes CR; C0 controls but TAB and CR, DEL and the C1
// controls go, so a paste cannot type keys of its own.
export function normalisePaste(text: string): string {
  return text.replace(/\r\n|\r|\n/g, "\r").replace(/[\u0000-\u0008\u000a-\u000c\u000e-\u001f\u007f-\u009f]/g, "");
}

// Chunks of at most `max` UTF-16 units, never splitting a surrogate pair.
export function chunks(text: string, max = CHUNK_UNITS): string[] {
  const out: string[] = [];
  let i = 0;
  while (i < text.length) {
    let end = Math.min(text.length, i + max);
    if (end < text.length) {
      const c = text.charCodeAt(end - 1);
      if (c >= 0xd800 && c <= 0xdbff) end--;
    }
    out.push(text.slice(i, end));
    i = end;
  }
  return out;
}

const fmt = (n: number) => n.toLocaleString("en-US");

// The question a large paste asks, or undefined when it goes straight in.
export function pasteQuestion(text: string): string | undefined {
  if (text.length <= ASK_PASTE_OVER) return undefined;
  const lines = text.split("\r").length;
  return `The paste is ${fmt(text.length)} characters on ${fmt(lines)} ${lines === 1 ? "line" : "lines"}. It goes to the terminal as if typed, all of it, and a program reading it takes it as one input.`;
}

export type Send = (data: string) => Promise<unknown>;

// Sends text to one terminal in order. A chunk refused as "too_large" is tried
// again every 100 ms for up to 30 s; any other failure empties the queue.
interface Item {
  data: string;
  // settles a text whose caller waits for it; its failure is then the caller's
  done?: (e?: unknown) => void;
}

export class InputSender {
  private queue: Item[] = [];
  private running = false;

  constructor(
    private readonly send: Send,
    private readonly timers: Pick<Timers, "setTimeout" | "now">,
    private readonly fail: (e: unknown) => void,
  ) {}

  get pending(): number {
    return this.queue.length;
  }

  type(text: string): void {
    if (text === "") return;
    // the first chunk of an idle sender goes out at once (run sends before it awaits)
    this.queue.push(...chunks(text).map((data) => ({ data })));
    if (!this.running) void this.run();
  }

  // Types a text in order with the rest; settles once its last chunk went, or
  // failed (then the failure is the caller's to show).
  typeAwaited(text: string): Promise<void> {
    if (text === "") return Promise.resolve();
    return new Promise<void>((res, rej) => {
      const parts = chunks(text).map((data) => ({ data }) as Item);
      parts[parts.length - 1]!.done = (e) => (e === undefined ? res() : rej(e));
      // a failure of an earlier chunk of the same text rejects it as well
      for (const p of parts.slice(0, -1)) p.done = (e) => e !== undefined && rej(e);
      this.queue.push(...parts);
      if (!this.running) void this.run();
    });
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      while (this.queue.length > 0) {
        const first = this.timers.now();
        for (;;) {
          try {
            await this.send(this.queue[0]!.data);
            break;
          } catch (e) {
            if (e instanceof HostError && e.code === "too_large" && this.timers.now() - first < RETRY_FOR_MS) {
              await new Promise<void>((r) => this.timers.setTimeout(r, RETRY_MS));
              continue;
            }
            const dropped = this.queue;
            this.queue = [];
            const head = dropped[0]!;
            for (const it of dropped) it.done?.(e);
            if (head.done === undefined) this.fail(e);
            return;
          }
        }
        this.queue.shift()!.done?.();
      }
    } finally {
      this.running = false;
    }
  }
}
