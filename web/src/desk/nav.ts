// Navigation of one project: recent files, recent places, bookmarks (kept on
// the device) and the back and forward trail (in memory). Stored lists are read
// defensively; every change is stored at once.

import type { DeviceStorage } from "../app/storage";
import { keyOf } from "../app/storage";

export interface FileRef {
  checkout: string;
  path: string;
}

export interface PlaceRef extends FileRef {
  line: number;
  col: number;
}

export interface Bookmark extends PlaceRef {
  mnemonic?: string;
}

export const RECENT_MAX = 50;
export const TRAIL_MAX = 50;
export const BOOKMARKS_MAX = 200;
const PATH_MAX = 4096;
const LINE_MAX = 10_000_000;

const MNEMONIC = /^[0-9A-Z]$/;

function parse(st: DeviceStorage, key: string): unknown[] {
  const raw = st.get(key);
  if (raw === undefined) return [];
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function readRef(v: unknown): FileRef | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const o = v as Record<string, unknown>;
  if (typeof o.checkout !== "string" || typeof o.path !== "string" || o.path === "") return undefined;
  if (o.checkout.length > PATH_MAX || o.path.length > PATH_MAX) return undefined;
  return { checkout: o.checkout, path: o.path };
}

const whole = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= LINE_MAX;

function readPlace(v: unknown): PlaceRef | undefined {
  const r = readRef(v);
  if (r === undefined) return undefined;
  const o = v as Record<string, unknown>;
  if (!whole(o.line) || !whole(o.col)) return undefined;
  return { ...r, line: o.line, col: o.col };
}

export function readRecentFiles(st: DeviceStorage, projectId: string): FileRef[] {
  return parse(st, keyOf.recentFiles(projectId)).map(readRef).filter((x): x is FileRef => x !== undefined).slice(0, RECENT_MAX);
}

export function readRecentPlaces(st: DeviceStorage, projectId: string): PlaceRef[] {
  return parse(st, keyOf.recentPlaces(projectId)).map(readPlace).filter((x): x is PlaceRef => x !== undefined).slice(0, RECENT_MAX);
}

export function readBookmarks(st: DeviceStorage, projectId: string): Bookmark[] {
  const seen = new Set<string>();
  const out: Bookmark[] = [];
  for (const v of parse(st, keyOf.bookmarks(projectId))) {
    const p = readPlace(v);
    if (p === undefined) continue;
    const m = (v as Record<string, unknown>).mnemonic;
    const b: Bookmark = { ...p, col: 1 };
    if (typeof m === "string" && MNEMONIC.test(m) && !seen.has(m)) {
      seen.add(m);
      b.mnemonic = m;
    }
    out.push(b);
    if (out.length >= BOOKMARKS_MAX) break;
  }
  return out;
}

export const sameFile = (a: FileRef, b: FileRef) => a.checkout === b.checkout && a.path === b.path;
export const samePlace = (a: PlaceRef, b: PlaceRef) => sameFile(a, b) && a.line === b.line;

export interface NavDeps {
  storage: DeviceStorage;
  // The place of the caret in the active file tab, if there is one.
  current: () => PlaceRef | undefined;
  // Opens the file at the place.
  show: (p: PlaceRef) => void;
  announce: (text: string) => void;
}

export class Nav {
  projectId: string | undefined;
  recentFiles: FileRef[] = [];
  recentPlaces: PlaceRef[] = [];
  bookmarks: Bookmark[] = [];
  back: PlaceRef[] = [];
  forward: PlaceRef[] = [];
  said = "";
  private going = false;
  private listeners = new Set<() => void>();

  constructor(private readonly d: NavDeps) {}

