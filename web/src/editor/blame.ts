// Blame as plain data over a file's text, without the editor: who last
// changed each line, and where the lines of one version stand in another.

import { matchLines, splitLines } from "../files/merge";
import type { ChangedLine } from "../git/diff";

// ---- lines of another text on this one ----

// For each line (from 1) of `from`, its line in `to`, or 0 when it has none there.
export function lineMap(from: string, to: string): (line: number) => number {
  if (from === to) return (n) => n;
  const m = matchLines(splitLines(from).map(stripEol), splitLines(to).map(stripEol));
  if (m === null) return () => 0;
  return (n) => (n >= 1 && n <= m.length ? m[n - 1]! + 1 : 0);
}
const stripEol = (l: string) => l.replace(/\r?\n$/, "");

// The changed lines of the saved text, placed on the buffer's text.
export function placeChanges(lines: ChangedLine[], saved: string, now: string): ChangedLine[] {
  if (saved === now) return lines;
  const map = lineMap(saved, now);
  const out: ChangedLine[] = [];
  for (const c of lines) {
    const n = map(c.line);
    if (n > 0) out.push({ ...c, line: n });
  }
  return out;
}

export interface BlameCommit {
  id: string;
  author: string;
  date: string;
  subject: string;
}

// Who last changed each line of the current text: a commit, or undefined (not committed).
export interface BlameLines {
  commits: readonly BlameCommit[];
  lineCommit: readonly (number | null | undefined)[]; // per line from 1 at 0: a commit's index, null when not committed, undefined for no annotation
}

// The blame of the saved text (git's ranges over its lines) placed on the current
// text: lines it has no commit for are not committed; the empty end after a final
// line break has no annotation.
export function blameLines(r: { commits: readonly BlameCommit[]; ranges: readonly { line: number; count: number; commit: number }[] }, saved: string, now: string): BlameLines {
  const savedLines: (number | undefined)[] = [];
  for (const g of r.ranges) for (let i = 0; i < g.count; i++) savedLines[g.line - 1 + i] = g.commit >= 0 && g.commit < r.commits.length ? g.commit : undefined;
  const map = lineMap(saved, now);
  const count = now === "" ? 0 : now.split("\n").length - (now.endsWith("\n") ? 1 : 0);
  const lineCommit: (number | null | undefined)[] = Array.from({ length: count }, () => null);
  for (let n = 1; n <= savedLines.length; n++) {
    const to = map(n);
    if (to > 0 && to <= count) lineCommit[to - 1] = savedLines[n - 1] ?? null;
  }
  return { commits: r.commits, lineCommit };
}
