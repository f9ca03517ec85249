// The interactive rebase dialog: the commits after one commit, oldest first,
// each picked, reworded, squashed or fixed up into the one above, or dropped,
// and moved up or down; the plan is checked before the host is asked.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import { HostError } from "../link/errors";
import type { CommitInfo } from "../proto.gen";
import { Button } from "../ui/button";
import { useModel } from "../app/context";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { shortId } from "./commits";
import { runOperation } from "./operations";
import "../theme/views.css";

export type RebaseAction = "pick" | "reword" | "squash" | "fixup" | "drop";

export const ACTIONS: [RebaseAction, string][] = [
  ["pick", "Pick"],
  ["reword", "Reword"],
  ["squash", "Squash into the one above"],
  ["fixup", "Fix up into the one above"],
  ["drop", "Drop"],
];

export interface PlanStep {
  commit: string;
  subject: string;
  action: RebaseAction;
  message: string;
}

// Why the plan cannot go to the host, if it cannot; `original` is the log's order, oldest first.
export function rebaseRefusal(steps: readonly PlanStep[], original: readonly string[]): string | undefined {
  const first = steps.find((s) => s.action !== "drop");
  if (first !== undefined && (first.action === "squash" || first.action === "fixup")) return "The first commit kept cannot be squashed or fixed up: there is none before it to go into";
  if (steps.some((s) => s.action === "reword" && s.message.trim() === "")) return "A reworded commit needs a message";
  if (steps.every((s, i) => s.action === "pick" && s.commit === original[i])) return "Nothing would change";
  return undefined;
}

// The commits a rebase from the i-th commit of a log (newest first) replays,
// oldest first, when they form a straight line of single-parent commits.
export function lineAbove(commits: readonly CommitInfo[], i: number): CommitInfo[] | undefined {
  if (i <= 0 || i >= commits.length) return undefined;
  for (let k = 0; k < i; k++) {
    const c = commits[k]!;
    if (c.parents.length !== 1 || c.parents[0] !== commits[k + 1]!.id) return undefined;
  }
  return commits.slice(0, i).reverse();
}

export const moved = (subject: string, to: number, n: number) => `Moved ${subject} to ${to + 1} of ${n}.`;

