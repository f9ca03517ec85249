// A small state store: one record, replaced (never mutated) on each change, with
// listeners told after each change. While held (the page is quiet), changes are
// collected and listeners are told once on release.
//
//   const store = new Store({ count: 0 });
//   store.set({ count: 1 });                 // or store.set((s) => ({ count: s.count + 1 }))
//   const off = store.subscribe((s) => ...);
//
// Views read it through `useStore(store, (s) => s.member)` (ui/hooks.ts), which
// re-renders only when the selected value changes (shallow comparison).

export type Listener<S> = (s: S) => void;

// A store as its readers see it: a store of a larger record serves where one of
// some of its members is asked for.
export interface StateStore<S> extends ReadStore<S> {
  set(change: Partial<S> | ((s: S) => Partial<S> | undefined)): void;
}

// Only read: a store of a narrower record (a member's type a subtype) serves too.
export interface ReadStore<S> {
  get(): S;
  subscribe(fn: (s: S) => void): () => void;
}

export class Store<S extends object> implements StateStore<S> {
  private st: S;
  private listeners = new Set<Listener<S>>();
  private held = false;
  private missed = false;
  private telling = false;
  private again = false;
  private report: (what: string, e: unknown) => void;

  constructor(initial: S, report?: (what: string, e: unknown) => void) {
    this.st = initial;
    this.report = report ?? ((what, e) => console.error(what, e));
  }

  get(): S {
    return this.st;
  }

  set(change: Partial<S> | ((s: S) => Partial<S> | undefined)): void {
    const patch = typeof change === "function" ? change(this.st) : change;
    if (patch === undefined) return;
    let differs = false;
    for (const k of Object.keys(patch) as (keyof S)[]) {
      if (!Object.is(this.st[k], patch[k])) {
        differs = true;
        break;
      }
    }
    if (!differs) return;
    this.st = { ...this.st, ...patch };
    if (this.held) {
      this.missed = true;
      return;
    }
    this.tell();
  }

  subscribe(fn: Listener<S>): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Collect changes without telling anyone until `release`.
  hold(): void {
    this.held = true;
  }

  release(): void {
    if (!this.held) return;
    this.held = false;
    if (this.missed) {
      this.missed = false;
      this.tell();
    }
  }

  get isHeld(): boolean {
    return this.held;
  }

  // A listener that changes the store starts the round again with the newer
  // record, so nobody is told an older record after a newer one.
  private tell(): void {
    if (this.telling) {
      this.again = true;
      return;
    }
    this.telling = true;
    try {
      do {
        this.again = false;
        const s = this.st;
        for (const fn of [...this.listeners]) {
          try {
            fn(s);
          } catch (e) {
            this.report("A store listener failed", e);
          }
          if (this.again) break;
        }
      } while (this.again);
    } finally {
      this.telling = false;
    }
  }
}

// Whether two values are equal at their first level (members compared with Object.is).
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (const k of ka) if (!Object.prototype.hasOwnProperty.call(b, k) || !Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  return true;
}
