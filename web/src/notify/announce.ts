// The page's one announcer: a text read by a polite live region (app/overlays.tsx
// renders it). Announcing clears the text, then sets it 100 ms later, so the
// same words are read again.

import type { Timers } from "../link/link";
import { systemTimers } from "../link/link";

export class Announcer {
  private text = "";
  private timer: unknown = null;
  private listeners = new Set<(t: string) => void>();

  constructor(private readonly timers: Timers = systemTimers) {}

  get current(): string {
    return this.text;
  }

  announce(text: string): void {
    this.set("");
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.set(text);
    }, 100);
  }

  watch(fn: (t: string) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(t: string): void {
    this.text = t;
    for (const fn of [...this.listeners]) fn(t);
  }
}
