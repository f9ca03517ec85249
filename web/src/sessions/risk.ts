// What a restart, an update or a quit puts at risk, counted over the session
// list: the updates page and the phone's More page say it the same way.

import type { Session } from "../proto.gen";

export const RESTART_TAIL = "Open sessions start again once Quillmere is back.";
export const QUIT_TAIL = "The sessions running now start again the next time Quillmere starts.";

export interface SessionCounts {
  open: number;
  working: number;
  waiting: number;
}

export function sessionCounts(sessions: readonly Session[]): SessionCounts {
  let open = 0;
  let working = 0;
  let waiting = 0;
  for (const s of sessions) {
    if (s.state !== "exited") open++;
    if (s.state === "working" || s.state === "starting") working++;
    else if (s.state === "waiting") waiting++;
  }
  return { open, working, waiting };
}

// Whether "Wait until idle" means anything.
export const anyBusy = (c: SessionCounts): boolean => c.working + c.waiting > 0;

const sessionsPhrase = (n: number) => (n === 1 ? "1 session is" : `${n} sessions are`);

export function sessionsAtRisk(sessions: readonly Session[] | SessionCounts, tail: string): string {
  const c = Array.isArray(sessions) ? sessionCounts(sessions) : (sessions as SessionCounts);
  if (c.open === 0) return "No session is open.";
  if (!anyBusy(c)) return `No session is busy. ${tail}`;
  const parts: string[] = [];
  if (c.working > 0) parts.push(`${sessionsPhrase(c.working)} working`);
  if (c.waiting > 0) parts.push(c.working > 0 ? `${c.waiting} ${c.waiting === 1 ? "is" : "are"} waiting on you` : `${sessionsPhrase(c.waiting)} waiting on you`);
  return `${parts.join(" and ")}. ${c.working + c.waiting === 1 ? "Its current turn" : "Their current turns"} will be lost. ${tail}`;
}
