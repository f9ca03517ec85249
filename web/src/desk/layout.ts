// The editor groups of the desk as plain data: tab keys and titles, opening,
// closing, pinning, splitting and merging groups, fitting the groups to the
// window, reading a stored layout, and following renames. Every function takes
// a layout and returns a new one; the tab controller (desk/tabs.ts) stores it.

import type { Layout, Tab, TabGroup, WidthClass } from "../app/state";

export const MAX_GROUPS = 3;
export const MIN_GROUP_PX = 360;

// How many editor groups a window of this class shows side by side.
export function groupsAllowed(w: WidthClass): number {
  switch (w) {
    case "phone":
    case "narrow":
      return 1;
    case "medium":
    case "full":
      return 2;
    case "wide":
      return 3;
  }
}

const text = (v: unknown): string => (v === undefined || v === null ? "" : String(v));

// A tab's identity: opening a tab with an existing key focuses that tab.
export function tabKey(t: Tab): string {
  const k = t.kind;
  const co = text(t.checkout);
  const path = text(t.path);
  switch (k) {
    case "diff":
      return `${k}:${co}:${path}` + (text(t.commit) !== "" ? `@${text(t.commit)}` : "");
    case "compareRef":
      return `${k}:${co}:${path}` + (text(t.top) !== "" ? `@top:${text(t.top)}` : "") + (text(t.against) !== "" ? `..${text(t.against)}` : "");
    case "file":
    case "compare":
    case "conflict":
    case "history":
    case "folderHistory":
      return `${k}:${co}:${path}`;
    case "gitLog":
      return `${k}:${co}:${text(t.ref)}:${path}`;
    case "commit":
      return `${k}:${co}:${text(t.commit)}`;
    case "compareTree":
    case "compareBranches":
    case "review":
    case "merge":
    case "stashes":
      return `${k}:${co}`;
    case "compareCommits":
      return `${k}:${co}:${text(t.from)}:${text(t.ref)}`;
    case "fileAt":
      return `${k}:${co}:${path}@${text(t.ref)}`;
    case "compareFiles":
    case "compareFolders":
      return `${k}:${co}:${path}:${text(t.with)}`;
    case "lineHistory":
      return `${k}:${co}:${path}:${text(t.start)}-${text(t.end)}`;
    case "session":
    case "sessionInfo":
    case "branchSummary":
      return `${k}:${text(t.id)}`;
    case "pane":
      return `${k}:${text(t.name)}`;
    case "conversation":
      return `${k}:${text(t.projectId)}:${text(t.id)}`;
    case "external":
      return `${k}:${path}`;
    default:
      return k;
  }
}

const SESSION_LIKE = new Set(["session", "sessionInfo", "branchSummary", "conversation", "newSession", "signin"]);

export function sessionLike(t: Tab): boolean {
  return SESSION_LIKE.has(t.kind);
}

const baseName = (p: string) => p.split("/").filter(Boolean).at(-1) ?? p;
const short = (id: unknown) => text(id).slice(0, 8);
// A commit id cut short; a branch or tag name whole.
const shortRev = (r: unknown) => (/^[0-9a-f]{40,64}$/i.test(text(r)) ? short(r) : text(r));

// What a tab's title needs to know beyond the tab.
export interface TitleFacts {
  sessionName?: (id: string) => string | undefined;
  sessionMark?: (id: string) => string | undefined; // "waiting", "may be stuck" or "exited"
  unsaved?: (t: Tab) => boolean;
  conflicted?: (t: Tab) => boolean;
  paneName?: (name: string) => string;
}

export interface Title {
  text: string;
  mark?: string; // a session's state mark, or "conflict" for a file
  unsaved?: boolean;
}

