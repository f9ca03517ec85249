// The branches dialog (local and remote branches and tags, filtered, each
// with its actions), the new-tag dialog, and the branch and tag operations
// they run: check out (bringing or stashing uncommitted changes), new branch,
// rename, delete with undo, and tag creation, push and deletion with undo.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import { HostError } from "../link/errors";
import { hasFeature } from "../link/features";
import type { LocalBranch, RefList, Tag } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData, type Data } from "../ui/data";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { shortId } from "./commits";
import { baseName, plural, statusOf } from "./git";
import { runOperation } from "./operations";
import { RepoStatus } from "./repostatus";
import "../theme/views.css";

export interface Where {
  projectId: string;
  checkout: string;
}

// The refs of a checkout; read again when git changes. Watchers cannot read them.
export function useRefs(w: Where): Data<RefList> {
  const access = useAccess();
  return useData((h) => h.call("vcs.refs", w), [w.projectId, w.checkout], { follow: ["vcs.changed"], skip: access.watchOnly });
}

// Git's refusal to switch over uncommitted changes it would overwrite.
export const wouldOverwrite = (text: string) => /local changes to the following files would be overwritten by (checkout|switch)|Please commit your changes or stash them/.test(text);

const refreshStatus = (m: AppModel) => void m.services.get(RepoStatus).now();

async function switchTo(m: AppModel, w: Where, branch: string, remote: boolean): Promise<void> {
  await m.host.call("vcs.switch", { ...w, branch, ...(remote ? { remote: true } : {}) });
}

async function stashAndSwitch(m: AppModel, w: Where, branch: string, remote: boolean): Promise<void> {
  await m.host.call("vcs.stash", { ...w, message: `Before checking out ${branch}` });
  await switchTo(m, w, branch, remote);
  m.announcer.announce(`Checked out ${branch}. Your changes are in Stashes.`);
}

// Check out: at once without uncommitted changes, else asked whether to bring or stash them.
export async function checkOut(m: AppModel, w: Where, branch: string, remote = false): Promise<void> {
  await m.services.get(RepoStatus).now();
  const changes = statusOf(m.services.get(RepoStatus).store.get())?.changes.length ?? 0;
  const askStash = () =>
    m.openDialog({
      kind: "confirm",
      title: `Stash your changes and check out ${branch}?`,
      text: "Your uncommitted changes touch files that differ on that branch, so git will not check it out over them. Stashing keeps them in Stashes, to apply on either branch later.",
      action: "Stash and check out",
      busy: "Stashing...",
      run: () => stashAndSwitch(m, w, branch, remote).finally(() => refreshStatus(m)),
    });
  const plain = async (said: string) => {
    try {
      await switchTo(m, w, branch, remote);
      m.announcer.announce(said);
    } catch (e) {
      if (e instanceof HostError && wouldOverwrite(`${e.message}\n${e.detail}`)) askStash();
      else throw e;
    } finally {
      refreshStatus(m);
    }
  };
  if (changes === 0) return plain(`Checked out ${branch}.`);
  m.openDialog({
    kind: "confirm",
    title: `Check out ${branch} with your uncommitted changes?`,
    text: `${plural(changes, "file has", "files have")} uncommitted changes. Bring them to ${branch}, where they stay uncommitted, or stash them and check it out clean: Stashes keeps them, to apply on either branch later.`,
    action: "Bring them",
    busy: "Checking out...",
    run: () => plain(`Checked out ${branch}. Your uncommitted changes came with it.`),
    other: { action: "Stash and check out", run: () => stashAndSwitch(m, w, branch, remote).finally(() => refreshStatus(m)) },
  });
}

// New branch from a branch, remote branch, tag or commit, switched to.
export function newBranch(m: AppModel, w: Where, from: { name: string; from: string }): void {
  m.openDialog({
    kind: "rename",
    title: `New branch from ${from.name}`,
    label: "Branch name",
    value: "",
    action: "Create",
    run: async (name: string) => {
      try {
        await m.host.call("vcs.branchCreate", { ...w, name, from: from.from, switch: true });
        m.announcer.announce(`Checked out the new branch ${name}.`);
      } finally {
        refreshStatus(m);
      }
    },
  });
}

