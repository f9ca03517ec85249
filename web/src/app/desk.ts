// What the app model needs of the desk (the desktop layout, built on top of the
// model) and of the file buffers, and what it hands them. The desk attaches
// itself once with `model.attachDesk(maker)`; the phone layout never does and
// registers its own handlers with `model.attachPhone`.

import type { CloseMany } from "../desk/layout";
import type { Area, Box, PaneName, Place } from "../desk/panes";
import type { HostLink } from "../link/link";
import type { Project } from "../proto.gen";
import type { Host } from "../link/host";
import type { DeviceStorage } from "./storage";
import type { Store } from "../base/store";
import type { AppState, Layout, Tab, ToastAction } from "./state";

// One file buffer holding unsaved text.
export interface UnsavedBuffer {
  key: string;
  path: string;
  text: string;
}

export type SaveOutcome = { ok: true } | { ok: false; changedOnDisk?: boolean; error?: string };

// The open file buffers (kept by the editor's buffer store).
export interface Buffers {
  unsaved(): UnsavedBuffer[];
  // Called after every change of any buffer; returns the unsubscribe.
  subscribe(fn: () => void): () => void;
  save(key: string): Promise<SaveOutcome>;
  // Settles once keys typed into an editor that is still loading its editing
  // half are in their buffers: a save asked for meanwhile looks after it.
  typed(): Promise<void>;
  forgetAll(): void;
  // Compare buffers with the disk again: all of them, or those of these paths.
  recheck(paths?: readonly string[]): void;
  // Files moved on disk: let buffers follow them.
  followMoves(paths: readonly string[]): void;
  // Told after each file the user's save wrote; returns the unsubscribe.
  afterSave(fn: (ref: { projectId: string; checkout: string; path: string }) => void): () => void;
}

export const noBuffers: Buffers = {
  unsaved: () => [],
  subscribe: () => () => {},
  save: async () => ({ ok: true }),
  typed: async () => {},
  forgetAll: () => {},
  recheck: () => {},
  followMoves: () => {},
  afterSave: () => () => {},
};

// What views and the model ask of the desk's tabs, tool windows and dock,
// reached as `model.desk()`.
export interface DeskService {
  focus(g: number, i?: number): void;
  split(g: number, i: number): void;
  splitFocused(): void;
  close(g: number, i: number): void;
  closeTabs(g: number, i: number, what: CloseMany): void;
  pinTab(g: number, i: number, on: boolean): void;
  unsplit(g?: number): void;
  closedTabs(): readonly Tab[];
  reopenClosed(): void;
  setLayout(l: Layout): void;
  showTool(p: PaneName): void;
  showPane(p: PaneName): void;
  hidePane(p: PaneName): void;
  togglePane(p: PaneName): void;
  paneShown(p: PaneName): boolean;
  hideArea(a: Area): void;
  movePane(p: PaneName, to: Place): void;
  resetLayout(): void;
  setPaneSize(a: Area, px: number): void;
  setPaneRatio(a: Area, r: number): void;
  setPaneFloat(p: PaneName, b: Box): void;
  showDock(view?: string): void;
  toggleDockView(view: string): void;
  toggleDock(): void;
  openShell(): void;
  closeShell(id: string): void;
}

export interface Desk extends DeskService {
  // The stored tab layout of a project.
  layoutOf(projectId: string): Layout | undefined;
  // A new project is being entered with this layout.
  entering(projectId: string, layout: Layout): void;
  // Work the desk does on every connect, and per project (shells, runs, debugging, tests, language servers).
  onConnect(): Promise<void>;
  projectLoads(projectId: string, checkout: string): Promise<void>;
  // Shows a tool window instead of a tab when the tab is one placed outside the
  // editor area; true when it did.
  showsAsTool(tab: Tab): boolean;
  openTab(tab: Tab): void;
  closeSessionTabs(sessionId: string): void;
  dropTerminal(termId: string): void;
  // Session ids on screen: the active tab of every group (the focused one on narrow windows).
  onScreen(): string[];
}

// What the desk receives when it is made.
export interface DeskContext {
  store: Store<AppState>;
  host: Host;
  link: HostLink;
  storage: DeviceStorage;
  buffers: Buffers;
  readOnly(): boolean;
  watchOnly(): boolean;
  say(text: string, action?: ToastAction): void;
  attempt<T>(work: () => Promise<T>): Promise<boolean>;
  failed(prefix: string, err: unknown): void;
  here(): { projectId?: string; checkout: string };
  activeTab(): Tab | undefined;
  project(): Project | undefined;
  open(tab: Tab): void;
  showDock(view?: string): void;
  dockTerminal(termId: string): void;
  replaceProject(p: Project): void;
  fileRef(path: string): { projectId?: string; checkout: string; path: string };
  tabClosed(tab: Tab): void;
  terminalDropped(termId: string): void;
}

export type DeskMaker = (ctx: DeskContext) => Desk;

// The phone layout's own handlers.
export interface Phone {
  openFile(tab: Tab): void;
  openSession(id: string): void;
  // Other tabs it has a screen for (the team, the release notes).
  openTab?(tab: Tab): void;
  onScreen(): string[];
}
