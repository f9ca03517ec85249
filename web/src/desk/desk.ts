// The desk: what the desk shell attaches to the app model. It holds the tab
// controller, the panes, the navigation lists and the language servers' state,
// answers the model's calls, and runs the desk's actions (from keys, the
// desktop window's menu, the stripes and the command box).
//
//   const desk = model.attachDesk((ctx) => new DeskCore(model, ctx, { mac, desktopWindow, win }));
//   desk.run("files");                       // toggles the Files tool

import type { Desk, DeskContext } from "../app/desk";
import type { AppModel } from "../app/model";
import type { CommandRequest, Layout, Tab } from "../app/state";
import { canFocus, focusables } from "../ui/focus";
import { appMenu } from "./keys";
import { activeTab, closeWhere, groupsAllowed, manyToClose, tabKey, type CloseMany } from "./layout";
import { LspWatch } from "./lsp";
import { Nav, type PlaceRef } from "./nav";
import { Panes } from "./panectl";
import { type Area, type Box, type PaneName, type Place, paneOfTab, paneTab } from "./panes";
import type { Settings } from "../proto.gen";
import type { Registry } from "./registry";
import { Tabs } from "./tabs";

export interface DeskOptions {
  // What the features registered: views, parts, commands.
  registry: Registry<DeskCore>;
  mac: boolean;
  desktopWindow: boolean;
  win: () => { w: number; h: number };
}

const FOCUS_TRY_MS = 1000;
// Tabs that belong to no project: they stay when the last project closes.
const HOST_TABS = new Set(["projects", "settings", "log", "whatsNew", "signin", "signinHelp"]);
const FOCUS_STEP_MS = 50;

// The element to focus inside a pane's body: the first with tab index 0, else
// the first enabled focusable one; the pane's own head when the body has none.
function paneFocusTarget(p: PaneName): HTMLElement | undefined {
  const body = document.querySelector<HTMLElement>(`[data-pane-body="${p}"]`);
  if (body === null) return undefined;
  const all = focusables(body);
  return all.find((el) => el.tabIndex === 0) ?? all[0];
}

export class DeskCore implements Desk {
  readonly tabs: Tabs;
  readonly panes: Panes;
  readonly nav: Nav;
  readonly lsp: LspWatch;
  private offs: (() => void)[] = [];
  private lastVisited = "";

  constructor(
    readonly model: AppModel,
    readonly ctx: DeskContext,
    readonly o: DeskOptions,
  ) {
    this.nav = new Nav({
      storage: ctx.storage,
      current: () => this.currentPlace(),
      show: (p) => this.tabs.show(p),
      announce: (t) => model.announcer.announce(t),
    });
    this.tabs = new Tabs({
      ctx,
      nav: this.nav,
      movedOut: () => this.panes.movedOut(),
      opened: () => this.panes.opened(),
      focusTab: (key) => this.focusTabSoon(key),
    });
    this.panes = new Panes({
      ctx,
      tabs: () => this.tabs,
      win: o.win,
      focusInto: (p) => this.focusInto(p),
      focusEditor: () => this.focusEditor(),
      holdsFocus: (p) => document.querySelector(`[data-pane="${p}"]`)?.contains(document.activeElement) ?? false,
    });
    this.lsp = new LspWatch(ctx.host);
    void this.panes.arrangement;
    let width = ctx.store.get().width;
    let layout = ctx.store.get().layout;
    let projectId = ctx.store.get().projectId;
    this.offs.push(
      ctx.store.subscribe((s) => {
        if (s.width !== width) {
          const was = width;
          width = s.width;
          if ((s.width === "narrow" || s.width === "phone") && was !== "narrow" && was !== "phone") this.panes.narrowed();
        }
        if (s.layout !== layout) {
          layout = s.layout;
          this.layoutChanged(s.layout);
        }
        if (s.projectId !== projectId) {
          const left = projectId !== undefined && s.projectId === undefined;
          projectId = s.projectId;
          // Last, as it sets the layout again. Without a project only the host's own tabs stay.
          if (left) this.tabs.set(closeWhere(s.layout, (t) => !HOST_TABS.has(t.kind)));
        }
      }),
    );
    model.setMenuProvider(() => appMenu(this.settings(), o.mac));
    model.setShortcutRunner((id) => this.run(id));
    this.offs.push(o.registry.start(this));
  }

  dispose(): void {
    for (const off of this.offs.splice(0)) off();
    this.lsp.dispose();
  }

  // The settings as they stand (the keys of the shortcuts).
  settings(): Settings {
    return this.model.services.get(this.o.registry.sourceOf("settings")).store.get().settings;
  }

  // The git status of the checkout git works in.
  status() {
    return this.model.services.get(this.o.registry.sourceOf("status"));
  }

