// The project's shells in the terminal dock: opening, closing and renaming
// them, and their tab titles. Kept apart from the emulator so the desk can
// reach them without loading it.

import type { AppModel } from "../app/model";
import type { Terminal } from "../proto.gen";

let dropView: ((id: string) => void) | undefined;

// The terminal views register how a closed shell's view is let go.
export function onShellClosed(fn: (id: string) => void): void {
  dropView = fn;
}

export async function openShell(model: AppModel): Promise<Terminal | undefined> {
  if (model.readOnly) return undefined;
  const here = model.here();
  const t = await model.host.call("term.open", { projectId: here.projectId ?? "", checkout: here.checkout, cols: 80, rows: 8 });
  model.store.set((s) => ({ dockTerms: [...s.dockTerms.filter((x) => x !== t.id), t.id], dockActive: t.id }));
  return t;
}

export async function closeShell(model: AppModel, id: string): Promise<void> {
  await model.host.call("term.close", { id });
  model.store.set((s) => {
    const dockTerms = s.dockTerms.filter((x) => x !== id);
    return { dockTerms, dockActive: s.dockActive === id ? dockTerms.at(-1) : s.dockActive };
  });
  dropView?.(id);
}

// The host says a terminal is gone: its view goes too.
export function dropTerminalView(id: string): void {
  dropView?.(id);
}

// Titles used by several shells get " (2)", " (3)" on their later holders.
export function shellTitles(shells: readonly Pick<Terminal, "title">[]): string[] {
  const seen = new Map<string, number>();
  return shells.map((t) => {
    const base = t.title === "" ? "Shell" : t.title;
    const n = (seen.get(base) ?? 0) + 1;
    seen.set(base, n);
    return n === 1 ? base : `${base} (${n})`;
  });
}

// The dock's list after a "term.list": the sign-in terminal left out, the
// active shell kept when still listed, else the last one.
export function dockAfterList(listed: readonly Terminal[], active: string | undefined, signin: string | undefined): { terms: string[]; active: string | undefined } {
  const terms = listed.map((t) => t.id).filter((id) => id !== signin);
  return { terms, active: active !== undefined && terms.includes(active) ? active : terms.at(-1) };
}
