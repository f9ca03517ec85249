// File buffers: the text every tab and view of one file shares, the text last
// saved and the host's version of it. Saves carry the version they expect, so a
// file changed on disk meanwhile is never written over silently; such a change
// opens a disk conflict that the user resolves (keep theirs, take the disk's,
// merge by lines). Saves made while the link is down wait for it.

import { HostError } from "../link/errors";
import { readWhole, writeWhole } from "../link/stream";
import type { Buffers as BufferSeam, SaveOutcome, UnsavedBuffer } from "../app/desk";
import type { Host } from "../link/host";

export interface FileRef {
  projectId: string;
  checkout: string;
  path: string;
}

export type BufferStatus = "loading" | "ready" | "binary" | "tooLarge" | "error";

export interface DiskConflict {
  text?: string; // absent when the file is gone or unreadable
  version: string;
  why?: string; // when the disk's state cannot be shown as text
  movedTo?: string;
}

export interface FileBuffer {
  ref: FileRef;
  status: BufferStatus;
  text: string;
  saved: string;
  version: string;
  saving: boolean;
  revision: number;
  disk?: DiskConflict;
  merging?: { mine: string };
  saveError?: string;
  error?: string;
}

export type BufferPort = Pick<Host, "call" | "stream"> & {
  connected(): boolean;
  sentence(err: unknown): string;
  // Milliseconds of a monotonic clock (tests give their own).
  now?(): number;
  // A clean buffer's file was found moved on disk: its tabs follow it.
  follow?(from: FileRef, to: FileRef): void;
};

// How long changed paths are remembered, and how long a deleted file's buffer
// looks among them for where it went.
export const MOVE_WINDOW_MS = 3000;
const MOVE_CANDIDATES = 8;

export const bufferKey = (r: FileRef) => `${r.projectId}\n${r.checkout}\n${r.path}`;

export const isDirty = (b: FileBuffer | undefined) => b !== undefined && b.status === "ready" && b.text !== b.saved;

export const NOT_SAVED_YET = "Not saved yet: the connection is lost. It is saved once it is back.";
export const FINISH_MERGE = "Finish the merge first: Done takes you back to the file.";

type Read = { kind: "same" } | { kind: "text"; text: string; version: string } | { kind: "binary"; version: string } | { kind: "gone" };

