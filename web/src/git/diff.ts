// Git's unified diffs as data: files, hunks and rows with their old and new line
// numbers, and the lines of the new side that changed, for the editor's gutter;
// the hunks between two texts for the compare views.

import { matchLines, splitLines } from "../files/merge";

export type RowKind = "context" | "add" | "del";

export interface DiffRow {
  kind: RowKind;
  text: string;
  old?: number; // line in the old side (context and deleted rows)
  new?: number; // line in the new side (context and added rows)
  noEol?: boolean; // "\ No newline at end of file" followed it
}

export interface Hunk {
  header: string; // the "@@ ... @@" line whole
  oldStart: number;
  oldCount: number;
  newStart: number;
  newCount: number;
  rows: DiffRow[];
}

export interface FileDiff {
  oldPath: string; // "" for a new file
  newPath: string; // "" for a deleted file
  head: string[]; // the lines before the first hunk
  binary: boolean;
  hunks: Hunk[];
}

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

// A path of a "---" or "+++" line: "/dev/null" is none, a/ and b/ go, quoted
// paths are unquoted the way git writes them.
function pathOf(s: string): string {
  let p = s.replace(/\t.*$/, "");
  if (p === "/dev/null") return "";
  if (p.startsWith('"') && p.endsWith('"')) p = unquote(p.slice(1, -1));
  return p.replace(/^[ab]\//, "");
}

function unquote(s: string): string {
  const bytes: number[] = [];
  const enc = new TextEncoder();
  for (let i = 0; i < s.length; i++) {
    const c = s[i]!;
    if (c !== "\\") {
      bytes.push(...enc.encode(c));
      continue;
    }
    const n = s[++i] ?? "";
    if (/[0-7]/.test(n)) {
      bytes.push(parseInt(s.slice(i, i + 3), 8) & 0xff);
      i += 2;
    } else bytes.push(({ n: 10, t: 9, r: 13, '"': 34, "\\": 92, a: 7, b: 8, f: 12, v: 11 } as Record<string, number>)[n] ?? n.charCodeAt(0));
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

// "diff --git a/x b/y" when no ---/+++ lines follow (binary files, pure renames, modes).
function gitLinePaths(line: string): [string, string] | undefined {
  const m = /^diff --git (?:"?a\/)(.*?)"? "?b\/(.*?)"?$/.exec(line);
  return m === null ? undefined : [m[1]!, m[2]!];
}

export function parseDiff(text: string): FileDiff[] {
  const out: FileDiff[] = [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  let file: FileDiff | undefined;
  let hunk: Hunk | undefined;
  let oldLine = 0;
  let newLine = 0;
  let oldLeft = 0;
  let newLeft = 0;
  const startFile = () => {
    file = { oldPath: "", newPath: "", head: [], binary: false, hunks: [] };
    hunk = undefined;
    out.push(file);
  };
  for (const raw of lines) {
    const line = raw.endsWith("\r") && hunk === undefined ? raw.slice(0, -1) : raw;
    if (hunk !== undefined && (oldLeft > 0 || newLeft > 0)) {
      const c = line[0];
      if (c === " " || c === "-" || c === "+" || line === "") {
        const body = line.slice(1);
        if (c === "-") {
          hunk.rows.push({ kind: "del", text: body, old: oldLine++ });
          oldLeft--;
        } else if (c === "+") {
          hunk.rows.push({ kind: "add", text: body, new: newLine++ });
          newLeft--;
        } else {
          hunk.rows.push({ kind: "context", text: body, old: oldLine++, new: newLine++ });
          oldLeft--;
          newLeft--;
        }
        continue;
      }
    }
    if (line.startsWith("\\")) {
      const last = hunk?.rows[hunk.rows.length - 1];
      if (last !== undefined) last.noEol = true;
      continue;
    }
    if (line.startsWith("diff --git ") || file === undefined) {
      startFile();
      if (line.startsWith("diff --git ")) {
        const p = gitLinePaths(line);
        if (p !== undefined) [file!.oldPath, file!.newPath] = p;
        file!.head.push(line);
        continue;
      }
    }
    const m = HUNK.exec(line);
    if (m !== null) {
      oldLine = Number(m[1]);
      newLine = Number(m[3]);
      oldLeft = m[2] === undefined ? 1 : Number(m[2]);
      newLeft = m[4] === undefined ? 1 : Number(m[4]);
      hunk = { header: line, oldStart: oldLine, oldCount: oldLeft, newStart: newLine, newCount: newLeft, rows: [] };
      file!.hunks.push(hunk);
      continue;
    }
    if (hunk !== undefined) {
      // A line after a hunk that is not ours starts the next file's head.
      startFile();
    }
    const f = file!;
    f.head.push(line);
    if (line.startsWith("--- ")) f.oldPath = pathOf(line.slice(4));
    else if (line.startsWith("+++ ")) f.newPath = pathOf(line.slice(4));
    else if (line.startsWith("new file mode")) f.oldPath = "";
    else if (line.startsWith("deleted file mode")) f.newPath = "";
    else if (line.startsWith("rename from ")) f.oldPath = line.slice(12);
    else if (line.startsWith("rename to ")) f.newPath = line.slice(10);
    else if (line.startsWith("Binary files ") || line === "GIT binary patch") f.binary = true;
  }
  return out.filter((f) => f.head.length > 0 || f.hunks.length > 0);
}

export type ChangeKind = "added" | "modified" | "deleted";

export interface ChangedLine {
  line: number; // in the new side, from 1
  kind: ChangeKind;
}

// The new side's lines that differ: added lines, changed lines (added next to
// deleted ones), and deletions marked on the line that follows them.
export function changedLines(files: readonly FileDiff[]): ChangedLine[] {
  const out: ChangedLine[] = [];
  for (const f of files)
    for (const h of f.hunks) {
      let i = 0;
      const rows = h.rows;
      while (i < rows.length) {
        if (rows[i]!.kind === "context") {
          i++;
          continue;
        }
        let dels = 0;
        const adds: number[] = [];
        for (; i < rows.length && rows[i]!.kind !== "context"; i++) {
          const r = rows[i]!;
          if (r.kind === "del") dels++;
          else adds.push(r.new!);
        }
        // A deletion is marked on the new side's line after it (an empty new side starts after newStart).
        const after = rows[i]?.new ?? (h.newCount === 0 ? h.newStart + 1 : h.newStart + h.newCount);
        if (adds.length === 0) out.push({ line: Math.max(1, after), kind: "deleted" });
        for (const n of adds) out.push({ line: n, kind: dels > 0 ? "modified" : "added" });
      }
    }
  return out.sort((a, b) => a.line - b.line);
}

// One side of a side-by-side row.
export interface Cell {
  line: number;
  text: string;
  changed: boolean;
  row: DiffRow;
}

// A side-by-side row: a context line on both sides, or a removed line beside
// the added line it pairs with; the longer run of a change leaves empty cells.
export interface SideRow {
  old?: Cell;
  new?: Cell;
}

const cell = (r: DiffRow, line: number): Cell => ({ line, text: r.text, changed: r.kind !== "context", row: r });

export function sideRows(h: Hunk): SideRow[] {
  const out: SideRow[] = [];
  const rows = h.rows;
  let i = 0;
  while (i < rows.length) {
    const r = rows[i]!;
    if (r.kind === "context") {
      out.push({ old: cell(r, r.old!), new: cell(r, r.new!) });
      i++;
      continue;
    }
    const dels: DiffRow[] = [];
    const adds: DiffRow[] = [];
    while (i < rows.length && rows[i]!.kind === "del") dels.push(rows[i++]!);
    while (i < rows.length && rows[i]!.kind === "add") adds.push(rows[i++]!);
    for (let k = 0; k < Math.max(dels.length, adds.length); k++) {
      const d = dels[k];
      const a = adds[k];
      out.push({ ...(d !== undefined ? { old: cell(d, d.old!) } : {}), ...(a !== undefined ? { new: cell(a, a.new!) } : {}) });
    }
  }
  return out;
}

// The hunks between two texts, with `context` lines around each change, as git
// would show them; none when the texts hold the same lines.
export function textHunks(oldText: string, newText: string, context = 3): Hunk[] {
  const a = splitLines(oldText);
  const b = splitLines(newText);
  const match = matchLines(a, b) ?? new Int32Array(a.length).fill(-1);
  const bare = (l: string) => l.replace(/\r?\n$/, "");
  const rows: DiffRow[] = [];
  let j = 0;
  for (let i = 0; i < a.length; i++) {
    const to = match[i]!;
    if (to < 0) {
      rows.push({ kind: "del", text: bare(a[i]!), old: i + 1 });
      continue;
    }
    while (j < to) rows.push({ kind: "add", text: bare(b[j]!), new: ++j });
    rows.push({ kind: "context", text: bare(a[i]!), old: i + 1, new: ++j });
  }
  while (j < b.length) rows.push({ kind: "add", text: bare(b[j]!), new: ++j });
  const keep = rows.map(() => false);
  rows.forEach((r, i) => {
    if (r.kind === "context") return;
    for (let d = Math.max(0, i - context); d <= Math.min(rows.length - 1, i + context); d++) keep[d] = true;
  });
  const hunks: Hunk[] = [];
  for (let i = 0; i < rows.length; ) {
    if (!keep[i]) {
      i++;
      continue;
    }
    const run: DiffRow[] = [];
    while (i < rows.length && keep[i]) run.push(rows[i++]!);
    const olds = run.filter((r) => r.old !== undefined);
    const news = run.filter((r) => r.new !== undefined);
    const h = { oldStart: olds[0]?.old ?? 0, oldCount: olds.length, newStart: news[0]?.new ?? 0, newCount: news.length };
    hunks.push({ ...h, header: `@@ -${h.oldStart},${h.oldCount} +${h.newStart},${h.newCount} @@`, rows: run });
  }
  return hunks;
}

export const lineKey = (r: DiffRow): string => (r.kind === "del" ? `old:${r.old}` : `new:${r.new}`);

// A change between the two sides of a hunk, in character offsets of each side's text.
export interface SideChange {
  fromA: number;
  toA: number;
  fromB: number;
  toB: number;
}

// A hunk as two texts: the old side (context and removed rows) and the new side
// (context and added rows), each with its rows line by line, and the changes
// between them as git found them, so a viewer draws git's hunk and no other.
// Every line ends in a line break, so a change at the end is whole lines too;
// the empty line after the last row is the viewer's to hide.
export interface HunkTexts {
  oldText: string;
  newText: string;
  oldRows: DiffRow[];
  newRows: DiffRow[];
  changes: SideChange[];
}

export function hunkTexts(h: Hunk): HunkTexts {
  const oldRows = h.rows.filter((r) => r.kind !== "add");
  const newRows = h.rows.filter((r) => r.kind !== "del");
  const changes: SideChange[] = [];
  let a = 0; // offsets of the next line on each side
  let b = 0;
  for (let i = 0; i < h.rows.length; ) {
    const r = h.rows[i]!;
    if (r.kind === "context") {
      a += r.text.length + 1;
      b += r.text.length + 1;
      i++;
      continue;
    }
    const c = { fromA: a, toA: a, fromB: b, toB: b };
    for (; i < h.rows.length && h.rows[i]!.kind !== "context"; i++) {
      const x = h.rows[i]!;
      if (x.kind === "del") a += x.text.length + 1;
      else b += x.text.length + 1;
    }
    changes.push({ ...c, toA: a, toB: b });
  }
  const text = (rows: DiffRow[]) => rows.map((r) => `${r.text}\n`).join("");
  return { oldText: text(oldRows), newText: text(newRows), oldRows, newRows, changes };
}
