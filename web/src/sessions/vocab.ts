// The words for a Claude Code session's state that every list, tab and card
// uses: groups, dots, state sentences, orders and process figures.

import type { Session } from "../proto.gen";
import { resetTime, waitingPhrase } from "../notify/sentences";

// A session record as views take it: one without an id is none, and an empty
// state is "unknown".
export function takeSession(s: Session): Session | undefined {
  if (s.id === "") return undefined;
  return s.state === "" ? { ...s, state: "unknown" } : s;
}

export type Group = "waiting" | "stuck" | "working" | "idle" | "finished";

export const GROUP_LABELS: [Group, string][] = [
  ["waiting", "Waiting"],
  ["stuck", "May be stuck"],
  ["working", "Working"],
  ["idle", "Idle"],
  ["finished", "Finished"],
];

export const isWaiting = (s: Session) => s.state === "waiting" || s.state === "limited";
export const isStuck = (s: Session) => s.state === "working" && (s.stuckSince !== undefined && s.stuckSince !== "");
// A busy session takes a queued prompt rather than a typed one.
export const isBusy = (s: Session) => s.state !== "idle" && s.state !== "finished";

export function groupOf(s: Session): Group {
  if (isStuck(s)) return "stuck";
  if (isWaiting(s)) return "waiting";
  if (s.state === "working" || s.state === "starting" || s.resuming) return "working";
  if (s.state === "finished" || s.state === "exited") return "finished";
  return "idle";
}

export type Dot = "working" | "waiting" | "failed" | "finished" | "idle" | "unknown";

export function dotOf(s: Session): Dot {
  if (s.resuming || s.state === "starting" || (s.state === "working" && (s.stuckSince === undefined || s.stuckSince === ""))) return "working";
  if (isStuck(s) || s.state === "waiting" || s.state === "limited") return "waiting";
  if (s.state === "exited") return "failed";
  if (s.state === "finished") return "finished";
  if (s.state === "unknown") return "unknown";
  return "idle";
}

export { waitingPhrase };

const WAIT_WHAT: Record<string, string> = {
  permission: "permission",
  question: "question",
  plan: "plan",
  spawn: "start a helper",
  startup: "a startup prompt in its pane",
};

const hhmm = (d: Date) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;

// The short status beside a session's name.
export function stateSentence(s: Session, now: Date = new Date()): string {
  if (s.resuming) return "starting again";
  if (isStuck(s)) return "may be stuck";
  switch (s.state) {
    case "waiting": {
      if (s.waitingFor === "permission" && (s.tool !== undefined && s.tool !== "")) return `waiting: ${s.tool}`;
      const what = WAIT_WHAT[s.waitingFor ?? ""];
      return what !== undefined ? `waiting: ${what}` : "waiting";
    }
    case "working":
      return `working${(s.tool !== undefined && s.tool !== "") ? `: ${s.tool}` : ""}${s.background > 0 ? `, ${s.background} in background` : ""}`;
    case "unknown": {
      const t = Date.parse(s.stateSince);
      return Number.isFinite(t) ? `unknown since ${hhmm(new Date(t))}` : "unknown";
    }
    case "limited":
      return s.limit?.resetsAt !== undefined && s.limit.resetsAt > 0 ? `out of Claude usage until ${resetTime(s.limit.resetsAt, now)}` : "out of Claude usage";
    default:
      return s.state;
  }
}

// What a session tab reads out: "working" alone for a plain working session.
export function announcedState(s: Session): string {
  if (s.state === "working" && !s.resuming && !isStuck(s)) return "working";
  return stateSentence(s);
}

export function pinnedFirst(list: readonly Session[]): Session[] {
  return [...list.filter((s) => s.pinned), ...list.filter((s) => !s.pinned)];
}

export function waitingOrder(list: readonly Session[]): Session[] {
  return list.filter(isWaiting).sort((a, b) => (Date.parse(a.stateSince) || 0) - (Date.parse(b.stateSince) || 0));
}

// Helpers follow the session that started them, one level deeper per generation.
export function withHelpers(list: readonly Session[], maxDepth = Infinity): { s: Session; depth: number }[] {
  const ids = new Set(list.map((s) => s.id));
  const kids = new Map<string, Session[]>();
  for (const s of list) {
    if ((s.parentId === undefined || s.parentId === "") || !ids.has(s.parentId)) continue;
    const l = kids.get(s.parentId) ?? [];
    l.push(s);
    kids.set(s.parentId, l);
  }
  const out: { s: Session; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (s: Session, depth: number) => {
    if (seen.has(s.id)) return;
    seen.add(s.id);
    out.push({ s, depth: Math.min(depth, maxDepth) });
    for (const k of kids.get(s.id) ?? []) walk(k, depth + 1);
  };
  for (const s of list) if ((s.parentId === undefined || s.parentId === "") || !ids.has(s.parentId)) walk(s, 0);
  for (const s of list) walk(s, 0);
  return out;
}

export interface Stats {
  id: string;
  cpuPercent?: number;
  memory: number;
  processes: number;
}

export function processFigures(st: Stats): string {
  const mem = `memory ${Math.round(st.memory / 1048576)} MB, ${st.processes} ${st.processes === 1 ? "process" : "processes"}`;
  return st.cpuPercent !== undefined ? `CPU ${Math.round(st.cpuPercent)}%, ${mem}` : mem;
}

// Files a session touched, newest first; absolute ones lie outside its folder.
export function touchedFiles(s: Session): { inside: string[]; outside: number } {
  const all = [...(s.filesTouched ?? [])].reverse();
  const abs = (p: string) => p.startsWith("/") || /^[A-Za-z]:/.test(p);
  return { inside: all.filter((p) => !abs(p)), outside: all.filter(abs).length };
}

export const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// A size in bytes as people read it: "812 bytes", "4.2 KB", "17 MB".
export function bytesText(n: number): string {
  if (n < 1024) return plural(n, "byte");
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1).replace(/\.0$/, "") : Math.round(v)} ${units[u]}`;
}

// At most `max` names, then "<n> more", with "and" before the last.
export function names(list: readonly string[], max = 8): string {
  const shown = list.length > max ? [...list.slice(0, max), `${list.length - max} more`] : [...list];
  if (shown.length <= 1) return shown.join("");
  return `${shown.slice(0, -1).join(", ")} and ${shown.at(-1)}`;
}

// The line on a session whose helpers run: the waiting ones by name (only the
// user can answer them), then how many work and how many rest.
export function helpersLine(s: Session, all: readonly Session[]): { text: string; waiting: Session[] } | undefined {
  const running = all.filter((x) => x.parentId === s.id && x.state !== "exited");
  if (running.length === 0) return undefined;
  const waiting = running.filter((x) => isWaiting(x) || isStuck(x));
  const working = running.filter((x) => !waiting.includes(x) && groupOf(x) === "working").length;
  const resting = running.length - waiting.length - working;
  const parts = [...waiting.map((x) => `${x.name} ${stateSentence(x)}, which only you can answer`), working > 0 ? `${working} working` : "", resting > 0 ? `${resting} at rest` : ""].filter((x) => x !== "");
  return { text: `${plural(running.length, "helper")} running: ${parts.join(", ")}`, waiting };
}
