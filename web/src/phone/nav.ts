// The phone layout's navigation: the tab, the open screen and what the tabs
// hand each other, tied to the browser's history so that the back gesture
// closes a screen. A screen owns exactly one history entry while it is open,
// marked with its depth; closing it from the page goes back over that entry.

import { Store } from "../base/store";

export type TabName = "sessions" | "start" | "review" | "files" | "more";

export const TABS: readonly [TabName, string][] = [
  ["sessions", "Sessions"],
  ["start", "Start"],
  ["review", "Review"],
  ["files", "Files"],
  ["more", "More"],
];

export type Screen =
  | { kind: "session"; sessionId: string; cards: boolean }
  | { kind: "branch"; sessionId: string; worktree?: string; worktrees?: string[] }
  | { kind: "team" }
  | { kind: "file"; path: string; line?: number; checkout: string }
  | { kind: "conversation"; projectId: string; conversationId: string; title: string }
  | { kind: "whatsNew" }
  | { kind: "runsOn" };

export interface NavState {
  tab: TabName;
  screen?: Screen;
  reviewFile?: string;
  // A worktree whose branch diff the Review tab opens once it lists the worktree.
  focusReview?: string;
  startMode?: "new" | "resume";
  startRole?: string;
  lastRead?: string;
  filesQuery?: string;
}

// What the navigation needs of the browser's history.
export interface HistoryPort {
  state(): unknown;
  push(state: unknown): void;
  go(delta: number): void;
  // Called on each step through the history; returns the unsubscribe.
  onPop(fn: (state: unknown) => void): () => void;
}

export const DEPTH = "quillmereDepth";

export function depthOf(state: unknown): number {
  if (typeof state !== "object" || state === null) return 0;
  const d = (state as Record<string, unknown>)[DEPTH];
  return typeof d === "number" && Number.isInteger(d) && d >= 0 ? d : 0;
}

export function browserHistory(h: History, w: Window): HistoryPort {
  return {
    state: () => h.state,
    push: (s) => h.pushState(s, ""),
    go: (n) => h.go(n),
    onPop: (fn) => {
      const f = (e: PopStateEvent) => fn(e.state);
      w.addEventListener("popstate", f);
      return () => w.removeEventListener("popstate", f);
    },
  };
}

export class PhoneNav {
  readonly store: Store<NavState>;
  private pushed: number | undefined; // the depth of the entry the open screen pushed
  private keptKey: string | undefined; // the focus key of the tab page the screen opened from
  private lastKey: string | undefined;
  private readonly off: () => void;
  // Told when a screen closes back to its tab, with the focus key to restore.
  restoreFocus: (key: string | undefined) => void = () => {};

  constructor(private readonly history: HistoryPort) {
    this.store = new Store<NavState>({ tab: "sessions" });
    this.off = history.onPop((st) => this.popped(st));
  }

  dispose(): void {
    this.off();
  }

  // The element a tap landed in, by its focus key.
  tapped(key: string | undefined): void {
    if (key !== undefined) this.lastKey = key;
  }

  open(screen: Screen, tab?: TabName, more: Partial<NavState> = {}): void {
    const st = this.store.get();
    if (st.screen === undefined) {
      const depth = depthOf(this.history.state()) + 1;
      this.history.push({ [DEPTH]: depth });
      this.pushed = depth;
      this.keptKey = this.lastKey;
    }
    this.store.set({ ...more, tab: tab ?? st.tab, screen });
  }

  // Changes the open screen in place (the same history entry).
  update(change: Partial<Screen>): void {
    const s = this.store.get().screen;
    if (s !== undefined) this.store.set({ screen: { ...s, ...change } as Screen });
  }

  // Closes the open screen from the page: its history entry goes too.
  close(restore = true): void {
    if (this.store.get().screen === undefined) return;
    const back = this.pushed === undefined ? 0 : depthOf(this.history.state()) - this.pushed + 1;
    this.closed(restore);
    if (back > 0) this.history.go(-back);
  }

  // A tab without a screen; any screen closes and what Review was asked to open is dropped.
  tab(tab: TabName, more: Partial<NavState> = {}): void {
    const had = this.store.get().screen !== undefined;
    if (had) this.close(false);
    this.store.set({ ...more, tab, screen: undefined, reviewFile: more.reviewFile, focusReview: more.focusReview });
    if (!had) this.keptKey = undefined;
  }

  private popped(state: unknown): void {
    if (this.store.get().screen === undefined || this.pushed === undefined) return;
    if (depthOf(state) < this.pushed) this.closed(true);
  }

  private closed(restore: boolean): void {
    const key = this.keptKey;
    this.pushed = undefined;
    this.keptKey = undefined;
    this.store.set({ screen: undefined });
    if (restore) this.restoreFocus(key);
  }
}
