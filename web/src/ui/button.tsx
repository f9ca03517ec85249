// Buttons: one way to say why something cannot act and that work is running.
//
//   <Button label="Save" variant="primary" busyLabel="Saving..." onClick={() => save()} />
//   <Button label="Push" disabledReason="Nothing to push" />     // focusable, says why, ignores clicks
//   <OwnerButton label="Delete" variant="danger" onClick={...} /> // gone on watch-only devices
//
// A click handler that returns a promise makes the button busy until it settles;
// a second click while busy does nothing. After 5 s the busy label counts seconds.

import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useAccess } from "./context";

export type Variant = "primary" | "secondary" | "danger" | "primary-danger" | "link";

export interface ButtonProps {
  label: string;
  variant?: Variant;
  small?: boolean;
  disabled?: boolean;
  disabledReason?: string;
  busy?: boolean;
  busyLabel?: string;
  shortcut?: string;
  hint?: string;
  pressed?: boolean;
  initialFocus?: boolean;
  submit?: boolean;
  icon?: ComponentChildren;
  class?: string;
  onClick?: (e: MouseEvent) => unknown;
  buttonRef?: (el: HTMLButtonElement | null) => void;
  [aria: `aria-${string}`]: string | boolean | undefined;
  [data: `data-${string}`]: string | undefined;
}

export const BUSY_COUNT_AFTER_S = 5;

// Seconds since `on` became true, counted while it stays true (from the moment
// the render saw it, so a late timer does not shorten the count).
function useSeconds(on: boolean): number {
  const since = useRef<number | undefined>(undefined);
  const [, tick] = useState(0);
  if (!on) since.current = undefined;
  else if (since.current === undefined) since.current = Date.now();
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [on]);
  return since.current === undefined ? 0 : Math.floor((Date.now() - since.current) / 1000);
}

export function busyText(label: string, seconds: number): string {
  return seconds >= BUSY_COUNT_AFTER_S ? `${label} ${seconds} s` : label;
}

export function Button(p: ButtonProps): JSX.Element {
  const [running, setRunning] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const busy = (p.busy ?? false) || running;
  const seconds = useSeconds(busy);
  const blocked = p.disabled === true || p.disabledReason !== undefined;
  const keys = p.shortcut !== undefined ? ` (${p.shortcut})` : "";
  const caption = busy && p.busyLabel !== undefined ? busyText(p.busyLabel, seconds) : p.label;
  const tip = p.disabledReason ?? p.hint;
  const rest: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(p)) if (k.startsWith("aria-") || k.startsWith("data-")) rest[k] = v;
  const click = (e: MouseEvent) => {
    if (blocked || busy) {
      e.preventDefault();
      return;
    }
    const r = p.onClick?.(e);
    if (r instanceof Promise) {
      setRunning(true);
      r.catch(() => {}).finally(() => alive.current && setRunning(false));
    }
  };
  const cls = ["btn", `btn-${p.variant ?? "secondary"}`, p.small ? "btn-small" : "", busy ? "is-busy" : "", p.class ?? ""].filter(Boolean).join(" ");
  return (
    <button
      {...rest}
      ref={p.buttonRef}
      type={p.submit ? "submit" : "button"}
      class={cls}
      disabled={p.disabled === true && p.disabledReason === undefined}
      aria-disabled={blocked || busy ? "true" : undefined}
      aria-busy={busy ? "true" : undefined}
      aria-pressed={p.pressed === undefined ? undefined : p.pressed ? "true" : "false"}
      aria-label={keys !== "" || p.icon !== undefined ? `${caption}${keys}` : (p["aria-label"] as string | undefined)}
      title={tip !== undefined ? `${tip}${keys}` : keys !== "" ? `${p.label}${keys}` : undefined}
      data-initial-focus={p.initialFocus ? "" : undefined}
      onClick={click}
    >
      {p.icon}
      {p.icon !== undefined && p.variant !== "link" ? <span class="btn-caption">{caption}</span> : caption}
    </button>
  );
}

// A button for owners: not shown on watch-only devices, disabled while disconnected.
export function OwnerButton(p: ButtonProps): JSX.Element | null {
  const a = useAccess();
  if (a.watchOnly) return null;
  if (a.readOnly) return <Button {...p} disabledReason={p.disabledReason ?? "Not connected"} />;
  return <Button {...p} />;
}
