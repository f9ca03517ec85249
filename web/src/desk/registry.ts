// What the features put on the desk: the views of tabs, tool windows and
// dialogs, the parts drawn around them (status bar items, what floats over the
// desk), the page shown before any project, and the commands. Each feature
// registers its own with one `contribute(r)`; the desk reads them from here and
// imports no feature. Views are loaders, so a feature's code loads when one of
// its views is first shown.
//
//   r.tab("file", () => import("./filetab"), (m) => m.FileTab, "Opening...");
//   r.command({ id: "save", label: "Save", keys: "Mod+KeyS", run: (d) => d.run("save") });
//
// A command is written once: its keys go to the shortcut list (keys.ts), the
// desk runs it by id, and the command box and the keyboard help list it.
//
// What the desk's own bars show of a feature's state comes from the service the
// feature names for it: `r.source("forecast", Forecasts)`, read by the desk with
// `useService(registry.sourceOf("forecast"), ...)`.

import type { ComponentType } from "preact";
import type { AppState, DialogRecord, Tab } from "../app/state";
import type { MenuAction } from "../notify/bridge";
import type { Overlap, Session, Settings, StatusResult, Worktree } from "../proto.gen";
import type { ServiceKind, Shown } from "../ui/service";
import { addShortcut } from "./keys";
import type { PaneName } from "./panes";

export interface TabViewProps {
  tab: Tab;
  group: number;
}

export interface PaneViewProps {
  pane: PaneName;
}

export interface Command<D> {
  id: string;
  label: string;
  // Default keys (key strings of keys.ts), the macOS ones when they differ;
  // `terminal` when the keys work while the focus is in a terminal.
  keys?: string;
  mac?: string;
  terminal?: boolean;
  // The desktop window's menu that lists it ("go" by default).
  menu?: MenuAction["menu"];
  // Whether it applies here at all; the command box leaves it out, keys do nothing.
  when?: (d: D) => boolean;
  // Why it cannot run now (listed, but not run), or undefined.
  off?: (d: D) => string | undefined;
  // What the command box shows beside it instead of its keys.
  detail?: string | ((d: D) => string | undefined);
  // Where the command box lists it, for a command it lists in a part of its
  // own rather than by id (see BoxPart).
  box?: BoxPart;
  // Rearranging the tool windows: listed after, and ranked below, what one looks for.
  layout?: boolean;
  run: (d: D) => void;
}

// The parts of the command box's list that features fill: how to start (a
// session, the projects), the git actions, and the tool windows' moves.
export type BoxPart = "start" | "git" | "layout";

// Where a part is drawn: over the desk once connected, over the whole page, or
// in the status bar (in the order registered).
export type Slot = "desk" | "page" | "status";

type Picked<M, P> = (m: M) => ComponentType<P>;

// A view as registered: drawn now, or loaded on first use (desk/loaded.tsx
// makes the component), with the line shown while it loads.
export type ViewSpec<P> = { view: ComponentType<P> } | { load: () => Promise<unknown>; pick: (m: unknown) => ComponentType<P>; loading?: string };

export type DialogProps = { record: DialogRecord; close: () => void };

export interface Part {
  slot: Slot;
  view: ViewSpec<object>;
  // Mounted only while this holds; its code loads the first time it does.
  when?: (s: AppState) => boolean;
}

function spec<M, P>(load: () => Promise<M>, pick: Picked<M, P>, loading?: string): ViewSpec<P> {
  return { load, pick: pick as (m: unknown) => ComponentType<P>, ...(loading !== undefined ? { loading } : {}) };
}

// Work a feature does on the desk while it stands: given the desk when it is
// made, it returns what undoes it.
export type Starter<D> = (d: D) => (() => void) | void;

// The project's shells, for the desk's dock (the terminal's own).
export interface Shells<D> {
  open(d: D): Promise<unknown>;
  close(d: D, id: string): Promise<void>;
  // The host says a terminal is gone: its view goes too.
  drop(id: string): void;
}

// The features' state the desk shows, each kept by a feature's service: the
// worktree forecast (predicted conflicts, worktrees no session runs in), the
// settings (the keys of the shortcuts) and the git status of the checkout
// (the branch, conflicts; read again when the window is focused), and the run
// configurations and the debugger (the keys that run the last one again, run to
// the cursor and evaluate), and the sessions (tab titles and marks, the
// stripe's and the status bar's counts, the keys that step between them).
export interface Sources {
  settings: ServiceKind<Shown<{ settings: Settings }>>;
  status: ServiceKind<Shown<{ status?: StatusResult | "nogit" }> & { now(): Promise<void>; conflicted(): string[] }>;
  forecast: ServiceKind<Shown<{ forecast?: { worktrees: Worktree[]; overlaps: Overlap[] } }>>;
  runs: ServiceKind<Shown<object> & { rerun(): Promise<void> }>;
  debug: ServiceKind<Shown<object> & { runToCursor(): Promise<void>; evaluate(): Promise<void> }>;
  sessions: ServiceKind<Shown<{ sessions?: Session[] }> & { visible(): Session[]; waiting(): Session[] }>;
}

