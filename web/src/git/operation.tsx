// The card the Changes tool shows while a merge, rebase, cherry-pick or revert
// is stopped: where it stopped, the files still in conflict, and continue,
// skip, commit or abort.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { sentence } from "../ui/sentences";
import type { OperationProgress, StatusResult } from "../proto.gen";
import { OwnerButton } from "../ui/button";
import { useModel } from "../app/context";
import { visible } from "../ui/escape";
import { shortId } from "./commits";
import { gitOf, pathsOf, plural, statusOf } from "./git";
import { RepoStatus } from "./repostatus";
import "../theme/views.css";

const TITLES: Record<string, string> = { merge: "Merge", "cherry-pick": "Cherry-pick", revert: "Revert", rebase: "Rebase" };

export const shownOperation = (s: StatusResult): string | undefined => {
  const op = s.operation ?? "";
  return TITLES[op] !== undefined ? op : undefined;
};

export function progressLine(op: string, p: OperationProgress | null | undefined): string | undefined {
  const commit = p?.commit ?? "";
  if (commit === "") return op === "merge" ? undefined : "Stopped";
  const at = p?.subject !== undefined && p.subject !== "" ? `${shortId(commit)} ${p.subject}` : shortId(commit);
  if ((p?.step ?? 0) > 0 && (p?.total ?? 0) > 0) return `Stopped at ${at}, commit ${p!.step} of ${p!.total}.`;
  if ((p?.left ?? 0) > 0) return `Stopped at ${at}, with ${plural(p!.left, "more commit")} to apply.`;
  return `Stopped at ${at}.`;
}

export function operationExplanation(op: string, branch: string): string {
  const where = branch !== "" ? branch : "the folder";
  if (op === "rebase") return "Resolve any conflicts, then continue, or abort to put the branch back as it was.";
  if (op === "merge") return `Resolve any conflicts and commit, or abort to put ${where} back as it was.`;
  return `Resolve any conflicts, then continue, or abort to put ${where} back as it was.`;
}

const conflicted = (s: StatusResult) => s.changes.filter((c) => c.conflict).map((c) => c.path);

// Commits a merge whose conflicts are all resolved: the box's message, else git's, else "Merge".
export async function commitMerge(m: AppModel, w: { projectId: string; checkout: string }, s: StatusResult): Promise<void> {
  const box = m.store.get().commitMessage.trim();
  const message = box !== "" ? m.store.get().commitMessage : s.mergeMessage !== undefined && s.mergeMessage.trim() !== "" ? s.mergeMessage : "Merge";
  try {
    // A merge is committed whole: every change goes in.
    await m.host.call("vcs.commit", { ...w, paths: s.changes.flatMap(pathsOf), message, expectedHead: s.head });
    m.setCommitMessage("");
    m.announcer.announce("The merge is committed.");
  } finally {
    void m.services.get(RepoStatus).now();
  }
}

// Continue or skip: a stop on conflicts opens the first; the end is announced.
async function step(m: AppModel, w: { projectId: string; checkout: string }, op: string, method: "vcs.continue" | "vcs.skip"): Promise<void> {
  const r = await m.host.call(method, w);
  const conflicts = r.conflicts ?? [];
  if (conflicts.length > 0) {
    m.open({ kind: "conflict", checkout: w.checkout, path: conflicts[0]!.path });
    m.announcer.announce(`Stopped with ${plural(conflicts.length, "conflict")} to resolve.`);
    await m.services.get(RepoStatus).now();
    return;
  }
  await m.services.get(RepoStatus).now();
  const after = statusOf(m.services.get(RepoStatus).store.get());
  if (after !== undefined && (after.operation ?? "") === op) return;
  const done = `The ${op} is done.`;
  if (m.readOnly || op === "merge") m.announcer.announce(done);
  else
    m.say(done, {
      label: "Edit its message",
      run: () =>
        void gitOf(m)
          .startAmend()
          .then(() => document.querySelector<HTMLTextAreaElement>("textarea.commit-message")?.focus()),
    });
}

export function OperationCard({ status, checkout }: { status: StatusResult; checkout: string }): JSX.Element | null {
  const model = useModel();
  const [error, setError] = useState<string | undefined>(undefined);
  const op = shownOperation(status);
  if (op === undefined) return null;
  const w = { projectId: model.store.get().projectId ?? "", checkout };
  const title = TITLES[op]!;
  const lower = title.toLowerCase();
  const files = conflicted(status);
  const progress = progressLine(op, status.progress);
  const branch = status.checkout.branch;
  const acting = (work: () => Promise<unknown>) => async () => {
    setError(undefined);
    try {
      await work();
    } catch (e) {
      setError(sentence(e, model.machine));
      void model.services.get(RepoStatus).now();
    }
  };
  const skip = () =>
    model.openDialog({
      kind: "confirm",
      title: "Skip this commit?",
      text: `${progress !== undefined && progress !== "Stopped" ? `${progress} ` : ""}Its changes are left out, and the ${lower} goes on with the next commit.`,
      action: "Skip commit",
      busy: "Skipping...",
      danger: true,
      run: () => step(model, w, op, "vcs.skip"),
    });
  const abort = () =>
    model.openDialog({
      kind: "confirm",
      title: `Abort the ${lower}?`,
      text: `Puts ${branch !== "" ? branch : "the folder"} back as it was. Resolutions made so far are lost.`,
      action: `Abort ${lower}`,
      busy: "Aborting...",
      danger: true,
      run: async () => {
        try {
          await model.host.call("vcs.abort", w);
          model.announcer.announce(`The ${lower} was aborted.`);
        } finally {
          void model.services.get(RepoStatus).now();
        }
      },
    });
  return (
    <section class="op-card" aria-labelledby="op-card-title">
      <h3 id="op-card-title" class="op-card-title">{`${title} in progress`}</h3>
      {progress !== undefined && <p class="op-card-progress">{visible(progress)}</p>}
      <p class="op-card-text">{visible(operationExplanation(op, branch))}</p>
      {files.length > 0 && (
        <p class="op-card-conflicts">
          {`${plural(files.length, "file")} still ${files.length === 1 ? "conflicts" : "conflict"}.`}{" "}
          <OwnerButton small variant="link" label="Resolve next conflict" onClick={() => model.open({ kind: "conflict", checkout, path: files[0]! })} />
        </p>
      )}
      <div class="op-card-actions">
        {op !== "merge" && (
          <>
            <OwnerButton
              small
              variant="primary"
              label={`Continue ${lower}`}
              busyLabel="Continuing..."
              {...(files.length > 0 ? { disabledReason: "Resolve the conflicting files first" } : {})}
              onClick={acting(() => step(model, w, op, "vcs.continue"))}
            />
            <OwnerButton small label="Skip commit" onClick={skip} />
          </>
        )}
        {op === "merge" && files.length === 0 && <OwnerButton small variant="primary" label="Commit merge" busyLabel="Committing..." onClick={acting(() => commitMerge(model, w, status))} />}
        <OwnerButton small label={`Abort ${lower}`} onClick={abort} />
      </div>
      {error !== undefined && (
        <p class="op-card-error" role="alert">
          {visible(error)}
        </p>
      )}
    </section>
  );
}
