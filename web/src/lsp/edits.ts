// Text edits of the language servers on a buffer's text, and the checks and
// preview of a workspace edit across files. Positions are lines and UTF-16
// columns, as the text holds them; inserted text takes the file's own line
// breaks.

import type { LSPPosition, LSPTextEdit } from "../proto.gen";

// Where each line starts, whatever its line break.
export function lineStarts(text: string): number[] {
  const out = [0];
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10) out.push(i + 1);
    else if (c === 13) {
      if (text.charCodeAt(i + 1) === 10) i++;
      out.push(i + 1);
    }
  }
  return out;
}

function lineEnd(text: string, starts: number[], line: number): number {
  const next = starts[line + 1];
  if (next === undefined) return text.length;
  let e = next;
  if (text.charCodeAt(e - 1) === 10) e--;
  if (text.charCodeAt(e - 1) === 13) e--;
  return e;
}

// The offset of a position, clamped to the text.
export function offsetOf(text: string, starts: number[], p: LSPPosition): number {
  if (p.line < 0) return 0;
  if (p.line >= starts.length) return text.length;
  return Math.min(starts[p.line]! + Math.max(0, p.character), lineEnd(text, starts, p.line));
}

export function positionOf(starts: number[], offset: number): LSPPosition {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid]! <= offset) lo = mid;
    else hi = mid - 1;
  }
  return { line: lo, character: offset - starts[lo]! };
}

export function lineBreakOf(text: string): string {
  const m = /\r\n|\n|\r/.exec(text);
  return m === null ? "\n" : m[0];
}

export interface Placed {
  from: number;
  to: number;
  insert: string;
}

// The edits as offsets, in order from the first to the last; edits at the same
// place keep the order the server gave.
export function placeEdits(text: string, edits: readonly LSPTextEdit[]): Placed[] {
  const starts = lineStarts(text);
  const br = lineBreakOf(text);
  return edits
    .map((e, i) => {
      const a = offsetOf(text, starts, e.range.start);
      const b = offsetOf(text, starts, e.range.end);
      return { from: Math.min(a, b), to: Math.max(a, b), insert: e.newText.replace(/\r\n|\r|\n/g, br), i };
    })
    .sort((x, y) => x.from - y.from || x.i - y.i)
    .map(({ from, to, insert }) => ({ from, to, insert }));
}

// The text with the edits made from the last to the first.
export function applyEdits(text: string, edits: readonly LSPTextEdit[]): string {
  const placed = placeEdits(text, edits);
  let out = text;
  for (let k = placed.length - 1; k >= 0; k--) {
    const e = placed[k]!;
    out = out.slice(0, e.from) + e.insert + out.slice(e.to);
  }
  return out;
}

export interface PreviewChange {
  line: number; // 1-based
  before: string;
  removed: string;
  inserted: string;
  after: string;
}

// Each edit as its line: the text before it, what goes, what comes and the rest of the line.
export function previewChanges(text: string, edits: readonly LSPTextEdit[]): PreviewChange[] {
  const starts = lineStarts(text);
  return placeEdits(text, edits).map((e) => {
    const at = positionOf(starts, e.from);
    const endLine = positionOf(starts, e.to).line;
    return {
      line: at.line + 1,
      before: text.slice(starts[at.line]!, e.from),
      removed: text.slice(e.from, e.to),
      inserted: e.insert,
      after: text.slice(e.to, lineEnd(text, starts, endLine)),
    };
  });
}

// What a file's buffer is when the edit is about to change it.
export interface EditTarget {
  path: string;
  ready: boolean; // loaded as text, no disk conflict, not merging
  text: string;
  unsaved: boolean;
  // What was known when the server made the edit: the buffer's text and the
  // text the server held; absent for a file not open then.
  offered?: { buffer: string; server: string | undefined };
  saved: string;
}

export const cannotEdit = (path: string) => `${path} cannot be edited now`;
export const notCaughtUp = (path: string) => `the language server had not caught up with ${path}. Ask again`;
export const changedSince = (path: string) => `${path} changed since this was offered. Ask again`;

// Why the edit cannot be made to this file, or undefined.
export function checkTarget(t: EditTarget): string | undefined {
  if (!t.ready) return cannotEdit(t.path);
  if (t.offered === undefined) return t.text === t.saved ? undefined : changedSince(t.path);
  if (t.offered.server !== t.offered.buffer) return notCaughtUp(t.path);
  if (t.text !== t.offered.buffer) return changedSince(t.path);
  return undefined;
}

export interface PlannedFile {
  path: string;
  unsaved: boolean;
  before: string;
  after: string;
  changes: PreviewChange[];
}

// Every file checked first: one that fails stops the whole edit.
export function planEdit(files: readonly { path: string; edits: readonly LSPTextEdit[] }[], target: (path: string) => EditTarget): { ok: true; files: PlannedFile[] } | { ok: false; error: string } {
  const out: PlannedFile[] = [];
  for (const f of files) {
    const t = target(f.path);
    const why = checkTarget(t);
    if (why !== undefined) return { ok: false, error: why };
    out.push({ path: f.path, unsaved: t.unsaved, before: t.text, after: applyEdits(t.text, f.edits), changes: previewChanges(t.text, f.edits) });
  }
  return { ok: true, files: out };
}

export const PREVIEW_CHANGES = 300;

const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function editSummary(files: readonly PlannedFile[]): string {
  const changes = files.reduce((n, f) => n + f.changes.length, 0);
  return `${count(changes, "change")} in ${count(files.length, "file")}. Files without unsaved edits are saved, and their local history keeps the version before.`;
}

// The rename's closing sentence.
export function renamedSentence(files: number, leftUnsaved: readonly string[]): string {
  const n = count(files, "file");
  return leftUnsaved.length === 0 ? `Renamed in ${n} and saved.` : `Renamed in ${n}. Left unsaved: ${leftUnsaved.join(", ")}.`;
}
