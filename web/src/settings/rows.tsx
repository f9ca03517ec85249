// The settings pages' shared layout: a section with a heading, a row (a bold
// label, a muted help text, the control), a switch, a choice list, the device
// sentence, and the link that puts a page's defaults back with an undo.

import type { ComponentChildren, JSX } from "preact";
import { useState } from "preact/hooks";
import type { Settings, SettingsPatch } from "../proto.gen";
import { defaultSettings } from "../app/settings";
import { Button } from "../ui/button";
import { useModel } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { UserSettings } from "./service";
import { useService } from "../ui/service";
import "../theme/views.css";

export const DEVICE_SENTENCE = "Kept on this device, so each device has its own.";

let ids = 0;
const newId = (p: string) => `${p}-${++ids}`;

export function Section({ title, children }: { title: string; children: ComponentChildren }): JSX.Element {
  return (
    <section class="setting-section">
      <h3 class="setting-section-title">{title}</h3>
      {children}
    </section>
  );
}

export interface RowProps {
  label: string;
  help?: ComponentChildren;
  // The control; given its own id, the label's and the help's for its names.
  children: (ids: { control: string; label: string; help?: string }) => ComponentChildren;
}

export function Row({ label, help, children }: RowProps): JSX.Element {
  const [lid] = useState(() => newId("setting"));
  const hid = help !== undefined ? `${lid}-help` : undefined;
  return (
    <div class="setting-row">
      <div class="setting-text">
        <label class="setting-label" id={lid} for={`${lid}-control`}>
          {label}
        </label>
        {help !== undefined && (
          <span class="setting-help" id={hid}>
            {help}
          </span>
        )}
      </div>
      <div class="setting-control">{children({ control: `${lid}-control`, label: lid, ...(hid !== undefined ? { help: hid } : {}) })}</div>
    </div>
  );
}

export function Switch(p: { label: string; help?: ComponentChildren; on: boolean; disabledReason?: string; onChange: (on: boolean) => unknown }): JSX.Element {
  return (
    <Row label={p.label} help={p.help}>
      {(ids) => (
        <button
          type="button"
          role="switch"
          id={ids.control}
          class="switch"
          aria-checked={p.on ? "true" : "false"}
          aria-labelledby={ids.label}
          aria-describedby={ids.help}
          aria-disabled={p.disabledReason !== undefined ? "true" : undefined}
          title={p.disabledReason}
          onClick={() => {
            if (p.disabledReason === undefined) void p.onChange(!p.on);
          }}
        >
          <span class="switch-knob" />
        </button>
      )}
    </Row>
  );
}

export interface ChoiceItem<T> {
  value: T;
  label: string;
}

// A choice list; the default's label is followed by " (default)".
export function Choice<T>(p: { label: string; help?: ComponentChildren; items: ChoiceItem<T>[]; value: T; fallback: T; disabledReason?: string; onChange: (v: T) => unknown }): JSX.Element {
  const at = p.items.findIndex((x) => x.value === p.value);
  return (
    <Row label={p.label} help={p.help}>
      {(ids) => (
        <select
          id={ids.control}
          class="input setting-select"
          aria-labelledby={ids.label}
          aria-describedby={ids.help}
          disabled={p.disabledReason !== undefined}
          title={p.disabledReason}
          value={String(at)}
          onChange={(e) => {
            const x = p.items[Number((e.target as HTMLSelectElement).value)];
            if (x !== undefined) void p.onChange(x.value);
          }}
        >
          {at < 0 && <option value="-1">{String(p.value)}</option>}
          {p.items.map((x, i) => (
            <option value={String(i)}>{x.value === p.fallback ? `${x.label} (default)` : x.label}</option>
          ))}
        </select>
      )}
    </Row>
  );
}

// Why the settings cannot change in this window, or undefined.
export function useWhyNot(): string | undefined {
  const a = useAccess();
  return a.readOnly ? (a.why ?? "Not connected") : undefined;
}

const same = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

// The fields of a page's defaults patch, from the client's defaults.
export function defaultsOf(fields: readonly (keyof Settings)[]): SettingsPatch {
  const d = defaultSettings() as unknown as Record<string, unknown>;
  return Object.fromEntries(fields.map((f) => [f, d[f]])) as SettingsPatch;
}

// "Restore this page's defaults", then what was done with an undo.
export function RestoreDefaults({ patch }: { patch: SettingsPatch }): JSX.Element {
  const model = useModel();
  const settings = useService(UserSettings, (s) => s.settings) as unknown as Record<string, unknown>;
  const why = useWhyNot();
  const [undo, setUndo] = useState<SettingsPatch | undefined>(undefined);
  const atDefaults = Object.entries(patch).every(([k, v]) => same(settings[k], v));
  return (
    <div class="setting-restore">
      <Button
        variant="link"
        label="Restore this page's defaults"
        disabledReason={why ?? (atDefaults ? "These are the defaults" : undefined)}
        onClick={async () => {
          const before = Object.fromEntries(Object.keys(patch).map((k) => [k, settings[k]])) as SettingsPatch;
          if (await model.services.get(UserSettings).save(patch)) setUndo(before);
        }}
      />
      {undo !== undefined && (
        <p class="setting-note" role="status">
          {visible(`Defaults restored, on every device that reaches ${model.machine}.`)}{" "}
          <Button
            variant="link"
            label="Undo"
            onClick={async () => {
              if (await model.services.get(UserSettings).save(undo)) setUndo(undefined);
            }}
          />
        </p>
      )}
    </div>
  );
}

// A table's head row; `actions` adds the column of each row's buttons.
export function TableHead({ columns, actions }: { columns: string[]; actions?: boolean }): JSX.Element {
  return (
    <thead>
      <tr>
        {columns.map((c) => (
          <th scope="col">{c}</th>
        ))}
        {actions === true && (
          <th scope="col">
            <span class="sr-only">Actions</span>
          </th>
        )}
      </tr>
    </thead>
  );
}

// A read that failed, with a way to try again.
export function Failed({ text, again, label = "Read again" }: { text: string; again: () => void; label?: string }): JSX.Element {
  return (
    <p class="setting-failure" role="alert">
      {visible(text)} <Button variant="link" label={label} onClick={again} />
    </p>
  );
}
