// The team of a project as the views show it: its sessions and helpers as a
// tree with their place limits, folding of ended helpers, each node's line,
// the team's summary, the finished branches to review, and the approval texts.

import type { Session } from "../proto.gen";
import type { Helper, SpawnRequest, TeamState } from "../proto.gen";
import { type Dot, dotOf, names, plural, stateSentence } from "../sessions/vocab";

export const CLOSED_PARENT = "A closed session";

export interface TeamNode {
  id: string;
  parentId: string;
  name: string;
  roleId: string;
  state: string;
  finished: boolean;
  readByParent: boolean;
  helper: boolean;
  open: boolean;
  worktrees: string[];
  doing?: string;
  files: number;
  checkout: string;
  provider: string;
  session?: Session;
  depth: number;
  children: TeamNode[];
  unread: number;
  waitingOn: string[];
  running: number;
  holding: string[];
  places?: string;
}

export interface ProjectTeam {
  nodes: TeamNode[]; // depth first, children in list order
  roots: TeamNode[];
  helpers: TeamNode[];
  byId: Map<string, TeamNode>;
}

const exited = (n: Pick<TeamNode, "state">) => n.state === "exited";
const works = (n: Pick<TeamNode, "state">) => n.state === "working" || n.state === "starting";

// How many helpers run on the machine: those whose session is listed and not exited.
export function runningOnMachine(tree: TeamState | undefined, sessions: readonly Session[]): number {
  const live = new Map(sessions.map((s) => [s.id, s]));
  return (tree?.helpers ?? []).filter((h) => {
    const s = live.get(h.sessionId);
    return s !== undefined && s.state !== "exited";
  }).length;
}

// What a node gets from its place in the tree, before it is placed.
const unplaced = () => ({ depth: 0, children: [] as TeamNode[], unread: 0, waitingOn: [] as string[], running: 0, holding: [] as string[] });

function fromSession(s: Session, h: Helper | undefined): TeamNode {
  const state = h?.state === "unknown" ? "unknown" : s.state;
  const node: TeamNode = {
    id: s.id,
    parentId: h?.parentId ?? s.parentId ?? "",
    name: s.name,
    roleId: s.roleId ?? "",
    state,
    finished: h?.finished === true,
    readByParent: h?.readByParent === true,
    helper: h !== undefined,
    open: true,
    worktrees: h?.worktrees ?? [],
    files: s.filesTouched?.length ?? 0,
    checkout: s.checkout,
    provider: s.provider ?? "",
    session: s,
    ...unplaced(),
  };
  if (state !== "exited" && state !== "unknown") node.doing = stateSentence(state === s.state ? s : { ...s, state });
  return node;
}

function gone(h: Helper): TeamNode {
  return {
    id: h.sessionId,
    parentId: h.parentId,
    name: h.name,
    roleId: "",
    state: "exited",
    finished: h.finished,
    readByParent: h.readByParent,
    helper: true,
    open: false,
    worktrees: [],
    files: 0,
    checkout: "",
    provider: "",
    ...unplaced(),
  };
}

