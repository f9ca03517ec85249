// The prompt queue of a session: the text typed into it once Claude next waits
// at its prompt, shown under the head, and the form that sets it.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { Session } from "../proto.gen";
import { Button } from "../ui/button";
import { useModel } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import * as act from "./actions";
import "../theme/views.css";

// Which session's queue form is open (one at a time, shared by its views).
export const queueFormFor = (() => {
  let open: string | undefined;
  const listeners = new Set<(id: string | undefined) => void>();
  return {
    get: () => open,
    set(id: string | undefined) {
      open = id;
      for (const fn of [...listeners]) fn(id);
    },
    watch(fn: (id: string | undefined) => void) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
  };
})();

export function QueuedPrompt({ s }: { s: Session }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  return (
    <div class="queued-prompt">
      <span class="queued-label">Sent when Claude waits:</span>
      <span class="queued-text">{visible((s.queued ?? "").replace(/\r/g, "\n"))}</span>
      {!model.watchOnly && (
        <button type="button" class="btn btn-link" disabled={access.readOnly} onClick={() => void model.attempt(() => act.queue(model, s, ""))}>
          Clear
        </button>
      )}
    </div>
  );
}

export function QueueForm({ s, close }: { s: Session; close: () => void }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const [text, setText] = useState((s.queued ?? "").replace(/\r/g, "\n"));
  const [busy, setBusy] = useState(false);
  const blank = text.trim() === "";
  const submit = async () => {
    if (blank || busy) return;
    setBusy(true);
    const ok = await model.attempt(() => act.queue(model, s, text));
    setBusy(false);
    if (ok) close();
  };
  return (
    <form
      class="queue-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label class="field-label" for={`queue-${s.id}`}>
        Next prompt, sent when Claude waits
      </label>
      <textarea id={`queue-${s.id}`} rows={2} value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
      <div class="form-buttons">
        <Button label="Queue" variant="primary" small submit busy={busy} disabled={blank || access.readOnly} disabledReason={access.why ?? (blank ? "Write the prompt to queue" : undefined)} />
        <Button label="Cancel" small onClick={close} />
      </div>
    </form>
  );
}
