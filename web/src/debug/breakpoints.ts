// Breakpoint lists of one file, kept sorted by line, and what the editor draws
// for each: its mark's class and hover.

import type { DebugBreakpoint, DebugUnplaced } from "../proto.gen";

// Sets a breakpoint, replacing any on its line.
export function withBreakpoint(list: readonly DebugBreakpoint[], bp: DebugBreakpoint): DebugBreakpoint[] {
  return [...list.filter((b) => b.line !== bp.line), bp].sort((a, b) => a.line - b.line);
}

export const withoutBreakpoint = (list: readonly DebugBreakpoint[], line: number): DebugBreakpoint[] => list.filter((b) => b.line !== line);

// The list after the editor moved the breakpoints' lines (the new lines in the
// old order), or undefined when nothing changed. With the same count each keeps
// its settings in order; else those still on a line keep theirs and new lines
// become plain breakpoints.
export function movedTo(list: readonly DebugBreakpoint[], lines: readonly number[]): DebugBreakpoint[] | undefined {
  const sorted = [...lines].sort((a, b) => a - b);
  if (sorted.length === list.length && sorted.every((l, i) => l === list[i]!.line)) return undefined;
  if (sorted.length === list.length) return list.map((b, i) => ({ ...b, line: sorted[i]! }));
  const byLine = new Map(list.map((b) => [b.line, b]));
  return [...new Set(sorted)].map((l) => byLine.get(l) ?? { line: l });
}

// A breakpoint as sent: empty settings left out.
export function cleaned(bp: DebugBreakpoint): DebugBreakpoint {
  const out: DebugBreakpoint = { line: bp.line };
  if ((bp.condition ?? "").trim() !== "") out.condition = bp.condition!.trim();
  if ((bp.hits ?? "").trim() !== "") out.hits = bp.hits!.trim();
  if ((bp.log ?? "") !== "") out.log = bp.log!;
  return out;
}

export interface Mark {
  line: number;
  text: string; // "◆" for a log point
  className: string;
  hover: string;
}

export function markOf(bp: DebugBreakpoint, unplaced: DebugUnplaced | undefined): Mark {
  const log = (bp.log ?? "") !== "";
  const iffy = (bp.condition ?? "") !== "" || (bp.hits ?? "") !== "";
  const classes = ["cm-bp", ...(log ? ["cm-bp-log"] : iffy ? ["cm-bp-if"] : []), ...(unplaced !== undefined ? ["cm-bp-off"] : [])];
  let hover = log ? `Logs: ${bp.log}` : "Breakpoint";
  if ((bp.condition ?? "") !== "") hover += `, if ${bp.condition}`;
  if ((bp.hits ?? "") !== "") hover += `, on hit ${bp.hits}`;
  if (unplaced !== undefined) hover += `. Not set: ${unplaced.message !== undefined && unplaced.message !== "" ? unplaced.message : "the debugger did not take it"}`;
  return { line: bp.line, text: log ? "◆" : "●", className: classes.join(" "), hover };
}

// "if i > 3", "logs i is {i}" or "after 5 hits", for the dock's list.
export function breakpointDetail(bp: DebugBreakpoint): string {
  if ((bp.log ?? "") !== "") return `logs ${bp.log}`;
  if ((bp.condition ?? "") !== "") return `if ${bp.condition}`;
  if ((bp.hits ?? "") !== "") return `after ${bp.hits} hits`;
  return "";
}
