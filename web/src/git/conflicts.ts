// Conflict blocks as git writes them into a file, what the two sides are
// called in texts, and taking a side of a block.

import type { StatusResult } from "../proto.gen";
import { shortId } from "./commits";

export interface ConflictBlock {
  start: number; // offset of the opening marker line
  end: number; // offset after the closing marker line (and its line ending)
  line: number; // 1-based line of the opening marker
  endLine: number; // line of the closing marker
  ours: string;
  base?: string;
  theirs: string;
  oursName: string;
  theirsName: string;
  ambiguous: boolean;
}

const OPEN = /^<{7}(?:[ \t\r]|$)/;
const BASE = /^\|{7}(?:[ \t\r]|$)/;
const CLOSE = /^>{7}(?:[ \t\r]|$)/;
const SEPARATOR = /^={7}\s*$/;
const ANY_MARKER = /^(?:<{7}|\|{7}|>{7})/;

// The lines of a text, each with its own line ending.
function linesOf(text: string): string[] {
  const out: string[] = [];
  let at = 0;
  while (at < text.length) {
    const nl = text.indexOf("\n", at);
    const next = nl < 0 ? text.length : nl + 1;
    out.push(text.slice(at, next));
    at = next;
  }
  return out;
}

const bare = (l: string) => l.replace(/\r?\n$/, "");
const nameAfter = (l: string) => bare(l).slice(7).trim();

export function parseConflicts(text: string): ConflictBlock[] {
  const lines = linesOf(text);
  const out: ConflictBlock[] = [];
  let open: { start: number; line: number; name: string; parts: string[][]; part: "ours" | "base" | "theirs"; separators: number; hasBase: boolean } | undefined;
  let offset = 0;
  lines.forEach((raw, i) => {
    const l = bare(raw);
    if (OPEN.test(l)) {
      // An opening without its close is not a block: start again here.
      open = { start: offset, line: i + 1, name: nameAfter(raw), parts: [[], [], []], part: "ours", separators: 0, hasBase: false };
    } else if (open !== undefined && BASE.test(l) && open.part === "ours" && open.separators === 0) {
      open.part = "base";
      open.hasBase = true;
    } else if (open !== undefined && SEPARATOR.test(l)) {
      open.separators++;
      if (open.separators === 1) open.part = "theirs";
      else open.parts[2]!.push(raw);
    } else if (open !== undefined && CLOSE.test(l) && open.separators > 0) {
      const [ours, base, theirs] = open.parts.map((p) => p.join(""));
      out.push({
        start: open.start,
        end: offset + raw.length,
        line: open.line,
        endLine: i + 1,
        ours: ours!,
        ...(open.hasBase ? { base: base! } : {}),
        theirs: theirs!,
        oursName: open.name,
        theirsName: nameAfter(raw),
        ambiguous: open.separators > 1,
      });
      open = undefined;
    } else if (open !== undefined) {
      open.parts[open.part === "ours" ? 0 : open.part === "base" ? 1 : 2]!.push(raw);
    }
    offset += raw.length;
  });
  return out;
}

export function hasConflictMarkers(text: string): boolean {
  return linesOf(text).some((l) => ANY_MARKER.test(l));
}

export type Take = "ours" | "theirs" | "base" | "both";

// What a take puts in place of the block; undefined when it cannot act on it.
export function takenText(b: ConflictBlock, take: Take): string | undefined {
  if (b.ambiguous) return undefined;
  if (take === "base") return b.base;
  if (take === "both") return b.ours + (b.ours !== "" && !b.ours.endsWith("\n") ? "\n" : "") + b.theirs;
  return take === "ours" ? b.ours : b.theirs;
}

// The text with one block replaced by a side; the same text when the take cannot act.
export function takeSide(text: string, b: ConflictBlock, take: Take): string {
  let t = takenText(b, take);
  if (t === undefined) return text;
  // A block that ended the file without a line ending leaves none after it either.
  if (b.end === text.length && !text.endsWith("\n")) t = t.replace(/\r?\n$/, "");
  return text.slice(0, b.start) + t + text.slice(b.end);
}

// Where a block stands in one pane: its first line and how many lines it has there.
export interface Span {
  line: number;
  lines: number;
}

const lineCount = (t: string) => (t.match(/\n/g)?.length ?? 0) + (t !== "" && !t.endsWith("\n") ? 1 : 0);

export const resultSpans = (blocks: readonly ConflictBlock[]): Span[] => blocks.map((b) => ({ line: b.line, lines: b.endLine - b.line + 1 }));

