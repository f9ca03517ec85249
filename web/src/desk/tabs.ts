// The tab controller of the desk: the layout in the store (stored per project
// on the device), the list of closed tabs, and the operations views call. The
// layout rules themselves are desk/layout.ts.

import type { DeskContext } from "../app/desk";
import type { Layout, Tab } from "../app/state";
import { keyOf } from "../app/storage";
import {
  activeTab,
  cannotSplit,
  closeWhere,
  dropCheckout,
  dropSession,
  findTab,
  followMove,
  groupsAllowed,
  moveToGroup,
  openTab,
  readLayout,
  replaceTab,
  setPinned,
  splitRight,
  tabKey,
  unsplit,
  unsplitAll,
} from "./layout";
import type { Nav } from "./nav";

export const CLOSED_KEEP = 10;

export interface TabsDeps {
  ctx: DeskContext;
  nav: Nav;
  // Tab keys of panes that live outside the editor now (dropped from stored layouts).
  movedOut: () => ReadonlySet<string>;
  // A tab was opened (narrow windows close their side areas).
  opened: () => void;
  // Moves the focus to a tab's strip entry once it is drawn.
  focusTab: (key: string) => void;
}

export class Tabs {
  private closedList: Tab[] = [];
  constructor(private readonly d: TabsDeps) {}

  private get ctx(): DeskContext {
    return this.d.ctx;
  }

  get layout(): Layout {
    return this.ctx.store.get().layout;
  }

  allowed(): number {
    return groupsAllowed(this.ctx.store.get().width);
  }

  // A project's stored layout, checked.
  load(projectId: string): Layout {
    const raw = this.ctx.storage.get(keyOf.layout(projectId));
    let v: unknown;
    try {
      v = raw === undefined ? undefined : JSON.parse(raw);
    } catch {
      v = undefined;
    }
    return readLayout(v, this.d.movedOut());
  }

  // Stores the layout (in the store and on the device).
  set(l: Layout): void {
    if (l === this.layout) return;
    this.ctx.store.set({ layout: l });
    const id = this.ctx.store.get().projectId;
    if (id !== undefined) this.ctx.storage.set(keyOf.layout(id), JSON.stringify(l));
  }

  isOpen(key: string): boolean {
    return findTab(this.layout, key) !== undefined;
  }

  open(tab: Tab): void {
    if (tab.kind === "file" && typeof tab.path === "string") {
      this.d.nav.opening({
        checkout: String(tab.checkout ?? ""),
        path: tab.path,
        ...(typeof tab.line === "number" ? { line: tab.line } : {}),
        ...(typeof tab.col === "number" ? { col: tab.col } : {}),
      });
    }
    this.set(openTab(this.layout, tab, this.allowed()));
    this.d.opened();
    this.d.focusTab(tabKey(tab));
  }

  // Opens a file at a place.
  show(p: { checkout: string; path: string; line?: number; col?: number }): void {
    this.ctx.open({ kind: "file", ...this.ctx.here(), checkout: p.checkout, path: p.path, ...(p.line !== undefined ? { line: p.line, col: p.col ?? 1 } : {}) });
  }

  // The editor has shown the tab's place: reopening must not jump again.
  landed(key: string): void {
    const at = findTab(this.layout, key);
    if (at === undefined) return;
    const t = this.layout.groups[at.g]!.tabs[at.i]!;
    if (t.line === undefined && t.col === undefined) return;
    const { line: _l, col: _c, ...rest } = t;
    this.set(replaceTab(this.layout, key, rest as Tab));
  }

  closeIfOpen(key: string): void {
    const at = findTab(this.layout, key);
    if (at !== undefined) this.close(at.g, [at.i]);
  }

  sessionGone(id: string): void {
    this.set(dropSession(this.layout, id));
  }

  focus(g: number, i?: number): void {
    const l = this.layout;
    const grp = l.groups[g];
    if (grp === undefined) return;
    const active = i === undefined ? grp.active : Math.max(0, Math.min(i, grp.tabs.length - 1));
    if (l.focused === g && grp.active === active) return;
    this.set({ ...l, focused: g, groups: l.groups.map((x, k) => (k === g ? { ...x, active } : x)) });
  }

  // The tab under the focus: the focused group's active tab.
  focusedTab(): Tab | undefined {
    return activeTab(this.layout);
  }