export function renameBranch(m: AppModel, w: Where, branch: string): void {
  m.openDialog({
    kind: "rename",
    title: `Rename ${branch}`,
    label: "Branch name",
    value: branch,
    run: async (to: string) => {
      await m.host.call("vcs.branchRename", { ...w, name: branch, to });
      m.announcer.announce(`Renamed ${branch} to ${to}.`);
    },
  });
}

// Deletes a branch; unmerged commits are asked about and then deleted with force. Undo recreates it.
export async function deleteBranch(m: AppModel, w: Where, branch: string, force = false): Promise<void> {
  let gone: { commit: string; short: string };
  try {
    gone = await m.host.call("vcs.branchDelete", { ...w, name: branch, ...(force ? { force: true } : {}) });
  } catch (e) {
    if (!force && e instanceof HostError && e.code === "conflict") {
      m.openDialog({
        kind: "confirm",
        title: `Delete ${branch} anyway?`,
        text: `${branch} has commits that are not merged, which no branch will hold once it is deleted. Undo, offered once it is gone, puts the branch back where it was.`,
        action: "Delete anyway",
        busy: "Deleting...",
        danger: true,
        run: () => deleteBranch(m, w, branch, true),
      });
      return;
    }
    throw e;
  }
  m.say(`Deleted ${branch} at ${gone.short}. git branch ${branch} ${gone.short} restores it.`, {
    label: "Undo",
    run: () =>
      void m.host.call("vcs.branchCreate", { ...w, name: branch, from: gone.commit }).then(
        () => m.say(`${branch} is back at ${gone.short}.`),
        (e: unknown) => m.say(`${branch} could not be put back: ${sentence(e, m.machine)}`),
      ),
  });
}

export function newTag(m: AppModel, w: Where, commit: string): void {
  m.openDialog({ kind: "newTag", ...w, commit });
}

async function deleteTag(m: AppModel, w: Where, tag: string, remote: boolean): Promise<void> {
  const r = await m.host.call("vcs.tagDelete", { ...w, name: tag, ...(remote ? { remote: true } : {}) });
  if (remote) return m.announcer.announce(`Deleted the tag ${tag} here and on the remote.`);
  if (!hasFeature(m.store.get().conn, "restoreDropped")) return m.announcer.announce(`Deleted the tag ${tag}.`);
  m.say(`Deleted the tag ${tag}.`, {
    label: "Undo",
    run: () =>
      void m.host.call("vcs.tagRestore", { ...w, name: tag, object: r.object }).then(
        () => m.say(`The tag ${tag} is back.`),
        (e: unknown) => m.say(`Cannot put the tag ${tag} back: ${sentence(e, m.machine)}`),
      ),
  });
}

function deleteTagRemote(m: AppModel, w: Where, tag: string): void {
  m.openDialog({
    kind: "confirm",
    title: `Delete ${tag} on the remote too?`,
    text: "Anyone who fetched the tag keeps it, and anything that points at it, such as a release or a build, loses it. This cannot be undone.",
    action: "Delete on the remote",
    busy: "Deleting...",
    danger: true,
    run: () => deleteTag(m, w, tag, true),
  });
}

// ---- the actions of one entry ----

export type Entry = { kind: "local"; branch: LocalBranch } | { kind: "remote"; name: string } | { kind: "tag"; tag: Tag };

export interface Action {
  label: string;
  danger?: boolean;
  // Runs in the dialog (its failure shown under the actions); may open another dialog.
  run: () => Promise<unknown> | void;
}

