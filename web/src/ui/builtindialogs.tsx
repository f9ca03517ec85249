// The dialogs every layout has of its own: "confirm", "rename" and "unsaved",
// loaded with the first of them (ui/dialogs.tsx shows them).

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { sentence } from "./sentences";
import { Button, OwnerButton } from "./button";
import { type DialogRecord, useCore } from "./context";
import { Dialog, DialogButtons, FieldError } from "./dialog";
import { visible } from "./escape";

export interface ConfirmDialogRecord extends DialogRecord {
  kind: "confirm";
  title: string;
  text?: string;
  code?: string;
  facts?: [string, string][];
  note?: string;
  check?: { label: string; on?: boolean };
  action: string;
  busy?: string;
  danger?: boolean;
  run: (checked: boolean) => unknown;
  // A second way to go on; styled as dangerous unless `danger` is false.
  other?: { action: string; danger?: boolean; run: (checked: boolean) => unknown };
}

export interface RenameDialogRecord extends DialogRecord {
  kind: "rename";
  title: string;
  value?: string;
  label?: string;
  action?: string;
  run: (name: string) => unknown;
}

export interface UnsavedDialogRecord extends DialogRecord {
  kind: "unsaved";
  keys: string[];
  then: () => void;
}

function errorText(e: unknown, machine: string): string {
  return sentence(e, machine);
}

// One run at a time; a failure stays in the dialog.
function useRun(close: () => void) {
  const model = useCore();
  const [running, setRunning] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const run = async (which: string, work: () => unknown) => {
    if (running !== undefined) return;
    setRunning(which);
    setError(undefined);
    try {
      await work();
      close();
    } catch (e) {
      setError(errorText(e, model.machine));
      setRunning(undefined);
    }
  };
  return { running, error, run };
}

function ConfirmDialog({ record: r, close }: { record: ConfirmDialogRecord; close: () => void }): JSX.Element {
  const [checked, setChecked] = useState(r.check?.on ?? false);
  const { running, error, run } = useRun(close);
  const busyLabel = r.busy ?? r.action;
  return (
    <Dialog title={visible(r.title)} onCancel={running === undefined ? close : undefined} describedBy="confirm-text">
      <div id="confirm-text" class="dialog-body">
        {r.text !== undefined && <p class="dialog-text">{visible(r.text)}</p>}
        {r.code !== undefined && <pre class="dialog-code">{visible(r.code)}</pre>}
        {r.facts !== undefined && r.facts.length > 0 && (
          <dl class="facts">
            {r.facts.map(([k, v]) => (
              <div class="fact" key={k}>
                <dt>{visible(k)}</dt>
                <dd>{visible(v)}</dd>
              </div>
            ))}
          </dl>
        )}
        {r.note !== undefined && <p class="dialog-note">{visible(r.note)}</p>}
        {r.check !== undefined && (
          <label class="check">
            <input type="checkbox" checked={checked} onChange={(e) => setChecked((e.target as HTMLInputElement).checked)} />
            {r.check.label}
          </label>
        )}
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button
          label={r.action}
          variant={r.danger ? "primary-danger" : "primary"}
          busy={running === "action"}
          busyLabel={busyLabel}
          disabledReason={running === "other" ? busyLabel : undefined}
          onClick={() => run("action", () => r.run(checked))}
        />
        {r.other !== undefined && (
          <Button
            label={r.other.action}
            variant={r.other.danger === false ? "secondary" : "danger"}
            disabledReason={running !== undefined ? busyLabel : undefined}
            onClick={() => run("other", () => r.other!.run(checked))}
          />
        )}
        <Button label="Cancel" initialFocus disabledReason={running !== undefined ? busyLabel : undefined} onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

export function RenameDialog({ record: r, close }: { record: RenameDialogRecord; close: () => void }): JSX.Element {
  const [value, setValue] = useState(r.value ?? "");
  const { running, error, run } = useRun(close);
  const blank = value.trim() === "";
  const submit = (e: Event) => {
    e.preventDefault();
    if (blank) return;
    void run("action", () => r.run(value.trim()));
  };
  return (
    <Dialog title={visible(r.title)} onCancel={running === undefined ? close : undefined}>
      <form class="dialog-body" onSubmit={submit}>
        <label class="field">
          <span class="field-label">{r.label ?? "Name"}</span>
          <input
            class="input"
            value={value}
            data-initial-focus=""
            aria-invalid={error !== undefined ? "true" : undefined}
            aria-describedby={error !== undefined ? "rename-error" : undefined}
            onInput={(e) => setValue((e.target as HTMLInputElement).value)}
            onFocus={(e) => (e.target as HTMLInputElement).select()}
          />
        </label>
        <FieldError id="rename-error" text={error} />
        <DialogButtons>
          <Button label={r.action ?? "Rename"} variant="primary" submit busy={running !== undefined} disabledReason={blank ? "Enter a name" : undefined} />
          <Button label="Cancel" onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}

function UnsavedDialog({ record: r, close }: { record: UnsavedDialogRecord; close: () => void }): JSX.Element {
  const model = useCore();
  const all = model.buffers.unsaved().filter((b) => r.keys.includes(b.key));
  const names = all.map((b) => b.path.split("/").at(-1) ?? b.path);
  const [error, setError] = useState<string | undefined>(undefined);
  const title = all.length === 1 ? `Save ${names[0]}?` : `Save ${all.length} files?`;
  const save = async () => {
    setError(undefined);
    for (const b of all) {
      const r2 = await model.buffers.save(b.key);
      if (!r2.ok) {
        setError(r2.changedOnDisk ? `${b.path} changed on disk. Open it and choose which version to keep.` : (r2.error ?? "Not saved"));
        return;
      }
    }
    close();
    r.then();
  };
  return (
    <Dialog title={visible(title)} onCancel={close}>
      <div class="dialog-body">
        <p class="dialog-text">{visible(`Your changes to ${names.join(", ")} are not saved.`)}</p>
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <OwnerButton label="Save" variant="primary" busyLabel="Saving..." onClick={save} />
        <Button
          label="Don't save"
          variant="danger"
          onClick={() => {
            close();
            r.then();
          }}
        />
        <Button label="Cancel" initialFocus onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

// The one of them a record asks for.
export function BuiltInDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element | null {
  switch (record.kind) {
    case "confirm":
      return <ConfirmDialog record={record as ConfirmDialogRecord} close={close} />;
    case "rename":
      return <RenameDialog record={record as RenameDialogRecord} close={close} />;
    case "unsaved":
      return <UnsavedDialog record={record as UnsavedDialogRecord} close={close} />;
    default:
      return null;
  }
}
