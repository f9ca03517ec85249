// The Claude Code sessions of every project: listed after each connect and
// followed through "session.changed" and "session.exited". What a change means
// elsewhere (notices, the desk's tabs and terminals, the git status) is for the
// page to hear through `follow`.
//
//   const sessions = useService(Sessions, (s) => s.sessions);   // undefined until listed
//   await useServiceOf(Sessions).load();                        // after an action on one
//   model.services.get(Sessions).follow({ gone: (s) => ... });   // the page's one follower

import type { Session } from "../proto.gen";
import type { Core } from "../ui/context";
import { notInThisVersion } from "../ui/sentences";
import { Service, type ServiceKind } from "../ui/service";
import { takeSession } from "./vocab";

export interface SessionsState {
  sessions?: Session[]; // absent until listed
}

export interface SessionFollower {
  // A session's record changed (after the list took it).
  changed?(prev: Session | undefined, next: Session): void;
  // A session known before is missing from a new list.
  gone?(s: Session): void;
  // A session exited and the list read after it no longer has it.
  exited?(id: string): void;
  // The first list was read.
  listed?(): void;
}

const since = (s: Session) => Date.parse(s.stateSince) || 0;

export class SessionsService extends Service<SessionsState> {
  private seq = 0; // an answer that is not the newest request's is dropped
  private inFlight = 0;
  private events: Session[] = []; // records heard while a list is in flight
  private follower: SessionFollower = {};
  private wasListed = false;

  constructor(core: Core) {
    super(core, {});
    this.offs.push(
      core.host.on("session.changed", (s) => this.changed(s)),
      core.host.on("session.exited", (e) => {
        const id = e.id;
        void this.load().then(() => {
          if (id !== "" && this.find(id) === undefined) this.follower.exited?.(id);
        });
      }),
    );
  }

  follow(f: SessionFollower): void {
    this.follower = f;
  }

  override reload(): Promise<void> {
    return this.load();
  }

  // Lists the sessions. Records heard while the list is in flight win over it,
  // and sessions known only from them are kept.
  async load(): Promise<void> {
    const seq = ++this.seq;
    if (this.inFlight++ === 0) this.events = [];
    let list: Session[];
    try {
      list = (await this.core.host.call("sessions.list", {})).sessions.flatMap((s) => takeSession(s) ?? []);
    } catch (e) {
      if (--this.inFlight === 0) this.events = [];
      if (seq === this.seq && !notInThisVersion(e)) this.core.failed("", e);
      return;
    }
    const events = this.events;
    if (--this.inFlight === 0) this.events = [];
    if (seq !== this.seq) return;
    const before = this.store.get().sessions;
    const byId = new Map(list.map((s) => [s.id, s]));
    for (const ev of events) byId.set(ev.id, ev);
    const gone: Session[] = [];
    if (before !== undefined) {
      const heard = new Set(events.map((e) => e.id));
      for (const old of before) if (!byId.has(old.id) && !heard.has(old.id)) gone.push(old);
    }
    for (const s of gone) this.follower.gone?.(s);
    this.store.set({ sessions: [...byId.values()] });
    if (!this.wasListed) {
      this.wasListed = true;
      this.follower.listed?.();
    }
  }

  // Puts a record the host answered with into the list at once.
  keep(s: Session): void {
    this.store.set((st) => {
      const list = st.sessions ?? [];
      const i = list.findIndex((x) => x.id === s.id);
      return { sessions: i < 0 ? [...list, s] : list.map((x, k) => (k === i ? s : x)) };
    });
  }

  private changed(raw: Session): void {
    const next0 = takeSession(raw);
    if (next0 === undefined) return;
    const st = this.store.get();
    const prev = st.sessions?.find((s) => s.id === next0.id);
    // An event without the touched files keeps the ones known.
    const next = next0.filesTouched === undefined && prev?.filesTouched !== undefined ? { ...next0, filesTouched: prev.filesTouched } : next0;
    if (this.inFlight > 0) this.events.push(next);
    if (st.sessions !== undefined) this.keep(next);
    else if (this.inFlight === 0) this.store.set({ sessions: [next] });
    this.follower.changed?.(prev, next);
  }

  find(id: string): Session | undefined {
    return this.store.get().sessions?.find((s) => s.id === id);
  }

  // Sessions of the current project, pinned first, each part in the host's order.
  visible(): Session[] {
    const projectId = this.core.store.get().projectId;
    const l = (this.store.get().sessions ?? []).filter((s) => projectId === undefined || s.projectId === projectId);
    return [...l.filter((s) => s.pinned), ...l.filter((s) => !s.pinned)];
  }

  // Waiting sessions this device can reach, oldest first.
  waiting(): Session[] {
    return (this.store.get().sessions ?? []).filter((s) => s.state === "waiting").sort((a, b) => since(a) - since(b));
  }

  // The waiting session after `current` (wrapping), or the oldest.
  nextWaiting(current?: string): Session | undefined {
    const w = this.waiting();
    if (w.length === 0) return undefined;
    const i = current === undefined ? -1 : w.findIndex((s) => s.id === current);
    return w[(i + 1) % w.length];
  }

  // Sessions by their last change of state, newest first.
  recent(n = 10): Session[] {
    return [...(this.store.get().sessions ?? [])].sort((a, b) => since(b) - since(a)).slice(0, n);
  }
}

export const Sessions: ServiceKind<SessionsService> = { name: "sessions", make: (core) => new SessionsService(core) };
