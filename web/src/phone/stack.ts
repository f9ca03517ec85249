// The page stack the phone's tabs open histories, comparisons and conflicts
// in: what a request from a view inside does to it, and the back link's label.

import type { Tab } from "../app/state";

// The views the stack shows.
export const STACK_KINDS = new Set(["history", "gitLog", "commit", "diff", "compareRef", "compareTree", "compareCommits", "compareBranches", "conflict"]);

export const DESKTOP_ONLY = "That opens on the desktop.";

export type StackStep = { kind: "replace" | "push"; view: Tab } | { kind: "file"; tab: Tab } | { kind: "desktop" };

const samePath = (a: Tab, b: Tab) => (a.path ?? "") === (b.path ?? "");

// What a view's request does: a file comparison with a branch for the top's
// own path, or a branch comparison over a branch comparison, takes the top's
// place; the other kinds stack; a file goes to the page's opener.
export function stackStep(stack: readonly Tab[], t: Tab): StackStep {
  if (t.kind === "file") return { kind: "file", tab: t };
  if (!STACK_KINDS.has(t.kind)) return { kind: "desktop" };
  const top = stack[stack.length - 1];
  if (top !== undefined && ((t.kind === "compareRef" && top.kind === "compareRef" && samePath(t, top)) || (t.kind === "compareBranches" && top.kind === "compareBranches"))) return { kind: "replace", view: t };
  return { kind: "push", view: t };
}

export function applyStep(stack: readonly Tab[], s: StackStep): Tab[] {
  if (s.kind === "replace") return [...stack.slice(0, -1), s.view];
  if (s.kind === "push") return [...stack, s.view];
  return [...stack];
}

export const backLabel = (stack: readonly Tab[], label: string): string => (stack.length > 1 ? "Back" : label);
