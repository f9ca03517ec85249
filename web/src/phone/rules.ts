// What the phone layout decides without drawing anything: the session list's
// groups and lines, the frame's texts, and what a notification tap opens.

import type { Device, PendingRequest, Project, Session, StatusResult, Usage } from "../proto.gen";
import { age, matches } from "../sessions/lists";
import { totalCost } from "../sessions/usage";
import { isStuck, plural, stateSentence } from "../sessions/vocab";

export const TAP_GUARD_MS = 800;
export const FIND_FROM = 5;
export const RECENT_S = 900;
export const CONNECTING_AFTER_MS = 10_000;
export const AGE_EVERY_MS = 10_000;
export const DIALOGS_AFTER_MS = 2000;

// ---- the session list ----

export interface Groups {
  needs: Session[];
  working: Session[];
  idle: Session[];
}

const since = (s: Session) => Date.parse(s.stateSince) || 0;

// The sessions of the filter in their groups: newest change first, "Needs you"
// oldest first, pinned sessions first in the other two.
export function groupSessions(all: readonly Session[], filter: string | undefined): Groups {
  const mine = all.filter((s) => filter === undefined || s.projectId === filter).sort((a, b) => since(b) - since(a));
  const pinned = (l: Session[]) => [...l.filter((s) => s.pinned === true), ...l.filter((s) => s.pinned !== true)];
  const needs = mine.filter((s) => s.state === "waiting" || s.state === "limited").reverse();
  const working = mine.filter((s) => !needs.includes(s) && (s.state === "working" || s.state === "starting" || s.resuming === true));
  const idle = mine.filter((s) => !needs.includes(s) && !working.includes(s));
  return { needs, working: pinned(working), idle: pinned(idle) };
}

// A key that changes when a session enters, leaves or moves between groups.
export function groupsKey(g: Groups): string {
  return [g.needs, g.working, g.idle].map((l) => l.map((s) => s.id).join(",")).join("|");
}

export const findShown = (count: number, query: string): boolean => count >= FIND_FROM || query !== "";

export function applyFind(g: Groups, query: string, projectName: (s: Session) => string): Groups {
  if (query.trim() === "") return g;
  const keep = (l: Session[]) => l.filter((s) => matches(s, projectName(s), query));
  return { needs: keep(g.needs), working: keep(g.working), idle: keep(g.idle) };
}

export const countOf = (g: Groups): number => g.needs.length + g.working.length + g.idle.length;

export function findCount(n: number): string {
  return n === 0 ? "No sessions match." : `${plural(n, "session")} shown.`;
}

const FILE_TOOLS: Record<string, string> = { Edit: "edit", MultiEdit: "edit", Write: "write", Read: "read" };

const lastPart = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? p;

// What a waiting session waits for, from its open request when it names a file.
function waitingLine(s: Session, requests: readonly PendingRequest[]): string {
  switch (s.waitingFor) {
    case "question":
      return "asked a question";
    case "plan":
      return "plan ready";
    case "spawn":
      return "wants to start a helper";
    case "startup":
      return "asks something before it starts";
    case "permission": {
      const tool = s.tool ?? "";
      const verb = FILE_TOOLS[tool];
      if (verb !== undefined) {
        const r = requests.find((x) => x.sessionId === s.id && x.outcome === "open" && x.toolName === tool);
        const input = r?.toolInput;
        const path = typeof input === "object" && input !== null ? (input as Record<string, unknown>).file_path : undefined;
        if (typeof path === "string" && path !== "") return `wants to ${verb} ${lastPart(path)}`;
      }
      if (tool !== "") return `wants to use ${tool}`;
      return "waiting";
    }
    default:
      return "waiting";
  }
}

export interface LineContext {
  requests: readonly PendingRequest[];
  projects: readonly Project[];
  // more than one project open and no filter: lines name their project
  prefix: boolean;
  needs: boolean;
  now: number;
}

export function rowLine(s: Session, c: LineContext): string {
  const project = c.projects.find((p) => p.id === s.projectId);
  let line: string;
  let isName = false;
  if (s.state === "waiting") line = waitingLine(s, c.requests);
  else if (isStuck(s) || s.resuming === true || s.state === "limited") line = stateSentence(s, new Date(c.now));
  else if (s.state === "working") line = `${s.tool !== undefined && s.tool !== "" ? s.tool : "working"}${s.background > 0 ? `, ${s.background} in background` : ""}`;
  else if (s.notice !== undefined && s.notice !== "") line = s.notice;
  else if (s.state === "idle") {
    line = project?.name ?? "closed project";
    isName = true;
  } else line = stateSentence(s, new Date(c.now));
  if (c.prefix && !isName) line = `${project?.name ?? "closed project"}: ${line}`;
  if (c.needs) {
    const a = age(s.stateSince, c.now);
    if (a !== "") line = `${line}, ${a} ago`;
  }
  return line;
}

// "Predicted to conflict with <a> in <n> files, <b> in <m> files and <c> in <k> files."
export function conflictLine(parts: readonly { name: string; files: number }[]): string {
  if (parts.length === 0) return "";
  const one = parts.map((p) => `${p.name} in ${plural(p.files, "file")}`);
  const joined = one.length === 1 ? one[0]! : `${one.slice(0, -1).join(", ")} and ${one.at(-1)}`;
  return `Predicted to conflict with ${joined}.`;
}

