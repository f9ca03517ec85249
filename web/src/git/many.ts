// Git across the repositories of a project folder: one commit message into
// each repository that has checked files, and fetch, pull or push of every
// repository that needs it, each failure named by its repository.

import type { AppModel } from "../app/model";
import { sentenceWithDetail } from "../ui/sentences";
import { HostError } from "../link/errors";
import type { Change, StatusResult } from "../proto.gen";
import { type GitRun, gitOf, pathsOf, plural } from "./git";
import { RepoStatus } from "./repostatus";

export interface RepoCommit {
  repo: string;
  head: string;
  changes: readonly Change[];
}

// The key of a change of a repository in the grouped tool's unchecked set.
export const groupedKey = (repo: string, path: string) => (repo === "" ? path : `${repo}/${path}`);

const MOVED = "The branch moved since it was shown. Check the changes and commit again.";

// Commits each repository in turn; what failed stays checked and is reported by repository.
export async function commitAll(model: AppModel, entries: readonly RepoCommit[], message: string): Promise<boolean> {
  const st = model.store.get();
  if (st.projectId === undefined || st.gitBusy !== undefined) return false;
  const done: string[] = [];
  const failures: string[] = [];
  model.store.set({ gitBusy: "commit", gitError: undefined });
  try {
    for (const e of entries) {
      try {
        await model.host.call("vcs.commit", { projectId: st.projectId, checkout: model.repoFolder(e.repo), paths: e.changes.flatMap(pathsOf), message, expectedHead: e.head });
        done.push(e.repo);
        model.store.set((s) => {
          const u = new Set(s.unchecked);
          for (const c of e.changes) u.delete(groupedKey(e.repo, c.path));
          return { unchecked: u };
        });
      } catch (err) {
        failures.push(`${e.repo || "the project folder"}: ${err instanceof HostError && err.code === "conflict" ? MOVED : sentenceWithDetail(err, model.machine)}`);
      } finally {
        model.services.get(RepoStatus).actedOn(e.repo);
      }
    }
  } finally {
    model.store.set({ gitBusy: undefined });
  }
  if (done.length > 0) gitOf(model).rememberMessage(message);
  if (failures.length === 0) model.setCommitMessage("");
  else model.store.set({ gitError: [...(done.length > 0 ? [`Committed to ${done.map((r) => r || "the project folder").join(", ")}.`] : []), ...failures].join("\n") });
  return failures.length === 0;
}

const DONE: Record<GitRun, string> = { fetch: "Fetched", pull: "Pulled", push: "Pushed" };

// Fetch, pull or push in each of the repositories, one after another.
export async function gitAll(model: AppModel, what: GitRun, repos: readonly string[]): Promise<void> {
  const st = model.store.get();
  if (st.projectId === undefined || st.gitBusy !== undefined || repos.length === 0) return;
  const failures: string[] = [];
  let ok = 0;
  model.store.set({ gitBusy: what, gitError: undefined });
  try {
    for (const repo of repos) {
      const where = { projectId: st.projectId, checkout: model.repoFolder(repo) };
      try {
        if (what === "fetch") await model.host.call("vcs.fetch", where);
        else if (what === "pull") await model.host.call("vcs.pull", where);
        else await model.host.call("vcs.push", where);
        ok++;
      } catch (err) {
        failures.push(`${repo || "the project folder"}: ${sentenceWithDetail(err, model.machine)}`);
      } finally {
        model.services.get(RepoStatus).actedOn(repo);
      }
    }
  } finally {
    model.store.set({ gitBusy: undefined });
  }
  if (failures.length > 0) model.store.set({ gitError: failures.join("\n") });
  if (ok > 0) model.announcer.announce(`${DONE[what]} ${plural(ok, "repository", "repositories")}.`);
}

// The repositories that have something to pull or to push.
export function reposTo(what: "pull" | "push", statuses: readonly { repo: string; status?: StatusResult }[]): string[] {
  return statuses.filter((s) => s.status !== undefined && (what === "pull" ? s.status.checkout.behind > 0 : s.status.checkout.ahead > 0)).map((s) => s.repo);
}
