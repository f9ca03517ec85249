// The Changes tool window for one checkout: the changed files with their check
// boxes, the commit message and its notes, amend and the undo of the last
// commit, the cards of a rejected push and a stale lock, and the footer with
// the branch, stash, fetch, pull and push. A folder that is not a git
// repository offers to become one.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, OwnerButton } from "../ui/button";
import { clipboardText, isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useContextMenu } from "../ui/contextmenu";
import { visible } from "../ui/escape";
import { openMenu, type MenuItem } from "../ui/menu";
import { Banner } from "../ui/banner";
import { hasFeature } from "../link/features";
import { addToGitignore, fileBuffers } from "../files/fileops";
import { GroupedChanges } from "./grouped";
import { RepoChoice } from "./repochoice";
import { ShelfList, shelve } from "./shelf";
import { BisectCard } from "./bisect";
import { OperationCard } from "./operation";
import { overlaps, writingNotice } from "./notices";
import type { PaneViewProps } from "../desk/registry";
import { useMaybeDesk } from "../desk/context";
import type { Change, StatusResult } from "../proto.gen";
import {
  aheadBehind,
  baseName,
  commitBlocked,
  commitLabel,
  commitWay,
  firstLineNote,
  gitHint,
  gitOf,
  isChecked,
  isUntracked,
  noChangesText,
  partlyStagedNote,
  pathsOf,
  plural,
  recentMenu,
  statusOf,
  unstageOffered,
} from "./git";
import { Icon } from "../desk/icons";
import { RepoStatus } from "./repostatus";
import { useService } from "../ui/service";
import "../theme/views.css";
import { Sessions } from "../sessions/service";

const LETTER_NAMES: Record<string, string> = { M: "changed", A: "added", D: "deleted", R: "renamed", C: "copied", "?": "new, not in git", U: "in conflict" };

function stateText(c: Change): string {
  if (c.conflict) return "conflict";
  const l = c.index.trim() !== "" && c.index !== "." ? c.index : c.worktree;
  return LETTER_NAMES[l] ?? "changed";
}

