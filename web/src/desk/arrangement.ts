// The tool windows' names and how they are arranged: the record the store
// keeps (app/state.ts) and the pane rules work on (desk/panes.ts).

export const PANE_NAMES = [
  "files",
  "sessions",
  "needs",
  "changes",
  "review",
  "structure",
  "team",
  "terminal",
  "results",
  "tests",
  "debug",
  "search",
  "replace",
  "settings",
  "trees",
  "runs",
] as const;
export type PaneName = (typeof PANE_NAMES)[number];

export type Area = "left" | "right" | "bottom";
export type At = Area | "editor" | "float";

export interface Place {
  at: At;
  half?: 0 | 1; // for the three dock areas
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface PaneArrangement {
  place: Record<PaneName, Place>;
  shown: PaneName[]; // shown outside the editor, in showing order
  size: Partial<Record<Area, number>>;
  ratio: Partial<Record<Area, number>>;
  float: Partial<Record<PaneName, Box>>;
}
