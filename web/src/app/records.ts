// What the client reads of host records that the method table still carries as
// raw JSON. Each reader accepts anything and keeps only well-typed members, so a
// host that sends more, less or something odd never breaks a view. When a record
// gets its generated type these readers keep working on it.

export interface PendingRequest {
  id: string;
  sessionId: string;
  kind: string;
  outcome: string;
  openedAt: string;
  toolName: string;
  toolInput: unknown;
  truncated: boolean;
  [more: string]: unknown;
}

export interface Repo {
  path: string;
}

export interface Worktree {
  path: string;
  branch: string;
  repo: string;
  main: boolean;
  made: boolean;
  prunable: boolean;
  dirty: number;
  merged: boolean;
  kept: string;
  ahead: number;
  behind: number;
}

export interface Overlap {
  a: string;
  b: string;
  files: string[];
  conflicts: string[];
}

export interface MergeOrder {
  path: string;
  clean: boolean;
  breaks: { path: string; files: string[] }[];
}

export interface WorktreeList {
  worktrees: Worktree[];
  overlaps: Overlap[];
  order: MergeOrder[];
}

type Obj = Record<string, unknown>;

export function isObj(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const bool = (v: unknown): boolean => v === true;
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);

export function readRequest(v: unknown): PendingRequest | undefined {
  if (!isObj(v) || typeof v.id !== "string" || v.id === "") return undefined;
  return {
    ...v,
    id: v.id,
    sessionId: str(v.sessionId),
    kind: str(v.kind),
    outcome: str(v.outcome),
    openedAt: str(v.openedAt),
    toolName: str(v.toolName),
    toolInput: v.toolInput,
    truncated: bool(v.truncated),
  };
}

export function readRequests(v: unknown): PendingRequest[] {
  return list(isObj(v) ? v.requests : undefined)
    .map(readRequest)
    .filter((r): r is PendingRequest => r !== undefined);
}

export function readRepos(v: unknown): Repo[] {
  return list(isObj(v) ? v.repos : undefined).map((r) => ({ path: str(r.path) }));
}

export function readWorktrees(v: unknown): WorktreeList {
  const o = isObj(v) ? v : {};
  return {
    worktrees: list(o.worktrees).map((w) => ({
      path: str(w.path),
      branch: str(w.branch),
      repo: str(w.repo),
      main: bool(w.main),
      made: bool(w.made),
      prunable: bool(w.prunable),
      dirty: num(w.dirty),
      merged: bool(w.merged),
      kept: str(w.kept),
      ahead: num(w.ahead),
      behind: num(w.behind),
    })),
    overlaps: list(o.overlaps).map((x) => ({ a: str(x.a), b: str(x.b), files: strs(x.files), conflicts: strs(x.conflicts) })),
    order: list(o.order).map((x) => ({
      path: str(x.path),
      clean: bool(x.clean),
      breaks: list(x.breaks).map((b) => ({ path: str(b.path), files: strs(b.files) })),
    })),
  };
}
