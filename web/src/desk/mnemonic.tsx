// The dialog that bookmarks a line with a mnemonic: one digit or letter, or
// nothing for a plain bookmark.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { DialogRecord } from "../app/state";
import { Button } from "../ui/button";
import { useMaybeDesk } from "./context";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import type { PlaceRef } from "./nav";

interface MnemonicRecord extends DialogRecord {
  kind: "mnemonic";
  place: PlaceRef;
  value: string;
}

export function MnemonicDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const r = record as MnemonicRecord;
  const desk = useMaybeDesk();
  const [value, setValue] = useState(r.value);
  const [error, setError] = useState<string | undefined>(undefined);
  const submit = (e: Event) => {
    e.preventDefault();
    const why = desk?.nav.setMnemonic(r.place, value);
    if (why !== undefined) setError(why);
    else close();
  };
  return (
    <Dialog title={`Bookmark line ${r.place.line} with a mnemonic`} onCancel={close}>
      <form class="dialog-body" onSubmit={submit}>
        <label class="field">
          <span class="field-label">Digit or letter</span>
          <input
            class="input input-short"
            value={value}
            maxLength={2}
            data-initial-focus=""
            aria-invalid={error !== undefined ? "true" : undefined}
            aria-describedby={error !== undefined ? "mnemonic-error" : undefined}
            onInput={(e) => setValue((e.target as HTMLInputElement).value)}
            onFocus={(e) => (e.target as HTMLInputElement).select()}
          />
        </label>
        <FieldError id="mnemonic-error" text={error} />
        <DialogButtons>
          <Button label="Bookmark" variant="primary" submit />
          <Button label="Cancel" onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}
