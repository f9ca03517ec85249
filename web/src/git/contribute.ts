// Git's part of the desk: the diff, review, log, merge and compare tabs, the
// Changes, Review and Worktrees tool windows, the branch, remote, reset,
// stash and rebase dialogs, and the git actions of the command box.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { RepoStatus } from "./repostatus";
import { Forecasts } from "./forecast";

export function contribute(r: Registry<DeskCore>): void {
  const log = () => import("./log");
  const compare = () => import("./compare");
  const branches = () => import("./branches");
  const remote = () => import("./remote");
  const stashes = () => import("./stashes");
  const merge = () => import("./mergecard");
  r.source("forecast", Forecasts);
  r.source("status", RepoStatus);
  r.tab("diff", () => import("./difftab"), (m) => m.DiffTab, "Opening...");
  r.tab("review", () => import("./branchdiff"), (m) => m.BranchDiff, "Reading the branch...");
  r.tab("branchSummary", () => import("./summary"), (m) => m.BranchSummaryTab, "Reading the branch...");
  r.tab("gitLog", log, (m) => m.GitLogTab, "Loading the git log...");
  r.tab("commit", log, (m) => m.CommitTab, "Opening...");
  r.tab("conflict", () => import("./conflict"), (m) => m.ConflictTab, "Opening...");
  r.tab("merge", merge, (m) => m.MergeTab, "Loading...");
  r.tab("compareRef", compare, (m) => m.CompareRefTab, "Opening...");
  r.tab("compareBranches", compare, (m) => m.CompareBranchesTab, "Comparing...");
  r.tab("compareTree", compare, (m) => m.CompareTreeTab, "Comparing...");
  r.tab("compareCommits", compare, (m) => m.CompareCommitsTab, "Comparing...");
  r.tab("compareFiles", compare, (m) => m.CompareFilesTab, "Opening...");
  r.tab("compareFolders", compare, (m) => m.CompareFoldersTab, "Comparing...");
  r.tab("lineHistory", compare, (m) => m.LineHistoryTab, "Reading the history...");
  r.tab("fileAt", compare, (m) => m.FileAtTab, "Opening...");
  r.tab("stashes", stashes, (m) => m.StashesTab, "Loading stashes...");
  r.pane("changes", () => import("./changes"), (m) => m.ChangesPane, "Loading changes...");
  r.pane("review", () => import("./review"), (m) => m.ReviewPane, "Loading checks...");
  r.pane("trees", () => import("./treespage"), (m) => m.TreesPane, "Loading worktrees...");
  r.dialog("branches", branches, (m) => m.BranchesDialog);
  r.dialog("newTag", branches, (m) => m.NewTagDialog);
  r.dialog("push", remote, (m) => m.PushDialog);
  r.dialog("pullChoice", remote, (m) => m.PullChoiceDialog);
  r.dialog("reset", () => import("./reset"), (m) => m.ResetDialog);
  r.dialog("stash", stashes, (m) => m.StashDialog);
  r.dialog("rebase", () => import("./rebase"), (m) => m.RebaseDialog);
  r.dialog("askChanges", merge, (m) => m.AskChangesDialog);
  // The command box's git actions: their code loads with the box.
  r.withBox(() => import("./boxactions"));
}

