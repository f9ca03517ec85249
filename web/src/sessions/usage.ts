// The words for usage and limits: window labels, the usage chip, a session's
// summary and the limit's title.

import type { Usage } from "../proto.gen";
import { resetTime } from "../notify/sentences";

export function windowLabel(name: string): string {
  return name === "five_hour" ? "5 hour limit" : name === "seven_day" ? "Weekly limit" : name;
}

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

export function resetsText(unix: number, now = new Date()): string {
  const d = new Date(unix * 1000);
  const today = d.toDateString() === now.toDateString();
  return today ? `resets ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}` : `resets ${WEEKDAYS[d.getDay()]}`;
}

export function totalCost(u: Usage | undefined): string {
  const sum = (u?.sessions ?? []).reduce((a, s) => a + (s.costUsd ?? 0), 0);
  return sum > 0 ? `~$${sum.toFixed(2)}` : "";
}

// The status bar's chip: "5h p%" and "week p%", the weekly part left out when narrow.
export function chipLabel(u: Usage | undefined, narrow: boolean, withCost: boolean): string {
  const five = u?.windows.find((w) => w.name === "five_hour");
  const week = u?.windows.find((w) => w.name === "seven_day");
  const parts: string[] = [];
  if (five !== undefined) parts.push(`5h ${Math.round(five.percent)}%`);
  if (week !== undefined && !(narrow && five !== undefined)) parts.push(`week ${Math.round(week.percent)}%`);
  if (parts.length === 0) parts.push("Usage");
  const cost = withCost ? totalCost(u) : "";
  if (cost !== "") parts.push(cost);
  return parts.join(" · ");
}

export function sessionSummary(u: Usage | undefined, id: string): string {
  const s = u?.sessions.find((x) => x.id === id);
  if (s === undefined) return "";
  const parts: string[] = [];
  if (s.model !== undefined && s.model !== "") parts.push(s.model);
  if (s.contextPercent !== undefined && s.contextPercent !== null) parts.push(`context ${Math.round(s.contextPercent)}%`);
  if (s.costUsd !== undefined) parts.push(`~$${s.costUsd.toFixed(2)}`);
  return parts.join(", ");
}

export function limitTitle(reason: string, resetsAt: number | undefined, now = new Date()): string {
  const t = reason === "billing" ? "Claude's credit has run out" : "Claude's usage limit is reached";
  return resetsAt !== undefined && resetsAt > 0 ? `${t} until ${resetTime(resetsAt, now)}` : t;
}
