// The one runner of the git operations that can stop on conflicts (switch,
// merge into, rebase onto, cherry-pick, revert, reset, rebase): the first
// conflict opens in a conflict tab and the stop is announced; otherwise the
// success sentence, with an optional action; the status is read again either way.

import type { AppModel } from "../app/model";
import type { ToastAction } from "../app/state";
import type { CommitInfo, OperationResult } from "../proto.gen";
import { shortId } from "./commits";
import { plural } from "./git";
import { RepoStatus } from "./repostatus";

export async function runOperation(m: AppModel, checkout: string, work: () => Promise<OperationResult | unknown>, success: string, action?: ToastAction): Promise<boolean> {
  try {
    const r = (await work()) as OperationResult | undefined;
    const conflicts = r?.conflicts ?? [];
    if (conflicts.length > 0) {
      m.open({ kind: "conflict", checkout, path: conflicts[0]!.path });
      m.announcer.announce(`Stopped with ${plural(conflicts.length, "conflict")} to resolve.`);
      return false;
    }
    if (action !== undefined) m.say(success, action);
    else m.announcer.announce(success);
    return true;
  } finally {
    void m.services.get(RepoStatus).now();
  }
}

// Cherry-pick or revert, the commits in log order.
export function pickOrRevert(m: AppModel, w: { projectId: string; checkout: string }, commits: readonly CommitInfo[], revert: boolean): Promise<boolean> {
  const done = revert ? "Reverted" : "Cherry-picked";
  const said = commits.length === 1 ? `${done} ${shortId(commits[0]!.id)}.` : `${done} ${commits.length} commits.`;
  const params = { ...w, commits: commits.map((c) => c.id) };
  return runOperation(m, w.checkout, () => m.host.call(revert ? "vcs.revertCommit" : "vcs.cherryPick", params), said);
}
