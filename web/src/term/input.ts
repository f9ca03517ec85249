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
// again every 100 ms for up to 30 s from its first attempt; any other failure
// empties the queue.
interface Item {
  data: string;
  // settles a text whose caller waits for it; its failure is then the caller's
  done?: (e?: unknown) => void;
  // goes out right behind the item before it, not waiting for that one's answer:
  // the host refuses it too when that one is refused as full, so it is never
  // typed without it
  follows?: boolean;
  first?: number;
}

const refusedAsFull = (e: unknown) => e instanceof HostError && e.code === "too_large";
// What a send came to: undefined once it went, else its failure.
const outcome = (p: Promise<unknown>): Promise<unknown> =>
  p.then(
    () => undefined,
    (e: unknown) => e ?? new Error("refused"),
  );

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
    return this.awaited(text, [])[0]!;
  }

  // Types a text and then `next` as an input of its own, sent right behind the
  // text's last chunk without waiting for its answer. Each settles as
  // typeAwaited's does; `next` fails with the text when the text fails.
  typeThen(text: string, next: string): [Promise<void>, Promise<void>] {
    const [a, b] = this.awaited(text, [next]);
    return [a!, b!];
  }

  private awaited(text: string, after: string[]): Promise<void>[] {
    const out: Promise<void>[] = [];
    const parts: Item[] = chunks(text).map((data) => ({ data }));
    let failText: (e: unknown) => void = () => {};
    out.push(
      new Promise<void>((res, rej) => {
        failText = rej;
        parts[parts.length - 1]!.done = (e) => (e === undefined ? res() : rej(e));
      }),
    );
    // a failure of an earlier chunk of the same text rejects it as well
    for (const p of parts.slice(0, -1)) p.done = (e) => e !== undefined && failText(e);
    for (const data of after) {
      const it: Item = { data, follows: true };
      out.push(new Promise<void>((res, rej) => (it.done = (e) => (e === undefined ? res() : rej(e)))));
      parts.push(it);
    }
    this.queue.push(...parts);
    if (!this.running) void this.run();
    return out;
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      while (this.queue.length > 0) {
        const head = this.queue[0]!;
        head.first ??= this.timers.now();
        const behind = this.queue[1]?.follows === true ? this.queue[1] : undefined;
        // both go in this task, so nothing else can come between them
        const sent = outcome(this.send(head.data));
        const sentBehind = behind === undefined ? undefined : outcome(this.send(behind.data));
        const e = await sent;
        const eBehind = sentBehind === undefined ? undefined : await sentBehind;
        if (e === undefined) {
          this.queue.shift();
          head.done?.();
          if (behind === undefined) continue;
          // refused as full on its own: it leads now, and is tried again as any
          if (eBehind !== undefined && refusedAsFull(eBehind)) behind.first = this.timers.now();
          else if (eBehind !== undefined) return this.drop(eBehind);
          else {
            this.queue.shift();
            behind.done?.();
          }
          continue;
        }
        if (refusedAsFull(e) && this.timers.now() - head.first < RETRY_FOR_MS) {
          // a host that typed it anyway: it went, and is not typed twice
          if (behind !== undefined && eBehind === undefined) {
            this.queue.splice(1, 1);
            behind.done?.();
          }
          await new Promise<void>((r) => this.timers.setTimeout(r, RETRY_MS));
          continue;
        }
        return this.drop(e);
      }
    } finally {
      this.running = false;
    }
  }

  // Everything waiting goes; the failure is the head's caller's, else the view's.
  private drop(e: unknown): void {
    const dropped = this.queue;
    this.queue = [];
    const head = dropped[0]!;
    for (const it of dropped) it.done?.(e);
    if (head.done === undefined) this.fail(e);
  }
}
