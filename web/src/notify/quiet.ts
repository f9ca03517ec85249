// Quiet mode: after the page has been hidden for 10 s, store listeners stop
// being told (changes are collected), and the host sends only the events that
// can need the user. When the page is shown again everything resumes at once:
// one notification of the collected changes, every event, a reload, and the
// "shown again" signal that restarts the ticking clocks.

import type { Timers } from "../link/link";

export const QUIET_AFTER_MS = 10_000;
export const QUIET_EVENTS = ["session.changed", "session.exited", "request.opened", "request.changed", "host.notice"];

export interface QuietPort {
  hold(): void;
  release(): void;
  narrow(names: string[] | null): void;
  shownAgain(): void; // reload when connected, look for a newer page build
}

export class Quiet {
  private timer: unknown = null;
  private on = false;
  private listeners = new Set<(quiet: boolean) => void>();

  constructor(
    private readonly port: QuietPort,
    private readonly timers: Timers,
  ) {}

  get quiet(): boolean {
    return this.on;
  }

  // Told on entering (true) and leaving (false) quiet mode.
  watch(fn: (quiet: boolean) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  visibility(hidden: boolean): void {
    if (hidden) {
      if (this.timer === null && !this.on) this.timer = this.timers.setTimeout(() => this.enter(), QUIET_AFTER_MS);
      return;
    }
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
    if (!this.on) return;
    this.on = false;
    this.port.release();
    this.port.narrow(null);
    this.port.shownAgain();
    this.tell(false);
  }

  private enter(): void {
    this.timer = null;
    this.on = true;
    this.port.hold();
    this.port.narrow(QUIET_EVENTS);
    this.tell(true);
  }

  private tell(q: boolean): void {
    for (const fn of [...this.listeners]) fn(q);
  }
}