  // The sessions of every project.
  sessions() {
    return this.model.services.get(this.o.registry.sourceOf("sessions"));
  }

  // ---- what the model asks of the desk ----

  layoutOf(projectId: string): Layout | undefined {
    return this.tabs.load(projectId);
  }

  entering(projectId: string): void {
    this.nav.enter(projectId);
  }

  async onConnect(): Promise<void> {
    await this.o.registry.connected(this);
  }

  async projectLoads(projectId: string, checkout: string): Promise<void> {
    await this.lsp.load(projectId, checkout);
  }

  showsAsTool(tab: Tab): boolean {
    const p = paneOfTab(tab);
    if (p === undefined || this.panes.opensInEditor(tab)) {
      if (tab.kind === "settings") this.panes.settingsOpened();
      return false;
    }
    this.panes.show(p);
    return true;
  }

  openTab(tab: Tab): void {
    this.tabs.open(tab);
  }

  closeSessionTabs(id: string): void {
    this.tabs.sessionGone(id);
  }

  dropTerminal(termId: string): void {
    this.o.registry.shells?.drop(termId);
  }

  onScreen(): string[] {
    const st = this.ctx.store.get();
    const l = st.layout;
    const groups = groupsAllowed(st.width) === 1 ? [l.groups[l.focused]] : l.groups;
    const out: string[] = [];
    for (const g of groups) {
      const t = g?.tabs[g.active];
      if (t?.kind === "session" && typeof t.id === "string") out.push(t.id);
    }
    return out;
  }

  // ---- forwarded by the model ----

  focus(g: number, i?: number): void {
    this.tabs.focus(g, i);
  }
  split(g: number, i: number): void {
    this.tabs.split(g, i);
  }
  splitFocused(): void {
    this.tabs.splitFocused();
  }
  close(g: number, i: number): void {
    this.tabs.close(g, [i]);
  }
  closeTabs(g: number, i: number, what: CloseMany): void {
    this.tabs.close(g, manyToClose(this.tabs.layout, g, i, what, (t) => this.tabs.unsaved(t)));
  }
  pinTab(g: number, i: number, on: boolean): void {
    this.tabs.pin(g, i, on);
  }
  unsplit(g?: number): void {
    this.tabs.unsplit(g);
  }
  closedTabs(): readonly Tab[] {
    return this.tabs.closed();
  }
  reopenClosed(): void {
    this.tabs.reopenClosed();
  }
  setLayout(l: Layout): void {
    this.tabs.set(l);
  }
  showTool(p: PaneName): void {
    this.panes.toggle(p);
  }
  showPane(p: PaneName): void {
    this.panes.show(p);
  }
  hidePane(p: PaneName): void {
    this.panes.hide(p);
  }
  togglePane(p: PaneName): void {
    this.panes.toggle(p);
  }
  paneShown(p: PaneName): boolean {
    return this.panes.shown(p);
  }
  hideArea(a: Area): void {
    this.panes.hideArea(a);
  }
  movePane(p: PaneName, to: Place): void {
    this.panes.move(p, to);
  }
  resetLayout(): void {
    this.panes.reset();
  }
  setPaneSize(a: Area, px: number): void {
    this.panes.setSize(a, px);
  }
  setPaneRatio(a: Area, r: number): void {
    this.panes.setRatio(a, r);
  }
  setPaneFloat(p: PaneName, b: Box): void {
    this.panes.setFloat(p, b);
  }
  showDock(view?: string): void {
    if (view !== undefined) this.ctx.store.set({ dockView: view });
    this.panes.show("results");
  }
  toggleDockView(view: string): void {
    this.panes.toggleView(view);
  }
  toggleDock(): void {
    this.toggleTerminal();
  }
  // Shown this way, the terminal opens a shell when the project has none and
  // puts the focus into it.
  toggleTerminal(): void {
    this.panes.toggle("terminal");
    if (this.panes.shown("terminal")) this.ctx.store.set({ dockWantsShell: true });
  }
  openShell(): void {
    this.panes.show("terminal");
    const s = this.o.registry.shells;
    if (s !== undefined) void this.model.attempt(() => s.open(this));
  }
  closeShell(id: string): void {
    const s = this.o.registry.shells;
    if (s !== undefined) void this.model.attempt(() => s.close(this, id));
  }

  // ---- places and focus ----

  private layoutChanged(l: Layout): void {
    const t = activeTab(l);
    if (t?.kind === "file" && typeof t.path === "string") {
      const k = tabKey(t);
      if (k !== this.lastVisited) {
        this.lastVisited = k;
        this.nav.visited({ checkout: String(t.checkout ?? ""), path: t.path });
      }
    }
    this.model.showing();
  }

