// The desk as its views reach it, and hooks that re-render on the desk's own
// changes (navigation lists, language servers).
//
//   const desk = useDesk();
//   const bookmarks = useNav((n) => n.bookmarks);

import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { Session, Settings, StatusResult } from "../proto.gen";
import { useService } from "../ui/service";
import type { DeskCore } from "./desk";
import type { LspWatch } from "./lsp";
import type { Nav } from "./nav";

export const DeskContext = createContext<DeskCore | null>(null);

export function useDesk(): DeskCore {
  const d = useContext(DeskContext);
  if (d === null) throw new Error("useDesk is used outside the desk");
  return d;
}

// The desk when there is one (views shared with the phone layout).
export function useMaybeDesk(): DeskCore | null {
  return useContext(DeskContext);
}

// The settings, re-rendering when they change.
export function useDeskSettings(): Settings {
  return useService(useDesk().o.registry.sourceOf("settings"), (s) => s.settings);
}

// The git status of the checkout git works in, re-rendering when it changes.
export function useDeskStatus(): StatusResult | "nogit" | undefined {
  return useService(useDesk().o.registry.sourceOf("status"), (s) => s.status);
}

// The sessions of every project (undefined until listed), re-rendering when they change.
export function useDeskSessions(): Session[] | undefined {
  return useService(useDesk().o.registry.sourceOf("sessions"), (s) => s.sessions);
}

function useWatched<S extends { watch(fn: () => void): () => void }, T>(src: S, pick: (s: S) => T): T {
  const [, tick] = useState(0);
  useEffect(() => src.watch(() => tick((n) => n + 1)), [src]);
  return pick(src);
}

export function useNav<T>(pick: (n: Nav) => T): T {
  return useWatched(useDesk().nav, pick);
}

export function useLsp<T>(pick: (l: LspWatch) => T): T {
  return useWatched(useDesk().lsp, pick);
}
