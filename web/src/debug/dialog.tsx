// The breakpoint dialog: a line's condition, hit count and log message.
// record: { path, line }.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { DialogRecord } from "../app/state";
import { Button } from "../ui/button";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { useServiceOf } from "../ui/service";
import { Debug } from "./model";

export function BreakpointDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const d = useServiceOf(Debug);
  const path = String(record.path ?? "");
  const line = Number(record.line ?? 0);
  const file = d.breakpointsOf(path);
  const had = file?.breakpoints.find((b) => b.line === line);
  const unplaced = file?.unplaced?.find((u) => u.line === line);
  const [condition, setCondition] = useState(had?.condition ?? "");
  const [hits, setHits] = useState(had?.hits ?? "");
  const [log, setLog] = useState(had?.log ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const apply = async (work: () => Promise<boolean>) => {
    setBusy(true);
    setError(undefined);
    const ok = await work();
    setBusy(false);
    if (ok) close();
    else setError("The debugger did not take the change.");
  };
  const field = (label: string, value: string, set: (v: string) => void) => (
    <label class="field">
      <span class="field-label">{label}</span>
      <input class="input" value={value} spellcheck={false} autoComplete="off" onInput={(e) => set((e.target as HTMLInputElement).value)} />
    </label>
  );
  return (
    <Dialog title={had !== undefined ? `Breakpoint on line ${line}` : `New breakpoint on line ${line}`} onCancel={busy ? undefined : close}>
      <form
        class="dialog-body"
        onSubmit={(e) => {
          e.preventDefault();
          void apply(() => d.setBreakpoint(path, { line, condition, hits, log }));
        }}
      >
        {unplaced !== undefined && <p class="dialog-text">{visible(`The debugger did not set it: ${unplaced.message !== undefined && unplaced.message !== "" ? unplaced.message : "the debugger did not take it"}`)}</p>}
        {field("Condition: stop only when this is true, such as i > 10", condition, setCondition)}
        {field("Hit count: stop on this hit, such as 5, >= 5 or % 5 for every fifth", hits, setHits)}
        {field("Log message: write this instead of stopping, with values in braces, such as i is {i}", log, setLog)}
        <FieldError text={error} />
        <DialogButtons>
          <Button label={log !== "" ? "Set logpoint" : "Set breakpoint"} variant="primary" submit busy={busy} />
          {had !== undefined && <Button label="Remove" variant="danger" onClick={() => apply(() => d.removeBreakpoint(path, line))} />}
          <Button label="Cancel" onClick={close} disabled={busy} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}
