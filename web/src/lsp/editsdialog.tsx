// The edits dialog: a workspace edit's files and changes before it is made,
// with the action that applies it and saves what had no unsaved edits.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { useModel } from "../app/context";
import type { DialogProps } from "../desk/registry";
import { Button } from "../ui/button";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { PREVIEW_CHANGES, editSummary, type PlannedFile } from "./edits";
import { type EditsRecord, failureSentence } from "./client";
import "../theme/views.css";

export function EditsPreview({ record, close }: DialogProps): JSX.Element {
  const r = record as unknown as EditsRecord;
  const model = useModel();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  let left = PREVIEW_CHANGES;
  const total = r.files.reduce((n, f) => n + f.changes.length, 0);
  const listed = (f: PlannedFile) => {
    const n = Math.max(0, Math.min(left, f.changes.length));
    left -= n;
    return f.changes.slice(0, n);
  };
  const more = total - PREVIEW_CHANGES;
  const apply = async () => {
    setBusy(true);
    setError(undefined);
    try {
      await r.run();
      close();
    } catch (e) {
      setError(failureSentence(e, model.machine));
      setBusy(false);
    }
  };
  return (
    <Dialog title={r.title} onCancel={busy ? undefined : close} wide describedBy="edits-summary">
      <div class="dialog-body edits-body">
        <p id="edits-summary" class="dialog-text">
          {editSummary(r.files)}
        </p>
        {r.files.map((f) => {
          const changes = listed(f);
          return (
            <section key={f.path} class="edits-file" aria-label={f.path}>
              <h3 class="edits-path">{f.path}</h3>
              {f.unsaved && <p class="edits-note">Has unsaved edits: the change is made in the editor and left unsaved with them.</p>}
              {changes.length > 0 && (
                <ul class="edits-changes">
                  {changes.map((c, i) => (
                    <li key={i} class="edits-change">
                      <span class="edits-line">{c.line}</span>
                      <code class="edits-code">
                        {c.before}
                        {c.removed !== "" && <del>{c.removed}</del>}
                        {c.inserted !== "" && <ins>{c.inserted}</ins>}
                        {c.after}
                      </code>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          );
        })}
        {more > 0 && <p class="edits-note">{`${more} more ${more === 1 ? "change" : "changes"} not listed.`}</p>}
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button label={r.action} variant="primary" busy={busy} busyLabel="Applying..." onClick={() => void apply()} />
        <Button label="Cancel" initialFocus {...(busy ? { disabledReason: "Applying..." } : {})} onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}