// The tree of one project from the listed sessions and the team state.
export function buildTeam(projectId: string, sessions: readonly Session[], tree: TeamState | undefined): ProjectTeam {
  const helpers = new Map((tree?.helpers ?? []).map((h) => [h.sessionId, h]));
  const mine = sessions.filter((s) => s.projectId === projectId);
  const byId = new Map<string, TeamNode>();
  const order: TeamNode[] = [];
  const add = (n: TeamNode) => {
    if (byId.has(n.id)) return;
    byId.set(n.id, n);
    order.push(n);
  };
  for (const s of mine) add(fromSession(s, helpers.get(s.id)));
  const listed = new Map(sessions.map((s) => [s.id, s]));
  for (const h of tree?.helpers ?? []) {
    if (byId.has(h.sessionId)) continue;
    const s = listed.get(h.sessionId);
    // A helper listed in another project is that project's.
    if (s !== undefined) continue;
    if (byId.has(h.parentId)) add(gone(h));
  }
  // Helpers whose parent is not known hang under a closed stand-in.
  for (const n of [...order]) {
    if (!n.helper || n.parentId === "" || byId.has(n.parentId)) continue;
    add({ ...gone({ sessionId: n.parentId, parentId: "", name: CLOSED_PARENT, state: "exited", finished: false, readByParent: true }), helper: false });
  }
  for (const n of order) if (n.parentId !== "" && byId.has(n.parentId) && n.parentId !== n.id) byId.get(n.parentId)!.children.push(n);
  const shown = order.filter((n) => n.helper || n.children.length > 0);
  const running = runningOnMachine(tree, sessions);
  const perSession = tree?.perSession || 4;
  const onComputer = tree?.onComputer || 8;
  for (const n of shown) {
    const kids = n.children;
    n.unread = kids.filter((k) => k.finished && !k.readByParent).length;
    n.waitingOn = kids.filter((k) => k.open && !k.finished && !exited(k)).map((k) => k.name);
    n.running = kids.filter((k) => k.open && !exited(k)).length;
    n.holding = kids.filter((k) => k.finished && k.open && !exited(k)).map((k) => k.name);
    const p = places(n, perSession, running, onComputer);
    if (p !== undefined) n.places = p;
  }
  const roots = shown.filter((n) => n.parentId === "" || !byId.has(n.parentId) || !shown.includes(byId.get(n.parentId)!));
  const nodes: TeamNode[] = [];
  const seen = new Set<string>();
  const walk = (n: TeamNode, depth: number) => {
    if (seen.has(n.id)) return;
    seen.add(n.id);
    n.depth = depth;
    nodes.push(n);
    for (const k of n.children) walk(k, depth + 1);
  };
  for (const r of roots) walk(r, 0);
  return { nodes, roots, helpers: nodes.filter((n) => n.helper), byId };
}

// The place-limit sentence of a node, when a limit holds it back.
export function places(n: TeamNode, perSession: number, onMachine: number, onComputer: number): string | undefined {
  if (exited(n) || (n.helper && n.running === 0)) return undefined;
  if (n.running >= perSession) {
    const head = `${n.running} of ${plural(perSession, "helper")} running, the most at once`;
    return n.holding.length > 0 ? `${head}: end ${names(n.holding, 3)}, finished, to start another` : `${head}: another starts when one is ended`;
  }
  if (onMachine >= onComputer) return `${onMachine} of ${plural(onComputer, "helper")} on this machine, the most at once: another starts when one is ended`;
  return undefined;
}

export function dotOfNode(n: TeamNode): Dot {
  if (n.finished && exited(n)) return "finished";
  if (n.session === undefined) return "failed";
  return dotOf({ ...n.session, state: n.state });
}

// Children to show: running first, ended last; three or more ended fold away.
export const FOLD_AT = 3;
export const isEnded = (n: TeamNode) => !n.open && n.children.length === 0;

export type Row = { kind: "node"; node: TeamNode } | { kind: "fold"; parent: TeamNode; count: number; open: boolean; depth: number };

export function rows(team: ProjectTeam, unfolded: ReadonlySet<string>): Row[] {
  const out: Row[] = [];
  const walk = (n: TeamNode) => {
    out.push({ kind: "node", node: n });
    const ended = n.children.filter(isEnded);
    const running = n.children.filter((k) => !isEnded(k) && k.open && !exited(k));
    const rest = n.children.filter((k) => !isEnded(k) && !running.includes(k));
    for (const k of [...running, ...rest]) walk(k);
    if (ended.length >= FOLD_AT) {
      const open = unfolded.has(n.id);
      out.push({ kind: "fold", parent: n, count: ended.length, open, depth: n.depth + 1 });
      if (open) for (const k of ended) walk(k);
    } else for (const k of ended) walk(k);
  };
  for (const r of team.roots) walk(r);
  return out;
}

export const foldText = (count: number, open: boolean) => (open ? `Fold ${plural(count, "ended helper")}` : plural(count, "ended helper"));