export function tabTitle(t: Tab, f: TitleFacts = {}): Title {
  const name = baseName(text(t.path));
  const ref = text(t.ref);
  switch (t.kind) {
    case "file":
      return { text: name, ...(f.unsaved?.(t) ? { unsaved: true } : {}), ...(f.conflicted?.(t) ? { mark: "conflict" } : {}) };
    case "diff":
      return { text: text(t.commit) !== "" ? `${name} ${short(t.commit)}` : `${name} diff` };
    case "gitLog":
      return { text: text(t.path) !== "" ? `${name} git log` : ref !== "" ? `${ref} git log` : "Git log" };
    case "commit":
      return { text: `Commit ${short(t.commit)}` };
    case "stashes":
      return { text: "Stashes" };
    case "compare":
      return { text: `${name} compare` };
    case "compareRef":
      return { text: `${name} vs ${ref !== "" ? shortRev(ref) : text(t.top) !== "" ? short(t.top) : "branch"}` };
    case "fileAt":
      return { text: `${name} at ${short(t.ref)}` };
    case "external":
      return { text: name };
    case "compareTree":
      return { text: `Uncommitted changes vs ${ref !== "" ? ref : "branch"}` };
    case "compareCommits":
      return { text: `${shortRev(t.from)} to ${shortRev(ref)}` };
    case "compareBranches":
      return { text: text(t.a) !== "" && text(t.b) !== "" ? `${text(t.a)} vs ${text(t.b)}` : "Compare branches" };
    case "compareFiles":
      return { text: text(t.with) !== "" ? `${name} vs ${baseName(text(t.with))}` : `${name} vs clipboard` };
    case "compareFolders": {
      const a = text(t.path) === "" ? "Project" : name;
      const b = text(t.with) === "" ? "project" : baseName(text(t.with));
      return { text: `${a} vs ${b}` };
    }
    case "lineHistory": {
      const s = Number(t.start);
      const e = Number(t.end);
      return { text: s === e || !Number.isFinite(e) ? `${name} line ${s} history` : `${name} lines ${s}-${e} history` };
    }
    case "history":
      return { text: `${name} history` };
    case "folderHistory":
      return { text: `${text(t.path) === "" ? "Project" : name} history` };
    case "session": {
      const id = text(t.id);
      const mark = f.sessionMark?.(id);
      return { text: f.sessionName?.(id) ?? "Session", ...(mark ? { mark } : {}) };
    }
    case "sessionInfo":
      return { text: "Session info" };
    case "branchSummary":
      return { text: `${f.sessionName?.(text(t.id)) ?? "The session"} on its branch` };
    case "conversation":
      return { text: text(t.title) !== "" ? text(t.title) : "Conversation" };
    case "newSession":
      return { text: "New session" };
    case "projects":
      return { text: "Projects" };
    case "signin":
      return { text: "Sign in to Claude" };
    case "signinHelp":
      return { text: "Help" };
    case "whatsNew":
      return { text: "What's new" };
    case "trees":
      return { text: "Worktrees" };
    case "conflict":
      return { text: `${name} conflict` };
    case "team":
      return { text: "Team" };
    case "runs":
      return { text: "Run configurations" };
    case "review": {
      const co = text(t.checkout);
      return { text: co !== "" ? `Review: ${baseName(co)}` : "Review" };
    }
    case "merge":
      return { text: "Confirm merge" };
    case "replace":
      return { text: "Replace in files" };
    case "settings":
      return { text: "Settings" };
    case "log":
      return { text: "Quillmere log" };
    case "pane":
      return { text: f.paneName?.(text(t.name)) ?? text(t.name) };
    default:
      return { text: t.kind };
  }
}

// Folder hints for file tabs of a group that share a file name.
export function fileHints(tabs: readonly Tab[]): Map<number, string> {
  const byName = new Map<string, number[]>();
  tabs.forEach((t, i) => {
    if (t.kind !== "file") return;
    const n = baseName(text(t.path));
    byName.set(n, [...(byName.get(n) ?? []), i]);
  });
  const out = new Map<number, string>();
  for (const list of byName.values()) {
    if (list.length < 2) continue;
    for (const i of list) {
      const parts = text(tabs[i]!.path).split("/").filter(Boolean);
      out.set(i, parts.length > 1 ? parts[parts.length - 2]! : "top folder");
    }
  }
  return out;
}

// ---- helpers ----

const equalRatios = (n: number) => Array.from({ length: n }, () => 1);

function pinnedOf(g: TabGroup): string[] {
  return g.pinned ?? [];
}

export function isPinned(g: TabGroup, i: number): boolean {
  const t = g.tabs[i];
  return t !== undefined && pinnedOf(g).includes(tabKey(t));
}

function pinnedCount(g: TabGroup): number {
  return g.tabs.filter((t) => pinnedOf(g).includes(tabKey(t))).length;
}

function withGroup(l: Layout, gi: number, g: TabGroup): Layout {
  return { ...l, groups: l.groups.map((x, i) => (i === gi ? g : x)) };
}