export function ChangesPane(_: PaneViewProps): JSX.Element {
  const model = useModel();
  const git = gitOf(model);
  const st = {
    ...useStore((s) => ({
      projectId: s.projectId,
      unchecked: s.unchecked,
      ticked: s.ticked,
      message: s.commitMessage,
      amending: s.amending,
      gitBusy: s.gitBusy,
      gitError: s.gitError,
      pushRejected: s.pushRejected,
      conn: s.conn,
      projects: s.projects,
      repos: s.repos,
      place: s.checkout,
      changesRepo: s.changesRepo,
    })),
    ...useService(RepoStatus, (s) => ({ status: s.status, statusError: s.statusError })),
    sessions: useService(Sessions, (s) => s.sessions),
  };
  const access = useAccess();
  const box = useRef<HTMLTextAreaElement>(null);
  const desk = useMaybeDesk();
  const menu = useContextMenu();

  useEffect(() => {
    if (st.projectId !== undefined && st.status === undefined && st.statusError === undefined) void git.refreshStatus();
  }, [st.projectId, st.status === undefined]);

  // An operation that newly shows with its merge message fills an empty box.
  const op0 = statusOf(st)?.operation ?? "";
  const lastOp = useRef(op0);
  useEffect(() => {
    const s = statusOf(st);
    const was = lastOp.current;
    lastOp.current = op0;
    if (s === undefined || op0 === "" || was !== "" || st.message.trim() !== "" || st.amending !== undefined) return;
    if (s.mergeMessage !== undefined && s.mergeMessage !== "") model.setCommitMessage(s.mergeMessage);
  }, [op0]);

  // The box as the user left it while the last commit is read, so that a
  // render in between does not untick it.
  const [amendWanted, setAmendWanted] = useState<boolean | undefined>(undefined);

  // The writing notice is read again every 10 s while a session has writes.
  const [now, setNow] = useState(() => Date.now());
  const writes = (st.sessions ?? []).some((s) => (s.writes ?? []).length > 0);
  useEffect(() => {
    if (!writes) return;
    const t = setInterval(() => setNow(Date.now()), 10000);
    return () => clearInterval(t);
  }, [writes]);

  if (st.projectId === undefined) return <div class="changes" />;
  const several = (st.repos?.length ?? 0) > 1 && st.place === "";
  if (several && st.changesRepo === undefined) return <GroupedChanges />;
  const choice = several ? <RepoChoice class="changes-repo" /> : null;
  if (st.status === "nogit") return <NoGit />;
  const status = statusOf(st);
  if (status === undefined) {
    if (st.statusError !== undefined)
      return (
        <div class="changes">
          <Banner tone="error" title="The changes could not be read" actions={<Button small label="Try again" onClick={() => git.statusNow()} />}>
            {st.statusError}
          </Banner>
        </div>
      );
    return (
      <div class="changes">
        <p class="placeholder" role="status">
          Loading changes...
        </p>
      </div>
    );
  }

  const checked = status.changes.filter((c) => isChecked(status, c, st));
  const facts = { status, checked, message: st.message, amending: st.amending !== undefined, stagedCommit: hasFeature(st.conn, "stagedCommit") };
  const blocked = commitBlocked(facts);
  const way = commitWay(facts);
  const busy = st.gitBusy !== undefined;
  const ro = access.readOnly;
  const checkout = model.gitCheckout();
  const project = st.projects?.find((p) => p.id === st.projectId);
  const amendBlocked = git.amendBlocked();
  const op = status.operation !== undefined && status.operation !== "" ? "Finish or abort the operation in progress first" : undefined;

  const setChecked = (paths: readonly string[], on: boolean) => git.setChecked(paths, on);
  // "Checked files" actions: the checked ones when this row is among several checked, else this file.
  const targets = (c: Change) => (checked.length > 1 && checked.includes(c) ? checked : [c]);

  const commit = async (whole: boolean) => {
    if (await git.commit(checked, whole)) box.current?.focus();
  };

  const touchedBy = (c: Change): string[] =>
    (st.sessions ?? [])
      .filter((s) => s.projectId === st.projectId && s.state !== "exited" && (s.filesTouched ?? []).some((f) => f === c.path || f.endsWith(`/${c.path}`)))
      .map((s) => s.name);

  const openDiff = (c: Change) =>
    c.conflict ? model.open({ kind: "conflict", checkout, path: c.path }) : model.open({ kind: "diff", checkout, path: c.path, ...(c.from !== undefined && c.from !== "" ? { from: c.from } : {}) });

  const stash = (cs: readonly Change[] | undefined) => {
    const what = cs === undefined ? "" : cs.length === 1 ? ` to ${baseName(cs[0]!.path)}` : ` to ${cs.length} checked files`;
    model.openDialog({ kind: "stash", projectId: st.projectId!, checkout, what, ...(cs !== undefined ? { paths: cs.flatMap(pathsOf) } : {}) });
  };

  const copyPatch = async (cs: readonly Change[]) => {
    try {
      const r = await model.host.call("vcs.patch", { projectId: st.projectId!, checkout, paths: cs.flatMap(pathsOf) });
      if (r.truncated) return model.say("The patch is too large to copy.");
      if (r.binary) return model.say("A binary file's changes cannot be copied as a patch.");
      if (r.diff === "") return model.say("There are no changes to copy.");
      await navigator.clipboard.writeText(r.diff);
      model.announcer.announce(cs.length === 1 ? `Copied the patch of ${baseName(cs[0]!.path)}.` : `Copied the patch of ${cs.length} files.`);
    } catch (e) {
      model.failed("", e);
    }
  };

  const rowItems = (c: Change): MenuItem[] => {
    const t = targets(c);
    const several = t.length > 1;
    const items: MenuItem[] = [
      { label: c.conflict ? "Resolve conflict" : "Show diff", run: () => openDiff(c) },
      { label: "Open file", run: () => model.openFile(model.gitFile(c.path)) },
    ];
    if (unstageOffered(c)) items.push({ label: "Unstage", separated: true, owner: true, disabled: ro, run: () => void git.unstage(c) });
    items.push({ label: "Revert...", separated: !unstageOffered(c), owner: true, disabled: ro, run: () => git.revert([c]) });
    if (several) items.push({ label: `Revert ${t.length} checked files...`, owner: true, danger: true, disabled: ro, run: () => git.revert(t) });
    if (!isUntracked(c)) items.push({ label: several ? `Stash ${t.length} checked files...` : "Stash this file...", separated: true, owner: true, disabled: ro || op !== undefined, run: () => stash(t) });
    if (!c.conflict) items.push({ label: several ? `Shelve ${t.length} checked files...` : "Shelve this file...", owner: true, disabled: ro, run: () => shelve(model, checkout, t.map((x) => x.path)) });
    if (isUntracked(c))
      items.push({ label: "Add to .gitignore", owner: true, disabled: ro, run: () => void addToGitignore(model, { projectId: st.projectId!, checkout: st.place, path: model.gitFile(".gitignore") }, c.path.replace(/\/$/, ""), c.path.endsWith("/")) });
    if (!isUntracked(c)) items.push({ label: several ? `Copy ${t.length} checked files as a patch` : "Copy as patch", run: () => void copyPatch(t) });
    return items;
  };

  const rowKeys = (e: KeyboardEvent) => {
    const li = (e.target as Element).closest("li");
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const next = e.key === "ArrowDown" ? li?.nextElementSibling : li?.previousElementSibling;
      const target = next?.querySelector<HTMLElement>(".change-name");
      if (target) {
        e.preventDefault();
        target.focus();
      }
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      box.current?.focus();
    }
  };

  const notes: { text: string; warn?: boolean }[] = [];
  const amendNote = git.amendNote();
  if (amendNote !== undefined) notes.push({ text: amendNote.text, warn: amendNote.warn });
  const first = firstLineNote(st.message);
  if (first !== undefined) notes.push({ text: first });
  const partly = partlyStagedNote(facts, model.machine);
  if (partly !== undefined) notes.push({ text: partly });
  const dirty = new Set(fileBuffers(model).dirty().map((b) => b.ref.path));
  const unsaved = checked.filter((c) => dirty.has(model.gitFile(c.path))).length;
  if (unsaved > 0) notes.push({ text: `${plural(unsaved, "checked file")} ${unsaved === 1 ? "has" : "have"} unsaved edits that will not be committed.` });

  const recent = recentMenu(git.recent());
  const folder = status.checkout.path;
  const cards = overlaps(st.sessions ?? [], folder, baseName(folder));
  const writing = writingNotice(st.sessions ?? [], st.projectId, folder, new Set(checked.map((c) => c.path)), Math.max(now, Date.now()));
  const branch = status.checkout.branch;
  const error = st.gitError;
  const allChecked = status.changes.length > 0 && checked.length === status.changes.length;

  return (
    <div class="changes">
      {choice}
      {status.staleLock === true && (
        <Banner tone="warning" title="The repository is locked" actions={<OwnerButton small label="Unlock" busyLabel="Unlocking..." onClick={async () => {
          if (await model.attempt(() => model.host.call("vcs.unlock", { projectId: st.projectId!, checkout }))) model.announcer.announce("The repository is unlocked.");
          void git.statusNow();
        }} />}>
          A git command that stopped part way left this repository locked, so commits and other git actions fail. No git is running now, so the lock can be removed safely.
        </Banner>
      )}
      {st.pushRejected !== undefined && (
        <Banner
          tone="warning"
          title="Push rejected"
          actions={
            <>
              <OwnerButton small label="Pull, then push" busyLabel="Working..." onClick={() => git.pullThenPush()} />
              <OwnerButton small label="Push..." onClick={() => model.openDialog({ kind: "push" })} />
            </>
          }
        >
          <p>{gitHint(st.pushRejected) ?? ""}</p>
          {/* The host's own sentence in place of git's words says what the hint says. */}
          {!/^push rejected: the remote has commits this branch does not\.[^\n]*$/i.test(st.pushRejected.trim()) && <pre class="git-output" tabIndex={0}>{st.pushRejected.replace(/^git push failed\n?/, "")}</pre>}
        </Banner>
      )}
      {cards.map((c) => (
        <Banner key={c.title} tone="warning" title={c.title}>
          {c.text}
        </Banner>
      ))}
      <OperationCard status={status} checkout={checkout} />
      <BisectCard status={status} checkout={checkout} />
      {status.changes.length === 0 ? (
        <p class="changes-none">{noChangesText(status)}</p>
      ) : (
        <>
          <label class="changes-all">
            <input type="checkbox" checked={allChecked} ref={(el) => {
              if (el) el.indeterminate = !allChecked && checked.length > 0;
            }} onChange={(e) => setChecked(status.changes.map((c) => c.path), (e.target as HTMLInputElement).checked)} />
            {`${plural(status.changes.length, "change")}, ${checked.length} checked`}
          </label>
          <ul class="changes-list" aria-label="Changed files" ref={menu.node} onKeyDown={rowKeys}>
            {status.changes.map((c) => {
              const sessions = touchedBy(c);
              return (
                <li key={c.path} class="change-row" onContextMenu={(e) => menu.open(e, rowItems(c))}>
                  <input type="checkbox" aria-label={c.path} checked={isChecked(status, c, st)} onChange={(e) => setChecked([c.path], (e.target as HTMLInputElement).checked)} />
                  <div class="change-main">
                    <button type="button" class="change-name" title={c.conflict ? `Resolve conflict in ${c.path}` : `Show diff of ${c.path}`} onClick={() => openDiff(c)}>
                      <span class={`change-mark is-${stateText(c).replace(/[^a-z]/g, "")}`} aria-hidden="true">
                        {c.conflict ? "C" : isUntracked(c) ? "U" : (c.index.trim() !== "" && c.index !== "." ? c.index : c.worktree)}
                      </span>
                      {visible(baseName(c.path))}
                      <span class="change-dir">{visible(c.from !== undefined && c.from !== "" ? `${c.from} → ${c.path}` : c.path.includes("/") ? c.path.slice(0, c.path.lastIndexOf("/")) : "")}</span>
                    </button>
                    <span class="change-sub">{c.conflict ? "conflict" : sessions.length > 0 ? sessions.join(", ") : `${stateText(c)}, no session recorded`}</span>
                  </div>
                  {unstageOffered(c) && <OwnerButton small variant="link" label="Unstage" aria-label={`Unstage ${c.path}`} onClick={() => git.unstage(c)} />}
                  <OwnerButton small variant="link" label="Revert" aria-label={`Revert ${c.path}`} onClick={() => git.revert([c])} />
                  <button type="button" class="change-more" aria-label={`More for ${c.path}`} onClick={(e) => openMenu({ items: rowItems(c), anchor: e.currentTarget as Element, label: `More for ${c.path}` })}>
                    <Icon name="more" size={14} />
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}
      <ShelfList />
      <div class="commit-form">
        <textarea
          ref={box}
          class="input commit-message"
          aria-label="Commit message"
          placeholder={`Commit message (${isMac() ? "Cmd" : "Ctrl"}+Enter commits)`}
          rows={3}
          value={st.message}
          disabled={ro}
          onInput={(e) => model.setCommitMessage((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void commit(false);
            } else if (e.key === "Escape" && !e.shiftKey) {
              // The box keeps its text; Escape goes back to the editor as from the rest of the tool.
              e.preventDefault();
              desk?.focusEditor();
            }
          }}
        />
        <p class="commit-writing" aria-live="polite">
          {writing ?? ""}
        </p>
        {notes.length > 0 && (
          <ul class="commit-notes" aria-live="polite">
            {notes.map((n, i) => (
              <li key={i} class={n.warn ? "is-warn" : ""}>
                {n.text}
              </li>
            ))}
          </ul>
        )}
        <div class="commit-options">
          <label class={amendBlocked !== undefined ? "is-disabled" : ""} title={amendBlocked}>
            <input
              type="checkbox"
              checked={amendWanted ?? st.amending !== undefined}
              disabled={ro || amendBlocked !== undefined}
              onChange={(e) => {
                if (!(e.target as HTMLInputElement).checked) return git.stopAmend();
                setAmendWanted(true);
                void git.startAmend().finally(() => setAmendWanted(undefined));
              }}
            />
            Amend last commit
          </label>
          <Button
            small
            variant="link"
            label="Recent messages"
            {...(recent.length === 0 ? { disabledReason: "No message has been committed here yet" } : {})}
            onClick={(e) =>
              openMenu({
                items: recent.map((r) => ({ label: r.first, run: () => model.setCommitMessage(r.message) })),
                anchor: e.currentTarget as Element,
                label: "Recent messages",
                filter: "Filter recent messages",
              })
            }
          />
          <OwnerButton small variant="link" label="Undo last commit..." {...(amendBlocked !== undefined ? { disabledReason: amendBlocked } : {})} onClick={() => git.undoLastCommit()} />
          <Button small variant="link" label="Compare with branch..." {...(status.head === "" ? { disabledReason: "Nothing is committed yet" } : {})} onClick={() => model.open({ kind: "compareTree", checkout })} />
          <Button small variant="link" label="Compare branches..." {...(status.head === "" ? { disabledReason: "Nothing is committed yet" } : {})} onClick={() => model.open({ kind: "compareBranches", checkout })} />
          <OwnerButton small variant="link" label="Apply patch from clipboard..." onClick={() => clipboardText().then((text) => git.applyPatch(text, "the clipboard"), (e: unknown) => model.say(e instanceof Error ? e.message : String(e)))} />
        </div>
        {error !== undefined && (
          <div class="git-error" role="alert">
            {gitHint(error) !== undefined && <p class="git-hint">{gitHint(error)}</p>}
            <pre class="git-output" tabIndex={0}>{error}</pre>
          </div>
        )}
        <div class="commit-buttons">
          <OwnerButton
            variant="primary"
            label={commitLabel(facts, way)}
            busy={st.gitBusy === "commit"}
            busyLabel="Committing..."
            {...(blocked !== undefined ? { disabledReason: blocked } : busy && st.gitBusy !== "commit" ? { disabledReason: "Wait for git to finish" } : {})}
            onClick={() => commit(false)}
          />
          {way === "staged" && <OwnerButton label={st.amending !== undefined ? "Amend with whole files" : "Commit whole files"} {...(blocked !== undefined ? { disabledReason: blocked } : {})} onClick={() => commit(true)} />}
          <Button label="Git log" variant="link" onClick={() => model.open({ kind: "gitLog", checkout })} />
        </div>
      </div>
      <footer class="changes-foot">
        <p class="changes-branch">
          <Button small variant="link" label={branch === "" ? "Detached HEAD" : branch} aria-label={branch === "" ? "Branches, on a detached HEAD" : `Branches, on ${branch}`} onClick={() => model.openDialog({ kind: "branches" })} />
          <span>{aheadBehind(status.checkout as StatusResult["checkout"] & { newBranch?: boolean })}</span>
        </p>
        <div class="changes-actions">
          <OwnerButton small label="Stash..." {...(op !== undefined ? { disabledReason: op } : status.changes.length === 0 ? { disabledReason: "No changes to stash" } : {})} onClick={() => stash(undefined)} />
          <Button small label="Stashes" onClick={() => model.open({ kind: "stashes", checkout })} />
          <OwnerButton small label="Fetch" busy={st.gitBusy === "fetch"} busyLabel="Fetching..." {...(busy && st.gitBusy !== "fetch" ? { disabledReason: "Wait for git to finish" } : {})} onClick={() => git.run("fetch")} />
          <OwnerButton small label="Pull" busy={st.gitBusy === "pull"} busyLabel="Pulling..." {...(busy && st.gitBusy !== "pull" ? { disabledReason: "Wait for git to finish" } : {})} onClick={() => git.run("pull")} />
          <OwnerButton small label="Push..." {...(busy ? { disabledReason: "Wait for git to finish" } : {})} onClick={() => model.openDialog({ kind: "push" })} />
        </div>
        {project?.pullMode !== undefined && project.pullMode !== "" && (
          <p class="changes-pullmode">
            {project.pullMode === "rebase" ? "Pull rebases here." : "Pull merges here."}{" "}
            <OwnerButton small variant="link" label="Ask again" onClick={() => model.attempt(async () => model.replaceProject(await model.host.call("projects.setPullMode", { projectId: st.projectId! })))} />
          </p>
        )}
      </footer>
    </div>
  );
}

export function NoGit(): JSX.Element {
  const model = useModel();
  const conn = useStore((s) => s.conn);
  const can = hasFeature(conn, "gitInit");
  return (
    <div class="changes">
      <div class="empty-state">
        <p class="empty-title">This folder is not a git repository</p>
        <p class="empty-text">Changes, worktrees and review need git. Files, the editor and Claude still work.</p>
        <p class="empty-text">
          Make it one to commit from here, give each session a branch and worktree of its own, and review a session's work before it is merged. Nothing is committed: its files become changes for your first commit.
        </p>
        <OwnerButton label="Create a git repository" busyLabel="Creating..." {...(!can ? { disabledReason: `Update Quillmere on ${model.machine} to make this folder a git repository.` } : {})} onClick={() => gitOf(model).init()} />
      </div>
    </div>
  );
}