  watch(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  private say(t: string): void {
    this.said = t;
    this.d.announce(t);
    this.changed();
  }

  // A project was entered: its lists are read; the trail starts afresh.
  enter(projectId: string): void {
    if (projectId === this.projectId) return;
    this.projectId = projectId;
    this.recentFiles = readRecentFiles(this.d.storage, projectId);
    this.recentPlaces = readRecentPlaces(this.d.storage, projectId);
    this.bookmarks = readBookmarks(this.d.storage, projectId);
    this.back = [];
    this.forward = [];
    this.changed();
  }

  private store(): void {
    const id = this.projectId;
    if (id === undefined) return;
    this.d.storage.set(keyOf.recentFiles(id), JSON.stringify(this.recentFiles));
    this.d.storage.set(keyOf.recentPlaces(id), JSON.stringify(this.recentPlaces));
    this.d.storage.set(keyOf.bookmarks(id), JSON.stringify(this.bookmarks));
    this.changed();
  }

  private placeFirst(p: PlaceRef): void {
    this.recentPlaces = [p, ...this.recentPlaces.filter((x) => !samePlace(x, p))].slice(0, RECENT_MAX);
  }

  // The app opens a file tab at this target: the jump is recorded.
  opening(target: FileRef & { line?: number; col?: number }): void {
    if (this.going) return;
    const from = this.d.current();
    const toLine = target.line !== undefined;
    if (from !== undefined && (!sameFile(from, target) || (toLine && target.line !== from.line))) {
      const last = this.back.at(-1);
      if (last === undefined || !samePlace(last, from)) this.back = [...this.back, from].slice(-TRAIL_MAX);
      this.forward = [];
      this.placeFirst(from);
    }
    if (toLine) this.placeFirst({ checkout: target.checkout, path: target.path, line: target.line!, col: target.col ?? 1 });
    this.visited(target);
    this.store();
  }

  // The file is on screen: first among the recent files.
  visited(f: FileRef): void {
    const first = this.recentFiles[0];
    if (first !== undefined && sameFile(first, f)) return;
    this.recentFiles = [{ checkout: f.checkout, path: f.path }, ...this.recentFiles.filter((x) => !sameFile(x, f))].slice(0, RECENT_MAX);
    this.store();
  }

  // Back (-1) or forward (+1) along the trail.
  go(step: -1 | 1): void {
    const here = this.d.current();
    const from = step < 0 ? this.back : this.forward;
    let take: PlaceRef | undefined;
    const list = [...from];
    while (list.length > 0) {
      const p = list.pop()!;
      if (here !== undefined && samePlace(p, here)) continue;
      take = p;
      break;
    }
    if (take === undefined) return;
    if (step < 0) this.back = list;
    else this.forward = list;
    if (here !== undefined) {
      if (step < 0) this.forward = [...this.forward, here].slice(-TRAIL_MAX);
      else this.back = [...this.back, here].slice(-TRAIL_MAX);
    }
    this.going = true;
    try {
      this.d.show(take);
    } finally {
      this.going = false;
    }
    this.visited(take);
    this.changed();
  }

  bookmarkAt(p: FileRef & { line: number }): Bookmark | undefined {
    return this.bookmarks.find((b) => sameFile(b, p) && b.line === p.line);
  }

  toggleBookmark(): void {
    const p = this.d.current();
    if (p === undefined) {
      this.say("Put the caret on a line of a file to bookmark it.");
      return;
    }
    const had = this.bookmarkAt(p);
    if (had !== undefined) {
      this.bookmarks = this.bookmarks.filter((b) => b !== had);
      this.store();
      this.say(`Deleted the bookmark on line ${p.line}.`);
      return;
    }
    this.bookmarks = [...this.bookmarks, { checkout: p.checkout, path: p.path, line: p.line, col: 1 }].slice(-BOOKMARKS_MAX);
    this.store();
    this.say(`Bookmarked line ${p.line}.`);
  }

  // The place a mnemonic would be given to, and the mnemonic it has now.
  mnemonicHere(): { place: PlaceRef; mnemonic: string } | undefined {
    const p = this.d.current();
    if (p === undefined) {
      this.say("Put the caret on a line of a file to bookmark it.");
      return undefined;
    }
    return { place: p, mnemonic: this.bookmarkAt(p)?.mnemonic ?? "" };
  }

  // Bookmarks the line with the mnemonic (taken from any bookmark that had it);
  // returns the failure's sentence, if any.
  setMnemonic(p: PlaceRef, answer: string): string | undefined {
    const m = answer.trim().toUpperCase();
    if (m !== "" && !MNEMONIC.test(m)) return "A mnemonic is one digit or letter";
    const list = this.bookmarks.map((b): Bookmark => (m !== "" && b.mnemonic === m ? { checkout: b.checkout, path: b.path, line: b.line, col: b.col } : b));
    const had = list.find((b) => sameFile(b, p) && b.line === p.line);
    const mark: Bookmark = { checkout: p.checkout, path: p.path, line: p.line, col: 1, ...(m !== "" ? { mnemonic: m } : {}) };
    this.bookmarks = had !== undefined ? list.map((b) => (b === had ? mark : b)) : [...list, mark].slice(-BOOKMARKS_MAX);
    this.store();
    this.say(m !== "" ? `Bookmarked line ${p.line} as ${m}.` : `Bookmarked line ${p.line}.`);
    return undefined;
  }

  removeBookmark(b: Bookmark): void {
    this.bookmarks = this.bookmarks.filter((x) => !(sameFile(x, b) && x.line === b.line));
    this.store();
  }

  clearBookmarks(): void {
    this.bookmarks = [];
    this.store();
  }

  // The editor reports the lines of a file's bookmarks after an edit, in their
  // old order; with the file's line count unchanged the mnemonics keep their
  // order, else a mnemonic stays only where its line is unchanged.
  moveBookmarks(f: FileRef, lines: number[], sameLineCount: boolean): void {
    const old = this.bookmarks.filter((b) => sameFile(b, f)).sort((x, y) => x.line - y.line);
    const others = this.bookmarks.filter((b) => !sameFile(b, f));
    const moved = lines.map((line, i) => {
      const m = sameLineCount ? old[i]?.mnemonic : old.find((o) => o.line === line)?.mnemonic;
      return { checkout: f.checkout, path: f.path, line, col: 1, ...(m !== undefined ? { mnemonic: m } : {}) } as Bookmark;
    });
    this.bookmarks = [...others, ...moved];
    this.store();
  }
}