// record: { projectId, checkout, onto, head, commits: [{id, subject}] oldest first }.
export function RebaseDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const w = { projectId: String(record.projectId ?? ""), checkout: String(record.checkout ?? "") };
  const onto = String(record.onto ?? "");
  const head = String(record.head ?? "");
  const listed = (Array.isArray(record.commits) ? record.commits : []) as { id: string; subject: string }[];
  const original = listed.map((c) => c.id);
  const [steps, setSteps] = useState<PlanStep[]>(() => listed.map((c) => ({ commit: c.id, subject: c.subject, action: "pick", message: c.subject })));
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const refusal = rebaseRefusal(steps, original);
  const n = steps.length;

  const move = (i: number, by: -1 | 1) => {
    const j = i + by;
    if (j < 0 || j >= n) return;
    const next = [...steps];
    [next[i], next[j]] = [next[j]!, next[i]!];
    setSteps(next);
    model.announcer.announce(moved(steps[i]!.subject, j, n));
    requestAnimationFrame(() => document.getElementById(`rebase-${by < 0 ? "up" : "down"}-${steps[i]!.commit}`)?.focus());
  };
  const setAction = async (i: number, action: RebaseAction) => {
    const s = steps[i]!;
    setSteps((all) => all.map((x, k) => (k === i ? { ...x, action } : x)));
    if (action !== "reword" || s.message !== s.subject) return;
    try {
      const c = await model.host.call("vcs.show", { ...w, commit: s.commit });
      // The host's body is the whole message.
      const full = c.body !== undefined && c.body.trim() !== "" ? c.body.trimEnd() : c.subject;
      setSteps((all) => all.map((x) => (x.commit === s.commit && x.message === s.subject ? { ...x, message: full } : x)));
    } catch (e) {
      setNotes((m) => ({ ...m, [s.commit]: `The rest of its message could not be read, so only what is shown here is kept: ${sentence(e, model.machine)}` }));
    }
  };

  const run = async (rewrite: boolean): Promise<void> => {
    const plan = steps.map((s) => ({ commit: s.commit, action: s.action, ...(s.action === "reword" ? { message: s.message } : {}) }));
    await runOperation(model, w.checkout, () => model.host.call("vcs.rebase", { ...w, onto, steps: plan, expectedHead: head, ...(rewrite ? { rewrite: true } : {}) }), "Rebased the branch.");
  };
  const rebase = async () => {
    if (busy || refusal !== undefined) return;
    setBusy(true);
    setError(undefined);
    try {
      await run(false);
      close();
    } catch (e) {
      if (e instanceof HostError && e.code === "conflict" && e.detail === "rewrite") {
        close();
        model.openDialog({
          kind: "confirm",
          title: "Rewrite commits that are pushed?",
          text: `${e.message.replace(/\.$/, "")}. Anyone who has them keeps the old ones, and a plain push of this branch is refused afterwards.`,
          action: "Rewrite them",
          busy: "Rebasing...",
          danger: true,
          run: () => run(true),
        });
        return;
      }
      setError(sentence(e, model.machine));
      setBusy(false);
    }
  };

  return (
    <Dialog title={`Rebase from ${shortId(onto)}`} onCancel={busy ? undefined : close}>
      <div class="dialog-body">
        <p class="dialog-text">{`Oldest first. Each commit is applied in this order, after ${shortId(onto)}.`}</p>
        <ol class="rebase-steps">
          {steps.map((s, i) => (
            <li key={s.commit} class="rebase-step">
              <div class="rebase-step-head">
                <span class="rebase-id">{shortId(s.commit)}</span> <span class="rebase-subject">{visible(s.subject)}</span>
              </div>
              <div class="rebase-step-actions">
                <Button small label="Up" aria-label={`Up: move ${s.subject} earlier`} {...(i === 0 ? { disabledReason: "It is first" } : {})} onClick={() => move(i, -1)} buttonRef={(el) => el && (el.id = `rebase-up-${s.commit}`)} />
                <Button small label="Down" aria-label={`Down: move ${s.subject} later`} {...(i === n - 1 ? { disabledReason: "It is last" } : {})} onClick={() => move(i, 1)} buttonRef={(el) => el && (el.id = `rebase-down-${s.commit}`)} />
                <label class="rebase-choice">
                  <select class="input" aria-label={`What to do with ${s.subject}`} value={s.action} onChange={(e) => void setAction(i, (e.target as HTMLSelectElement).value as RebaseAction)}>
                    {ACTIONS.map(([a, label]) => (
                      <option key={a} value={a}>
                        {label}
                      </option>
                    ))}
                  </select>
                </label>
              </div>
              {s.action === "reword" && (
                <>
                  <textarea
                    class="input"
                    rows={3}
                    aria-label={`New message for ${s.subject}`}
                    value={s.message}
                    onInput={(e) => {
                      const v = (e.target as HTMLTextAreaElement).value;
                      setSteps((all) => all.map((x, k) => (k === i ? { ...x, message: v } : x)));
                    }}
                  />
                  {notes[s.commit] !== undefined && <p class="dialog-note">{visible(notes[s.commit]!)}</p>}
                </>
              )}
            </li>
          ))}
        </ol>
        {refusal !== undefined && (
          <p class="rebase-refusal" role="status">
            {refusal}
          </p>
        )}
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button label="Rebase" variant="primary" busy={busy} busyLabel="Rebasing..." {...(refusal !== undefined ? { disabledReason: refusal } : {})} onClick={rebase} />
        <Button label="Cancel" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}