  // The caret's place in the active file tab (the tab's own place until the editor reports one).
  currentPlace(): PlaceRef | undefined {
    const st = this.ctx.store.get();
    const t = activeTab(st.layout);
    if (t?.kind !== "file" || typeof t.path !== "string") return undefined;
    const line = st.cursor?.line ?? (typeof t.line === "number" ? t.line : 1);
    const col = st.cursor?.col ?? (typeof t.col === "number" ? t.col : 1);
    return { checkout: String(t.checkout ?? ""), path: t.path, line, col };
  }

  focusEditor(): void {
    const el =
      document.querySelector<HTMLElement>('.group.is-focused [role="tab"][aria-selected="true"]') ??
      document.querySelector<HTMLElement>('[data-region="editor"] [role="tab"]') ??
      document.querySelector<HTMLElement>('[data-region="editor"] button');
    el?.focus();
  }

  private focusTabSoon(key: string): void {
    requestAnimationFrame(() => {
      const a = document.activeElement;
      if (a !== null && a !== document.body && a.isConnected) return;
      document.querySelector<HTMLElement>(`[data-tab-key="${CSS.escape(key)}"]`)?.focus();
    });
  }

  // Into the pane's body, trying for a while as it renders.
  focusInto(p: PaneName): void {
    const start = Date.now();
    const from = document.activeElement;
    const tryNow = () => {
      // the user has moved on: the focus is theirs
      const a = document.activeElement;
      if (a !== from && a !== null && a !== document.body) return;
      const el = paneFocusTarget(p);
      if (el !== undefined && canFocus(el)) {
        el.focus();
        return;
      }
      // a body drawn without anything to focus gets no more time
      const drawn = (document.querySelector(`[data-pane-body="${p}"]`)?.textContent ?? "").trim() !== "";
      if (!drawn && Date.now() - start < FOCUS_TRY_MS) setTimeout(tryNow, FOCUS_STEP_MS);
      else
        (
          document.querySelector<HTMLElement>(`[data-pane="${p}"] .pane-options`) ??
          document.querySelector<HTMLElement>(`[data-tab-key="${CSS.escape(tabKey(paneTab(p)))}"]`)
        )?.focus();
    };
    requestAnimationFrame(tryNow);
  }

  // Escape outside fields and overlays: from a pane back to the editor; narrow windows close their side areas.
  escape(target: Element | null): void {
    // Check boxes and radio buttons have no use for Escape, so it leaves the pane from them too.
    const inField = target?.closest("input:not([type='checkbox']):not([type='radio']), textarea, select, [contenteditable='true'], [role='menu'], [role='dialog'], .xterm") != null;
    if (!inField && target?.closest("[data-pane]") != null) this.focusEditor();
    const w = this.ctx.store.get().width;
    if (w === "narrow" || w === "phone") {
      this.panes.hideArea("left");
      this.panes.hideArea("right");
    }
  }

  // ---- the command box ----

  openCommand(r: CommandRequest): void {
    this.ctx.store.set({ command: { chip: "Everything", ...r } });
  }

  // ---- actions ----

  // Runs a registered command, when it applies here.
  run(id: string): void {
    const c = this.o.registry.commandOf(id);
    if (c !== undefined && (c.when === undefined || c.when(this))) c.run(this);
  }

  askMnemonic(): void {
    const here = this.nav.mnemonicHere();
    if (here === undefined) return;
    this.model.openDialog({ kind: "mnemonic", place: here.place, value: here.mnemonic });
  }

  // The session after (or before) the one on screen, wrapping; the first (or last) when none is on screen.
  private step<T extends { id: string }>(list: readonly T[], step: 1 | -1): T {
    const cur = this.onScreen()[0];
    const i = cur === undefined ? -1 : list.findIndex((s) => s.id === cur);
    return i < 0 ? (step > 0 ? list[0]! : list[list.length - 1]!) : list[(i + step + list.length) % list.length]!;
  }

  nextWaiting(step: 1 | -1): void {
    const w = this.sessions().waiting();
    if (w.length === 0) this.model.say("No session is waiting.");
    else this.model.openSession(this.step(w, step).id);
  }

  nextSession(step: 1 | -1): void {
    const l = this.sessions().visible();
    if (l.length === 0) this.model.say("No session is open.");
    else this.model.openSession(this.step(l, step).id);
  }

  // Whether the button's pane counts as shown (Sessions also while Needs you is; Changes while Review is).
  toolActive(p: PaneName, view?: string): boolean {
    if (view !== undefined) return this.panes.shown("results") && this.ctx.store.get().dockView === view;
    if (p === "sessions") return this.panes.shown("sessions") || this.panes.shown("needs");
    if (p === "changes") return this.panes.shown("changes") || this.panes.shown("review");
    if (p === "team") return this.panes.shown("team") || this.tabs.isOpen("team");
    return this.panes.shown(p);
  }
}
