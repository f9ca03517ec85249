// The Changes tool for a project folder of several repositories: a group per
// repository with its changes, one message committed into every repository
// that has checked files, and fetch, pull and push across them.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { Button, OwnerButton } from "../ui/button";
import { copyText, isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { openMenu } from "../ui/menu";
import type { Change } from "../proto.gen";
import { aheadBehind, baseName, gitHint, gitOf, plural, recentMenu } from "./git";
import { commitAll, gitAll, groupedKey, reposTo } from "./many";
import { Icon } from "../desk/icons";
import { RepoStatus } from "./repostatus";
import { useService, useServiceOf } from "../ui/service";
import "../theme/views.css";

const GROUP_ROWS = 500;

export function GroupedChanges(): JSX.Element {
  const model = useModel();
  const git = gitOf(model);
  const access = useAccess();
  const repoStatus = useServiceOf(RepoStatus);
  const st = {
    ...useStore((s) => ({ repos: s.repos ?? [], unchecked: s.unchecked, message: s.commitMessage, gitBusy: s.gitBusy, gitError: s.gitError })),
    ...useService(RepoStatus, (s) => ({ reads: s.repoStatus, collapsed: s.collapsedRepos })),
  };
  useEffect(() => {
    repoStatus.showGrouped(true);
    return () => repoStatus.showGrouped(false);
  }, []);

  const groups = st.repos.map((r) => {
    const read = st.reads[r.path];
    // A failed read stands, whatever an earlier read said.
    const status = read?.error === undefined ? read?.status : undefined;
    return { repo: r.path, read, status, checked: (status?.changes ?? []).filter((c) => !st.unchecked.has(groupedKey(r.path, c.path))) };
  });
  const withChecked = groups.filter((g) => g.checked.length > 0 && g.status !== undefined);
  const checkedCount = withChecked.reduce((n, g) => n + g.checked.length, 0);
  const blocked = checkedCount === 0 ? "No file is checked" : st.message.trim() === "" ? "Write a commit message" : undefined;
  const label = withChecked.length > 1 ? `Commit to ${withChecked.length} repositories` : checkedCount > 0 ? `Commit ${checkedCount}` : "Commit";
  const busy = st.gitBusy !== undefined;
  const ro = access.readOnly ? (access.why ?? "Not connected") : undefined;
  const statuses = groups.map((g) => ({ repo: g.repo, ...(g.status !== undefined ? { status: g.status } : {}) }));
  const toPull = reposTo("pull", statuses);
  const toPush = reposTo("push", statuses);
  const recent = recentMenu(git.recent());
  const why = (none: string, list: readonly string[]) => ro ?? (busy ? "Wait for git to finish" : list.length === 0 ? none : undefined);

  const setChecked = (repo: string, paths: readonly string[], on: boolean) =>
    model.store.set((s) => {
      const u = new Set(s.unchecked);
      for (const p of paths) on ? u.delete(groupedKey(repo, p)) : u.add(groupedKey(repo, p));
      return { unchecked: u };
    });
  const narrow = (repo: string) => {
    model.setChangesRepo(repo);
    model.setRepo(repo);
  };
  const openDiff = (repo: string, c: Change) => model.open({ kind: c.conflict ? "conflict" : "diff", checkout: model.repoFolder(repo), path: c.path });

  return (
    <div class="changes is-grouped">
      {groups.map((g) => {
        const folded = st.collapsed.has(g.repo);
        const changes = g.status?.changes ?? [];
        const name = g.repo === "" ? "Project folder" : g.repo;
        const line = g.status !== undefined ? `${g.status.checkout.branch || "Detached HEAD"}, ${aheadBehind(g.status.checkout)}, ${plural(changes.length, "change")}` : g.read?.error !== undefined ? "Could not be read" : "Reading...";
        const all = changes.length > 0 && g.checked.length === changes.length;
        return (
          <section key={g.repo} class="repo-group" aria-label={name}>
            <div class="repo-head">
              <input type="checkbox" aria-label={`All changes of ${name}`} disabled={changes.length === 0} checked={all} ref={(el) => {
                if (el) el.indeterminate = !all && g.checked.length > 0;
              }} onChange={(e) => setChecked(g.repo, changes.map((c) => c.path), (e.target as HTMLInputElement).checked)} />
              <button type="button" class="repo-name" aria-expanded={!folded} onClick={() => repoStatus.toggleRepo(g.repo)}>
                {visible(name)}
              </button>
              <span class="repo-line">{line}</span>
              <button
                type="button"
                class="change-more"
                aria-label={`More for ${name}`}
                onClick={(e) =>
                  openMenu({
                    anchor: e.currentTarget as Element,
                    label: `More for ${name}`,
                    items: [
                      { label: "Show only this repository", run: () => narrow(g.repo) },
                      { label: "Git log", run: () => model.open({ kind: "gitLog", checkout: model.repoFolder(g.repo) }) },
                      { label: "Review", run: () => model.open({ kind: "review", checkout: model.repoFolder(g.repo) }) },
                      { label: "Copy path", run: () => void copyText(model.repoFolder(g.repo)).catch((err) => model.say(err instanceof Error ? err.message : String(err))) },
                    ],
                  })
                }
              >
                <Icon name="more" size={14} />
              </button>
            </div>
            {!folded && g.read?.error !== undefined && <p class="repo-error">{g.read.error}</p>}
            {!folded && g.status !== undefined && changes.length === 0 && <p class="changes-none">No changes</p>}
            {!folded && changes.length > 0 && (
              <ul class="changes-list" aria-label={`Changed files of ${name}`}>
                {changes.slice(0, GROUP_ROWS).map((c) => (
                  <li key={c.path} class="change-row">
                    <input type="checkbox" aria-label={groupedKey(g.repo, c.path)} checked={!st.unchecked.has(groupedKey(g.repo, c.path))} onChange={(e) => setChecked(g.repo, [c.path], (e.target as HTMLInputElement).checked)} />
                    <div class="change-main">
                      <button type="button" class="change-name" title={c.conflict ? `Resolve conflict in ${c.path}` : `Show diff of ${c.path}`} onClick={() => openDiff(g.repo, c)}>
                        {visible(baseName(c.path))}
                        <span class="change-dir">{visible(c.path.includes("/") ? c.path.slice(0, c.path.lastIndexOf("/")) : "")}</span>
                      </button>
                    </div>
                    <OwnerButton small variant="link" label="Revert" aria-label={`Revert ${groupedKey(g.repo, c.path)}`} onClick={() => git.revert([c], model.repoFolder(g.repo), g.repo)} />
                  </li>
                ))}
              </ul>
            )}
            {!folded && changes.length > GROUP_ROWS && <Button small variant="link" label={`Show all ${changes.length} changes of ${name}`} onClick={() => narrow(g.repo)} />}
          </section>
        );
      })}
      <div class="commit-form">
        <textarea
          class="input commit-message"
          aria-label="Commit message"
          placeholder={`Commit message (${isMac() ? "Cmd" : "Ctrl"}+Enter commits)`}
          rows={3}
          value={st.message}
          disabled={access.readOnly}
          onInput={(e) => model.setCommitMessage((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && blocked === undefined) {
              e.preventDefault();
              void commitAll(model, withChecked.map((g) => ({ repo: g.repo, head: g.status!.head, changes: g.checked })), st.message);
            }
          }}
        />
        <div class="commit-options">
          <Button
            small
            variant="link"
            label="Recent messages"
            {...(recent.length === 0 ? { disabledReason: "No message has been committed here yet" } : {})}
            onClick={(e) => openMenu({ items: recent.map((r) => ({ label: r.first, run: () => model.setCommitMessage(r.message) })), anchor: e.currentTarget as Element, label: "Recent messages", filter: "Filter recent messages" })}
          />
        </div>
        {st.gitError !== undefined && (
          <div class="git-error" role="alert">
            {gitHint(st.gitError) !== undefined && <p class="git-hint">{gitHint(st.gitError)}</p>}
            <pre class="git-output" tabIndex={0}>{st.gitError}</pre>
          </div>
        )}
        <div class="commit-buttons">
          <OwnerButton
            variant="primary"
            label={label}
            busy={st.gitBusy === "commit"}
            busyLabel="Committing..."
            {...(blocked !== undefined ? { disabledReason: blocked } : busy ? { disabledReason: "Wait for git to finish" } : {})}
            onClick={() => commitAll(model, withChecked.map((g) => ({ repo: g.repo, head: g.status!.head, changes: g.checked })), st.message)}
          />
        </div>
      </div>
      <footer class="changes-foot">
        <p class="changes-branch">{plural(st.repos.length, "repository", "repositories")}</p>
        <div class="changes-actions">
          <OwnerButton small label="Fetch" busy={st.gitBusy === "fetch"} busyLabel="Fetching..." {...(busy && st.gitBusy !== "fetch" ? { disabledReason: "Wait for git to finish" } : {})} onClick={() => gitAll(model, "fetch", st.repos.map((r) => r.path))} />
          <OwnerButton small label={`Pull ${plural(toPull.length, "repository", "repositories")}`} busy={st.gitBusy === "pull"} busyLabel="Pulling..." {...(why("Nothing to pull", toPull) !== undefined && st.gitBusy !== "pull" ? { disabledReason: why("Nothing to pull", toPull)! } : {})} onClick={() => gitAll(model, "pull", toPull)} />
          <OwnerButton small label={`Push ${plural(toPush.length, "repository", "repositories")}`} busy={st.gitBusy === "push"} busyLabel="Pushing..." {...(why("Nothing to push", toPush) !== undefined && st.gitBusy !== "push" ? { disabledReason: why("Nothing to push", toPush)! } : {})} onClick={() => gitAll(model, "push", toPush)} />
        </div>
      </footer>
    </div>
  );
}
