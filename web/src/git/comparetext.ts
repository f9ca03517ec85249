// The texts of the compare views: how a revision is named, and the notes and
// headings of a file compared with a revision, two branches, two files and
// the history of a few lines.

import { plural } from "../sessions/vocab";

export type Side = { kind: "text"; text: string } | { kind: "binary" } | { kind: "missing" };

// "commit <short>" for a commit id, else the branch or tag name.
export function revName(ref: string): string {
  return /^[0-9a-f]{40,64}$/i.test(ref) ? `commit ${ref.slice(0, 8)}` : ref;
}

export const isCommitId = (ref: string) => /^[0-9a-f]{40,64}$/i.test(ref);

const upper = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

// The notes under a file compared with a revision. `right` is how the right
// side is named ("the working copy", or "commit <short>"); `renamed` the
// file's path on the left when it differs.
export function refNotes(o: { file: string; left: string; right: string; l: Side; r: Side; renamed?: string; same: boolean }): string[] {
  const { file, left, right, l, r } = o;
  if (l.kind === "missing" && r.kind === "missing") return [`Neither ${left} nor ${right} has ${file}.`];
  const out: string[] = [];
  const where = right === "the working copy" ? "in the working copy" : `on ${right}`;
  if (l.kind === "binary" && r.kind === "binary") out.push(`${file} is binary on both sides, so it cannot be compared as text.`);
  else if (l.kind === "binary") out.push(`${file} is binary on ${left}, so it cannot be compared as text.`);
  else if (r.kind === "binary") out.push(`${file} is binary ${where}, so it cannot be compared as text.`);
  if (l.kind === "missing") out.push(`${upper(left)} has no ${file}.`);
  if (r.kind === "missing") out.push(`${upper(right)} has no ${file}.`);
  if (o.renamed !== undefined && o.renamed !== "" && l.kind !== "missing") out.push(`On ${left} it is ${o.renamed}.`);
  if (o.same && l.kind === "text" && r.kind === "text") out.push("No differences.");
  return out;
}

export function refHeading(o: { file: string; left: string; right: string; unified: boolean }): string {
  return o.unified ? `Struck-through lines are ${o.file} on ${o.left}; the rest is ${o.right}.` : `Left: ${o.file} on ${o.left}. Right: ${o.right}.`;
}

// A list's head of a branch comparison: "In <b>, not in <a> (<n>)", "<n>+" when cut.
export const onlyHead = (inX: string, notY: string, n: number, more: boolean) => `In ${inX}, not in ${notY} (${n}${more ? "+" : ""})`;

export function linesLabel(start: number, end: number): string {
  return start === end ? `line ${start}` : `lines ${start}-${end}`;
}

// The heading of the history of some lines, from the host's answer.
export function lineHistoryHeading(o: {
  file: string;
  start: number;
  end: number;
  commits: number;
  uncommitted: number;
  renamedFrom?: string;
  from?: { start: number; end: number };
  truncated: boolean;
}): string {
  const lines = linesLabel(o.start, o.end);
  const count = o.end - o.start + 1;
  if (o.commits === 0 && o.uncommitted >= count) return `${upper(lines)} of ${o.file} ${count === 1 ? "is" : "are"} not committed yet, so there is no history to show.`;
  if (o.commits === 0) return "No commit has these lines yet.";
  const parts = [`The commits that changed ${lines} of ${o.file}, newest first: ${plural(o.commits, "commit")}.`];
  if (o.renamedFrom !== undefined && o.renamedFrom !== "") parts.push(`The last commit has the file as ${o.renamedFrom}; the rename is not committed.`);
  if (o.from !== undefined && o.from.start > 0 && (o.from.start !== o.start || o.from.end !== o.end)) parts.push(`The last commit has them as ${linesLabel(o.from.start, o.from.end)}.`);
  if (o.uncommitted > 0) parts.push(`${o.uncommitted} of the lines ${o.uncommitted === 1 ? "is" : "are"} not committed, and ${o.uncommitted === 1 ? "has" : "have"} no history.`);
  return parts.join(" ") + (o.truncated ? " Only the newest are listed." : "");
}

// The sentence of a folder comparison.
export function foldersSentence(o: { folder: string; other: string; entries: number; skipped: number; truncated: boolean }): string {
  const differ = o.entries === 0 ? "no files differ" : o.truncated ? "more files differ than are listed" : o.entries === 1 ? "1 file differs" : `${o.entries} files differ`;
  let s = `${o.other} against ${o.folder}: ${differ}.`;
  if (o.skipped > 0) s += ` ${plural(o.skipped, "link or special file", "links or special files")} left out.`;
  if (o.truncated) s += ` Only the first ${o.entries} are listed.`;
  return s;
}

export const FOLDER_STATES: Record<string, string> = { added: "Added", removed: "Removed", changed: "Changed", unchecked: "Same size, not compared" };

// Two files (or a file and the clipboard): the heading and its notes.
export function filesHeading(o: { a: string; b: string; unsaved: boolean; l: Side; r: Side; same: boolean }): string {
  const head = `Left: ${o.a}${o.unsaved ? ", with unsaved changes" : ""}. Right: ${o.b}, read only.`;
  const notes: string[] = [];
  if (o.l.kind === "missing" && o.r.kind === "missing") notes.push(`Neither ${o.a} nor ${o.b} is there now.`);
  else {
    if (o.l.kind === "binary" && o.r.kind === "binary") notes.push(`${o.a} and ${o.b} are not text, so they cannot be compared.`);
    else if (o.l.kind === "binary") notes.push(`${o.a} is not text, so it cannot be compared.`);
    else if (o.r.kind === "binary") notes.push(`${o.b} is not text, so it cannot be compared.`);
    if (o.l.kind === "missing") notes.push(`${o.a} is not there now.`);
    if (o.r.kind === "missing") notes.push(`${o.b} is not there now.`);
    if (o.same && o.l.kind === "text" && o.r.kind === "text") notes.push("No differences.");
  }
  return [head, ...notes].join(" ");
}
