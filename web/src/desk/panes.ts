// The tool windows ("panes") as plain data: their names and default places,
// the arrangement kept on the device, the show rule, sizes, the drop place
// under a dragged head, floating boxes, and the stripe buttons. The pane
// controller (desk/panectl.ts) keeps the arrangement in the store.

import type { Tab, WidthClass } from "../app/state";
import type { DeviceStorage } from "../app/storage";
import { KEYS, readObject } from "../app/storage";
import { type Area, type At, type Box, PANE_NAMES, type PaneArrangement, type PaneName, type Place } from "./arrangement";

export { type Area, type At, type Box, PANE_NAMES, type PaneArrangement, type PaneName, type Place };

export const PANE_TITLES: Record<PaneName, string> = {
  files: "Files",
  sessions: "Sessions",
  needs: "Needs you",
  changes: "Changes",
  review: "Review",
  structure: "Structure",
  team: "Team",
  terminal: "Terminal",
  results: "Problems",
  tests: "Tests",
  debug: "Debug",
  search: "Search",
  replace: "Replace in files",
  settings: "Settings",
  trees: "Worktrees",
  runs: "Run configurations",
};

const LEFT_TOP: Place = { at: "left", half: 0 };
const BOTTOM_LEFT: Place = { at: "bottom", half: 0 };
const EDITOR: Place = { at: "editor" };

export function defaultPlaces(): Record<PaneName, Place> {
  return {
    files: LEFT_TOP,
    sessions: LEFT_TOP,
    needs: LEFT_TOP,
    changes: LEFT_TOP,
    review: LEFT_TOP,
    structure: LEFT_TOP,
    team: LEFT_TOP,
    terminal: BOTTOM_LEFT,
    results: BOTTOM_LEFT,
    tests: BOTTOM_LEFT,
    debug: BOTTOM_LEFT,
    search: BOTTOM_LEFT,
    replace: EDITOR,
    settings: EDITOR,
    trees: EDITOR,
    runs: EDITOR,
  };
}

// Every place a pane can be moved to, with its menu label.
export const PLACES: { place: Place; label: string }[] = [
  { place: { at: "left", half: 0 }, label: "Left top" },
  { place: { at: "left", half: 1 }, label: "Left bottom" },
  { place: { at: "right", half: 0 }, label: "Right top" },
  { place: { at: "right", half: 1 }, label: "Right bottom" },
  { place: { at: "bottom", half: 0 }, label: "Bottom left" },
  { place: { at: "bottom", half: 1 }, label: "Bottom right" },
  { place: { at: "editor" }, label: "Editor" },
  { place: { at: "float" }, label: "Float" },
];

export function samePlace(a: Place, b: Place): boolean {
  if (a.at !== b.at) return false;
  return a.at === "editor" || a.at === "float" || (a.half ?? 0) === (b.half ?? 0);
}

export function placeLabel(p: Place): string {
  return PLACES.find((x) => samePlace(x.place, p))?.label ?? "Editor";
}

export const isPane = (n: unknown): n is PaneName => typeof n === "string" && (PANE_NAMES as readonly string[]).includes(n);
export const isArea = (a: At): a is Area => a === "left" || a === "right" || a === "bottom";

// ---- editor tabs of panes ----

const OWN_KINDS = new Set<PaneName>(["settings", "trees", "runs", "replace"]);

export function paneTab(p: PaneName): Tab {
  return OWN_KINDS.has(p) ? { kind: p } : { kind: "pane", name: p };
}

// The pane a tab stands for, if it stands for one.
export function paneOfTab(t: Tab): PaneName | undefined {
  if (t.kind === "pane") return isPane(t.name) ? t.name : undefined;
  return OWN_KINDS.has(t.kind as PaneName) ? (t.kind as PaneName) : undefined;
}

// ---- the show rule ----

export function show(a: PaneArrangement, p: PaneName): PaneArrangement {
  const pl = a.place[p];
  if (pl.at === "editor") return a;
  const shown = a.shown.filter((x) => {
    if (x === p) return false;
    const o = a.place[x];
    return !(pl.at !== "float" && o.at === pl.at && (o.half ?? 0) === (pl.half ?? 0));
  });
  return { ...a, shown: [...shown, p] };
}

