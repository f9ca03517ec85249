// The Files tool's model: the rows of a lazily read tree, names checked before
// they reach the host, free names for copies, ".gitignore" patterns, and the
// answer of "Move to...".

import type { Entry } from "../proto.gen";

export type Listing = { entries: Entry[]; truncated: boolean } | { error: string };

export interface TreeState {
  expanded: ReadonlySet<string>; // "" is the top folder
  lists: ReadonlyMap<string, Listing>;
  editing?: { kind: "new"; folder: string; entry: "file" | "dir" } | { kind: "rename"; path: string };
}

export type Row =
  | { kind: "loading"; folder: string; level: number }
  | { kind: "error"; folder: string; level: number; text: string }
  | { kind: "new"; folder: string; level: number; entry: "file" | "dir" }
  | { kind: "entry"; path: string; entry: Entry; level: number; pos: number; size: number; parent: string }
  | { kind: "rename"; path: string; entry: Entry; level: number }
  | { kind: "truncated"; folder: string; level: number };

export const join = (folder: string, name: string) => (folder === "" ? name : `${folder}/${name}`);
export const parentOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");
export const nameOf = (path: string) => path.slice(path.lastIndexOf("/") + 1);
export const under = (path: string, folder: string) => folder === "" || path === folder || path.startsWith(`${folder}/`);

// Folders first, then by name as people read it.
export function sortEntries(entries: readonly Entry[]): Entry[] {
  return [...entries].sort((a, b) => Number(b.kind === "dir") - Number(a.kind === "dir") || a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: "base" }) || (a.name < b.name ? -1 : 1));
}

// The rows below a folder, depth first (the top folder's own row is the project's).
export function rowsOf(s: TreeState, folder = "", level = 0): Row[] {
  const out: Row[] = [];
  const l = s.lists.get(folder);
  if (l === undefined) return [{ kind: "loading", folder, level }];
  if ("error" in l) return [{ kind: "error", folder, level, text: l.error }];
  if (s.editing?.kind === "new" && s.editing.folder === folder) out.push({ kind: "new", folder, level, entry: s.editing.entry });
  const entries = sortEntries(l.entries);
  entries.forEach((e, i) => {
    const path = join(folder, e.name);
    if (s.editing?.kind === "rename" && s.editing.path === path) out.push({ kind: "rename", path, entry: e, level });
    else out.push({ kind: "entry", path, entry: e, level, pos: i + 1, size: entries.length, parent: folder });
    if (e.kind === "dir" && s.expanded.has(path)) out.push(...rowsOf(s, path, level + 1));
  });
  if (l.truncated) out.push({ kind: "truncated", folder, level });
  return out;
}

// A listing read again: unchanged entries keep their identity, so rows keep theirs.
export function reuseEntries(old: Listing | undefined, now: Entry[]): Entry[] {
  if (old === undefined || "error" in old) return now;
  const had = new Map(old.entries.map((e) => [e.name, e]));
  return now.map((e) => {
    const o = had.get(e.name);
    return o !== undefined && o.kind === e.kind && o.size === e.size && o.target === e.target ? o : e;
  });
}

// The refusal for a new name among its siblings, or undefined when it is good.
export function nameRefusal(name: string, siblings: readonly string[]): string | undefined {
  if (name === "") return "Enter a name";
  if (name === "." || name === "..") return "That name is not allowed";
  if (/[/\\\0]/.test(name)) return "A name cannot contain / or \\";
  if (siblings.includes(name)) return "That name is already used";
  return undefined;
}

// The stem and extension of a name; the extension starts at the last "." unless that is the first character.
export function splitName(name: string): [string, string] {
  const i = name.lastIndexOf(".");
  return i > 0 ? [name.slice(0, i), name.slice(i)] : [name, ""];
}

// A free name for a copy of `name` in a folder holding `taken`: the same name
// when it is free and the folder is not the source's own, else "<stem> copy<ext>",
// then "<stem> copy 2<ext>" and so on.
export function copyName(name: string, taken: ReadonlySet<string>, ownFolder: boolean): string {
  if (!ownFolder && !taken.has(name)) return name;
  const [stem, ext] = splitName(name);
  for (let n = 1; ; n++) {
    const c = `${stem} copy${n === 1 ? "" : ` ${n}`}${ext}`;
    if (!taken.has(c)) return c;
  }
}

// The ".gitignore" pattern of a path anchored at the top, or the refusal.
export function gitignorePattern(path: string, dir: boolean): { pattern: string } | { refusal: string } {
  if (/[\r\n]/.test(path)) return { refusal: "That name has a line break, so it cannot go in .gitignore." };
  const folder = dir || path.endsWith("/");
  let p = path.replace(/\/+$/, "").replace(/[\\*?[\]]/g, (c) => `\\${c}`);
  p = p.replace(/( +)$/, (m) => m.replace(/ /g, "\\ "));
  return { pattern: `/${p}${folder ? "/" : ""}` };
}

// ".gitignore" with the pattern appended in its own line ending, or undefined when a line holds it already.
export function withPattern(text: string, pattern: string): string | undefined {
  const eol = text.includes("\r\n") ? "\r\n" : "\n";
  if (text.split(/\r?\n/).some((l) => l === pattern)) return undefined;
  const sep = text === "" || text.endsWith("\n") ? "" : eol;
  return `${text}${sep}${pattern}${eol}`;
}

// The folder of a "Move to..." answer, or its refusal; `from` is the moved path.
export function moveFolder(answer: string, from: string, dir: boolean): { folder: string } | { refusal: string } {
  if (answer.includes("\\")) return { refusal: "Use / between folders" };
  const folder = answer.replace(/^\/+|\/+$/g, "");
  if (folder !== "" && folder.split("/").some((p) => p === "" || p === "." || p === "..")) return { refusal: "That is not a folder in the project" };
  if (dir && under(folder, from) && folder !== "" ) return { refusal: "A folder cannot move into itself" };
  return { folder };
}

// Whether dropping `path` onto `folder` moves it: not into its own folder, not onto or below itself.
export function dropMoves(path: string, folder: string): boolean {
  if (parentOf(path) === folder) return false;
  return !(folder === path || folder.startsWith(`${path}/`));
}

// The small type badge of a file name.
export function badgeOf(name: string): string | undefined {
  const ext = splitName(name)[1].toLowerCase();
  if ([".ts", ".tsx", ".mts", ".cts"].includes(ext)) return "TS";
  if ([".js", ".jsx", ".mjs", ".cjs", ".json"].includes(ext)) return "JS";
  return undefined;
}

// The files a patch changes, as a sentence's list: at most ten named, then how many more.
export function namedFiles(files: readonly string[]): string {
  const named = files.slice(0, 10).join(", ");
  return files.length > 10 ? `${named}, and ${files.length - 10} more` : named;
}

// The file mask that keeps a folder's files, when its path reads as one (no
// commas, globs or a leading "!"); "" stands for the whole checkout.
export function folderMask(path: string): string | undefined {
  if (path === "") return "";
  if (/[,*?[\]{}]/.test(path) || path.startsWith("!") || path.trim() !== path) return undefined;
  return `${path}/`;
}
