// The reset dialog: how the files are left, what the reset changes as the
// host previews it, and the reset with an undo that moves the branch back.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import type { ResetPreview } from "../proto.gen";
import { Button } from "../ui/button";
import { useModel } from "../app/context";
import { useData } from "../ui/data";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { shortId } from "./commits";
import { plural } from "./git";
import { runOperation } from "./operations";
import "../theme/views.css";

export type ResetMode = "mixed" | "soft" | "hard";

// What the reset does, sentence by sentence, for the preview and the mode.
export function resetSentences(p: ResetPreview, mode: ResetMode, target: string): string[] {
  const out: string[] = [];
  const where = p.branch !== "" ? p.branch : "the folder";
  let leave = `${plural(p.commits, "commit")} ${p.commits === 1 ? "leaves" : "leave"} ${where}.`;
  if (p.unique > 0) leave += p.commits === 1 ? " It is on no other branch or tag." : p.unique === p.commits ? " They are on no other branch or tag." : ` ${p.unique} of them are on no other branch or tag.`;
  out.push(leave);
  const short = shortId(target);
  const dropsFiles = mode === "hard" && p.filesTotal > 0;
  if (mode === "soft") out.push("Your files are not changed: the changes those commits made stay staged.");
  else if (mode === "mixed") out.push("Your files are not changed: the changes those commits made are left in them, unstaged.");
  else {
    const listed = p.files.join(", ") + (p.filesTotal > p.files.length ? ` and ${p.filesTotal - p.files.length} more` : "");
    out.push(
      dropsFiles
        ? `Your files become as they were at ${short}: the changes those commits made, and the uncommitted changes to ${plural(p.filesTotal, "file")} (${listed}), are dropped.`
        : `Your files become as they were at ${short}: the changes those commits made are dropped.`,
      "Local history keeps a copy of each file it changes.",
    );
  }
  out.push(dropsFiles ? "Undo, offered after, moves the branch back to its commits; the uncommitted changes come back only from local history." : "Undo, offered after, moves the branch back.");
  return out;
}

const MODES: [ResetMode, string][] = [
  ["mixed", "Mixed"],
  ["soft", "Soft"],
  ["hard", "Hard"],
];

// record: { commit, head, projectId, checkout }.
export function ResetDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const w = { projectId: String(record.projectId ?? ""), checkout: String(record.checkout ?? "") };
  const commit = String(record.commit ?? "");
  const head = String(record.head ?? "");
  const [mode, setMode] = useState<ResetMode>("mixed");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const preview = useData((h) => h.call("vcs.resetPreview", { ...w, commit, expectedHead: head }), [w.projectId, w.checkout, commit, head]);
  const short = shortId(commit);
  const reset = async () => {
    if (busy || preview.value === undefined) return;
    setBusy(true);
    setError(undefined);
    try {
      await runOperation(model, w.checkout, () => model.host.call("vcs.reset", { ...w, commit, mode, expectedHead: head }), `Reset the branch to ${short}.`, {
        label: "Undo",
        run: () =>
          void model.attempt(() =>
            runOperation(model, w.checkout, () => model.host.call("vcs.reset", { ...w, commit: head, mode, expectedHead: commit }), `The branch is back at ${shortId(head)}.`),
          ),
      });
      close();
    } catch (e) {
      setError(sentence(e, model.machine));
      setBusy(false);
    }
  };
  const p = preview.value;
  return (
    <Dialog title={`Reset the branch to ${short}?`} onCancel={busy ? undefined : close}>
      <div class="dialog-body">
        <fieldset class="reset-modes">
          <legend>How the files are left</legend>
          {MODES.map(([m, label]) => (
            <label key={m} class="check">
              <input type="radio" name="reset-mode" value={m} checked={mode === m} onChange={() => setMode(m)} />
              {label}
            </label>
          ))}
        </fieldset>
        <div aria-live="polite">
          {p === undefined ? (
            preview.error !== undefined ? (
              <FieldError text={preview.error} />
            ) : (
              <p class="placeholder">Reading what the reset changes...</p>
            )
          ) : (
            resetSentences(p, mode, commit).map((s) => (
              <p key={s} class="dialog-text">
                {visible(s)}
              </p>
            ))
          )}
        </div>
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button
          label={mode === "hard" ? "Reset hard" : "Reset"}
          variant={mode === "hard" ? "primary-danger" : "primary"}
          busy={busy}
          busyLabel="Resetting..."
          disabledReason={p === undefined ? "Reading what the reset changes" : undefined}
          onClick={() => reset()}
        />
        <Button label="Cancel" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}
