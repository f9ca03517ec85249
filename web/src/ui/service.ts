// Feature services: each feature's state in a store of its own, typed from the
// generated records, with the reads and event subscriptions that fill it. A
// core makes each kind once, on first use; views read one through `useService`.
//
//   export class TeamService extends Service<{ team?: TeamState }> { ... }
//   export const Team: ServiceKind<TeamService> = { name: "team", make: (core) => new TeamService(core) };
//   const team = useService(Team, (s) => s.team);      // re-renders when the team changes
//   useServiceOf(Team).later(id);                      // its actions
//
// The core reloads every service made so far after each connect and when the
// page is shown again (`Services.reload`). A service that only follows the host
// while a view shows it overrides `attach` and `detach`, which its first user
// and its last one call.

import { useEffect } from "preact/hooks";
import { type ReadStore, Store } from "../base/store";
import { type Core, type Made, type ServiceKind, type ServiceRegistry, useCore, useSelected } from "./context";

export type { ServiceKind } from "./context";

export abstract class Service<S extends object> implements Made {
  readonly store: Store<S>;
  private users = 0;
  protected readonly offs: (() => void)[] = [];

  constructor(
    protected readonly core: Core,
    initial: S,
  ) {
    this.store = new Store(initial);
  }

  // Reads the service's state again (after a connect).
  reload(): Promise<void> {
    return Promise.resolve();
  }

  // A view that shows the service's state comes; the returned function is its going.
  use(): () => void {
    if (this.users++ === 0) this.attach();
    return () => {
      if (--this.users === 0) this.detach();
    };
  }

  protected get used(): boolean {
    return this.users > 0;
  }

  protected attach(): void {}
  protected detach(): void {}

  hold(): void {
    this.store.hold();
  }

  release(): void {
    this.store.release();
  }

  dispose(): void {
    for (const off of this.offs.splice(0)) off();
  }
}

export class Services implements ServiceRegistry {
  private made = new Map<ServiceKind<Made>, Made>();
  private held = false;

  constructor(private readonly core: () => Core) {}

  get<V extends Made>(kind: ServiceKind<V>): V {
    const had = this.made.get(kind);
    // Each kind's entry is the one its own make gave.
    if (had !== undefined) return had as V;
    const s = kind.make(this.core());
    this.made.set(kind, s);
    if (this.held) s.hold();
    return s;
  }

  // The service made of the kind of this name, for the page's own tests.
  named(name: string): Made | undefined {
    for (const [k, s] of this.made) if (k.name === name) return s;
    return undefined;
  }

  // While the page is quiet, the services' stores collect their changes too.
  hold(): void {
    this.held = true;
    for (const s of this.made.values()) s.hold();
  }

  release(): void {
    this.held = false;
    for (const s of this.made.values()) s.release();
  }

  reload(): Promise<void> {
    return Promise.all([...this.made.values()].map((s) => s.reload())).then(() => {});
  }

  dispose(): void {
    for (const s of this.made.values()) s.dispose();
    this.made.clear();
  }
}

// The service of a kind, for its actions.
export function useServiceOf<V extends Made>(kind: ServiceKind<V>): V {
  return useCore().services.get(kind);
}

// What a view reads of a service: its store. A kind can be named by the state
// it shows rather than its class (the desk names the features' state so).
export type Shown<S> = Made & { readonly store: ReadStore<S> };

// A selection of a service's state, while the calling view is shown.
export function useService<S extends object, T>(kind: ServiceKind<Shown<S>>, select: (s: S) => T): T {
  const s = useServiceOf(kind);
  useEffect(() => s.use(), [s]);
  return useSelected(s.store, select);
}