export function branchActions(m: AppModel, w: Where, refs: RefList, e: Entry): Action[] {
  const current = refs.current;
  const compare = (name: string): Action[] => (current !== "" ? [{ label: `Compare with ${current}`, run: () => m.open({ kind: "compareBranches", checkout: w.checkout, a: current, b: name }) }] : []);
  if (e.kind === "remote")
    return [{ label: "Check out", run: () => checkOut(m, w, e.name, true) }, { label: "New branch from here...", run: () => newBranch(m, w, { name: e.name, from: e.name }) }, ...compare(e.name)];
  if (e.kind === "tag") {
    const t = e.tag.name;
    const out: Action[] = [
      { label: "New branch from here...", run: () => newBranch(m, w, { name: t, from: `refs/tags/${t}` }) },
      {
        label: "Push tag",
        run: async () => {
          await m.host.call("vcs.tagPush", { ...w, name: t });
          m.announcer.announce(`Pushed the tag ${t}.`);
        },
      },
    ];
    if (hasFeature(m.store.get().conn, "restoreDropped"))
      out.push({ label: "Delete", danger: true, run: () => deleteTag(m, w, t, false) }, { label: "Delete here and on the remote...", danger: true, run: () => deleteTagRemote(m, w, t) });
    else
      out.push({
        label: "Delete...",
        danger: true,
        run: () =>
          m.openDialog({
            kind: "confirm",
            title: `Delete the tag ${t}?`,
            text: "Only the tag here is deleted. If it was pushed, the remote keeps it. This cannot be undone.",
            action: "Delete",
            danger: true,
            run: () => deleteTag(m, w, t, false),
            other: { action: "Delete here and on the remote...", run: () => deleteTagRemote(m, w, t) },
          }),
      });
    return out;
  }
  const b = e.branch.name;
  const fromHere: Action = { label: "New branch from here...", run: () => newBranch(m, w, { name: b, from: `refs/heads/${b}` }) };
  const rename: Action = { label: "Rename...", run: () => renameBranch(m, w, b) };
  if (b === current) return [fromHere, rename];
  const elsewhere = e.branch.worktree !== undefined && e.branch.worktree !== "";
  return [
    ...(elsewhere ? [] : [{ label: "Check out", run: () => checkOut(m, w, b) }]),
    fromHere,
    ...compare(b),
    ...(current !== ""
      ? [
          { label: `Merge into ${current}`, run: () => runOperation(m, w.checkout, () => m.host.call("vcs.integrate", { ...w, branch: b }), `Merged ${b} into ${current}.`) },
          { label: `Rebase ${current} onto ${b}`, run: () => runOperation(m, w.checkout, () => m.host.call("vcs.integrate", { ...w, branch: b, rebase: true }), `Rebased ${current} onto ${b}.`) },
        ]
      : []),
    rename,
    ...(elsewhere ? [] : [{ label: "Delete", danger: true, run: () => deleteBranch(m, w, b) }]),
  ];
}

// ---- texts ----

export function branchLine(b: LocalBranch, current: string): string {
  const parts: string[] = [];
  if (b.name === current) parts.push("checked out here");
  else if (b.worktree !== undefined && b.worktree !== "") parts.push(`checked out in ${baseName(b.worktree)}`);
  if (b.upstream !== undefined && b.upstream !== "") parts.push(`tracks ${b.upstream}`);
  if (!b.merged && b.name !== current) parts.push(`not merged into ${current !== "" ? current : "HEAD"}`);
  return parts.join(", ");
}

export function tagLine(t: Tag): string {
  return `on ${shortId(t.commit)}` + (t.annotated === true && t.subject !== undefined && t.subject !== "" ? `, ${t.subject}` : "");
}

const matches = (name: string, filter: string) => name.toLowerCase().includes(filter.trim().toLowerCase());

// ---- the dialogs ----

const entryKey = (e: Entry) => (e.kind === "local" ? `l:${e.branch.name}` : e.kind === "remote" ? `r:${e.name}` : `t:${e.tag.name}`);
const entryName = (e: Entry) => (e.kind === "local" ? e.branch.name : e.kind === "remote" ? e.name : e.tag.name);

