// The app's state record: every member the views read, with its initial value.
// One record, replaced on each change (base/store.ts). Members owned by views
// that come later (tab groups, panes, the dock, the command box) are typed
// loosely here and refined by their owners.

import type { LinkState } from "../link/link";
import type { LastCommit, Project, StateNotice } from "../proto.gen";
import type { PaneArrangement } from "../desk/arrangement";
import type { ClaudeStatus } from "../proto.gen";
import type { Repo } from "../proto.gen";
import type { NoticeEntry, NotifyChoices, Toast } from "../notify/notices";
import type { DialogRecord } from "../ui/context";

// One tab of the desk: its kind decides the view; the other members say what it shows.
export interface Tab {
  kind: string;
  id?: string;
  path?: string;
  checkout?: string;
  repo?: string;
  top?: string;
  [more: string]: unknown;
}

export interface TabGroup {
  tabs: Tab[];
  active: number;
  pinned?: string[]; // keys of the pinned tabs, which stand first
}

// The editor groups side by side: the focused one, and each one's share of the width.
export interface Layout {
  groups: TabGroup[];
  focused: number;
  ratios: number[];
}

export type WidthClass = "phone" | "narrow" | "medium" | "full" | "wide";

// A request for the command box: the source to start on, the query, a file mask
// for text search, and whether to search a terminal (`find`, `term`).
export interface CommandRequest {
  chip?: string;
  query?: string;
  mask?: string;
  find?: boolean;
  term?: string;
}

export type { NoticeEntry, NotifyChoices, Toast, ToastAction } from "../notify/notices";

export interface WhatsNew {
  version: string;
  notes: string;
  offered: boolean;
}

export type { DialogRecord } from "../ui/context";

export interface AppState {
  conn: LinkState;
  everConnected: boolean;
  projects?: Project[];
  projectId?: string;
  checkout: string;
  repos?: Repo[];
  repo: string;
  changesRepo?: string;
  layout: Layout;
  width: WidthClass;
  panes?: PaneArrangement;
  reviewCheckout: string;
  dockView: string;
  replaceSearch: { kind: string; [more: string]: unknown };
  dockTerms: string[];
  dockActive?: string;
  // The terminal was toggled open: the dock opens a shell once it knows there is none.
  dockWantsShell?: boolean;
  signinTerm?: string;
  claude?: ClaudeStatus;
  runs: unknown[];
  runsUnreadable?: string;
  lastRun?: unknown;
  command?: CommandRequest;
  dialog?: DialogRecord;
  toast?: Toast;
  whatsNew?: WhatsNew;
  stateNotices: StateNotice[];
  notices: NoticeEntry[];
  selectInFiles?: { path: string; n: number; scratch?: boolean };
  todoScope: string;
  notify: NotifyChoices;
  screenReader: boolean;
  cursor?: { line: number; col: number; selected: number };
  treeTick: number;
  settingsPage: string;
  settingsFind?: string; // a setting the settings page is to find, once
  recording: boolean;
  gitBusy?: string;
  relayDown?: "refused" | "unreachable";
  diskFull?: string;
  quit: boolean;
  fullIde: boolean;
  commitMessage: string;
  unchecked: ReadonlySet<string>;
  ticked: ReadonlySet<string>; // paths ticked that start unticked (nothing staged while something is)
  amending?: LastCommit; // the commit being amended
  gitError?: string;
  pushRejected?: string;
}

// The window as the width classes see it.
export interface WindowSize {
  w: number;
  h: number;
  coarse: boolean; // the main pointer is a finger
}

// Width classes of the window: phones by a coarse pointer and a short side, the
// rest by width alone.
export function widthClass(win: WindowSize): WidthClass {
  if (win.coarse && (Math.min(win.w, win.h) < 600 || win.w < 700)) return "phone";
  if (win.w < 1100) return "narrow";
  if (win.w < 1440) return "medium";
  if (win.w < 1920) return "full";
  return "wide";
}

export function emptyLayout(): Layout {
  return { groups: [{ tabs: [], active: 0 }], focused: 0, ratios: [1] };
}

export function initialState(conn: LinkState, notify: NotifyChoices, screenReader: boolean, win: WindowSize): AppState {
  return {
    conn,
    everConnected: false,
    checkout: "",
    repo: "",
    layout: emptyLayout(),
    width: widthClass(win),
    reviewCheckout: "",
    dockView: "problems",
    replaceSearch: { kind: "replace" },
    dockTerms: [],
    runs: [],
    stateNotices: [],
    notices: [],
    todoScope: "project",
    notify,
    screenReader,
    treeTick: 0,
    settingsPage: "general",
    recording: false,
    quit: false,
    fullIde: false,
    commitMessage: "",
    unchecked: new Set(),
    ticked: new Set(),
  };
}
