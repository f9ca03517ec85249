// The tool windows this build carries only as stand-ins (desk/later.tsx): the
// desk registers the stand-in for them (desk/commands.ts), and the keyboard help leaves out
// the keys that would only open one. A pane's issue takes it out of this list.

import type { PaneName } from "./panes";

export const STANDIN_PANES = ["tests"] as const satisfies readonly PaneName[];
export type StandInPane = (typeof STANDIN_PANES)[number];

export const isStandIn = (p: PaneName): boolean => (STANDIN_PANES as readonly PaneName[]).includes(p);