export function hide(a: PaneArrangement, p: PaneName): PaneArrangement {
  return a.shown.includes(p) ? { ...a, shown: a.shown.filter((x) => x !== p) } : a;
}

export function hideArea(a: PaneArrangement, area: Area): PaneArrangement {
  return { ...a, shown: a.shown.filter((x) => a.place[x].at !== area) };
}

// Sets the place and shows the pane there (the editor tab is the controller's).
export function move(a: PaneArrangement, p: PaneName, to: Place): PaneArrangement {
  const place = { ...a.place, [p]: to.at === "editor" || to.at === "float" ? { at: to.at } : { at: to.at, half: to.half ?? 0 } };
  return show({ ...hide(a, p), place }, p);
}

// The pane shown in a half of an area.
export function shownIn(a: PaneArrangement, area: Area, half: 0 | 1): PaneName | undefined {
  for (let i = a.shown.length - 1; i >= 0; i--) {
    const p = a.shown[i]!;
    const pl = a.place[p];
    if (pl.at === area && (pl.half ?? 0) === half) return p;
  }
  return undefined;
}

export function floating(a: PaneArrangement): PaneName[] {
  return a.shown.filter((p) => a.place[p].at === "float");
}

// ---- reading and defaults ----

export function emptyArrangement(): PaneArrangement {
  return { place: defaultPlaces(), shown: [], size: {}, ratio: {}, float: {} };
}

export const RATIO_MIN = 0.15;
export const RATIO_MAX = 0.85;
const clampRatio = (r: number) => Math.max(RATIO_MIN, Math.min(RATIO_MAX, r));
const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function readPlace(v: unknown): Place | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const at = (v as Record<string, unknown>).at;
  const half = (v as Record<string, unknown>).half;
  if (at === "editor" || at === "float") return { at };
  if (at === "left" || at === "right" || at === "bottom") return { at, half: half === 1 ? 1 : 0 };
  return undefined;
}

// The stored arrangement, checked; the older sizes record when there is none;
// Files alone when nothing is stored. Narrow windows start with nothing shown.
export function readArrangement(st: DeviceStorage, w: WidthClass): PaneArrangement {
  const out = emptyArrangement();
  const small = w === "narrow" || w === "phone";
  const o = readObject(st, KEYS.panes);
  if (o !== undefined) {
    const place = typeof o.place === "object" && o.place !== null ? (o.place as Record<string, unknown>) : {};
    for (const [k, v] of Object.entries(place)) {
      const p = readPlace(v);
      if (isPane(k) && p !== undefined) out.place[k] = p;
    }
    const size = typeof o.size === "object" && o.size !== null ? (o.size as Record<string, unknown>) : {};
    for (const area of ["left", "right", "bottom"] as const) if (positive(size[area])) out.size[area] = size[area];
    const ratio = typeof o.ratio === "object" && o.ratio !== null ? (o.ratio as Record<string, unknown>) : {};
    for (const area of ["left", "right", "bottom"] as const) if (finite(ratio[area])) out.ratio[area] = clampRatio(ratio[area]);
    const fl = typeof o.float === "object" && o.float !== null ? (o.float as Record<string, unknown>) : {};
    for (const [k, v] of Object.entries(fl)) {
      if (!isPane(k) || typeof v !== "object" || v === null) continue;
      const b = v as Record<string, unknown>;
      if (finite(b.x) && finite(b.y) && positive(b.w) && positive(b.h)) out.float[k] = { x: b.x, y: b.y, w: b.w, h: b.h };
    }
    let a = out;
    if (!small && Array.isArray(o.shown)) for (const p of o.shown) if (isPane(p)) a = show(a, p);
    return a;
  }
  const old = readObject(st, KEYS.sizes);
  if (old !== undefined) {
    if (positive(old.toolWidth)) out.size.left = old.toolWidth;
    if (positive(old.dockHeight)) out.size.bottom = old.dockHeight;
    if (small) return out;
    let a = show(out, "files");
    if (old.dockOpen === true) a = show(a, "terminal");
    return a;
  }
  return small ? out : show(out, "files");
}