  split(g: number, i: number): void {
    this.set(splitRight(this.layout, g, i, this.allowed()));
  }

  splitFocused(): void {
    const l = this.layout;
    const why = cannotSplit(l, l.focused, this.allowed());
    if (why !== undefined) {
      this.ctx.say(why);
      return;
    }
    this.split(l.focused, l.groups[l.focused]!.active);
  }

  pin(g: number, i: number, on: boolean): void {
    this.set(setPinned(this.layout, g, i, on));
  }

  moveTo(g: number, i: number, to: number): void {
    this.set(moveToGroup(this.layout, g, i, to));
  }

  unsplit(g?: number): void {
    this.set(g === undefined ? unsplitAll(this.layout) : unsplit(this.layout, g));
  }

  // Whether the tab shows a file buffer with unsaved text.
  unsaved(t: Tab): boolean {
    if (t.kind !== "file" && t.kind !== "compare") return false;
    const key = this.bufferKeyOf(t);
    return this.ctx.buffers.unsaved().some((b) => b.key === key);
  }

  // The key of the buffer a file tab shows (the project is the current one).
  private bufferKeyOf(t: Tab): string {
    return `${this.ctx.store.get().projectId ?? ""}\n${String(t.checkout ?? "")}\n${String(t.path)}`;
  }

  // Closes tabs of a group; tabs whose unsaved text no other tab shows ask first, all together.
  close(g: number, indices: readonly number[]): void {
    const grp = this.layout.groups[g];
    if (grp === undefined) return;
    const tabs = indices.map((i) => grp.tabs[i]).filter((t): t is Tab => t !== undefined);
    if (tabs.length === 0) return;
    const closing = new Set(tabs);
    const others = this.layout.groups.flatMap((x) => x.tabs).filter((t) => !closing.has(t));
    const shows = (o: Tab, t: Tab) => (o.kind === "file" || o.kind === "compare") && this.bufferKeyOf(o) === this.bufferKeyOf(t);
    const asking = tabs.filter((t) => this.unsaved(t) && !others.some((o) => shows(o, t)));
    const keysAsking = new Set(asking.map((t) => this.bufferKeyOf(t)));
    const go = (list: Tab[]) => {
      if (list.length === 0) return;
      const set = new Set(list);
      this.set(closeWhere(this.layout, (t) => set.has(t)));
      for (const t of list) {
        if (t.kind !== "signin" && t.kind !== "signinHelp") this.closedList = [t, ...this.closedList.filter((x) => tabKey(x) !== tabKey(t))].slice(0, CLOSED_KEEP);
        this.ctx.tabClosed(t);
      }
    };
    go(tabs.filter((t) => !asking.includes(t)));
    if (asking.length === 0) return;
    const keys = this.ctx.buffers
      .unsaved()
      .filter((b) => keysAsking.has(b.key))
      .map((b) => b.key);
    this.ctx.store.set({ dialog: { kind: "unsaved", keys, then: () => go(asking.filter((t) => this.isOpenTab(t))) } });
  }

  private isOpenTab(t: Tab): boolean {
    return this.layout.groups.some((g) => g.tabs.includes(t));
  }

  closed(): readonly Tab[] {
    return this.closedList;
  }

  reopenClosed(): void {
    const t = this.closedList[0];
    if (t === undefined) {
      this.ctx.say("No closed tab to reopen.");
      return;
    }
    this.closedList = this.closedList.slice(1);
    this.ctx.open(t);
  }

  reopen(t: Tab): void {
    this.closedList = this.closedList.filter((x) => x !== t);
    this.ctx.open(t);
  }

  pathMoved(from: string, to: string): void {
    this.set(followMove(this.layout, from, to, (t) => this.unsaved(t)));
  }

  checkoutRemoved(checkout: string): void {
    this.set(dropCheckout(this.layout, checkout));
  }

  // The merge tab and the review tab of a checkout, the merge tab in a group of
  // its own when the window allows another.
  openReview(checkout: string): void {
    const merge: Tab = { kind: "merge", checkout };
    if (this.isOpen(tabKey(merge))) return;
    this.ctx.store.set({ reviewCheckout: checkout });
    this.ctx.open(merge);
    this.ctx.open({ kind: "review", checkout });
    const at = findTab(this.layout, tabKey(merge));
    if (at !== undefined && cannotSplit(this.layout, at.g, this.allowed()) === undefined) this.split(at.g, at.i);
  }
}
