// The Files tab's lists: the names shown for a query, and the text hits by file.

import type { Hit } from "../search/sources";

export const NAMES_SHOWN = 50;
export const HIT_TEXT_MAX = 200;

export interface NameRow {
  path: string;
  unsaved: boolean;
}

// Without a query, the files with unsaved changes first, then the names the
// host gave; with one, the names that match (filtered here when the host sent
// its whole list), at most 50.
export function namesFor(names: readonly string[], query: string, unsaved: readonly string[], matched: ((q: string, name: string) => boolean) | undefined): NameRow[] {
  const out: NameRow[] = [];
  if (query === "") {
    const dirty = new Set(unsaved);
    for (const p of unsaved) out.push({ path: p, unsaved: true });
    for (const p of names) if (!dirty.has(p)) out.push({ path: p, unsaved: false });
  } else for (const p of names) if (matched === undefined || matched(query, p)) out.push({ path: p, unsaved: false });
  return out.slice(0, NAMES_SHOWN);
}

// Hits per file in the order the files came, each file's by line and column.
export function hitsByFile(hits: readonly Hit[]): [string, Hit[]][] {
  const m = new Map<string, Hit[]>();
  for (const h of hits) {
    const l = m.get(h.path);
    if (l === undefined) m.set(h.path, [h]);
    else l.push(h);
  }
  for (const l of m.values()) l.sort((a, b) => a.line - b.line || a.col - b.col);
  return [...m];
}

export const hitText = (text: string): string => [...text.trim()].slice(0, HIT_TEXT_MAX).join("");

export const searchSummary = (n: number): string => (n === 1 ? "1 match" : `${n} matches`);