// Where a tab with this key is open.
export function findTab(l: Layout, key: string): { g: number; i: number } | undefined {
  for (let g = 0; g < l.groups.length; g++) {
    const i = l.groups[g]!.tabs.findIndex((t) => tabKey(t) === key);
    if (i >= 0) return { g, i };
  }
  return undefined;
}

export function activeTab(l: Layout, g = l.focused): Tab | undefined {
  const grp = l.groups[g];
  return grp?.tabs[grp.active];
}

// ---- opening ----

export function openTab(l: Layout, tab: Tab, allowed: number): Layout {
  const key = tabKey(tab);
  const at = findTab(l, key);
  if (at !== undefined) {
    const g = l.groups[at.g]!;
    return { ...withGroup(l, at.g, { ...g, tabs: g.tabs.map((t, i) => (i === at.i ? tab : t)), active: at.i }), focused: at.g };
  }
  const cls = sessionLike(tab);
  const fits = (g: TabGroup) => {
    const a = g.tabs[g.active];
    return g.tabs.length === 0 || (a !== undefined && sessionLike(a) === cls);
  };
  let target = -1;
  const focusedGroup = l.groups[l.focused];
  if (focusedGroup !== undefined && fits(focusedGroup)) target = l.focused;
  else target = l.groups.findIndex(fits);
  const cap = Math.min(allowed, 2, MAX_GROUPS);
  if (target < 0 && l.groups.length < cap) {
    const fresh: TabGroup = { tabs: [tab], active: 0 };
    const groups = cls ? [fresh, ...l.groups] : [...l.groups, fresh];
    return { groups, focused: cls ? 0 : groups.length - 1, ratios: equalRatios(groups.length) };
  }
  if (target < 0) target = Math.min(l.focused, l.groups.length - 1);
  const g = l.groups[target]!;
  const pos = g.tabs.length === 0 ? 0 : Math.max(g.active + 1, pinnedCount(g));
  const tabs = [...g.tabs.slice(0, pos), tab, ...g.tabs.slice(pos)];
  return { ...withGroup(l, target, { ...g, tabs, active: pos }), focused: target };
}

// Replaces an open tab's record in place (same key or not), keeping its place.
export function replaceTab(l: Layout, key: string, tab: Tab): Layout {
  const at = findTab(l, key);
  if (at === undefined) return l;
  const g = l.groups[at.g]!;
  const oldKey = tabKey(g.tabs[at.i]!);
  const newKey = tabKey(tab);
  const pinned = pinnedOf(g).map((k) => (k === oldKey ? newKey : k));
  return withGroup(l, at.g, { ...g, tabs: g.tabs.map((t, i) => (i === at.i ? tab : t)), ...(g.pinned ? { pinned } : {}) });
}

// ---- closing ----

// Drops empty groups unless every group is empty or only one is left; the
// focus stays on the same group where it can.
function dropEmpty(l: Layout): Layout {
  if (l.groups.length <= 1 || l.groups.every((g) => g.tabs.length === 0)) {
    if (l.groups.every((g) => g.tabs.length === 0) && l.groups.length > 1) return { groups: [{ tabs: [], active: 0 }], focused: 0, ratios: [1] };
    return l;
  }
  let focused = l.focused;
  const groups: TabGroup[] = [];
  const ratios: number[] = [];
  l.groups.forEach((g, i) => {
    if (g.tabs.length === 0) {
      if (i < l.focused) focused--;
      else if (i === l.focused) focused = Math.max(0, groups.length - 1);
      return;
    }
    groups.push(g);
    ratios.push(l.ratios[i] ?? 1);
  });
  return { groups, focused: Math.max(0, Math.min(focused, groups.length - 1)), ratios };
}

// Closes the tabs of a group for which `gone` holds.
export function closeWhere(l: Layout, gone: (t: Tab, g: number, i: number) => boolean): Layout {
  let changed = false;
  const groups = l.groups.map((g, gi) => {
    const keep: Tab[] = [];
    let active = g.active;
    const activeTab = g.tabs[g.active];
    let activeGone = false;
    let activeAt = g.active;
    g.tabs.forEach((t, i) => {
      if (gone(t, gi, i)) {
        changed = true;
        if (t === activeTab) {
          activeGone = true;
          activeAt = keep.length;
        }
      } else keep.push(t);
    });
    if (!activeGone) active = activeTab === undefined ? 0 : Math.max(0, keep.indexOf(activeTab));
    else active = Math.max(0, Math.min(activeAt > 0 ? activeAt - 1 : 0, keep.length - 1));
    const keys = new Set(keep.map(tabKey));
    const pinned = pinnedOf(g).filter((k) => keys.has(k));
    return { ...g, tabs: keep, active, ...(g.pinned ? { pinned } : {}) };
  });
  if (!changed) return l;
  return dropEmpty({ ...l, groups });
}

