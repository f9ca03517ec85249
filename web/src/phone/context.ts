// What the phone layout's views share: the navigation and the operations the
// tab views call on the shell.

import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Session } from "../proto.gen";
import type { Tab } from "../app/state";
import { useSelected } from "../ui/context";
import type { NavState, PhoneNav } from "./nav";

export interface PhoneOps {
  openSession(id: string): void;
  openBranch(id: string, worktrees?: readonly string[], worktree?: string): void;
  openTeam(): void;
  reviewSession(s: Session, file?: string): void;
  openFile(path: string, line?: number, checkout?: string): void;
}

export interface Phone {
  nav: PhoneNav;
  ops: PhoneOps;
  // The page stack while one stands: what views inside it ask to open goes there.
  stack?: ((t: Tab) => void) | undefined;
}

export const PhoneContext = createContext<Phone | null>(null);

export function usePhone(): Phone {
  const p = useContext(PhoneContext);
  if (p === null) throw new Error("usePhone is used outside the phone shell");
  return p;
}

export function useNav<T>(select: (s: NavState) => T): T {
  return useSelected(usePhone().nav.store, select);
}
