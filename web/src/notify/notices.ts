// Notices in proportion to where the user's attention is: a toast inside the
// page, an announcement when the session is already on screen, and a system
// notification when the page is hidden or the session is elsewhere. Sessions of
// one kind that start within 8 s of each other share one toast (a burst).
//
// The app model owns one `Notices` and calls `sessionChanged` for every session
// event; views call `say` through the model.

import type { Timers } from "../link/link";
import type { Session } from "../proto.gen";
import type { StateStore } from "../base/store";
import { type NoticeKind, burstSentence, noticeSentence } from "./sentences";

export const BURST_MS = 8000;
export const SYSTEM_GAP_MS = 8000;
export const HELPER_SETTLE_MS = 20_000;
export const NOTICES_KEPT = 30;

export interface ShownNotification {
  close(): void;
}

// "unsupported": the browser has no notifications at all.
export type Permission = "granted" | "denied" | "default" | "unsupported";

// The page's system notifications: the browser's, or the desktop window's.
export interface Notifier {
  // The desktop window's: its program shows the notifications, so the page's permission is always granted.
  readonly desktop: boolean;
  permission(): Permission;
  request(): Promise<Permission>;
  // Shows one (title "Quillmere"); undefined when it cannot be shown.
  show(body: string, onClick: () => void): ShownNotification | undefined;
  // A test notification; false when it could not be shown.
  test(): boolean;
}

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  title: string;
  text: string;
  action?: ToastAction;
  sessionId?: string;
  waiting?: boolean;
  burst?: string[];
  review?: string;
}

export interface NoticeEntry {
  text: string;
  at: number;
  sessionId?: string;
}

export interface NotifyChoices {
  inApp: boolean;
  browser: boolean;
  finished: boolean;
  helpers: boolean;
  names: boolean;
}

// What notices read and write of the app's store.
export interface NoticesState {
  toast?: Toast;
  notices: NoticeEntry[];
  notify: NotifyChoices;
}

export interface NoticesPort {
  store: StateStore<NoticesState>;
  timers: Timers;
  notifier: Notifier;
  onScreen(sessionId: string): boolean;
  pageHidden(): boolean;
  announce(text: string): void;
  // The session's name, with " in <project>" when several projects are open.
  name(s: Session): string;
  providers(): number;
  ownerDevice(): boolean;
  // The session's parent, to tell whether a helper worked on a branch of its own.
  session(id: string): Session | undefined;
  // Every session listed.
  sessions(): readonly Session[];
  openSession(id: string): void;
  focusWindow(): void;
}

// Sessions of one kind gathered within 8 s of each other.
interface Gathered {
  kind: NoticeKind;
  ids: string[];
  names: string[];
  at: number;
}

// A session joins at the end (moving there when it is already in).
function joinBurst(g: Gathered, id: string, name: string, now: number): void {
  const i = g.ids.indexOf(id);
  if (i >= 0) {
    g.ids.splice(i, 1);
    g.names.splice(i, 1);
  }
  g.ids.push(id);
  g.names.push(name);
  g.at = now;
}

interface Burst extends Gathered {
  toastId: number;
  entry?: NoticeEntry;
}

export class Notices {
  private nextToast = 1;
  private burst: Burst | undefined;
  private heard: Gathered | undefined;
  private helperTimers = new Map<string, unknown>();
  private lastSystem = -Infinity;
  private shown = new Map<string, { state: string; stuck: boolean; n: ShownNotification }>();

  constructor(private readonly p: NoticesPort) {}

  // A toast with this text (and an action).
  say(text: string, action?: ToastAction): void {
    this.burst = undefined;
    this.showToast({ text, ...(action ? { action } : {}) });
  }

  dismiss(): void {
    this.burst = undefined;
    this.p.store.set({ toast: undefined });
  }

  // Takes a session's toast away (the session is gone).
  dropSession(id: string): void {
    const t = this.p.store.get().toast;
    if (t !== undefined && (t.sessionId === id || t.burst?.includes(id))) this.dismiss();
    this.withdraw(id);
    this.cancelHelper(id);
  }