export function closeAt(l: Layout, g: number, i: number): Layout {
  return closeWhere(l, (_t, gi, ti) => gi === g && ti === i);
}

export type CloseMany = "others" | "all" | "right" | "unmodified";

// The tabs of group g that "Close others", "Close all", "Close tabs to the
// right" or "Close unmodified tabs" close (never a pinned one).
export function manyToClose(l: Layout, g: number, i: number, what: CloseMany, unsaved: (t: Tab) => boolean): number[] {
  const grp = l.groups[g];
  if (grp === undefined) return [];
  const out: number[] = [];
  grp.tabs.forEach((t, k) => {
    if (isPinned(grp, k)) return;
    if (what === "others" && k === i) return;
    if (what === "right" && k <= i) return;
    if (what === "unmodified" && unsaved(t)) return;
    out.push(k);
  });
  return out;
}

// ---- pins ----

export function setPinned(l: Layout, g: number, i: number, on: boolean): Layout {
  const grp = l.groups[g];
  const t = grp?.tabs[i];
  if (grp === undefined || t === undefined) return l;
  const key = tabKey(t);
  const was = pinnedOf(grp);
  if (on === was.includes(key)) return l;
  const pinned = on ? [...was, key] : was.filter((k) => k !== key);
  const rest = grp.tabs.filter((_, k) => k !== i);
  const pinnedTabs = rest.filter((x) => pinned.includes(tabKey(x)));
  const others = rest.filter((x) => !pinned.includes(tabKey(x)));
  // pinning puts it at the end of the pinned tabs, unpinning just after them: the same place
  const ordered = [...pinnedTabs, t, ...others];
  const active = grp.tabs[grp.active] === undefined ? 0 : ordered.indexOf(grp.tabs[grp.active]!);
  return withGroup(l, g, { ...grp, tabs: ordered, active: Math.max(0, active), pinned });
}

// ---- splitting and merging ----

export const NO_ROOM = "The window has no room for another group.";
export const TOO_NARROW = "The window is too narrow to split.";
export const NEEDS_ANOTHER = "Split right needs another tab in the group, to leave behind.";

// Why the tab at (g, i) cannot be split to the right, or undefined when it can.
export function cannotSplit(l: Layout, g: number, allowed: number): string | undefined {
  const cap = Math.min(allowed, MAX_GROUPS);
  if (l.groups.length >= cap) return cap <= 1 ? TOO_NARROW : NO_ROOM;
  if ((l.groups[g]?.tabs.length ?? 0) < 2) return NEEDS_ANOTHER;
  return undefined;
}

export function splitRight(l: Layout, g: number, i: number, allowed: number): Layout {
  if (cannotSplit(l, g, allowed) !== undefined) return l;
  const grp = l.groups[g]!;
  const t = grp.tabs[i];
  if (t === undefined) return l;
  const key = tabKey(t);
  const wasPinned = pinnedOf(grp).includes(key);
  const left = closeWhere({ groups: [grp], focused: 0, ratios: [1] }, (_x, _gi, k) => k === i).groups[0]!;
  const fresh: TabGroup = { tabs: [t], active: 0, ...(wasPinned ? { pinned: [key] } : {}) };
  const groups = [...l.groups.slice(0, g), left, fresh, ...l.groups.slice(g + 1)];
  return { groups, focused: g + 1, ratios: equalRatios(groups.length) };
}

// Appends the tab to another group and activates it there (a pinned tab stays pinned).
export function moveToGroup(l: Layout, g: number, i: number, to: number): Layout {
  const src = l.groups[g];
  const dst = l.groups[to];
  const t = src?.tabs[i];
  if (src === undefined || dst === undefined || t === undefined || g === to) return l;
  const key = tabKey(t);
  const wasPinned = pinnedOf(src).includes(key);
  const pinned = wasPinned ? [...pinnedOf(dst), key] : pinnedOf(dst);
  const at = wasPinned ? pinnedCount(dst) : dst.tabs.length;
  const tabs = [...dst.tabs.slice(0, at), t, ...dst.tabs.slice(at)];
  let next = withGroup(l, to, { ...dst, tabs, active: at, ...(pinned.length > 0 ? { pinned } : {}) });
  next = { ...next, focused: to };
  const moved = next.groups[g]!;
  const keep = moved.tabs.filter((_, k) => k !== i);
  const srcActive = moved.tabs[moved.active];
  const active = srcActive !== undefined && srcActive !== t ? keep.indexOf(srcActive) : Math.max(0, Math.min(i > 0 ? i - 1 : 0, keep.length - 1));
  next = withGroup(next, g, { ...moved, tabs: keep, active: Math.max(0, active), ...(moved.pinned ? { pinned: moved.pinned.filter((k) => k !== key) } : {}) });
  return dropEmpty(next);
}