export function writeArrangement(st: DeviceStorage, a: PaneArrangement): void {
  st.set(KEYS.panes, JSON.stringify(a));
}

// ---- sizes ----

export const SIDE_MIN = 200;
export const SIDE_MAX = 480;
// The bottom area starts at a third of the window, as in other editors, and
// never below the height that shows a few lines of a terminal.
export const BOTTOM_DEFAULT_SHARE = 1 / 3;
export const BOTTOM_DEFAULT_MIN = 160;
export const BOTTOM_MIN = 96;
export const BOTTOM_MAX_SHARE = 0.6;

export function defaultSide(w: WidthClass, first: PaneName | undefined): number {
  if (first === "review" || first === "changes") return 300;
  if (first === "sessions") return 320;
  return w === "medium" ? 220 : 262;
}

// The width of a side area (or the height of the bottom one), in pixels.
export function areaSize(a: PaneArrangement, area: Area, w: WidthClass, winHeight: number): number {
  if (area === "bottom") return clampBottom(a.size.bottom ?? Math.max(BOTTOM_DEFAULT_MIN, winHeight * BOTTOM_DEFAULT_SHARE), winHeight);
  const first = shownIn(a, area, 0) ?? shownIn(a, area, 1);
  const set = a.size[area];
  return set !== undefined ? clampSide(set) : defaultSide(w, first);
}

export const clampSide = (v: number) => Math.round(Math.max(SIDE_MIN, Math.min(SIDE_MAX, v)));
export const clampBottom = (v: number, winHeight: number) => Math.round(Math.max(BOTTOM_MIN, Math.min(Math.max(BOTTOM_MIN, winHeight * BOTTOM_MAX_SHARE), v)));

export function areaRatio(a: PaneArrangement, area: Area): number {
  return clampRatio(a.ratio[area] ?? 0.5);
}

export { clampRatio };

// ---- dragging heads ----

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));

// The place a head dropped at this point of the work area would go to.
export function dropPlace(x: number, y: number, r: Rect): Place {
  const edge = clamp(r.width * 0.2, 48, 200);
  const foot = clamp(r.height * 0.25, 48, 200);
  const dx = x - r.left;
  const dy = y - r.top;
  const topHalf: 0 | 1 = dy < r.height / 2 ? 0 : 1;
  if (dx < edge) return { at: "left", half: topHalf };
  if (dx > r.width - edge) return { at: "right", half: topHalf };
  if (dy > r.height - foot) return { at: "bottom", half: dx < r.width / 2 ? 0 : 1 };
  return { at: "editor" };
}

// The rectangle of the zone a place outlines, inside the work area.
export function zoneRect(p: Place, r: Rect): Rect {
  const edge = clamp(r.width * 0.2, 48, 200);
  const foot = clamp(r.height * 0.25, 48, 200);
  const half = p.half ?? 0;
  switch (p.at) {
    case "left":
      return { left: r.left, top: r.top + (half ? r.height / 2 : 0), width: edge, height: r.height / 2 };
    case "right":
      return { left: r.left + r.width - edge, top: r.top + (half ? r.height / 2 : 0), width: edge, height: r.height / 2 };
    case "bottom":
      return { left: r.left + edge + (half ? (r.width - 2 * edge) / 2 : 0), top: r.top + r.height - foot, width: (r.width - 2 * edge) / 2, height: foot };
    default:
      return { left: r.left + edge, top: r.top, width: r.width - 2 * edge, height: r.height - foot };
  }
}

// ---- floating boxes ----

export const FLOAT_MIN_W = 240;
export const FLOAT_MIN_H = 160;
export const KEEP_INSIDE = 40;

export interface Win {
  w: number;
  h: number;
}

export function firstFloat(win: Win): Box {
  const w = Math.round(Math.min(win.w * 0.6, 640));
  const h = Math.round(Math.min(win.h * 0.6, 480));
  return { x: Math.round((win.w - w) / 2), y: Math.round((win.h - h) / 2), w, h };
}

// Kept inside the window: no larger than it, positioned within it.
export function fitFloat(b: Box, win: Win): Box {
  const w = Math.min(b.w, win.w);
  const h = Math.min(b.h, win.h);
  return { w, h, x: clamp(b.x, 0, Math.max(0, win.w - w)), y: clamp(b.y, 0, Math.max(0, win.h - h)) };
}

