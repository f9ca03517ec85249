// Review comments on the lines of a diff: where a comment stands now that the
// diff may have moved on, how it is named, and the one prompt that carries the
// drafts to the session working in the worktree.

import type { Session } from "../proto.gen";
import type { LineRange, ReviewComment } from "../proto.gen";
import type { FileDiff } from "./diff";
import { commitDate } from "./commits";
import { plural } from "./git";

export type Side = "old" | "new";

// The texts a diff shows of one file, per side: removed lines on "old", added
// and context lines on "new".
export interface SideTexts {
  old: Map<number, string>;
  new: Map<number, string>;
}

export function sideTexts(f: FileDiff | undefined): SideTexts {
  const out: SideTexts = { old: new Map(), new: new Map() };
  for (const h of f?.hunks ?? [])
    for (const r of h.rows) {
      // A CRLF file's lines are commented without their CR (the host keeps lines whole).
      const t = r.text.endsWith("\r") ? r.text.slice(0, -1) : r.text;
      if (r.kind === "del") out.old.set(r.old!, t);
      else out.new.set(r.new!, t);
    }
  return out;
}

export interface Place {
  line: number;
  endLine: number;
}

const sideOf = (c: Pick<LineRange, "side">): Side => (c.side === "old" ? "old" : "new");

function matchesAt(texts: ReadonlyMap<number, string>, at: number, lines: readonly string[]): boolean {
  for (let i = 0; i < lines.length; i++) if (texts.get(at + i) !== lines[i]) return false;
  return true;
}

// Where a comment stands in a file's diff: at its lines while their texts still
// match, else at the nearest lines of the same side with the same texts; none
// when the texts are nowhere (the comment is outdated).
export function placeOf(c: LineRange, t: SideTexts): Place | undefined {
  const texts = t[sideOf(c)];
  const lines = c.lines;
  const span = Math.max(0, c.endLine - c.line);
  if (lines.length === 0) return texts.has(c.line) ? { line: c.line, endLine: c.endLine } : undefined;
  if (matchesAt(texts, c.line, lines)) return { line: c.line, endLine: c.line + span };
  let best: number | undefined;
  for (const at of texts.keys()) {
    if (texts.get(at) !== lines[0] || !matchesAt(texts, at, lines)) continue;
    if (best === undefined || Math.abs(at - c.line) < Math.abs(best - c.line) || (Math.abs(at - c.line) === Math.abs(best - c.line) && at < best)) best = at;
  }
  return best === undefined ? undefined : { line: best, endLine: best + span };
}

export type Placement = Place | "outdated";

// Every comment's place among the files of a diff. A comment of a file the
// diff lists without lines (binary, cut, not read) is left out; one of a file
// it does not list is outdated when the diff is the whole review (`whole`).
export function placeAll(comments: readonly ReviewComment[], files: ReadonlyMap<string, FileDiff | undefined>, whole: boolean): Map<string, Placement> {
  const texts = new Map<string, SideTexts>();
  const out = new Map<string, Placement>();
  for (const c of comments) {
    if (!files.has(c.path)) {
      if (whole) out.set(c.id, "outdated");
      continue;
    }
    const f = files.get(c.path);
    if (f === undefined || f.hunks.length === 0) continue;
    if (!texts.has(c.path)) texts.set(c.path, sideTexts(f));
    out.set(c.id, placeOf(c, texts.get(c.path)!) ?? "outdated");
  }
  return out;
}

// "<path>:<line>" or "<path>:<from>-<to>", saying so for removed lines.
export function whereOf(c: Pick<LineRange, "path" | "side" | "line" | "endLine">): string {
  const lines = c.endLine > c.line ? `${c.line}-${c.endLine}` : `${c.line}`;
  const removed = sideOf(c) === "old" ? (c.endLine > c.line ? " (removed lines)" : " (a removed line)") : "";
  return `${c.path}:${lines}${removed}`;
}

export const byPlace = (a: LineRange, b: LineRange): number => (a.path < b.path ? -1 : a.path > b.path ? 1 : a.line - b.line || (a.side === b.side ? 0 : a.side === "old" ? -1 : 1));

const QUOTED = 3;

// A comment where the diff shows it now (lines that moved take it along).
export function placedAt(c: ReviewComment, placed: ReadonlyMap<string, Placement>): ReviewComment {
  const p = placed.get(c.id);
  return p === undefined || p === "outdated" ? c : { ...c, line: p.line, endLine: p.endLine };
}

