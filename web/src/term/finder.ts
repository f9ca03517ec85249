// What the command box needs of the terminals to find in their output, kept
// apart from the pool so that the box does not load the emulator.

import type { AppModel } from "../app/model";
import type { Layout } from "../app/state";
import { activeTab } from "../desk/layout";

export interface TermFinder {
  // Incremental: a match that still fits the longer text stays the current one.
  find(id: string, text: string, backwards: boolean, incremental?: boolean): void;
  stop(id: string): void;
  focus(id: string): void;
  // The match status of a terminal ("" before a search); the listener hears each change.
  onMatches(id: string, fn: (status: string) => void): () => void;
}

const finders = new WeakMap<AppModel, TermFinder>();

export const finderOf = (model: AppModel): TermFinder | undefined => finders.get(model);

export function setFinder(model: AppModel, f: TermFinder): void {
  finders.set(model, f);
}

// Opens the command box in find mode for a terminal.
export function askFind(model: AppModel, id: string | undefined): void {
  model.store.set({ command: { chip: "Everything", find: true, ...(id !== undefined && id !== "" ? { term: id } : {}) } });
}

// The terminal a find is for: the one asked for, else the active session's,
// else the dock's active shell while the terminal pane is shown.
export function termToSearch(asked: string | undefined, layout: Layout, sessions: readonly { id: string; termId?: string }[] | undefined, dockActive: string | undefined, dockShown: boolean): string | undefined {
  if (asked !== undefined && asked !== "") return asked;
  const t = activeTab(layout);
  if (t?.kind === "session") {
    const s = sessions?.find((x) => x.id === t.id);
    if (s?.termId !== undefined && s.termId !== "") return s.termId;
  }
  return dockShown && dockActive !== undefined && dockActive !== "" ? dockActive : undefined;
}