export function BranchesDialog({ close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const projectId = useStore((s) => s.projectId);
  const access = useAccess();
  const w = { projectId: projectId ?? "", checkout: model.gitCheckout() };
  const refs = useRefs(w);
  const [filter, setFilter] = useState("");
  const [picked, setPicked] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);

  const run = async (a: Action) => {
    if (busy) return;
    setBusy(true);
    setError(undefined);
    try {
      await a.run();
      // Done: closed, so that an Undo offered in a toast can be reached (unless another dialog took its place).
      if (model.store.get().dialog?.kind === "branches") close();
    } catch (e) {
      setError(sentence(e, model.machine));
      setBusy(false);
    }
  };

  let body: JSX.Element;
  const r = refs.value;
  if (r === undefined)
    body =
      refs.error !== undefined ? (
        <FieldError text={refs.error} />
      ) : (
        <p class="placeholder" role="status">
          Loading branches...
        </p>
      );
  else {
    const filtering = filter.trim() !== "";
    const local: Entry[] = r.local.filter((b) => matches(b.name, filter)).map((branch) => ({ kind: "local", branch }));
    const remote: Entry[] = r.remote.filter((n) => matches(n, filter)).map((name) => ({ kind: "remote", name }));
    const tags: Entry[] = r.tags.filter((t) => matches(t.name, filter)).map((tag) => ({ kind: "tag", tag }));
    const section = (title: string, entries: Entry[], none: string, noMatch: string) => (
      <section class="refs-section" aria-label={title}>
        <h3 class="refs-title">{title}</h3>
        {entries.length === 0 ? (
          <p class="refs-empty">{filtering ? noMatch : none}</p>
        ) : (
          <ul class="refs-list">
            {entries.map((e) => {
              const key = entryKey(e);
              const name = entryName(e);
              const line = e.kind === "local" ? branchLine(e.branch, r.current) : e.kind === "tag" ? tagLine(e.tag) : "";
              const open = picked === key;
              return (
                <li key={key} class={`refs-row${open ? " is-open" : ""}`}>
                  <button type="button" class="refs-name" aria-expanded={open ? "true" : "false"} onClick={() => (setPicked(open ? undefined : key), setError(undefined))}>
                    {visible(name)}
                    {line !== "" && <span class="refs-line">{visible(line)}</span>}
                  </button>
                  {open && !access.readOnly && (
                    <div class="refs-actions" role="group" aria-label={visible(`Actions for ${name}`)}>
                      {branchActions(model, w, r, e).map((a) => (
                        <OwnerButton key={a.label} small label={visible(a.label)} variant={a.danger ? "danger" : "secondary"} busy={busy} busyLabel="Working..." onClick={() => run(a)} />
                      ))}
                      <FieldError text={error} />
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    );
    body =
      filtering && local.length + remote.length + tags.length === 0 ? (
        <p class="refs-empty">
          No branch or tag matches. <Button small variant="link" label="Clear filter" onClick={() => setFilter("")} />
        </p>
      ) : (
        <div class="refs">
          {section("Local", local, "No local branches.", "No local branch matches.")}
          {section("Remote", remote, "No remote branches.", "No remote branch matches.")}
          {section("Tags", tags, "No tags.", "No tag matches.")}
          {r.moreTags === true && <p class="log-note">{`Only the newest ${r.tags.length} tags are listed.`}</p>}
        </div>
      );
  }
  return (
    <Dialog title="Branches" onCancel={close} wide class="branches-dialog">
      <div class="dialog-body">
        <label class="field">
          <span class="field-label">Filter</span>
          <input class="input" value={filter} data-initial-focus="" onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        </label>
        {body}
      </div>
      <DialogButtons>
        <Button label="Close" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

export function NewTagDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const w = { projectId: String(record.projectId ?? ""), checkout: String(record.checkout ?? "") };
  const commit = String(record.commit ?? "");
  const [name, setName] = useState("");
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const short = shortId(commit);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || name.trim() === "") return;
    setBusy(true);
    setError(undefined);
    try {
      await model.host.call("vcs.tagCreate", { ...w, name: name.trim(), commit, ...(message.trim() !== "" ? { message } : {}) });
      model.announcer.announce(`Tagged ${short} as ${name.trim()}.`);
      close();
    } catch (err) {
      setError(sentence(err, model.machine));
      setBusy(false);
    }
  };
  return (
    <Dialog title={`New tag on ${short}`} onCancel={busy ? undefined : close}>
      <form class="dialog-body" onSubmit={submit}>
        <label class="field">
          <span class="field-label">Tag name</span>
          <input class="input" value={name} data-initial-focus="" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span class="field-label">Message (makes an annotated tag)</span>
          <textarea class="input" rows={3} value={message} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
        </label>
        <p class="dialog-note">Without a message the tag is lightweight. Push it from Branches.</p>
        <FieldError text={error} />
        <DialogButtons>
          <Button label="Create" variant="primary" submit busy={busy} busyLabel="Creating..." disabledReason={name.trim() === "" ? "Name the tag" : undefined} />
          <Button label="Cancel" onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}
