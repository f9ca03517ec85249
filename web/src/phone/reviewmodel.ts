// What the phone's Review tab works out without drawing: the diffs read in the
// background for every change (again when its status letters change or a file
// event names it, at most a few at once, a failed one left alone), the row
// names and lines, and the gate of a large diff.

import type { Change, DiffResult } from "../proto.gen";
import type { FileDiff } from "../git/diff";
import { baseName } from "../git/git";

export const DIFFS_AT_ONCE = 8;
export const LARGE_DIFF_LINES = 1000;

// What a change's diff was read for: its letters and where it came from.
export const signatureOf = (c: Change): string => `${c.from ?? ""}\n${c.index}\n${c.worktree}`;

// A file event's path names a change when it is the change's path or ends with
// "/" and the whole of it (events may carry a longer, absolute form).
export const eventNames = (eventPath: string, path: string): boolean => eventPath === path || eventPath.endsWith(`/${path}`);

export interface ReadDiff {
  sig: string;
  result?: DiffResult; // none when the read failed
}

export interface DiffReaderPort {
  read(path: string): Promise<DiffResult>;
  // The reader's own map, changed in place: a view copies it when it draws.
  publish(diffs: ReadonlyMap<string, ReadDiff>): void;
}

export class DiffReader {
  private diffs = new Map<string, ReadDiff>();
  private marked = new Set<string>(); // paths a file event named since their last read
  private queue = new Map<string, string>(); // path -> signature to read it for
  private running = new Map<string, string>();
  private generation = 0;
  private known = new Set<string>(); // the paths of the last status: a read ending after its change went is not kept

  constructor(private readonly port: DiffReaderPort, private readonly limit = DIFFS_AT_ONCE) {}

  get(path: string): ReadDiff | undefined {
    return this.diffs.get(path);
  }

  // Files changed on disk: their diffs are read again with the next status.
  filesChanged(paths: readonly string[], changes: readonly Change[]): void {
    for (const c of changes) if (paths.some((p) => eventNames(p, c.path))) this.marked.add(c.path);
  }

  // A fresh status: what changed since its diff was read is read again, what
  // is no longer changed is dropped.
  status(changes: readonly Change[]): void {
    const now = new Set(changes.map((c) => c.path));
    this.known = now;
    let dropped = false;
    for (const p of [...this.diffs.keys()])
      if (!now.has(p)) {
        this.diffs.delete(p);
        dropped = true;
      }
    for (const p of [...this.queue.keys()]) if (!now.has(p)) this.queue.delete(p);
    for (const p of [...this.marked]) if (!now.has(p)) this.marked.delete(p);
    for (const c of changes) {
      const sig = signatureOf(c);
      const had = this.diffs.get(c.path);
      const reading = this.running.get(c.path);
      const stale = this.marked.has(c.path) || (reading ?? had?.sig) !== sig;
      if (!stale) continue;
      this.marked.delete(c.path);
      this.queue.set(c.path, sig);
    }
    if (dropped) this.port.publish(this.diffs);
    this.pump();
  }

  // Another project or checkout: nothing read is kept.
  reset(): void {
    this.generation++;
    this.diffs = new Map();
    this.marked.clear();
    this.queue.clear();
    this.running.clear();
    this.known.clear();
    this.port.publish(this.diffs);
  }

  private pump(): void {
    for (const [path, sig] of this.queue) {
      if (this.running.size >= this.limit) return;
      if (this.running.has(path)) continue; // read again once the one under way ends
      this.queue.delete(path);
      this.start(path, sig);
    }
  }

  private start(path: string, sig: string): void {
    const gen = this.generation;
    this.running.set(path, sig);
    const done = (result: DiffResult | undefined) => {
      if (gen !== this.generation) return;
      this.running.delete(path);
      if (this.known.has(path)) {
        this.diffs.set(path, result === undefined ? { sig } : { sig, result });
        this.port.publish(this.diffs);
      }
      this.pump();
    };
    this.port.read(path).then(done, () => done(undefined));
  }

}

// The row's name: the base name, with its folder (or "top folder") when
// another change shares the base name.
export function rowNames(changes: readonly Change[]): Map<string, { name: string; folder?: string }> {
  const count = new Map<string, number>();
  for (const c of changes) count.set(baseName(c.path), (count.get(baseName(c.path)) ?? 0) + 1);
  const out = new Map<string, { name: string; folder?: string }>();
  for (const c of changes) {
    const name = baseName(c.path);
    const cut = c.path.lastIndexOf("/");
    out.set(c.path, (count.get(name) ?? 0) > 1 ? { name, folder: cut < 0 ? "top folder" : c.path.slice(0, cut) } : { name });
  }
  return out;
}

export function addedRemoved(files: readonly FileDiff[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const f of files)
    for (const h of f.hunks)
      for (const r of h.rows) {
        if (r.kind === "add") added++;
        else if (r.kind === "del") removed++;
      }
  return { added, removed };
}

export interface RowLine {
  text: string;
  bad: boolean;
  shared: boolean;
}

// The line under a row's name.
export function rowLine(c: Change, touchedBy: readonly string[], diff: { binary: boolean; files: readonly FileDiff[] } | undefined): RowLine {
  const parts: string[] = [];
  if (c.conflict) parts.push("conflict");
  if (touchedBy.length > 1) parts.push(`edited by ${touchedBy.length} sessions`);
  else if (touchedBy.length === 1) parts.push(touchedBy[0]!);
  let text = parts.join(", ");
  if (parts.length === 0 && diff !== undefined) {
    if (diff.binary) text = "binary";
    else {
      const n = addedRemoved(diff.files);
      text = `+${n.added} −${n.removed}`;
    }
  }
  return { text, bad: c.conflict, shared: touchedBy.length > 0 };
}

// The lines a diff draws: the rows of its hunks.
export const diffLines = (files: readonly FileDiff[]): number => files.reduce((n, f) => n + f.hunks.reduce((m, h) => m + h.rows.length, 0), 0);

export const largeText = (lines: number): string => `A large file: ${lines.toLocaleString("en-US")} lines.`;

// The heading of one side of the hunk-staging view.
export const sideHeading = (side: "unstaged" | "staged", hunks: number): string => `${side === "unstaged" ? "Not staged" : "Staged"}: ${hunks} ${hunks === 1 ? "hunk" : "hunks"}`;

// The files the review comments are placed in: every change, read or not. A
// comment on a file no longer changed is outdated; one whose diff is still
// being read (or could not be) waits for it.
export function commentFiles(changes: readonly Change[], parsed: ReadonlyMap<string, readonly FileDiff[]>): Map<string, FileDiff | undefined> {
  return new Map(changes.map((c) => [c.path, parsed.get(c.path)?.[0]]));
}
