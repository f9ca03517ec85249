// The team store of an app model: the team tree, read when its first user
// comes (and again each time the connection comes up while it has users),
// followed through "team.changed" until its last user goes; and the asks the
// user put off for this page's life.

import { useEffect } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { SpawnRequest, TeamState } from "../proto.gen";
import { useModel, useStore } from "../app/context";

export class TeamStore {
  private users = 0;
  private offs: (() => void)[] = [];
  private seq = 0; // a read's answer older than the last event is dropped

  constructor(private readonly model: AppModel) {}

  use(): () => void {
    if (this.users++ === 0) this.start();
    return () => {
      if (--this.users === 0) this.stop();
    };
  }

  private start(): void {
    const m = this.model;
    this.offs.push(
      m.host.on("team.changed", (t) => {
        this.seq++;
        m.store.set({ team: t });
      }),
    );
    let was = m.store.get().conn.kind;
    this.offs.push(
      m.store.subscribe((s) => {
        const now = s.conn.kind;
        if (now === was) return;
        was = now;
        if (now === "connected") void this.read();
      }),
    );
    void this.read();
  }

  private stop(): void {
    for (const off of this.offs.splice(0)) off();
  }

  async read(): Promise<void> {
    const m = this.model;
    if (!m.connected) return;
    const mine = ++this.seq;
    try {
      const t = await m.host.call("team.tree", {});
      if (mine === this.seq) m.store.set({ team: t });
    } catch {
      if (mine === this.seq) m.store.set({ team: undefined });
    }
  }

  // Puts an ask off until the page reloads.
  later(id: string): void {
    const had = this.model.store.get().teamLater ?? [];
    if (!had.includes(id)) this.model.store.set({ teamLater: [...had, id] });
  }
}

const stores = new WeakMap<AppModel, TeamStore>();

export function teamStore(model: AppModel): TeamStore {
  let s = stores.get(model);
  if (s === undefined) stores.set(model, (s = new TeamStore(model)));
  return s;
}

// The team tree, while the calling view is shown.
export function useTeam(): TeamState | undefined {
  const model = useModel();
  useEffect(() => teamStore(model).use(), [model]);
  return useStore((s) => s.team as TeamState | undefined);
}

// The asks waiting for the user, and those not put off.
export function asksOf(t: TeamState | undefined, later: readonly string[] | undefined): { all: SpawnRequest[]; fresh: SpawnRequest[] } {
  const all = t?.pending ?? [];
  const off = new Set(later ?? []);
  return { all, fresh: all.filter((a) => !off.has(a.id)) };
}

// What other views ask of the Team tab: a node to show, the task field to focus,
// or a task handed over for "Start a team".
export const teamAsk = (() => {
  let want: { pick?: string; focusTask?: boolean; task?: string; n: number } = { n: 0 };
  const listeners = new Set<() => void>();
  return {
    // What is asked, once: taken by the tab that acts on it.
    take() {
      const w = want;
      want = { n: want.n };
      return w;
    },
    set(w: { pick?: string; focusTask?: boolean; task?: string }) {
      want = { ...w, n: want.n + 1 };
      for (const fn of [...listeners]) fn();
    },
    watch(fn: () => void) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
  };
})();