// The file as one side has it (every block replaced by that side, ambiguous
// ones kept whole), with where each block landed.
export function sidePane(text: string, blocks: readonly ConflictBlock[], side: "ours" | "theirs"): { text: string; spans: Span[] } {
  let out = "";
  let at = 0;
  const spans: Span[] = [];
  for (const b of blocks) {
    out += text.slice(at, b.start);
    const part = b.ambiguous ? text.slice(b.start, b.end) : side === "ours" ? b.ours : b.theirs;
    spans.push({ line: lineCount(out) + 1, lines: lineCount(part) });
    out += part;
    at = b.end;
  }
  return { text: out + text.slice(at), spans };
}

// The line of one pane that matches a line of another, through the blocks'
// spans: the same distance outside blocks, in proportion inside one.
export function matchLine(line: number, from: readonly Span[], to: readonly Span[]): number {
  let k = -1;
  for (let i = 0; i < from.length && i < to.length && from[i]!.line <= line; i++) k = i;
  if (k < 0) return line;
  const f = from[k]!;
  const t = to[k]!;
  if (line < f.line + f.lines) return t.lines <= 0 ? t.line : t.line + Math.floor(((line - f.line) * t.lines) / f.lines);
  return t.line + t.lines + (line - f.line - f.lines);
}

// The block holding a line, or -1.
export const blockAt = (blocks: readonly ConflictBlock[], line: number) => blocks.findIndex((b) => line >= b.line && line <= b.endLine);

// The next (or previous) block from a line, wrapping; -1 without blocks.
export function stepBlock(blocks: readonly ConflictBlock[], line: number, dir: 1 | -1): number {
  if (blocks.length === 0) return -1;
  if (dir === 1) {
    const i = blocks.findIndex((b) => b.line > line);
    return i < 0 ? 0 : i;
  }
  for (let i = blocks.length - 1; i >= 0; i--) if (blocks[i]!.endLine < line) return i;
  return blocks.length - 1;
}

// What a take says, with what is left.
export function tookSentence(take: Take, i: number, names: SideNames, left: number): string {
  const did = take === "ours" ? `Took ${names.ours}` : take === "theirs" ? `Took ${names.theirs}` : take === "both" ? "Kept both" : "Kept the original";
  const rest = left === 0 ? "No conflicts are left: Apply resolves the file." : `${left === 1 ? "1 conflict" : `${left} conflicts`} left.`;
  return `${did} for conflict ${i + 1}. ${rest}`;
}

// ---- side names ----

export interface SideNames {
  ours: string;
  theirs: string;
  note?: string;
}

const REBASE_NOTE = "A rebase replays your commits one at a time onto the new base: one side is the new base, the other the commit being replayed.";

function mergeTheirs(message: string | undefined, marker: string): string {
  const first = (message ?? "").split("\n", 1)[0] ?? "";
  const of = /^Merge branch '([^']+)' of (\S+)/.exec(first);
  if (of !== null) return /^[A-Za-z0-9._-]+$/.test(of[2]!) ? `${of[2]}/${of[1]}` : `${of[1]} from ${of[2]}`;
  const plain = /^Merge branch '([^']+)'/.exec(first);
  if (plain !== null) return plain[1]!;
  return marker !== "" ? marker : "their side";
}

export function sideNames(s: Pick<StatusResult, "operation" | "mergeMessage" | "progress"> & { checkout: { branch: string } }, block?: Pick<ConflictBlock, "oursName" | "theirsName">): SideNames {
  const op = s.operation ?? "";
  const oursMarker = block?.oursName ?? "";
  const theirsMarker = block?.theirsName ?? "";
  const commit = s.progress?.commit ?? "";
  const short = commit !== "" ? shortId(commit) : "";
  if (op === "rebase") return { ours: "the new base", theirs: short !== "" ? `your commit ${short}` : "your commit", note: REBASE_NOTE };
  if (op === "" || op === "bisect") {
    if (oursMarker === "ours" && theirsMarker === "theirs") return { ours: "your files", theirs: "the shelf" };
    if (oursMarker === "Updated upstream" && theirsMarker === "Stashed changes") return { ours: "your files", theirs: "the stash" };
  }
  const ours = s.checkout.branch !== "" ? s.checkout.branch : oursMarker !== "" ? oursMarker : "your side";
  if (op === "cherry-pick") return { ours, theirs: short !== "" ? `commit ${short}` : "the picked commit" };
  if (op === "revert") return { ours, theirs: short !== "" ? `the revert of ${short}` : "the revert" };
  if (op === "merge") return { ours, theirs: mergeTheirs(s.mergeMessage, theirsMarker) };
  return { ours, theirs: theirsMarker !== "" ? theirsMarker : "their side" };
}

// A side name at the start of a sentence.
export function cap(name: string): string {
  return /^(the|your|their|commit|yours|theirs)\b/.test(name) ? name[0]!.toUpperCase() + name.slice(1) : name;
}