export function usageLine(u: Usage | undefined): string {
  if (u === undefined) return "";
  const week = u.windows.find((w) => w.name === "seven_day");
  const five = u.windows.find((w) => w.name === "five_hour");
  const parts: string[] = [];
  if (week !== undefined) parts.push(`Weekly limit ${Math.round(week.percent)}%.`);
  else if (five !== undefined) parts.push(`5 hour limit ${Math.round(five.percent)}%.`);
  const cost = totalCost(u);
  if (cost !== "") parts.push(`Session cost ${cost}.`);
  return parts.join(" ");
}

const OPERATIONS: Record<string, string> = { merge: "Merge", "cherry-pick": "Cherry-pick", cherrypick: "Cherry-pick", revert: "Revert", rebase: "Rebase" };

// The operation row over the list, for an operation other than bisect.
export function operationRow(st: StatusResult | "nogit" | undefined, watchOnly: boolean): { title: string; line: string } | undefined {
  if (st === undefined || st === "nogit") return undefined;
  const op = OPERATIONS[(st.operation ?? "").toLowerCase()] ?? (st.merging === true ? "Merge" : undefined);
  if (op === undefined) return undefined;
  const branch = st.checkout.branch;
  const title = `${op} in progress on ${branch !== "" ? branch : "a detached HEAD"}`;
  const n = st.changes.filter((c) => c.conflict).length;
  let line: string;
  if (watchOnly) line = `${n > 0 ? `${plural(n, "file")} in conflict. ` : ""}An Owner device can resolve it, or you can at the machine.`;
  else line = n > 0 ? `${plural(n, "file")} in conflict: resolve or abort in Review.` : "No conflicts are left: finish it in Review.";
  return { title, line };
}

export function teamRow(helpers: readonly { finished: boolean }[]): { title: string; line: string } {
  if (helpers.length === 0) return { title: "Team", line: "Start a team: a manager session splits the work among helpers" };
  const done = helpers.filter((h) => h.finished).length;
  return { title: `Team: ${plural(helpers.length, "helper")}${done > 0 ? `, ${done} finished` : ""}`, line: "Who started whom, what each is doing, and their branches" };
}

// ---- the frame ----

export function stripText(offline: boolean, hostname: string): string {
  if (offline) return "offline";
  return hostname === "localhost" || hostname === "[::1]" || hostname.startsWith("127.") ? "this machine" : "this network";
}

export const waitingCount = (sessions: readonly Session[]): number => sessions.filter((s) => s.state === "waiting" || s.state === "limited").length;

// "Last seen <time>. " before the lost page's advice: the time of the day when
// it was today, else the day and short month as well.
export function lastSeen(at: number | undefined, now: number): string {
  if (at === undefined) return "";
  const d = new Date(at);
  const n = new Date(now);
  const hm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  const today = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
  return `Last seen ${today ? hm : `${d.getDate()} ${d.toLocaleDateString("en", { month: "short" })}, ${hm}`}. `;
}

// "v1.2.3" and "ide-v1.2.3" read as "1.2.3".
export function versionText(v: string): string {
  const i = v.search(/\d/);
  return i < 0 ? v : v.slice(i);
}

const PHASES: Record<string, string> = { checking: "Checking...", waiting: "Waiting for sessions to be idle...", installing: "Installing...", restarting: "Restarting..." };
export const phaseText = (phase: string): string => PHASES[phase] ?? "Working...";

// ---- devices ----

export function deviceLine(d: Device, self: string): string {
  const parts: string[] = [];
  if (d.id === self) parts.push("this device");
  parts.push(d.verifiedAt === undefined || d.verifiedAt === "" ? "not verified" : d.role);
  if (d.needsCode === true) parts.push("added by email");
  if (d.connected === true) parts.push("now");
  else {
    const t = Date.parse(d.lastSeen ?? "");
    parts.push(Number.isFinite(t) ? new Date(t).toLocaleDateString("en", { day: "numeric", month: "short" }) : "never");
  }
  return parts.join(", ");
}

export function deviceDot(d: Device): "waiting" | "finished" | "idle" {
  if (d.verifiedAt === undefined || d.verifiedAt === "") return "waiting";
  return d.connected === true ? "finished" : "idle";
}

// ---- opening from a notification ----

export type Opening = { kind: "more" } | { kind: "session"; id: string } | { kind: "sessions" } | { kind: "branch"; id: string } | { kind: "team" };

const recent = (at: string, now: number) => {
  const t = Date.parse(at);
  return Number.isFinite(t) && now - t < RECENT_S * 1000;
};

// `finished` names the helpers the team tree says have answered.
export function decideOpening(devices: readonly Device[] | undefined, sessions: readonly Session[], finished: ReadonlySet<string>, now: number): Opening {
  if ((devices ?? []).some((d) => d.needsCode === true && recent(d.addedAt, now))) return { kind: "more" };
  const waiting = sessions.filter((s) => s.state === "waiting" || s.state === "limited");
  if (waiting.length === 1) return { kind: "session", id: waiting[0]!.id };
  if (waiting.length > 1) return { kind: "sessions" };
  const done = sessions.filter((s) => s.parentId !== undefined && s.parentId !== "" && (s.state === "finished" || finished.has(s.id)) && recent(s.stateSince, now));
  if (done.length === 1) return { kind: "branch", id: done[0]!.id };
  if (done.length > 1) return { kind: "team" };
  return { kind: "sessions" };
}

// ---- updates ----

// What a restart puts at risk: shared with the desk's Updates page.
export { RESTART_TAIL, sessionsAtRisk } from "../sessions/risk";

// A worktree path as the branch page names it and as the list holds it.
export const sameFolder = (a: string, b: string): boolean => {
  const n = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
  return n(a) === n(b);
};
