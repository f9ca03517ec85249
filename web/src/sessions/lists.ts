// What the session lists decide: ages, the filter, the "Show" choice and
// picking rows with Ctrl/Cmd and Shift.

import type { Session } from "../app/records";
import { groupOf, isStuck, stateSentence } from "./vocab";

export function age(since: string, now: number): string {
  const t = Date.parse(since);
  if (!Number.isFinite(t)) return "";
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return `${Math.floor(s / 86400)} d`;
}

// Sessions whose text holds every word of the filter, ignoring case.
export function matches(s: Session, projectName: string, filter: string): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter((w) => w !== "");
  const hay = `${s.name} ${s.checkout} ${stateSentence(s)} ${projectName}`.toLowerCase();
  return words.every((w) => hay.includes(w));
}

export type Show = "all" | "waiting" | "stuck" | "working" | "finished";

export function shownBy(s: Session, show: Show): boolean {
  if (show === "all") return true;
  if (show === "stuck") return isStuck(s);
  const g = groupOf(s);
  if (show === "waiting") return g === "waiting";
  if (show === "working") return g === "working";
  return g === "finished";
}

// Rows picked by a click: Ctrl/Cmd toggles, Shift takes the range from the anchor.
export function pick(order: readonly string[], picked: ReadonlySet<string>, anchor: string | undefined, id: string, mods: { toggle: boolean; range: boolean }): { picked: Set<string>; anchor: string | undefined } {
  if (mods.range && anchor !== undefined) {
    const a = order.indexOf(anchor);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const range = order.slice(Math.min(a, b), Math.max(a, b) + 1);
      const next = mods.toggle ? new Set([...picked, ...range]) : new Set(range);
      return { picked: next, anchor };
    }
  }
  const next = new Set(picked);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return { picked: next, anchor: id };
}

