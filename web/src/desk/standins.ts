// The tool windows this build carries only as stand-ins (desk/later.tsx): the
// desk registers the stand-in for them (desk/commands.ts), and the keyboard help leaves out
// the keys that would only open one. A pane's issue takes it out of this list.

import type { PaneName } from "./panes";

export const STANDIN_PANES: readonly PaneName[] = [];

export const isStandIn = (p: PaneName): boolean => (STANDIN_PANES as readonly PaneName[]).includes(p);
