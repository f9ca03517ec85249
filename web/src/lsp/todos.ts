// The project's TODO items: the host's streamed "files.todos" search, run again
// when the file tree changes, at most once every 500 ms and never while one
// runs (a change during a run asks for one more after it).

import type { Timers } from "../link/link";

export interface TodoHit {
  path: string;
  line: number;
  col: number;
  text: string;
}

export const TODO_LIMIT = 500;
export const TODO_PACE_MS = 500;

export interface TodoPort {
  // Runs one search, handing each hit over as it comes; false from `hit` stops it.
  search(hit: (h: TodoHit) => boolean): Promise<void>;
  timers: Timers;
  sentence(e: unknown): string;
}

export function readTodo(v: unknown): TodoHit | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const o = v as Record<string, unknown>;
  if (typeof o.path !== "string" || typeof o.line !== "number" || typeof o.text !== "string") return undefined;
  return { path: o.path, line: o.line, col: typeof o.col === "number" ? o.col : 1, text: o.text };
}

export class TodoSearch {
  items: readonly TodoHit[] = [];
  running = false;
  cut = false;
  error: string | undefined;
  runs = 0;
  private again = false;
  private lastStart = -Infinity;
  private timer: unknown;
  private listeners = new Set<() => void>();
  private ended = false;

  constructor(private readonly port: TodoPort) {}

  watch(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  async run(): Promise<void> {
    if (this.ended) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    this.runs++;
    this.lastStart = this.port.timers.now();
    this.error = undefined;
    this.changed();
    const got: TodoHit[] = [];
    let cut = false;
    let shown = 0;
    try {
      await this.port.search((h) => {
        got.push(h);
        // New batches replace the list while the search runs.
        if (got.length - shown >= 50) {
          shown = got.length;
          this.items = [...got];
          this.changed();
        }
        if (got.length >= TODO_LIMIT) {
          cut = true;
          return false;
        }
        return true;
      });
      this.items = got;
      this.cut = cut;
    } catch (e) {
      this.error = this.port.sentence(e);
    }
    this.running = false;
    this.changed();
    if (this.again) {
      this.again = false;
      this.tick();
    }
  }

  // The file tree changed.
  tick(): void {
    if (this.ended) return;
    if (this.running) {
      this.again = true;
      return;
    }
    if (this.timer !== undefined) return;
    const wait = this.lastStart + TODO_PACE_MS - this.port.timers.now();
    if (wait <= 0) {
      void this.run();
      return;
    }
    this.timer = this.port.timers.setTimeout(() => {
      this.timer = undefined;
      void this.run();
    }, wait);
  }

  dispose(): void {
    this.ended = true;
    if (this.timer !== undefined) this.port.timers.clearTimeout(this.timer);
    this.listeners.clear();
  }
}

export type TodoScope = "project" | "file" | "changed";

// The items of the scope that match every word of the filter, in text or path.
export function shownTodos(items: readonly TodoHit[], scope: TodoScope, current: string | undefined, changed: ReadonlySet<string>, filter: string): TodoHit[] {
  const words = filter.toLowerCase().split(/\s+/).filter((w) => w !== "");
  return items.filter((h) => {
    if (scope === "file" && h.path !== current) return false;
    if (scope === "changed" && !changed.has(h.path)) return false;
    const t = `${h.text} ${h.path}`.toLowerCase();
    return words.every((w) => t.includes(w));
  });
}

const folderOf = (p: string) => (p.includes("/") ? p.slice(0, p.lastIndexOf("/")) : "");

// Groups by file, by folder and then path; items by line.
export function todoGroups(items: readonly TodoHit[]): { path: string; items: TodoHit[] }[] {
  const by = new Map<string, TodoHit[]>();
  for (const h of items) by.set(h.path, [...(by.get(h.path) ?? []), h]);
  return [...by]
    .sort(([a], [b]) => {
      const fa = folderOf(a);
      const fb = folderOf(b);
      return fa < fb ? -1 : fa > fb ? 1 : a < b ? -1 : a > b ? 1 : 0;
    })
    .map(([path, list]) => ({ path, items: list.sort((x, y) => x.line - y.line || x.col - y.col) }));
}

const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function todoHeading(shown: readonly TodoHit[], cut: boolean): string {
  const files = new Set(shown.map((h) => h.path)).size;
  return `${cut ? "First " : ""}${count(shown.length, "item")} in ${count(files, "file")}`;
}
