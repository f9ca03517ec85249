// The views table: every view the desk shows in a tab, a tool window or a
// dialog, loaded on first use. A view this build does not carry yet is the
// stand-in of desk/later.tsx; its issue replaces the loader here.

import type { ComponentType } from "preact";
import type { Tab } from "../app/state";
import { registerDialog } from "../ui/dialogs";
import { lazyView } from "../ui/lazy";
import { SearchPane } from "../search/commandbox";
import type { PaneName } from "./panes";
import { STANDIN_PANES, type StandInPane } from "./standins";

export interface TabViewProps {
  tab: Tab;
  group: number;
}

export interface PaneViewProps {
  pane: PaneName;
}

const later = () => import("./later");
const pendingTab = lazyView(later, (m) => m.PendingTab);
const pendingPane = lazyView(later, (m) => m.PendingPane);
const pendingDialog = lazyView(later, (m) => m.PendingDialog);
export const FirstOpen = lazyView(() => import("../sessions/projects"), (m) => m.FirstOpenPage);

const signin = () => import("./signin");
const help = () => import("../settings/help");
const settings = lazyView(() => import("../settings/frame"), (m): ComponentType<PaneViewProps> => m.SettingsTab, "Loading settings...");

const fileTab = () => import("../files/filetab");
const sessionTab = () => import("../sessions/sessiontab");
const historyTabs = () => import("../files/history");
const gitLog = () => import("../git/log");
const branches = () => import("../git/branches");
const compare = () => import("../git/compare");
const team = () => import("../team/views");

const TAB_KINDS = ["external"];

export const TAB_VIEWS: Record<string, ComponentType<TabViewProps>> = {
  ...Object.fromEntries(TAB_KINDS.map((k) => [k, pendingTab])),
  projects: lazyView(() => import("../sessions/projects"), (m) => m.ProjectsTab),
  newSession: lazyView(() => import("../sessions/newsession"), (m) => m.NewSessionTab),
  sessionInfo: lazyView(() => import("../sessions/info"), (m) => m.SessionInfoTab, "Loading sessions..."),
  conversation: lazyView(() => import("../sessions/conversation"), (m) => m.ConversationTab, "Loading the conversation..."),
  session: lazyView(sessionTab, (m) => m.SessionTab, "Loading sessions..."),
  file: lazyView(fileTab, (m) => m.FileTab, "Opening..."),
  diff: lazyView(() => import("../git/difftab"), (m) => m.DiffTab, "Opening..."),
  review: lazyView(() => import("../git/branchdiff"), (m) => m.BranchDiff, "Reading the branch..."),
  branchSummary: lazyView(() => import("../git/summary"), (m) => m.BranchSummaryTab, "Reading the branch..."),
  compare: lazyView(fileTab, (m) => m.CompareTab, "Opening..."),
  history: lazyView(historyTabs, (m) => m.FileHistory, "Loading history..."),
  folderHistory: lazyView(historyTabs, (m) => m.FolderHistory, "Loading history..."),
  signin: lazyView(signin, (m) => m.SigninTab),
  signinHelp: lazyView(signin, (m) => m.SigninHelpTab),
  whatsNew: lazyView(help, (m): ComponentType<TabViewProps> => m.WhatsNewView),
  gitLog: lazyView(gitLog, (m) => m.GitLogTab, "Loading the git log..."),
  commit: lazyView(gitLog, (m) => m.CommitTab, "Opening..."),
  conflict: lazyView(() => import("../git/conflict"), (m) => m.ConflictTab, "Opening..."),
  merge: lazyView(() => import("../git/mergecard"), (m) => m.MergeTab, "Loading..."),
  log: lazyView(help, (m): ComponentType<TabViewProps> => m.LogTab),
  compareRef: lazyView(compare, (m) => m.CompareRefTab, "Opening..."),
  compareBranches: lazyView(compare, (m) => m.CompareBranchesTab, "Comparing..."),
  compareTree: lazyView(compare, (m) => m.CompareTreeTab, "Comparing..."),
  compareCommits: lazyView(compare, (m) => m.CompareCommitsTab, "Comparing..."),
  compareFiles: lazyView(compare, (m) => m.CompareFilesTab, "Opening..."),
  compareFolders: lazyView(compare, (m) => m.CompareFoldersTab, "Comparing..."),
  lineHistory: lazyView(compare, (m) => m.LineHistoryTab, "Reading the history..."),
  fileAt: lazyView(compare, (m) => m.FileAtTab, "Opening..."),
  stashes: lazyView(() => import("../git/stashes"), (m) => m.StashesTab, "Loading stashes..."),
  team: lazyView(team, (m) => m.TeamTab, "Loading the team..."),
};

const standIns = Object.fromEntries(STANDIN_PANES.map((p) => [p, pendingPane])) as Record<StandInPane, ComponentType<PaneViewProps>>;

export const PANE_VIEWS: Record<PaneName, ComponentType<PaneViewProps>> = {
  ...standIns,
  files: lazyView(() => import("../files/filestool"), (m) => m.FilesPane, "Loading files..."),
  sessions: lazyView(() => import("../sessions/sessionstool"), (m) => m.SessionsPane, "Loading sessions..."),
  needs: lazyView(() => import("../sessions/sessionstool"), (m) => m.NeedsPane, "Loading sessions..."),
  changes: lazyView(() => import("../git/changes"), (m) => m.ChangesPane, "Loading changes..."),
  review: lazyView(() => import("../git/review"), (m) => m.ReviewPane, "Loading checks..."),
  team: lazyView(team, (m) => m.TeamPane, "Loading the team..."),
  terminal: lazyView(() => import("../term/dock"), (m) => m.TerminalPane, "Loading terminal..."),
  search: SearchPane,
  replace: lazyView(() => import("../files/replace"), (m) => m.ReplaceTab),
  settings,
  trees: lazyView(() => import("../git/treespage"), (m) => m.TreesPane, "Loading worktrees..."),
};

const DIALOG_KINDS = ["breakpoint", "edits", "notifications"];

// Registers the dialogs of the table (once, when the desk is made).
export function registerViewDialogs(): void {
  for (const k of DIALOG_KINDS) registerDialog(k, pendingDialog);
  registerDialog("help", lazyView(help, (m) => m.KeyboardHelp));
  registerDialog("branches", lazyView(branches, (m) => m.BranchesDialog));
  registerDialog("newTag", lazyView(branches, (m) => m.NewTagDialog));
  registerDialog("push", lazyView(() => import("../git/remote"), (m) => m.PushDialog));
  registerDialog("pullChoice", lazyView(() => import("../git/remote"), (m) => m.PullChoiceDialog));
  registerDialog("reset", lazyView(() => import("../git/reset"), (m) => m.ResetDialog));
  registerDialog("stash", lazyView(() => import("../git/stashes"), (m) => m.StashDialog));
  registerDialog("rebase", lazyView(() => import("../git/rebase"), (m) => m.RebaseDialog));
  registerDialog("teamAsk", lazyView(() => import("../team/asks"), (m) => m.AskDialog));
  registerDialog("roleEdit", lazyView(() => import("../team/roles"), (m) => m.RoleEditor));
  registerDialog("askChanges", lazyView(() => import("../git/mergecard"), (m) => m.AskChangesDialog));
  const newFiles = () => import("../files/newdialogs");
  registerDialog("newScratch", lazyView(newFiles, (m) => m.NewScratchDialog));
  registerDialog("newFromTemplate", lazyView(newFiles, (m) => m.NewFromTemplateDialog));
}