export class Registry<D> {
  shells: Shells<D> | undefined;
  private readonly onConnect: ((d: D) => Promise<void>)[] = [];
  private readonly tabViews = new Map<string, ViewSpec<TabViewProps>>();
  private readonly paneViews = new Map<PaneName, ViewSpec<PaneViewProps>>();
  private readonly dialogViews = new Map<string, ViewSpec<DialogProps>>();
  private readonly commandList = new Map<string, Command<D>>();
  private readonly partList: Part[] = [];
  private readonly starters: Starter<D>[] = [];
  private homeView: ViewSpec<object> | undefined;
  private readonly sourceKinds: Partial<Sources> = {};
  private readonly laterLoads: (() => Promise<{ contribute(r: Registry<D>): void }>)[] = [];
  private loadedLater: Promise<void> | undefined;

  tab<M>(kind: string, load: () => Promise<M>, pick: Picked<M, TabViewProps>, loading?: string): void {
    this.tabViews.set(kind, spec(load, pick, loading));
  }

  pane<M>(name: PaneName, load: () => Promise<M>, pick: Picked<M, PaneViewProps>, loading?: string): void {
    this.paneViews.set(name, spec(load, pick, loading));
  }

  dialog<M>(kind: string, load: () => Promise<M>, pick: Picked<M, DialogProps>): void {
    this.dialogViews.set(kind, spec(load, pick));
  }

  // The page shown while the host has no project.
  home<M>(load: () => Promise<M>, pick: Picked<M, object>): void {
    this.homeView = spec(load, pick);
  }

  // A part drawn now, or one loaded when `when` first holds.
  part(slot: Slot, view: ComponentType): void {
    this.partList.push({ slot, view: { view } });
  }

  lazyPart<M>(slot: Slot, when: (s: AppState) => boolean, load: () => Promise<M>, pick: Picked<M, object>): void {
    this.partList.push({ slot, view: spec(load, pick), when });
  }

  command(c: Command<D>): void {
    if (this.commandList.has(c.id)) throw new Error(`the command ${c.id} is registered twice`);
    this.commandList.set(c.id, c);
    if (c.keys !== undefined)
      addShortcut({ id: c.id, label: c.label, keys: c.keys, ...(c.mac !== undefined ? { mac: c.mac } : {}), terminal: c.terminal ?? false, menu: c.menu ?? "go" });
  }

  started(fn: Starter<D>): void {
    this.starters.push(fn);
  }

  // Work done on every connect (after the hello).
  connect(fn: (d: D) => Promise<void>): void {
    this.onConnect.push(fn);
  }

  terminals(s: Shells<D>): void {
    this.shells = s;
  }

  // What a feature registers only for the command box (its entries' code), loaded with the box.
  withBox(load: () => Promise<{ contribute(r: Registry<D>): void }>): void {
    this.laterLoads.push(load);
  }

  // Loads and registers what waits for the command box, once.
  loadWithBox(): Promise<void> {
    this.loadedLater ??= Promise.all(this.laterLoads.map((l) => l())).then((ms) => {
      for (const m of ms) m.contribute(this);
    });
    return this.loadedLater;
  }

  source<K extends keyof Sources>(name: K, kind: Sources[K]): void {
    if (this.sourceKinds[name] !== undefined) throw new Error(`the source ${name} is registered twice`);
    this.sourceKinds[name] = kind;
  }

  // ---- what the desk reads ----

  tabView(kind: string): ViewSpec<TabViewProps> | undefined {
    return this.tabViews.get(kind);
  }

  paneView(name: PaneName): ViewSpec<PaneViewProps> | undefined {
    return this.paneViews.get(name);
  }

  dialogs(): ReadonlyMap<string, ViewSpec<DialogProps>> {
    return this.dialogViews;
  }

  homePage(): ViewSpec<object> | undefined {
    return this.homeView;
  }

  parts(slot: Slot): Part[] {
    return this.partList.filter((p) => p.slot === slot);
  }

  sourceOf<K extends keyof Sources>(name: K): Sources[K] {
    const k = this.sourceKinds[name];
    if (k === undefined) throw new Error(`no feature registered the source ${name}`);
    return k;
  }

  commands(): Command<D>[] {
    return [...this.commandList.values()];
  }

  // The commands of a part of the command box, in the order registered.
  commandsIn(part: BoxPart): Command<D>[] {
    return this.commands().filter((c) => c.box === part);
  }

  commandOf(id: string): Command<D> | undefined {
    return this.commandList.get(id);
  }

  async connected(d: D): Promise<void> {
    await Promise.all(this.onConnect.map((f) => f(d)));
  }

  start(d: D): () => void {
    const undo = this.starters.map((s) => s(d)).filter((u): u is () => void => typeof u === "function");
    return () => {
      for (const u of undo.splice(0)) u();
    };
  }
}