  // Compares a session record with the one before it and tells what happened.
  sessionChanged(prev: Session | undefined, next: Session): void {
    const was = prev?.state;
    const now = next.state;
    let applied = false;
    if (now === "waiting" && was !== "waiting") {
      applied = true;
      this.tell(next, "waiting");
    }
    if (was === "working" && (now === "idle" || now === "finished")) {
      applied = true;
      const n = this.p.store.get().notify;
      if ((next.parentId !== undefined && next.parentId !== "")) {
        if (n.helpers) this.settleHelper(next.id);
      } else if (n.finished) this.tell(next, "finished");
    }
    if (now === "limited" && was !== "limited") {
      applied = true;
      this.tell(next, "limited");
    }
    if (next.stuckLong && !(prev?.stuckLong ?? false)) {
      applied = true;
      this.tell(next, "stuck");
    }
    if (now !== "idle" && now !== "finished") {
      this.leaveFinishedBurst(next.id);
      this.cancelHelper(next.id);
    }
    if (!applied) {
      const sys = this.shown.get(next.id);
      if (sys !== undefined && (sys.state !== now || (sys.stuck && !next.stuckLong))) this.withdraw(next.id);
    }
    if (now !== "waiting") this.waitingEnded(next.id);
  }

  // Closes every system notification.
  withdrawAll(): void {
    for (const id of [...this.shown.keys()]) this.withdraw(id);
  }

  // ---- telling ----

  private sentence(s: Session, kind: NoticeKind): string {
    return noticeSentence(kind, s, { name: this.p.name(s), providers: this.p.providers(), ownBranch: kind === "finished" && this.ownBranch(s) });
  }

  private ownBranch(s: Session): boolean {
    if (s.parentId === undefined || s.parentId === "" || !this.p.ownerDevice()) return false;
    const parent = this.p.session(s.parentId);
    return parent !== undefined && parent.checkout !== s.checkout;
  }

  private tell(s: Session, kind: NoticeKind): void {
    const st = this.p.store.get();
    const ownBranch = kind === "finished" && this.ownBranch(s);
    const text = this.sentence(s, kind);
    const onScreen = this.p.onScreen(s.id);
    const now = this.p.timers.now();
    if (!onScreen) {
      if (st.notify.inApp) this.toBurst(s, kind, text, ownBranch, now);
    } else {
      this.announceBurst(s, kind, text, now);
    }
    if (st.notify.browser && (!onScreen || this.p.pageHidden()) && !this.p.notifier.desktop && now - this.lastSystem >= SYSTEM_GAP_MS) {
      const body = st.notify.names ? text : "Something needs you";
      const id = s.id;
      const n = this.p.notifier.show(body, () => {
        this.p.focusWindow();
        this.p.openSession(id);
        this.withdraw(id);
      });
      if (n !== undefined) {
        this.lastSystem = now;
        const old = this.shown.get(id);
        if (old !== undefined && old.n !== n) old.n.close();
        this.shown.set(id, { state: s.state, stuck: s.stuckLong === true, n });
      }
    }
  }

  private toBurst(s: Session, kind: NoticeKind, text: string, review: boolean, now: number): void {
    const toast = this.p.store.get().toast;
    const b = this.burst;
    if (b !== undefined && toast !== undefined && toast.id === b.toastId && b.kind === kind && now - b.at < BURST_MS) {
      joinBurst(b, s.id, this.p.name(s), now);
      this.showBurst(b, text, review, true);
      return;
    }
    const nb: Burst = { kind, ids: [s.id], names: [this.p.name(s)], at: now, toastId: 0 };
    this.burst = nb;
    this.showBurst(nb, text, review, false);
  }

  private showBurst(b: Burst, single: string, review: boolean, update: boolean): void {
    const one = b.ids.length === 1;
    const text = one ? single : burstSentence(b.kind, b.names);
    const t = this.showToast(
      { text, sessionId: b.ids[0]!, waiting: b.kind === "waiting", burst: [...b.ids], ...(one && review ? { review: b.ids[0]! } : {}) },
      update ? b.entry : undefined,
    );
    b.toastId = t.id;
    b.entry = this.p.store.get().notices[0];
  }

