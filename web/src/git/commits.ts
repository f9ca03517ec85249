// The texts of commits as the log, the commit tab and the branch views show
// them, and the log's selection rules (toggle, range, what the menu offers).

import type { CommitInfo } from "../proto.gen";
import { plural } from "./git";

export const shortId = (id: string) => id.slice(0, 8);

// Day and short month, with the year when it is not this year.
export function commitDate(date: string, now: Date = new Date()): string {
  const d = new Date(date);
  if (Number.isNaN(d.getTime())) return date;
  const o: Intl.DateTimeFormatOptions = { day: "numeric", month: "short", ...(d.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}) };
  return d.toLocaleDateString(undefined, o);
}

export function authorLine(c: CommitInfo, now?: Date): string {
  const by = c.session !== undefined && c.session !== "" ? ` by ${c.session}` : "";
  const merge = c.parents.length > 1 ? `Merge of ${c.parents.length} branches · ` : "";
  return `${merge}${c.author}${by}, ${commitDate(c.date, now)}`;
}

const STATUS: Record<string, string> = { A: "added", M: "changed", D: "deleted", R: "renamed", C: "copied", T: "type changed" };

export function fileStatusText(f: { status: string; from?: string }): string {
  const word = STATUS[f.status.charAt(0)] ?? "changed";
  return f.from !== undefined && f.from !== "" ? `${word} from ${f.from}` : word;
}

export function logHeading(ref: string, path: string): string {
  if (ref !== "" && path !== "") return `Commits of ${ref} that changed ${path}`;
  if (path !== "") return `Commits that changed ${path}`;
  if (ref !== "") return `Commits of ${ref}`;
  return "Commits of this folder";
}

// ---- selection ----

export interface Selection {
  ids: readonly string[]; // in log order
  anchor: string | undefined; // the last one toggled
}

export const noSelection: Selection = { ids: [], anchor: undefined };

// Ctrl- or Cmd-click: in or out of the selection, and the anchor of a range.
export function toggled(s: Selection, id: string, order: readonly string[]): Selection {
  const has = s.ids.includes(id);
  const set = new Set(has ? s.ids.filter((x) => x !== id) : [...s.ids, id]);
  return { ids: order.filter((x) => set.has(x)), anchor: id };
}

// Shift-click: every commit from the anchor to this one, in log order.
export function ranged(s: Selection, id: string, order: readonly string[]): Selection {
  const from = s.anchor === undefined ? -1 : order.indexOf(s.anchor);
  const to = order.indexOf(id);
  if (from < 0 || to < 0) return toggled(s, id, order);
  const [a, b] = from < to ? [from, to] : [to, from];
  return { ids: order.slice(a, b + 1), anchor: s.anchor };
}

export function selectionText(n: number, o: { compare: boolean; act: boolean }): string {
  if (n === 1) return o.compare ? "1 commit selected. Add another to compare the two." : "1 commit selected.";
  const verbs = [...(n === 2 && o.compare ? ["compare"] : []), ...(o.act ? ["cherry-pick", "revert"] : [])];
  const head = `${plural(n, "commit")} selected.`;
  if (verbs.length === 0) return head;
  const said = verbs.length === 1 ? verbs[0] : `${verbs.slice(0, -1).join(", ")} or ${verbs[verbs.length - 1]}`;
  return `${head} Open the menu of one of them to ${said} them.`;
}

// "Undo commit..." is offered on the newest commit of an unfiltered log of the
// checked-out branch with one parent; "Reset branch to here..." on the others.
export function onCheckedOutLog(o: { ref: string; path: string; filtered: boolean; current: string }): boolean {
  return !o.filtered && o.path === "" && (o.ref === "" || o.ref === o.current);
}