// Merges group g into its neighbour (the left one, or the right one for the first group).
export function unsplit(l: Layout, g: number): Layout {
  if (l.groups.length < 2 || l.groups[g] === undefined) return l;
  const into = g === 0 ? 1 : g - 1;
  const a = l.groups[g]!;
  const b = l.groups[into]!;
  const tabs = g === 0 ? [...a.tabs, ...b.tabs] : [...b.tabs, ...a.tabs];
  const pinned = [...pinnedOf(b), ...pinnedOf(a)];
  const ordered = [...tabs.filter((t) => pinned.includes(tabKey(t))), ...tabs.filter((t) => !pinned.includes(tabKey(t)))];
  const keepActive = a.tabs[a.active] ?? b.tabs[b.active];
  const merged: TabGroup = { tabs: ordered, active: keepActive === undefined ? 0 : Math.max(0, ordered.indexOf(keepActive)), ...(pinned.length > 0 ? { pinned } : {}) };
  const groups = l.groups.map((x, i) => (i === into ? merged : x)).filter((_, i) => i !== g);
  const focused = g === 0 ? 0 : into;
  return { groups, focused, ratios: equalRatios(groups.length) };
}

export function unsplitAll(l: Layout): Layout {
  let out = l;
  while (out.groups.length > 1) out = unsplit(out, out.groups.length - 1);
  return out;
}

// ---- fitting to the window ----

export interface Strip {
  groups: number[]; // the real groups shown in this strip (several when merged)
  merged: boolean;
}

export function strips(l: Layout, allowed: number): Strip[] {
  const n = l.groups.length;
  if (n <= allowed) return l.groups.map((_, i) => ({ groups: [i], merged: false }));
  const out: Strip[] = [];
  for (let i = 0; i < allowed - 1; i++) out.push({ groups: [i], merged: false });
  out.push({ groups: Array.from({ length: n - (allowed - 1) }, (_, k) => allowed - 1 + k), merged: true });
  return out;
}

export const mergedLabel = (n: number) => `${n} groups merged`;
export const mergedTip = (n: number) => `The window is too narrow to show ${n} editor groups side by side. Widen it to see them again.`;

// ---- widths ----

// Moves width from one group to its right neighbour (`dx` pixels of a `total`
// width), keeping each at least 360 px; nothing when the window is too narrow.
export function dragBorder(l: Layout, i: number, dx: number, total: number): Layout {
  const n = l.groups.length;
  if (i < 0 || i + 1 >= n || total < MIN_GROUP_PX * n) return l;
  const ratios = l.groups.map((_, k) => l.ratios[k] ?? 1);
  const sum = ratios.reduce((a, b) => a + b, 0);
  const px = ratios.map((r) => (r / sum) * total);
  const pair = px[i]! + px[i + 1]!;
  const left = Math.max(MIN_GROUP_PX, Math.min(pair - MIN_GROUP_PX, px[i]! + dx));
  px[i] = left;
  px[i + 1] = pair - left;
  return { ...l, ratios: px.map((p) => p / total) };
}

// ---- stored layouts ----

function isTab(v: unknown): v is Tab {
  return typeof v === "object" && v !== null && !Array.isArray(v) && typeof (v as Tab).kind === "string" && (v as Tab).kind !== "";
}

