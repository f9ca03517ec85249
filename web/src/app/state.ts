// The app's state record: every member the views read, with its initial value.
// One record, replaced on each change (app/store.ts). Members owned by views
// that come later (tab groups, panes, the dock, the command box) are typed
// loosely here and refined by their owners.

import type { LinkState } from "../link/link";
import type { Project, Settings, StateNotice } from "../proto.gen";
import type { PendingRequest, Repo, Session, WorktreeList } from "./records";
import { defaultSettings } from "./settings";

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
}

export interface RepoRead {
  status?: unknown;
  error?: string;
  reading: boolean;
  stale: boolean;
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

export interface WhatsNew {
  version: string;
  notes: string;
  offered: boolean;
}

// A dialog record; `kind` picks the dialog (ui/dialogs.tsx).
export interface DialogRecord {
  kind: string;
  [more: string]: unknown;
}

export interface Forecast {
  worktrees: WorktreeList["worktrees"];
  overlaps: WorktreeList["overlaps"];
  order: WorktreeList["order"];
  error?: string;
}

export interface AppState {
  conn: LinkState;
  everConnected: boolean;
  projects?: Project[];
  projectId?: string;
  checkout: string;
  repos?: Repo[];
  repo: string;
  changesRepo?: string;
  repoStatus: Readonly<Record<string, RepoRead>>;
  collapsedRepos: ReadonlySet<string>;
  sessions?: Session[];
  status?: unknown;
  layout: TabGroup[];
  width: string;
  panes?: unknown;
  reviewCheckout: string;
  dockView: string;
  replaceSearch: { kind: string; [more: string]: unknown };
  dockTerms: string[];
  dockActive?: string;
  signinTerm?: string;
  claude?: unknown;
  runs: unknown[];
  runsUnreadable?: string;
  lastRun?: unknown;
  command?: { chip?: string; query?: string; mask?: string };
  dialog?: DialogRecord;
  toast?: Toast;
  whatsNew?: WhatsNew;
  stateNotices: StateNotice[];
  notices: NoticeEntry[];
  selectInFiles?: { path: string; n: number; scratch?: boolean };
  todoScope: string;
  requests: PendingRequest[];
  requestsRead: boolean;
  answers: Readonly<Record<string, string>>;
  notify: NotifyChoices;
  screenReader: boolean;
  cursor?: { line: number; col: number; selected: number };
  usage?: unknown;
  providers?: unknown;
  treeTick: number;
  settings: Settings;
  settingsPage: string;
  recording: boolean;
  gitBusy?: string;
  relayDown?: "refused" | "unreachable";
  diskFull?: string;
  quit: boolean;
  fullIde: boolean;
  forecast?: Forecast;
  commitMessage: string;
  unchecked: ReadonlySet<string>;
  amending?: boolean;
  statusError?: string;
  gitError?: string;
  pushRejected?: string;
}

// Width classes of the window.
export function widthClass(px: number): string {
  return px < 700 ? "phone" : px < 1100 ? "narrow" : "wide";
}

export function emptyLayout(): TabGroup[] {
  return [{ tabs: [], active: 0 }];
}

export function initialState(conn: LinkState, notify: NotifyChoices, screenReader: boolean, windowWidth: number): AppState {
  return {
    conn,
    everConnected: false,
    checkout: "",
    repo: "",
    repoStatus: {},
    collapsedRepos: new Set(),
    layout: emptyLayout(),
    width: widthClass(windowWidth),
    reviewCheckout: "",
    dockView: "problems",
    replaceSearch: { kind: "replace" },
    dockTerms: [],
    runs: [],
    stateNotices: [],
    notices: [],
    todoScope: "project",
    requests: [],
    requestsRead: false,
    answers: {},
    notify,
    screenReader,
    treeTick: 0,
    settings: defaultSettings(),
    settingsPage: "general",
    recording: false,
    quit: false,
    fullIde: false,
    commitMessage: "",
    unchecked: new Set(),
  };
}
