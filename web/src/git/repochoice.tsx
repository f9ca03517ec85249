// The repository choice of a project folder of several repositories: every
// repository (the grouped changes) or the one the view is narrowed to.

import type { JSX } from "preact";
import { useModel, useStore } from "../app/context";
import { useService } from "../ui/service";
import type { StatusResult } from "../proto.gen";
import { RepoStatus } from "./repostatus";

const ALL = "\n";

// "<path> · <branch>" in the repository choice.
function repoChoice(path: string, branch: string | undefined): string {
  const name = path === "" ? "Project folder" : path;
  return branch !== undefined && branch !== "" ? `${name} · ${branch}` : name;
}

const branchOf = (s: StatusResult | undefined): string | undefined => s?.checkout.branch;

export function RepoChoice({ class: cls }: { class: string }): JSX.Element {
  const model = useModel();
  const st = useStore((s) => ({ repos: s.repos, repo: s.repo, narrowed: s.changesRepo }));
  const reads = useService(RepoStatus, (s) => s.repoStatus);
  return (
    <label class={cls}>
      Repository
      <select
        class="input"
        value={st.narrowed === undefined ? ALL : st.repo}
        onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          if (v === ALL) model.setChangesRepo(undefined);
          else {
            model.setChangesRepo(v);
            model.setRepo(v);
          }
        }}
      >
        <option value={ALL}>All repositories</option>
        {(st.repos ?? []).map((r) => (
          <option key={r.path} value={r.path}>
            {repoChoice(r.path, branchOf(reads[r.path]?.status) ?? (r as { branch?: string }).branch)}
          </option>
        ))}
      </select>
    </label>
  );
}
