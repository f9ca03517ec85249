// What the session lists decide: ages, the filter, the "Show" choice and
// picking rows with Ctrl/Cmd and Shift.

import type { Session } from "../proto.gen";
import type { Forecast } from "../git/forecast";
import { groupOf, isStuck, names, stateSentence } from "./vocab";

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


// A session in a turn moves (or moves back) only once the turn ends.
export const inTurn = (s: Session): boolean => s.state === "working" || s.state === "waiting";

const onProvider = (s: Session, provider: string) => ((s.provider === undefined || s.provider === "") ? "anthropic" : s.provider) === provider;

// Which picked sessions move to a provider, and the sentence naming those left out.
export function movePlan(picked: readonly Session[], provider: string, providerName: string): { moving: Session[]; leftOut: string } {
  const exited = picked.filter((s) => s.state === "exited");
  const there = picked.filter((s) => s.state !== "exited" && onProvider(s, provider));
  const busy = picked.filter((s) => s.state !== "exited" && !onProvider(s, provider) && inTurn(s));
  const moving = picked.filter((s) => !exited.includes(s) && !there.includes(s) && !busy.includes(s));
  const one = (l: readonly Session[]) => l.length === 1;
  const parts = [
    exited.length > 0 ? `${names(exited.map((s) => s.name))} ${one(exited) ? "has" : "have"} exited` : "",
    there.length > 0 ? `${names(there.map((s) => s.name))} ${one(there) ? "is" : "are"} on ${providerName} already` : "",
    busy.length > 0 ? `${names(busy.map((s) => s.name))} ${one(busy) ? "is in a turn: it can move once its turn ends" : "are in a turn: they can move once their turns end"}` : "",
  ].filter((x) => x !== "");
  return { moving, leftOut: parts.length === 0 ? "" : ` Left out: ${parts.join("; ")}.` };
}

// A conversation search worth sending: at least 2 characters that are not blank.
export const searchable = (q: string): boolean => q.replace(/\s/g, "").length >= 2;
export const SEARCH_AFTER_MS = 250;

// The other worktrees the forecast predicts a session's folder conflicts with,
// each with the files in conflict.
export function conflictParts(s: Session, f: Forecast | undefined, all: readonly Session[]): { name: string; files: string[] }[] {
  if (f === undefined) return [];
  const mains = f.worktrees.filter((w) => w.main === true);
  const folder = s.checkout !== "" ? s.checkout : mains.length === 1 ? mains[0]!.path : "";
  if (folder === "" || s.checkout === "scratch") return [];
  const label = (path: string) => {
    if (mains.some((w) => w.path === path)) return "the project folder";
    const there = all.find((x) => x.checkout === path && x.state !== "exited");
    return there?.name ?? (path.replace(/\/+$/, "").split("/").pop() ?? path);
  };
  return f.overlaps
    .filter((o) => (o.conflicts?.length ?? 0) > 0 && (o.a === folder || o.b === folder))
    .map((o) => ({ name: label(o.a === folder ? o.b : o.a), files: o.conflicts! }));
}

// The same, one phrase per other worktree: "will conflict with <other> in <file or n files>".
export function predictedConflicts(s: Session, f: Forecast | undefined, all: readonly Session[]): string[] {
  return conflictParts(s, f, all).map((c) => `will conflict with ${c.name} in ${c.files.length === 1 ? c.files[0] : `${c.files.length} files`}`);
}