// A box dragged by its head: never above the top edge.
export function dragFloat(b: Box, dx: number, dy: number, win: Win): Box {
  return { ...b, x: clamp(b.x + dx, KEEP_INSIDE - b.w, win.w - KEEP_INSIDE), y: clamp(b.y + dy, 0, win.h - KEEP_INSIDE) };
}

export function resizeFloat(b: Box, dw: number, dh: number, win: Win): Box {
  return { ...b, w: clamp(b.w + dw, FLOAT_MIN_W, Math.max(FLOAT_MIN_W, win.w - b.x)), h: clamp(b.h + dh, FLOAT_MIN_H, Math.max(FLOAT_MIN_H, win.h - b.y)) };
}

// One arrow key of the keyboard move or resize: 10 px, 50 px with Shift.
export function stepFloat(b: Box, mode: "move" | "resize", key: string, shift: boolean, win: Win): Box {
  const n = shift ? 50 : 10;
  const d = { ArrowLeft: [-n, 0], ArrowRight: [n, 0], ArrowUp: [0, -n], ArrowDown: [0, n] }[key as "ArrowLeft"];
  if (d === undefined) return b;
  return mode === "move" ? dragFloat(b, d[0]!, d[1]!, win) : resizeFloat(b, d[0]!, d[1]!, win);
}

export const movingText = (pane: string, b: Box) =>
  `Moving ${pane}: ${b.x} from the left, ${b.y} from the top. Arrow keys move it, with Shift in bigger steps. Enter keeps it, Esc puts it back.`;
export const resizingText = (pane: string, b: Box) =>
  `Resizing ${pane}: ${b.w} by ${b.h} pixels. Arrow keys size it, with Shift in bigger steps. Enter keeps it, Esc puts it back.`;

// ---- stripe buttons ----

export interface ToolButton {
  id: string; // distinct even where buttons share a pane
  label: string;
  pane: PaneName;
  group: "top" | "bottom"; // the default group
  shortcut?: string; // the application shortcut id
  view?: string; // the results dock's view
  ownerOnly?: boolean; // left out on watch-only devices
}

export const TOOL_BUTTONS: ToolButton[] = [
  { id: "files", label: "Files", pane: "files", group: "top", shortcut: "files" },
  { id: "sessions", label: "Sessions", pane: "sessions", group: "top", shortcut: "sessions" },
  { id: "changes", label: "Changes", pane: "changes", group: "top", shortcut: "changes" },
  { id: "trees", label: "Worktrees", pane: "trees", group: "top", shortcut: "worktrees" },
  { id: "team", label: "Team", pane: "team", group: "top", shortcut: "team" },
  { id: "structure", label: "Structure", pane: "structure", group: "top", shortcut: "structure" },
  { id: "settings", label: "Settings", pane: "settings", group: "bottom", shortcut: "settings" },
  { id: "problems", label: "Problems", pane: "results", group: "bottom", shortcut: "problems", view: "problems" },
  { id: "todo", label: "TODO", pane: "results", group: "bottom", view: "todo" },
  { id: "bookmarks", label: "Bookmarks", pane: "results", group: "bottom", view: "bookmarks" },
  { id: "tests", label: "Tests", pane: "tests", group: "bottom", ownerOnly: true },
  { id: "debug", label: "Debug", pane: "debug", group: "bottom", ownerOnly: true },
  { id: "search", label: "Search", pane: "search", group: "bottom" },
  { id: "terminal", label: "Terminal", pane: "terminal", group: "bottom", shortcut: "dock" },
];

export type Bar = "left" | "right";

// Which bar and group a button stands in, by its pane's place.
export function buttonSpot(b: ToolButton, place: Place): { bar: Bar; group: "top" | "bottom" } {
  switch (place.at) {
    case "left":
      return { bar: "left", group: "top" };
    case "right":
      return { bar: "right", group: "top" };
    case "bottom":
      return (place.half ?? 0) === 0 ? { bar: "left", group: "bottom" } : { bar: "right", group: "bottom" };
    default:
      return { bar: "left", group: b.group };
  }
}

