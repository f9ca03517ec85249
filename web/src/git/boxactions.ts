// The command box's git actions: commit, push, pull, fetch, stash, undo the
// last commit, branches, the log, stashes, the compare views and the review,
// each with why it cannot run now. Registered when the box first loads.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { gitOf } from "./git";
import { RepoStatus } from "./repostatus";

const OPERATION_SENTENCE = "Finish or abort the operation in progress first";

// The command box's git actions, while the project has a git status.
export function contribute(r: Registry<DeskCore>): void {
  const status = (d: DeskCore) => {
    const s = d.model.services.get(RepoStatus).store.get().status;
    return d.model.store.get().projectId !== undefined && typeof s === "object" ? s : undefined;
  };
  const when = (d: DeskCore) => status(d) !== undefined;
  const changes = (d: DeskCore) => status(d)?.changes.length ?? 0;
  const busy = (d: DeskCore) => ((status(d)?.operation ?? "") !== "" ? OPERATION_SENTENCE : undefined);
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
  action("gitPull", "Pull", (d) => void gitOf(d.model).run("pull"), busy);
  action("gitFetch", "Fetch", (d) => void gitOf(d.model).run("fetch"));
  action("gitStash", "Stash changes...", (d) => d.model.openDialog({ kind: "stash", projectId: d.model.store.get().projectId ?? "", checkout: d.model.gitCheckout() }), (d) => busy(d) ?? (changes(d) === 0 ? "No changes to stash" : undefined));
  action("gitUndoCommit", "Undo last commit...", (d) => void gitOf(d.model).undoLastCommit(), (d) => busy(d) ?? (status(d)?.head === "" ? "Nothing is committed yet" : undefined));
  action("gitBranches", "Branches...", (d) => d.model.openDialog({ kind: "branches" }));
  action("gitLog", "Git log", (d) => d.model.open({ kind: "gitLog" }));
  action("gitStashes", "Stashes", (d) => d.model.open({ kind: "stashes" }));
  action("compareBranches", "Compare branches", (d) => d.model.open({ kind: "compareBranches" }), undefined, { owner: false });
  action("compareTree", "Compare the working tree with a branch", (d) => d.model.open({ kind: "compareTree" }), undefined, { owner: false });
  action("gitReview", "Review changes", (d) => d.model.showReview());
}