// Strict UTF-8, a byte-order mark kept as text; a NUL makes a file binary.
export function decodeText(bytes: Uint8Array): string | null {
  if (bytes.includes(0)) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

export type MergeOutcome = "marked" | "tooDifferent" | number;

// What settles once keys typed into an editor still loading its editing half
// are in their buffers; the file tab, which makes the editors, sets it.
let typedHook: () => Promise<void> = () => Promise.resolve();
export function whenTyped(h: () => Promise<void>): void {
  typedHook = h;
}

export class Buffers implements BufferSeam {
  private map = new Map<string, FileBuffer>();
  private listeners = new Set<() => void>();
  private readSeq = new Map<string, number>();
  private appliedSeq = new Map<string, number>();
  private waiting = new Set<string>(); // saves that wait for the connection
  private pendingMoves = new Map<string, string>();
  private recent: { path: string; at: number }[] = [];
  private deletedAt = new Map<string, number>();
  private checking: Promise<unknown> = Promise.resolve();
  moving: Promise<void> = Promise.resolve(); // the last look for moves (tests wait for it)
  private held = new Map<string, number>(); // buffers used outside tabs, kept while held
  private preparing: ((ref: FileRef) => Promise<void>) | undefined;
  private savedListeners = new Set<(ref: FileRef) => void>();

  constructor(private port: BufferPort) {}

  // Who moves the tabs of a buffer found moved on disk (the desk, once it is made).
  followWith(fn: (from: FileRef, to: FileRef) => void): void {
    this.port = { ...this.port, follow: fn };
  }

  // A use outside any tab: the buffer is not forgotten with the tabs while held.
  hold(ref: FileRef): () => void {
    const key = bufferKey(ref);
    this.held.set(key, (this.held.get(key) ?? 0) + 1);
    return () => {
      const n = (this.held.get(key) ?? 1) - 1;
      if (n <= 0) this.held.delete(key);
      else this.held.set(key, n);
    };
  }

  // Forgets the buffers that no tab shows and nobody holds.
  keepOnly(shown: (ref: FileRef) => boolean): void {
    for (const b of this.all()) if (!this.held.has(bufferKey(b.ref)) && !shown(b.ref)) this.forget(b.ref);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  get(ref: FileRef): FileBuffer | undefined {
    return this.map.get(bufferKey(ref));
  }

  all(): FileBuffer[] {
    return [...this.map.values()];
  }

  dirty(): FileBuffer[] {
    return this.all().filter(isDirty);
  }

  private set(b: FileBuffer) {
    this.map.set(bufferKey(b.ref), b);
    for (const fn of [...this.listeners]) fn();
  }

  private update(key: string, change: (b: FileBuffer) => Partial<FileBuffer> | undefined) {
    const b = this.map.get(key);
    if (b === undefined) return;
    const c = change(b);
    if (c !== undefined) this.set({ ...b, ...c });
  }

  // Reads the file; the answer is null when a newer read of the key was applied first.
  private async read(ref: FileRef, have?: string): Promise<Read | null> {
    const key = bufferKey(ref);
    const seq = (this.readSeq.get(key) ?? 0) + 1;
    this.readSeq.set(key, seq);
    let out: Read;
    try {
      const r = await this.port.call("files.read", { projectId: ref.projectId, checkout: ref.checkout, path: ref.path, ...(have !== undefined ? { have } : {}) });
      if (r.same === true) out = { kind: "same" };
      else {
        const bytes = await readWhole(this.port.stream(r.stream), r.size);
        const text = decodeText(bytes);
        out = text === null ? { kind: "binary", version: r.version } : { kind: "text", text, version: r.version };
      }
    } catch (e) {
      if (e instanceof HostError && e.code === "not_found") out = { kind: "gone" };
      else {
        if ((this.appliedSeq.get(key) ?? 0) > seq) return null;
        this.appliedSeq.set(key, seq);
        throw e;
      }
    }
    if ((this.appliedSeq.get(key) ?? 0) > seq) return null;
    this.appliedSeq.set(key, seq);
    return out;
  }

  async open(ref: FileRef): Promise<void> {
    const key = bufferKey(ref);
    this.pendingMoves.delete(key);
    const had = this.map.get(key);
    if (had !== undefined && had.status !== "error") return;
    const revision = had?.revision ?? 0;
    this.set({ ref, status: "loading", text: "", saved: "", version: "", saving: false, revision });
    await this.load(key, ref, revision);
  }

  private async load(key: string, ref: FileRef, revision: number) {
    let r: Read | null;
    try {
      r = await this.read(ref);
    } catch (e) {
      if (e instanceof HostError && e.code === "too_large") this.update(key, () => ({ status: "tooLarge", revision: revision + 1 }));
      else this.update(key, () => ({ status: "error", error: this.port.sentence(e), revision: revision + 1 }));
      return;
    }
    if (r === null || r.kind === "same") return;
    const fresh = { disk: undefined, merging: undefined, saveError: undefined, error: undefined, saving: false, revision: revision + 1 };
    if (r.kind === "text") this.update(key, () => ({ ...fresh, status: "ready", text: r.text, saved: r.text, version: r.version }));
    else if (r.kind === "binary") this.update(key, () => ({ ...fresh, status: "binary", text: "", saved: "", version: r.version }));
    else this.update(key, () => ({ ...fresh, status: "error", error: `${ref.path} no longer exists` }));
  }

  // The editor's own typing: no revision, the editor already shows it.
  edit(ref: FileRef, text: string) {
    this.update(bufferKey(ref), (b) => (b.status === "ready" ? { text } : undefined));
  }

  // Text put in from outside the editor, which then reloads it.
  replace(ref: FileRef, text: string) {
    this.update(bufferKey(ref), (b) => (b.status === "ready" ? { text, revision: b.revision + 1 } : undefined));
  }

  async saveFile(ref: FileRef): Promise<boolean> {
    const key = bufferKey(ref);
    const b = this.map.get(key);
    if (b === undefined || b.status !== "ready" || b.saving || b.disk !== undefined) return false;
    if (b.merging !== undefined) {
      this.set({ ...b, saveError: FINISH_MERGE });
      return false;
    }
    if (!isDirty(b)) return true;
    return this.write(key, b);
  }

  private async write(key: string, b: FileBuffer): Promise<boolean> {
    const ref = b.ref;
    const text = b.text;
    this.waiting.delete(key);
    this.set({ ...b, saving: true, saveError: undefined });
    try {
      const bytes = new TextEncoder().encode(text);
      const r = await this.port.call("files.write", { projectId: ref.projectId, checkout: ref.checkout, path: ref.path, expectedVersion: b.version, size: bytes.length });
      await writeWhole(this.port.stream(r.stream), bytes);
    } catch (e) {
      this.update(key, () => ({ saving: false }));
      if (e instanceof HostError && e.code === "unavailable" && !this.port.connected()) {
        this.waiting.add(key);
        this.update(key, () => ({ saveError: NOT_SAVED_YET }));
      } else if (e instanceof HostError && e.code === "conflict") {
        await this.changedOnDisk(ref);
        this.update(key, (c) => (c.disk === undefined ? { saveError: this.port.sentence(e) } : undefined));
      } else this.update(key, () => ({ saveError: this.port.sentence(e) }));
      return false;
    }
    let after: Read | null = null;
    try {
      after = await this.read(ref);
    } catch {
      after = null;
    }
    for (const fn of [...this.savedListeners]) fn(ref);
    if (after !== null && after.kind === "text" && after.text === text) {
      this.update(key, () => ({ saved: text, version: after.version, disk: undefined, saving: false }));
    } else {
      // Changed again right after our write: what we wrote is saved, the rest is a disk change.
      this.update(key, () => ({ saved: text, saving: false }));
      await this.changedOnDisk(ref);
    }
    return true;
  }

  // Saves what waited for the connection; the page calls it on every connect,
  // after re-checking every buffer against the disk.
  async connected(): Promise<void> {
    const buffers = this.all();
    await Promise.all(buffers.map((b) => this.changedOnDisk(b.ref)));
    const keys = [...this.waiting];
    this.waiting.clear();
    await Promise.all(keys.map((k) => this.map.get(k)).filter((b) => b !== undefined).map((b) => this.saveFile(b.ref)));
  }

  async changedOnDisk(ref: FileRef): Promise<void> {
    const key = bufferKey(ref);
    const b = this.map.get(key);
    if (b === undefined) return;
    if (b.status === "binary" || b.status === "tooLarge" || b.status === "error") {
      await this.load(key, ref, b.revision);
      return;
    }
    if (b.status !== "ready" || b.saving) return;
    const asked = b.version;
    let r: Read | null;
    try {
      r = await this.read(ref, asked);
    } catch (e) {
      if (!(e instanceof HostError) || (e.code !== "too_large" && e.code !== "invalid")) return;
      const why = this.port.sentence(e);
      this.update(key, (c) => (isDirty(c) ? { disk: { version: "", why } } : e.code === "too_large" ? { status: "tooLarge" } : { status: "error", error: why }));
      return;
    }
    if (r === null) return;
    if (r.kind === "same") {
      this.update(key, (c) => (c.version === asked ? { disk: undefined } : undefined));
      return;
    }
    if (r.kind === "binary") {
      const version = r.version;
      this.update(key, (c) => {
        if (!isDirty(c)) return { status: "binary", disk: undefined, revision: c.revision + 1 };
        if (version === c.version) return { disk: undefined };
        return { disk: { version, why: "It is no longer a text file." } };
      });
      return;
    }
    const text = r.kind === "text" ? r.text : undefined;
    const version = r.kind === "text" ? r.version : "";
    this.update(key, (c) => {
      if (c.status !== "ready") return undefined;
      if (version === c.version) return { disk: undefined };
      if (text !== undefined && text === c.text) return { saved: text, version, disk: undefined };
      if (text !== undefined && !isDirty(c)) return { text, saved: text, version, disk: undefined, revision: c.revision + 1 };
      if (text !== undefined && text === c.saved) return { version };
      return { disk: text !== undefined ? { text, version } : { version } };
    });
  }

  // Keep the editor's text: the disk's version becomes ours and the text is written over it.
  async keepMine(ref: FileRef): Promise<boolean> {
    const key = bufferKey(ref);
    const b = this.map.get(key);
    if (b?.disk === undefined || (b.disk.why !== undefined && b.disk.version === "")) return false;
    const now = { ...b, disk: undefined, version: b.disk.version };
    this.set(now);
    // Written even when the text equals what was saved: a deleted file comes back.
    return this.write(key, now);
  }

  // Merging and taking the disk's text read the disk again first: the change
  // that raised the banner may have been caught half written (a file truncated,
  // then written), and the disk's text is what the user asked for.
  async takeTheirs(ref: FileRef): Promise<void> {
    const key = bufferKey(ref);
    await this.changedOnDisk(ref);
    const b = this.map.get(key);
    if (b?.disk === undefined) return;
    if (b.disk.why !== undefined) {
      this.forget(ref);
      await this.open(ref);
    } else if (b.disk.text === undefined) this.forget(ref);
    else {
      const { text, version } = b.disk;
      this.set({ ...b, text, saved: text, version, disk: undefined, merging: undefined, revision: b.revision + 1 });
    }
  }

  async merge(ref: FileRef): Promise<MergeOutcome | undefined> {
    const key = bufferKey(ref);
    // the merge's code comes with the first file that changed under its edits
    const [{ merge3 }] = await Promise.all([import("./merge"), this.changedOnDisk(ref)]);
    const b = this.map.get(key);
    if (b?.disk?.text === undefined || b.disk.why !== undefined) return undefined;
    const m = merge3(b.saved, b.text, b.disk.text);
    if (m.kind !== "merged") return m.kind;
    this.set({
      ...b,
      text: m.text,
      saved: b.disk.text,
      version: b.disk.version,
      disk: undefined,
      revision: b.revision + 1,
      ...(m.conflicts > 0 ? { merging: { mine: b.text } } : {}),
    });
    return m.conflicts;
  }

  doneMerging(ref: FileRef) {
    this.update(bufferKey(ref), () => ({ merging: undefined, saveError: undefined }));
  }

  cancelMerge(ref: FileRef) {
    this.update(bufferKey(ref), (b) => (b.merging === undefined ? undefined : { text: b.merging.mine, merging: undefined, saveError: undefined, revision: b.revision + 1 }));
  }

  // The tabs of `from` moved to `to` (a rename here or followed from disk): the
  // buffer moves with its text and state.
  moved(from: FileRef, to: FileRef) {
    const fk = bufferKey(from);
    const b = this.map.get(fk);
    if (b === undefined) return;
    this.map.delete(fk);
    if (this.waiting.delete(fk)) this.waiting.add(bufferKey(to));
    this.set({ ...b, ref: to, disk: undefined });
  }

  forget(ref: FileRef) {
    const key = bufferKey(ref);
    this.waiting.delete(key);
    this.pendingMoves.delete(key);
    if (this.map.delete(key)) for (const fn of [...this.listeners]) fn();
  }

  forgetAll() {
    this.map.clear();
    this.waiting.clear();
    this.pendingMoves.clear();
    for (const fn of [...this.listeners]) fn();
  }

  // The app model's view of the buffers.
  unsaved(): UnsavedBuffer[] {
    return this.dirty().map((b) => ({ key: bufferKey(b.ref), path: b.ref.path, text: b.text }));
  }

  typed(): Promise<void> {
    return typedHook();
  }

  // Work on a buffer's text before the user's save writes it (format on save);
  // it may replace the text, and a failure of it never stops the save.
  beforeSave(fn: ((ref: FileRef) => Promise<void>) | undefined): void {
    this.preparing = fn;
  }

  // Told after each file written (rerun on save).
  afterSave(fn: (ref: FileRef) => void): () => void {
    this.savedListeners.add(fn);
    return () => void this.savedListeners.delete(fn);
  }

  async save(key: string): Promise<SaveOutcome> {
    const b = this.map.get(key);
    if (b === undefined) return { ok: true };
    if (this.preparing !== undefined && b.status === "ready" && b.disk === undefined && b.merging === undefined) await this.preparing(b.ref).catch(() => {});
    if (await this.saveFile(b.ref)) return { ok: true };
    const now = this.map.get(key);
    return { ok: false, changedOnDisk: now?.disk !== undefined, ...(now?.saveError !== undefined ? { error: now.saveError } : {}) };
  }

  // Without paths (a connect): every buffer, then the saves that waited.
  recheck(paths?: readonly string[]): void {
    if (paths === undefined) {
      void this.connected();
      return;
    }
    const want = new Set(paths);
    this.checking = Promise.all(this.all().filter((b) => want.has(b.ref.path)).map((b) => this.changedOnDisk(b.ref)));
  }

  // A file deleted under a buffer may have been moved: for a while, look among
  // the paths changed lately for one holding exactly the buffer's saved text.
  followMoves(paths: readonly string[]): void {
    const now = this.port.now?.() ?? Date.now();
    this.recent = this.recent.filter((r) => now - r.at < MOVE_WINDOW_MS);
    for (const path of paths) this.recent.push({ path, at: now });
    this.moving = this.lookForMoves(now);
  }

  private async lookForMoves(now: number): Promise<void> {
    await this.checking; // the rechecks of the same change come first
    for (const b of this.all()) {
      const key = bufferKey(b.ref);
      const gone = b.disk !== undefined && b.disk.text === undefined && b.disk.why === undefined && b.disk.movedTo === undefined;
      if (!gone) {
        this.deletedAt.delete(key);
        continue;
      }
      const since = this.deletedAt.get(key) ?? now;
      this.deletedAt.set(key, since);
      if (now - since > MOVE_WINDOW_MS || b.saved === "") continue;
      const to = await this.renamedTo(b);
      if (to === undefined) continue;
      const target = { ...b.ref, path: to };
      const cur = this.map.get(key);
      if (cur === undefined) continue;
      this.deletedAt.delete(key);
      if (isDirty(cur)) this.set({ ...cur, disk: { ...cur.disk!, movedTo: to } });
      else {
        this.forget(cur.ref);
        this.port.follow?.(cur.ref, target);
        await this.open(target);
      }
    }
  }

  // The first of the recently changed paths (not open in a buffer) whose text is the buffer's saved text.
  async renamedTo(b: FileBuffer): Promise<string | undefined> {
    const open = new Set(this.all().filter((x) => x.ref.projectId === b.ref.projectId && x.ref.checkout === b.ref.checkout).map((x) => x.ref.path));
    const seen = new Set<string>();
    const candidates: string[] = [];
    for (const r of this.recent) {
      if (r.path === b.ref.path || open.has(r.path) || seen.has(r.path)) continue;
      seen.add(r.path);
      candidates.push(r.path);
      if (candidates.length === MOVE_CANDIDATES) break;
    }
    for (const path of candidates) {
      try {
        const r = await this.port.call("files.read", { projectId: b.ref.projectId, checkout: b.ref.checkout, path });
        if (r.same === true) continue;
        const text = decodeText(await readWhole(this.port.stream(r.stream), r.size));
        if (text === b.saved) return path;
      } catch {
        // Gone again or unreadable: not where the file went.
      }
    }
    return undefined;
  }

  // "Follow it there": the unsaved text goes into the buffer of the new path.
  async takeMove(ref: FileRef): Promise<FileRef | undefined> {
    const b = this.map.get(bufferKey(ref));
    const to = b?.disk?.movedTo;
    if (b === undefined || to === undefined) return undefined;
    const target = { ...ref, path: to };
    this.forget(ref);
    this.port.follow?.(ref, target);
    await this.open(target);
    this.replace(target, b.text);
    return target;
  }

  // Every dirty buffer, for copying when the connection is lost.
  unsavedText(): string {
    return this.dirty()
      .map((b) => `==> ${b.ref.path} <==\n${b.text}`)
      .join("\n\n");
  }
}
