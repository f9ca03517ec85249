// The "Keys" settings page: every application shortcut with its keys and a
// way to change them, and the dialog that records new keys.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { DialogRecord } from "../app/state";
import { APP_SHORTCUTS, checkUserKey, defaultKeys, keyLabel, keysOf, recordable, userKeyMap } from "../desk/keys";
import { Button, OwnerButton } from "../ui/button";
import { isMac } from "../ui/clipboard";
import { useModel } from "../app/context";
import { Dialog, DialogButtons } from "../ui/dialog";
import { registerDialog } from "../ui/dialogs";
import { useWhyNot } from "./rows";
import { UserSettings } from "./service";
import { useService } from "../ui/service";
import "../theme/views.css";

type Keyed = { shortcuts: Record<string, string>; macShortcuts: Record<string, string> };

// The platform's field after giving `id` the keys `keys`: the command that had
// them takes this one's old keys, and every command back at its default is dropped.
export function withKeys(settings: Keyed, id: string, keys: string, mac: boolean): Record<string, string> {
  const out = { ...userKeyMap(settings, mac) };
  const old = keysOf(id, settings, mac);
  const other = APP_SHORTCUTS.find((s) => s.id !== id && keysOf(s.id, settings, mac) === keys);
  out[id] = keys;
  if (other !== undefined) out[other.id] = old;
  for (const s of APP_SHORTCUTS) if (out[s.id] === defaultKeys(s, mac)) delete out[s.id];
  return out;
}

interface ChangeRecord extends DialogRecord {
  kind: "changeKeys";
  id: string;
}

export function KeysSettings(): JSX.Element {
  const model = useModel();
  const s = useService(UserSettings, (x) => x.settings);
  const why = useWhyNot();
  const mac = isMac();
  const changed = Object.keys(userKeyMap(s, mac)).length > 0;
  return (
    <div class="settings-page">
      <section class="setting-section">
        <h3 class="setting-section-title">Keyboard shortcuts</h3>
        <p class="setting-intro">{mac ? "JetBrains-style keys, as on a Mac. Windows and Linux keep their own." : "JetBrains-style keys, as on Windows and Linux. A Mac keeps its own."}</p>
        <dl class="keys-list">
          {APP_SHORTCUTS.map((a) => (
            <div class="keys-entry">
              <dt class="keys-label">{a.label}</dt>
              <dd class="keys-keys">
                <kbd>{keyLabel(keysOf(a.id, s, mac), mac)}</kbd>
                <OwnerButton small label="Change" aria-label={`Change ${a.label}`} onClick={() => model.openDialog({ kind: "changeKeys", id: a.id } as ChangeRecord)} />
              </dd>
            </div>
          ))}
        </dl>
        {changed && why === undefined && <Button variant="link" label="Restore default keys" onClick={() => model.services.get(UserSettings).save(mac ? { macShortcuts: {} } : { shortcuts: {} })} />}
      </section>
    </div>
  );
}

function ChangeKeysDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const s = useService(UserSettings, (x) => x.settings);
  const mac = isMac();
  const id = (record as ChangeRecord).id;
  const action = APP_SHORTCUTS.find((a) => a.id === id);
  const [keys, setKeys] = useState<string | undefined>(undefined);
  useEffect(() => {
    model.store.set({ recording: true });
    // Caught before the page and the key dispatcher see it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || e.key === "Tab" || e.key === "Enter" || e.key === " ") return;
      const k = recordable(e, mac);
      e.preventDefault();
      e.stopPropagation();
      if (k !== undefined) setKeys(k);
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      model.store.set({ recording: false });
    };
  }, []);
  const label = action?.label ?? id;
  const why = keys !== undefined ? checkUserKey(id, keys, s, mac) : undefined;
  const other = keys !== undefined && why === undefined ? APP_SHORTCUTS.find((a) => a.id !== id && keysOf(a.id, s, mac) === keys) : undefined;
  return (
    <Dialog title={`Change "${label}"`} onCancel={close}>
      <div class="dialog-body">
        <p class="dialog-text">Press the new keys. Esc cancels.</p>
        <p class="keys-proposal" aria-live="polite">
          {keys === undefined ? "Nothing yet" : <kbd>{keyLabel(keys, mac)}</kbd>}
        </p>
        {why !== undefined && <p class="field-error">{why}</p>}
        {other !== undefined && <p class="dialog-note">{`Used by ${other.label}. Saving swaps the two.`}</p>}
      </div>
      <DialogButtons>
        <Button
          label="Save"
          variant="primary"
          disabledReason={keys === undefined || why !== undefined ? "Press a shortcut first" : undefined}
          onClick={async () => {
            if (keys === undefined) return;
            const field = withKeys(s, id, keys, mac);
            if (await model.services.get(UserSettings).save(mac ? { macShortcuts: field } : { shortcuts: field })) close();
          }}
        />
        <Button label="Cancel" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

export function registerKeysDialog(): void {
  registerDialog("changeKeys", ChangeKeysDialog);
}
