// The app's core as the shared widgets and the feature services reach it, and
// the hooks that read a store. The app model (app/model.ts) is the core; views
// of the features reach the whole model through app/context.ts.
//
//   const core = useCore();
//   const conn = useSelected(core.store, (s) => s.conn);   // re-renders when conn changes

import { createContext } from "preact";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { type ReadStore, type StateStore, shallowEqual } from "../base/store";
import type { FeatureName } from "../link/features";
import type { Host } from "../link/host";
import type { LinkState, Timers } from "../link/link";
import type { Repo } from "../proto.gen";

// A dialog record; `kind` picks the dialog (ui/dialogs.tsx).
export interface DialogRecord {
  kind: string;
  [more: string]: unknown;
}

// What the core's store holds for everyone: the connection, the open dialog,
// and the current project and checkout (the repository of the project folder
// git works in, and the project's repositories once read).
export interface CoreState {
  conn: LinkState;
  dialog?: DialogRecord;
  projectId?: string;
  checkout: string;
  repo: string;
  repos?: Repo[];
}

// The open buffers as far as the dialog that offers to save them needs them.
export interface SavingBuffers {
  unsaved(): { key: string; path: string }[];
  save(key: string): Promise<{ ok: true } | { ok: false; changedOnDisk?: boolean; error?: string }>;
}

// A kind of feature service (ui/service.ts): made once per core, on first use.
export interface ServiceKind<V> {
  readonly name: string;
  make(core: Core): V;
}

// What the registry asks of every service.
export interface Made {
  reload(): Promise<void>;
  hold(): void;
  release(): void;
  use(): () => void;
  dispose(): void;
}

export interface ServiceRegistry {
  get<V extends Made>(kind: ServiceKind<V>): V;
}

export interface Core {
  readonly store: StateStore<CoreState>;
  readonly host: Host;
  readonly services: ServiceRegistry;
  readonly buffers: SavingBuffers;
  readonly machine: string;
  readonly connected: boolean;
  readonly readOnly: boolean;
  readonly watchOnly: boolean;
  readonly whyReadOnly: string | undefined;
  readonly stillWaiting: number;
  readonly timers: Timers;
  has(f: FeatureName): boolean;
  failed(prefix: string, err: unknown): void;
  say(text: string): void;
  // Absolute folder of a repository of the current project ("" is the project folder).
  repoFolder(repo: string): string;
  // The repository of the project folder that holds a path (relative to the project).
  repoHolding(path: string): string;
  // The checkout git works in: the current one, else the selected repository of the project folder.
  gitCheckout(): string;
  closeDialog(): void;
}

export const AppContext = createContext<Core | null>(null);

export function useCore(): Core {
  const c = useContext(AppContext);
  if (c === null) throw new Error("useCore is used outside the app's root");
  return c;
}

// A selection of a store; the view re-renders only when it changes (shallow comparison).
export function useSelected<S, T>(store: ReadStore<S>, select: (s: S) => T): T {
  const selectRef = useRef(select);
  selectRef.current = select;
  const [value, setValue] = useState(() => select(store.get()));
  const last = useRef(value);
  useEffect(() => {
    const check = (s: S) => {
      const v = selectRef.current(s);
      if (!shallowEqual(v, last.current)) {
        last.current = v;
        setValue(() => v);
      }
    };
    check(store.get());
    return store.subscribe(check);
  }, [store]);
  return value;
}

// A selection of the core's store.
export function useCoreState<T>(select: (s: CoreState) => T): T {
  return useSelected(useCore().store, select);
}

// Whether this device may act, and why not.
export function useAccess(): { readOnly: boolean; watchOnly: boolean; why?: string } {
  const core = useCore();
  useCoreState((s) => s.conn);
  const why = core.whyReadOnly;
  return { readOnly: core.readOnly, watchOnly: core.watchOnly, ...(why ? { why } : {}) };
}