// The node's line: role, what it does, what it waits on, files, cost, places.
export function nodeLine(n: TeamNode, o: { role?: string; cost?: string } = {}): string {
  let doing: string;
  if (n.unread > 0) doing = `${plural(n.unread, "result")} waiting to be read`;
  else if (n.finished && exited(n)) doing = "finished";
  else if (n.helper && exited(n)) doing = "stopped without an answer";
  else doing = n.doing ?? n.state;
  let waiting = "";
  if (!works(n)) {
    if (exited(n)) {
      if (n.waitingOn.length > 0) waiting = `${names(n.waitingOn, 3)} still at work, ${n.waitingOn.length === 1 ? "its answer" : "their answers"} kept for when it is resumed`;
    } else if (n.waitingOn.length > 0) waiting = `waiting on ${names(n.waitingOn, 3)}`;
  }
  return [o.role ?? "", doing, waiting, n.files > 0 ? `${plural(n.files, "file")} edited` : "", o.cost ?? "", n.places ?? ""].filter((x) => x !== "").join(", ");
}

// "<n> helpers: 1 waiting, 2 working, ..." over the helpers only.
export function teamSummary(helpers: readonly TeamNode[]): string {
  if (helpers.length === 0) return "";
  const w = helpers.filter((h) => h.state === "waiting" || h.state === "limited").length;
  const k = helpers.filter(works).length;
  const f = helpers.filter((h) => h.finished).length;
  const s = helpers.filter((h) => !h.finished && exited(h)).length;
  const parts = [w > 0 ? `${w} waiting` : "", k > 0 ? `${k} working` : "", f > 0 ? `${f} finished` : "", s > 0 ? `${s} stopped` : ""].filter((x) => x !== "");
  return `${plural(helpers.length, "helper")}: ${parts.join(", ")}`;
}

export interface Finished {
  helperId: string;
  folder: string;
  label: string;
}

// A folder inside the helper's own, as the path below it.
const below = (folder: string, base: string) => (folder.startsWith(`${base}/`) ? folder.slice(base.length + 1) : folder.split("/").pop() ?? folder);

// Every finished helper's folders to review: one per worktree of its set, else its folder.
export function finishedBranches(helpers: readonly TeamNode[]): Finished[] {
  const out: Finished[] = [];
  for (const h of helpers) {
    if (!h.finished || h.checkout === "") continue;
    if (h.worktrees.length > 0) for (const w of h.worktrees) out.push({ helperId: h.id, folder: w, label: `${h.name}, ${below(w, h.checkout)}` });
    else out.push({ helperId: h.id, folder: h.checkout, label: h.name });
  }
  return out;
}

// The entry after the one under review, wrapping; the first when none is.
export function nextFinished(list: readonly Finished[], current: string | undefined): Finished | undefined {
  if (list.length === 0) return undefined;
  const at = list.findIndex((f) => f.folder === current);
  return at < 0 ? list[0] : list[(at + 1) % list.length];
}

export const noHelpersText =
  "No helpers yet. A helper is another Claude session, started by a manager (a session whose role can start helpers), that works on part of a task on its own branch and reports back. Start a team to begin.";

// ---- approvals ----

export const askTitle = (a: SpawnRequest) => `"${a.parent}" wants to start a helper`;
export const askText = (a: SpawnRequest) => `A helper is another Claude session. It works on this task, and its answer goes back to "${a.parent}".`;

export function askFacts(a: SpawnRequest): [string, string][] {
  const facts: [string, string][] = [["Task", a.task]];
  const repos = a.repos ?? [];
  facts.push(["Worktree", a.worktree !== undefined && a.worktree !== "" ? `new, ${a.worktree}${repos.length > 0 ? ` of ${repos.join(", ")}` : ""}` : `none, so it works on the same files as "${a.parent}"`]);
  if (a.provider !== undefined && a.provider !== "") facts.push(["Provider", a.provider]);
  facts.push(["Model", a.model !== undefined && a.model !== "" ? a.model : "Claude's own default"]);
  facts.push(["Role", a.role]);
  facts.push(["Permission mode", a.mode !== undefined && a.mode !== "" ? a.mode : "your setting"]);
  return facts;
}

export const moreAsks = (n: number) => (n === 1 ? "1 more helper waits for an answer after this one." : `${n} more helpers wait for an answer after this one.`);
