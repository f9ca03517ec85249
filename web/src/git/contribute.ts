// Git's part of the desk: the diff, review, log, merge and compare tabs, the
// Changes, Review and Worktrees tool windows, the branch, remote, reset,
// stash and rebase dialogs, and the git actions of the command box.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { Forecasts } from "./forecast";
import { RepoStatus } from "./repostatus";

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
  gitActions(r);
}

const OPERATION_SENTENCE = "Finish or abort the operation in progress first";

// The command box's git actions, while the project has a git status.
function gitActions(r: Registry<DeskCore>): void {
  const status = (d: DeskCore) => {
    const s = d.model.services.get(RepoStatus).store.get().status;
    return d.model.store.get().projectId !== undefined && typeof s === "object" ? s : undefined;
  };
  const when = (d: DeskCore) => status(d) !== undefined;
  const changes = (d: DeskCore) => status(d)?.changes.length ?? 0;
  const busy = (d: DeskCore) => ((status(d)?.operation ?? "") !== "" ? OPERATION_SENTENCE : undefined);
  const git = (d: DeskCore) => import("./git").then((g) => g.gitOf(d.model));
  const action = (id: string, label: string, run: (d: DeskCore) => void, off?: (d: DeskCore) => string | undefined, more: { detail?: (d: DeskCore) => string; owner?: boolean } = {}) =>
    r.command({
      id,
      label,
      box: "git",
      when,
      off: (d) => (more.owner === false ? undefined : d.model.whyReadOnly) ?? off?.(d),
      ...(more.detail !== undefined ? { detail: more.detail } : {}),
      run,
    });
  action("gitCommit", "Commit...", (d) => d.panes.show("changes"), (d) => (changes(d) === 0 ? "No changes to commit" : undefined), { detail: (d) => `${d.o.mac ? "Cmd" : "Ctrl"}+Enter in the message field` });
  action("gitPush", "Push...", (d) => d.model.openDialog({ kind: "push" }));
  action("gitPull", "Pull", (d) => void git(d).then((g) => g.run("pull")), busy);
  action("gitFetch", "Fetch", (d) => void git(d).then((g) => g.run("fetch")));
  action("gitStash", "Stash changes...", (d) => d.model.openDialog({ kind: "stash", projectId: d.model.store.get().projectId ?? "", checkout: d.model.gitCheckout() }), (d) => busy(d) ?? (changes(d) === 0 ? "No changes to stash" : undefined));
  action("gitUndoCommit", "Undo last commit...", (d) => void git(d).then((g) => g.undoLastCommit()), (d) => busy(d) ?? (status(d)?.head === "" ? "Nothing is committed yet" : undefined));
  action("gitBranches", "Branches...", (d) => d.model.openDialog({ kind: "branches" }));
  action("gitLog", "Git log", (d) => d.model.open({ kind: "gitLog" }));
  action("gitStashes", "Stashes", (d) => d.model.open({ kind: "stashes" }));
  action("compareBranches", "Compare branches", (d) => d.model.open({ kind: "compareBranches" }), undefined, { owner: false });
  action("compareTree", "Compare the working tree with a branch", (d) => d.model.open({ kind: "compareTree" }), undefined, { owner: false });
  action("gitReview", "Review changes", (d) => d.model.showReview());
}
