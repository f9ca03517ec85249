// The team tree, read when its first view comes (and again after each connect
// while it has views), followed through "team.changed" until its last view goes;
// and the asks the user put off for this page's life.
//
//   const team = useService(Team, (s) => s.team);
//   useServiceOf(Team).later(ask.id);

import type { SpawnRequest, TeamState } from "../proto.gen";
import type { Core } from "../ui/context";
import { Service, type ServiceKind } from "../ui/service";

export interface TeamServiceState {
  team?: TeamState;
  later: readonly string[]; // helper starts the user put off
}

export class TeamService extends Service<TeamServiceState> {
  private following: (() => void) | undefined;
  private seq = 0; // a read's answer older than the last event is dropped

  constructor(core: Core) {
    super(core, { later: [] });
  }

  protected override attach(): void {
    this.following = this.core.host.on("team.changed", (t) => {
      this.seq++;
      this.store.set({ team: t });
    });
    void this.read();
  }

  protected override detach(): void {
    this.following?.();
    this.following = undefined;
  }

  override reload(): Promise<void> {
    return this.used ? this.read() : Promise.resolve();
  }

  override dispose(): void {
    this.detach();
    super.dispose();
  }

  async read(): Promise<void> {
    if (!this.core.connected) return;
    const mine = ++this.seq;
    try {
      const t = await this.core.host.call("team.tree", {});
      if (mine === this.seq) this.store.set({ team: t });
    } catch {
      if (mine === this.seq) this.store.set({ team: undefined });
    }
  }

  // Puts an ask off until the page reloads.
  later(id: string): void {
    const had = this.store.get().later;
    if (!had.includes(id)) this.store.set({ later: [...had, id] });
  }
}

export const Team: ServiceKind<TeamService> = { name: "team", make: (core) => new TeamService(core) };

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
