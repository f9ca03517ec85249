// A host for the app model's tests: the link's fake socket, answering every
// request from a table of handlers (a result, a HostError record, or a promise
// the test settles), and pushing events.
import { HostLink } from "../src/link/link";
import { AppModel, type ModelOptions } from "../src/app/model";
import { memoryStorage } from "../src/app/storage";
import { defaultSettings } from "../src/app/settings";
import type { Notifier } from "../src/notify/notices";
import { type FakeSocket, FakeSockets, FakeTimers, type SentRequest, settle } from "./helpers";

export type Answer = unknown | { error: { code: string; message: string; detail?: string; reason?: string } } | Promise<unknown>;
export type Handler = (params: unknown, r: SentRequest) => Answer;

export const notInVersion = { error: { code: "unavailable", message: "not in this version" } };

// Answers for every method the model asks on connecting, as an empty host gives them.
export function emptyHost(): Record<string, Handler> {
  return {
    "projects.list": () => ({ projects: [] }),
    "sessions.list": () => ({ sessions: [] }),
    "usage.get": () => notInVersion,
    "requests.list": () => ({ requests: [] }),
    "settings.get": () => defaults(),
    "state.notices": () => ({ notices: [] }),
    "app.whatsNew": () => ({ version: "1.0.38", notes: "" }),
    "providers.list": () => notInVersion,
    "vcs.repos": () => notInVersion,
    "vcs.status": () => notInVersion,
    "files.watch": () => notInVersion,
    "push.showing": () => ({}),
    "events.want": () => ({}),
  };
}

export function defaults() {
  return { ...defaultSettings(), todo: ["TODO"] };
}

export interface Shown {
  body: string;
  click: () => void;
  closed: boolean;
}

export function capturingNotifier(desktop = false): Notifier & { shown: Shown[] } {
  const shown: Shown[] = [];
  return {
    desktop,
    shown,
    permission: () => "granted",
    request: async () => "granted",
    show(body, onClick) {
      const n: Shown = { body, click: onClick, closed: false };
      shown.push(n);
      return { close: () => void (n.closed = true) };
    },
    test() {
      return this.show("test", () => {}) !== undefined;
    },
  };
}

export class AppHost {
  timers = new FakeTimers();
  sockets = new FakeSockets();
  link: HostLink;
  model!: AppModel;
  storage = memoryStorage();
  handlers: Record<string, Handler>;
  notifier = capturingNotifier();
  hello = { major: 1, minor: 20, version: "v1.0.38", role: "owner", machine: "studio" };
  hidden = false;
  posted: string[] = [];
  reported: string[] = [];
  private answered = new Set<string>();

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { ...emptyHost(), ...handlers };
    this.link = new HostLink(this.sockets.maker, { timers: this.timers, report: (w) => this.reported.push(w) });
  }

  make(o: Partial<ModelOptions> = {}): AppModel {
    this.model = new AppModel({
      link: this.link,
      storage: this.storage,
      width: 1440,
      timers: this.timers,
      notifier: this.notifier,
      visibility: () => ({ hidden: this.hidden, focused: !this.hidden }),
      root: { style: { setProperty() {}, removeProperty() {} } },
      isOutdated: async () => false,
      reloadPage: () => {},
      focusWindow: () => {},
      report: (w, e) => this.reported.push(`${w}: ${e}`),
      ...o,
    });
    return this.model;
  }

  get socket(): FakeSocket {
    return this.sockets.last;
  }

  // Connects (making the model first when needed) and lets the connect work run.
  async connect(): Promise<void> {
    if (this.model === undefined) this.make();
    if (this.sockets.all.length === 0) {
      this.model.start();
      this.link.start();
    }
    const s = this.socket;
    s.open();
    s.answer("hello", this.hello);
    await this.pump();
  }

  // Answers every request that has a handler, until nothing new comes.
  async pump(rounds = 20): Promise<void> {
    for (let i = 0; i < rounds; i++) {
      await settle();
      let any = false;
      for (const s of this.sockets.all) {
        if (s.closed) continue;
        for (const r of s.requests()) {
          const key = `${this.sockets.all.indexOf(s)}:${r.id}`;
          if (this.answered.has(key) || r.method === "hello") continue;
          const h = this.handlers[r.method];
          if (h === undefined) continue;
          this.answered.add(key);
          any = true;
          const a = h(r.params, r);
          const send = (v: unknown) => {
            if (s.closed) return;
            if (typeof v === "object" && v !== null && "error" in v) s.sendMsg({ id: r.id, error: (v as { error: unknown }).error });
            else s.sendMsg({ id: r.id, result: v });
          };
          if (a instanceof Promise) void a.then(send);
          else send(a);
        }
      }
      if (!any && i > 2) break;
    }
    await settle();
  }

  event(name: string, data: unknown): void {
    this.socket.sendMsg({ event: name, data });
  }

  sent(method: string): SentRequest[] {
    return this.sockets.all.flatMap((s) => s.requests()).filter((r) => r.method === method);
  }

  async advance(ms: number): Promise<void> {
    await this.timers.advance(ms);
    await this.pump();
  }
}

// A promise with its resolver, for answers the test sends later.
export function later<T = unknown>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

export function session(id: string, state: string, more: Record<string, unknown> = {}) {
  return { id, name: id, projectId: "p1", checkout: "", state, stateSince: "2026-01-01T00:00:00Z", ...more };
}
