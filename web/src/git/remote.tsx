// The push dialog (what would go, read from the host's plan, with the warning
// when commits on the remote are replaced) and the pull choice asked when a
// pull finds the branches diverged.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import type { CommitInfo, PushPlan } from "../proto.gen";
import { Button } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useData } from "../ui/data";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { shortId } from "./commits";
import { gitOf } from "./git";
import "../theme/views.css";

// Nothing to send: no commit, no branch to make, nothing replaced.
export const nothingToPush = (p: PushPlan) => p.commits.length === 0 && p.newBranch !== true && p.replaced.length === 0;

export function replacedWarning(p: PushPlan): string {
  const at = `${p.remote}/${p.target}`;
  const what = p.replaced.length === 1 && p.moreReplaced !== true ? "this commit" : "these commits";
  return `This replaces commits on ${at}. The branch no longer has ${what}, after an amend or a rebase. Anyone who already has them keeps the old ones, and their next pull will not go cleanly. The push is refused if ${at} has moved since the last fetch.`;
}

function CommitList({ commits, more, label }: { commits: readonly CommitInfo[]; more: boolean; label: string }): JSX.Element {
  return (
    <ul class="push-commits" aria-label={label}>
      {commits.map((c) => (
        <li key={c.id}>
          <span class="push-id" title={c.id}>
            {shortId(c.id)}
          </span>{" "}
          {visible(c.subject)}
        </li>
      ))}
      {more && <li>and more</li>}
    </ul>
  );
}

export function PushDialog({ close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const projectId = useStore((s) => s.projectId);
  const w = { projectId: projectId ?? "", checkout: model.gitCheckout() };
  const plan = useData((h) => h.call("vcs.pushPlan", w), [w.projectId, w.checkout]);
  const [track, setTrack] = useState(true);
  const p = plan.value;
  const replacing = p !== undefined && p.replaced.length > 0;
  const push = () => {
    if (p === undefined) return;
    close();
    void gitOf(model).run("push", { ...(replacing && p.lease !== undefined ? { lease: p.lease } : {}), ...(p.newBranch === true && !track ? { noUpstream: true } : {}) });
  };
  let body: JSX.Element;
  if (p === undefined)
    body =
      plan.error !== undefined ? (
        <FieldError text={plan.error} />
      ) : (
        <p class="placeholder" role="status">
          Working out what would go...
        </p>
      );
  else {
    const at = `${p.remote}/${p.target}`;
    body = (
      <>
        <p class="dialog-text">{visible(p.newBranch === true ? `To ${at}, a branch the remote does not have yet.` : `To ${at}.`)}</p>
        {replacing && (
          <Banner tone="warning" title="Commits are replaced">
            <p>{visible(replacedWarning(p))}</p>
            <CommitList commits={p.replaced} more={p.moreReplaced === true} label="Commits replaced" />
          </Banner>
        )}
        {p.commits.length === 0 ? <p class="dialog-text">No new commits to send.</p> : <CommitList commits={p.commits} more={p.more === true} label="Commits to send" />}
        {p.newBranch === true && (
          <label class="check">
            <input type="checkbox" checked={track} onChange={(e) => setTrack((e.target as HTMLInputElement).checked)} />
            {visible(`Track ${at} as this branch's upstream`)}
          </label>
        )}
        <p class="dialog-note">As of the last fetch.</p>
      </>
    );
  }
  const reason = p === undefined ? "Loading..." : nothingToPush(p) ? "Nothing to push" : undefined;
  return (
    <Dialog title={p !== undefined ? visible(`Push ${p.branch}`) : "Push"} onCancel={close}>
      <div class="dialog-body">{body}</div>
      <DialogButtons>
        <Button label={replacing ? "Force push with lease" : "Push"} variant={replacing ? "primary-danger" : "primary"} disabledReason={reason} onClick={push} />
        <Button label="Cancel" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

export const withStop = (s: string) => (/[.!?]$/.test(s.trim()) ? s.trim() : `${s.trim()}.`);

export function PullChoiceDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const projectId = useStore((s) => s.projectId);
  const [remember, setRemember] = useState(true);
  const [error, setError] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const git = gitOf(model);
  const pull = async (mode: "merge" | "rebase") => {
    if (busy) return;
    setBusy(true);
    setError(undefined);
    try {
      if (remember && projectId !== undefined) model.replaceProject(await model.host.call("projects.setPullMode", { projectId, mode }));
    } catch (e) {
      setError(sentence(e, model.machine));
      setBusy(false);
      return;
    }
    close();
    void git.run("pull", { mode });
  };
  return (
    <Dialog title="Merge or rebase?" onCancel={close}>
      <div class="dialog-body">
        <p class="dialog-text">{visible(withStop(String(record.message ?? "")))}</p>
        <p class="dialog-text">Merge adds a commit that joins the two. Rebase replays this branch's commits on top of what was pulled, which rewrites them.</p>
        <label class="check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember((e.target as HTMLInputElement).checked)} />
          Remember for this project
        </label>
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button label="Merge" variant="primary" disabledReason={busy ? "Saving..." : undefined} onClick={() => pull("merge")} />
        <Button label="Rebase" disabledReason={busy ? "Saving..." : undefined} onClick={() => pull("rebase")} />
        <Button
          label="Fetch only"
          onClick={() => {
            close();
            void git.run("fetch");
          }}
        />
        <Button label="Cancel" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}