// A stored layout, checked: 1 to 3 groups and a kind on every tab, else one
// empty group. Pins only of open tabs; indices clamped; tabs of panes that now
// live outside the editor dropped.
export function readLayout(raw: unknown, movedOut: ReadonlySet<string> = new Set()): Layout {
  const empty: Layout = { groups: [{ tabs: [], active: 0 }], focused: 0, ratios: [1] };
  if (typeof raw !== "object" || raw === null) return empty;
  const r = raw as Record<string, unknown>;
  const gs = r.groups;
  if (!Array.isArray(gs) || gs.length < 1 || gs.length > MAX_GROUPS) return empty;
  const groups: TabGroup[] = [];
  for (const g of gs) {
    if (typeof g !== "object" || g === null) return empty;
    const tabsRaw = (g as Record<string, unknown>).tabs;
    if (!Array.isArray(tabsRaw) || !tabsRaw.every(isTab)) return empty;
    const tabs = (tabsRaw as Tab[]).filter((t) => !movedOut.has(tabKey(t)));
    const keys = new Set(tabs.map(tabKey));
    const pinnedRaw = (g as Record<string, unknown>).pinned;
    const pinned = Array.isArray(pinnedRaw) ? pinnedRaw.filter((k): k is string => typeof k === "string" && keys.has(k)) : [];
    const ordered = [...tabs.filter((t) => pinned.includes(tabKey(t))), ...tabs.filter((t) => !pinned.includes(tabKey(t)))];
    const a = Number((g as Record<string, unknown>).active);
    const active = Number.isInteger(a) ? Math.max(0, Math.min(a, ordered.length - 1)) : 0;
    groups.push({ tabs: ordered, active: Math.max(0, active), ...(pinned.length > 0 ? { pinned } : {}) });
  }
  const f = Number(r.focused);
  const focused = Number.isInteger(f) ? Math.max(0, Math.min(f, groups.length - 1)) : 0;
  const rr = Array.isArray(r.ratios) ? r.ratios : [];
  const ratios = groups.map((_, i) => {
    const v = rr[i];
    return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 1;
  });
  return dropEmpty({ groups, focused, ratios });
}

// ---- renames and removals ----

const FOLLOW = new Set(["file", "compare", "compareRef", "conflict"]);

const under = (p: string, from: string) => p === from || p.startsWith(from + "/");

// A file or folder moved: tabs under the old path follow it unless the new key
// is open already (then they close); comparisons involving it close, except an
// unsaved comparison of files, which becomes a file tab.
export function followMove(l: Layout, from: string, to: string, unsaved: (t: Tab) => boolean = () => false): Layout {
  const moveTo = (p: string) => (under(p, from) ? to + p.slice(from.length) : p);
  // What becomes of each tab: itself, another record, or nothing.
  const fate = (t: Tab): Tab | undefined => {
    const path = text(t.path);
    const follows = FOLLOW.has(t.kind) || (t.kind === "diff" && text(t.commit) === "");
    if (follows && under(path, from)) return { ...t, path: moveTo(path) };
    if ((t.kind === "compareFiles" || t.kind === "compareFolders") && (under(path, from) || under(text(t.with), from))) {
      if (t.kind === "compareFiles" && unsaved(t)) return { kind: "file", path: moveTo(path), ...(t.checkout !== undefined ? { checkout: t.checkout } : {}) };
      return undefined;
    }
    return t;
  };
  const fates = l.groups.map((g) => g.tabs.map(fate));
  const kept = new Set<string>();
  l.groups.forEach((g, gi) => g.tabs.forEach((t, i) => fates[gi]![i] === t && kept.add(tabKey(t))));
  const claimed = new Set<string>();
  const closing = new Set<Tab>();
  let out = l;
  l.groups.forEach((grp, gi) => {
    const tabs = grp.tabs.map((t, i) => {
      const f = fates[gi]![i];
      if (f === t) return t;
      if (f === undefined || kept.has(tabKey(f)) || claimed.has(tabKey(f))) {
        closing.add(t);
        return t;
      }
      claimed.add(tabKey(f));
      return f;
    });
    const keys = new Map(grp.tabs.map((t, i) => [tabKey(t), tabKey(tabs[i]!)]));
    const pinned = grp.pinned?.map((k) => keys.get(k) ?? k);
    out = withGroup(out, gi, { ...grp, tabs, ...(pinned ? { pinned } : {}) });
  });
  return closing.size === 0 ? out : closeWhere(out, (t) => closing.has(t));
}

export function dropCheckout(l: Layout, checkout: string): Layout {
  return closeWhere(l, (t) => text(t.checkout) === checkout && t.checkout !== undefined && checkout !== "");
}

export function dropSession(l: Layout, id: string): Layout {
  return closeWhere(l, (t) => (t.kind === "session" || t.kind === "sessionInfo" || t.kind === "branchSummary") && text(t.id) === id);
}