// The one prompt that carries the drafts, in path and line order.
export function reviewPrompt(drafts: readonly ReviewComment[], placed: ReadonlyMap<string, Placement>): string {
  const list = drafts.map((c) => placedAt(c, placed)).sort(byPlace);
  const one = list.length === 1;
  const head = one
    ? "I reviewed the diff of this worktree and left a comment. Please address it, then say what you changed, or why you did not."
    : `I reviewed the diff of this worktree and left ${list.length} comments. Please address each one, then say by number which you changed, and for any you did not, why.`;
  const parts = list.map((c, i) => {
    const lines = [`${one ? "" : `${i + 1}. `}${whereOf(c)}${placed.get(c.id) === "outdated" ? " (these lines have changed since)" : ""}`];
    for (const t of c.lines.slice(0, QUOTED)) lines.push(`> ${t}`);
    if (c.lines.length > QUOTED) lines.push("> ...");
    lines.push(c.body);
    return lines.join("\n");
  });
  return [head, ...parts].join("\n\n");
}

// A draft over one line, or, with Shift on the same side of the same file, over
// every line between the draft's and this one when the diff shows them all.
export function extendDraft(draft: LineRange | undefined, path: string, side: Side, line: number, shift: boolean, t: SideTexts): LineRange {
  const texts = t[side];
  const one = { path, side, line, endLine: line, lines: [texts.get(line) ?? ""] };
  if (!shift || draft === undefined || draft.path !== path || draft.side !== side) return one;
  const a = Math.min(draft.line, line);
  const b = Math.max(draft.endLine, line, draft.line);
  const lines: string[] = [];
  for (let n = a; n <= b; n++) {
    const x = texts.get(n);
    if (x === undefined) return one;
    lines.push(x);
  }
  return { path, side, line: a, endLine: b, lines };
}

const pad = (n: number) => String(n).padStart(2, "0");

// "Sent to <session> at <time>", with the date when not today, and ", resolved".
export function sentLine(c: ReviewComment, now: Date): string {
  const at = new Date(c.sentAt ?? "");
  let when = Number.isNaN(at.getTime()) ? "" : ` at ${pad(at.getHours())}:${pad(at.getMinutes())}`;
  if (when !== "" && at.toDateString() !== now.toDateString()) when += ` on ${commitDate(c.sentAt ?? "", now)}`;
  return `Sent to ${c.sentTo ?? ""}${when}${c.resolved === true ? ", resolved" : ""}`;
}

// What the session the comments last went to is doing with them.
export function sessionNote(s: Session | undefined, name: string, sentAt: string): string | undefined {
  if (s === undefined) return undefined;
  if ((s.queued ?? "") !== "") return `${name} gets them once it is at its prompt`;
  if (s.state === "working" || s.state === "starting") return `${name} is working on them`;
  if (s.state === "waiting" || s.state === "limited") return `${name} is waiting for you`;
  const since = Date.parse(s.stateSince);
  if (Number.isFinite(since) && since > Date.parse(sentAt)) return `${name} has finished: read its reply, then resolve each one it dealt with`;
  return undefined;
}

export interface BarFacts {
  drafts: ReviewComment[];
  sent: number;
  open: number;
  openChanged: ReviewComment[]; // open sent comments whose lines changed
  last?: ReviewComment; // the sent comment sent last
}

export function barFacts(comments: readonly ReviewComment[], placed: ReadonlyMap<string, Placement>): BarFacts {
  const drafts = comments.filter((c) => (c.sentAt ?? "") === "").sort(byPlace);
  const sent = comments.filter((c) => (c.sentAt ?? "") !== "");
  const open = sent.filter((c) => c.resolved !== true);
  const last = [...sent].sort((a, b) => (a.sentAt! < b.sentAt! ? 1 : a.sentAt! > b.sentAt! ? -1 : 0))[0];
  return { drafts, sent: sent.length, open: open.length, openChanged: open.filter((c) => placed.get(c.id) === "outdated"), ...(last !== undefined ? { last } : {}) };
}

export const openChangedText = (n: number) =>
  n === 1 ? "1 open comment is on lines changed since it was written" : `${n} open comments are on lines changed since they were written`;

export const sentText = (sent: number, open: number) => `${plural(sent, "sent comment")}, ${open} open`;