  private announceBurst(s: Session, kind: NoticeKind, text: string, now: number): void {
    const h = this.heard;
    if (h !== undefined && h.kind === kind && now - h.at < BURST_MS) {
      joinBurst(h, s.id, this.p.name(s), now);
      this.p.announce(h.ids.length === 1 ? text : burstSentence(kind, h.names));
      return;
    }
    this.heard = { kind, ids: [s.id], names: [this.p.name(s)], at: now };
    this.p.announce(text);
  }

  // Shows a toast and records it in the notices list; `replacing` is the entry a
  // burst wrote before, replaced when it is still the newest.
  private showToast(t: Omit<Toast, "id" | "title">, replacing?: NoticeEntry): Toast {
    const toast: Toast = { id: this.nextToast++, title: "Quillmere", ...t };
    const entry: NoticeEntry = { text: toast.text, at: Date.now(), ...(toast.sessionId ? { sessionId: toast.sessionId } : {}) };
    this.p.store.set((s) => {
      const list = s.notices;
      let notices: NoticeEntry[];
      if (replacing !== undefined && list[0] === replacing) notices = [entry, ...list.slice(1)];
      else if (list[0] !== undefined && list[0].text === entry.text && list[0].sessionId === entry.sessionId) notices = list;
      else notices = [entry, ...list].slice(0, NOTICES_KEPT);
      return { toast, notices };
    });
    return toast;
  }

  // ---- finishing and stopping ----

  private settleHelper(id: string): void {
    this.cancelHelper(id);
    const h = this.p.timers.setTimeout(() => {
      this.helperTimers.delete(id);
      const s = this.p.session(id);
      if (s !== undefined && (s.state === "idle" || s.state === "finished")) this.tell(s, "finished");
    }, HELPER_SETTLE_MS);
    this.helperTimers.set(id, h);
  }

  private cancelHelper(id: string): void {
    const h = this.helperTimers.get(id);
    if (h !== undefined) {
      this.p.timers.clearTimeout(h);
      this.helperTimers.delete(id);
    }
  }

  private leaveFinishedBurst(id: string): void {
    const b = this.burst;
    const toast = this.p.store.get().toast;
    if (b === undefined || b.kind !== "finished" || toast === undefined || toast.id !== b.toastId) return;
    const i = b.ids.indexOf(id);
    if (i < 0) return;
    b.ids.splice(i, 1);
    b.names.splice(i, 1);
    if (b.ids.length === 0) {
      this.dismiss();
      return;
    }
    const text = b.ids.length === 1 ? `${b.names[0]} has finished` : burstSentence("finished", b.names);
    const t: Toast = { ...toast, text, sessionId: b.ids[0]!, burst: [...b.ids] };
    delete t.review;
    this.p.store.set({ toast: t });
  }

  private waitingEnded(id: string): void {
    const st = this.p.store.get();
    const t = st.toast;
    if (t === undefined || t.waiting !== true || !(t.sessionId === id || t.burst?.includes(id))) return;
    this.burst = undefined;
    const next = this.p.sessions()
      .filter((s) => s.state === "waiting" && s.id !== id && !this.p.onScreen(s.id))
      .sort((a, b) => (Date.parse(b.stateSince) || 0) - (Date.parse(a.stateSince) || 0))[0];
    if (next === undefined || !st.notify.inApp) {
      this.p.store.set({ toast: undefined });
      return;
    }
    const nb: Burst = { kind: "waiting", ids: [next.id], names: [this.p.name(next)], at: this.p.timers.now(), toastId: 0 };
    this.burst = nb;
    this.showBurst(nb, this.sentence(next, "waiting"), false, false);
  }

  private withdraw(id: string): void {
    const sys = this.shown.get(id);
    if (sys === undefined) return;
    this.shown.delete(id);
    sys.n.close();
  }
}
