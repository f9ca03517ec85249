// The command box's one fuzzy score (lower is better; undefined is no match),
// the synonyms that let actions be found by other words, and the merge of
// several sources into one list by their best matches.
//
//   score("mcp", "model/MainConfigParser.go")  // ≈ 499: word starts, in the base name
//   merge([{ items, text, row, limit, boost }], "query")

const SEPARATORS = new Set(["/", "\\", "_", "-", ".", " "]);

function wordStart(text: string, i: number): boolean {
  if (i === 0) return true;
  const prev = text[i - 1]!;
  if (SEPARATORS.has(prev)) return true;
  const c = text[i]!;
  return c !== c.toLowerCase() && c === c.toUpperCase() && prev === prev.toLowerCase() && prev !== prev.toUpperCase();
}

// Whether q occurs in order in s from position `from`.
function inOrder(s: string, q: string, from = 0): boolean {
  let j = from;
  for (const ch of q) {
    j = s.indexOf(ch, j);
    if (j < 0) return false;
    j++;
  }
  return true;
}

// The cost of the letters' gaps and the positions they were found at; word
// starts are preferred where the rest of the query can still follow.
function gaps(text: string, lower: string, q: string): { cost: number; at: number[] } {
  let pos = 0;
  let cost = 0;
  const at: number[] = [];
  for (let k = 0; k < q.length; k++) {
    const ch = q[k]!;
    const rest = q.slice(k + 1);
    let pick = -1;
    for (let j = lower.indexOf(ch, pos); j >= 0; j = lower.indexOf(ch, j + 1)) {
      if (!inOrder(lower, rest, j + 1)) break;
      if (pick < 0) pick = j;
      if (wordStart(text, j)) {
        pick = j;
        break;
      }
    }
    if (pick < 0) return { cost: Infinity, at };
    cost += pick - pos - (wordStart(text, pick) ? 3 : 0);
    at.push(pick);
    pos = pick + 1;
  }
  return { cost, at };
}

export interface Match {
  score: number;
  at: number[]; // positions of the text that matched
}

export function match(query: string, text: string): Match | undefined {
  const q = query.toLowerCase();
  if (q === "") return { score: 0, at: [] };
  const lower = text.toLowerCase();
  const len = text.length / 1000;
  const cut = text.lastIndexOf("/") + 1;
  const base = lower.slice(cut);
  const range = (from: number) => Array.from({ length: q.length }, (_, k) => from + k);
  const inBase = base.indexOf(q);
  if (inBase >= 0) return { score: (inBase === 0 ? 0 : 10) + len, at: range(cut + inBase) };
  const anywhere = lower.indexOf(q);
  if (anywhere >= 0) return { score: 100 + len, at: range(anywhere) };
  if (inOrder(base, q)) {
    const g = gaps(text.slice(cut), base, q);
    return { score: 500 + g.cost + len, at: g.at.map((i) => i + cut) };
  }
  if (inOrder(lower, q)) {
    const g = gaps(text, lower, q);
    return { score: 1000 + g.cost + len, at: g.at };
  }
  return undefined;
}

export function score(query: string, text: string): number | undefined {
  return match(query, text)?.score;
}

export const SYNONYMS: Record<string, string[]> = {
  remove: ["delete"],
  delete: ["remove"],
  end: ["stop", "kill", "quit", "terminate"],
  interrupt: ["stop", "cancel", "escape"],
  close: ["hide", "dismiss"],
  restart: ["reload", "rerun"],
  resume: ["continue"],
  reopen: ["restore", "undo"],
  settings: ["preferences", "options", "config"],
  terminal: ["shell", "console"],
  export: ["download"],
  bookmark: ["mark", "favourite", "favorite"],
  bookmarks: ["marks", "favourites", "favorites"],
  problems: ["errors", "warnings", "diagnostics"],
  session: ["agent", "claude"],
  sessions: ["agents"],
  find: ["search"],
  search: ["find"],
  needs: ["waiting", "attention"],
  changes: ["git", "diff", "commit"],
  commit: ["save", "checkin"],
  push: ["upload", "publish"],
  pull: ["update", "sync"],
  fetch: ["update", "sync"],
  stash: ["shelve"],
  undo: ["revert", "reset"],
  branches: ["checkout", "switch"],
  log: ["history"],
  show: ["toggle"],
  split: ["divide"],
  unsplit: ["join"],
  pin: ["stick"],
  queue: ["later"],
};

// An action's text to match: its label, then those synonyms of its words that
// begin with one of the query's words of two or more letters.
export function withSynonyms(label: string, query: string): string {
  const qs = query
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w.length >= 2);
  if (qs.length === 0) return label;
  const extra: string[] = [];
  for (const w of label.toLowerCase().split(/[^a-z]+/)) {
    for (const s of SYNONYMS[w] ?? []) if (qs.some((q) => s.startsWith(q)) && !extra.includes(s)) extra.push(s);
  }
  return extra.length === 0 ? label : `${label} ${extra.join(" ")}`;
}

export interface Source<I, R> {
  items: readonly I[];
  text: (item: I) => string;
  row: (item: I, m: Match) => R;
  limit: number;
  boost?: (item: I, index: number) => number;
}

// Each source's matches best first up to its limit; the sources ordered by their
// best match (ties keep the given order); their rows one after the other.
export function merge<R>(sources: readonly Source<any, R>[], query: string): R[] {
  const parts: { best: number; order: number; rows: R[] }[] = [];
  sources.forEach((s, order) => {
    const hits: { score: number; i: number; m: Match; item: unknown }[] = [];
    s.items.forEach((item, i) => {
      const m = match(query, s.text(item));
      if (m === undefined) return;
      hits.push({ score: m.score - (s.boost?.(item, i) ?? 0), i, m, item });
    });
    if (hits.length === 0) return;
    hits.sort((a, b) => a.score - b.score || a.i - b.i);
    const kept = hits.slice(0, s.limit);
    parts.push({ best: kept[0]!.score, order, rows: kept.map((h) => s.row(h.item, h.m)) });
  });
  parts.sort((a, b) => a.best - b.best || a.order - b.order);
  return parts.flatMap((p) => p.rows);
}
