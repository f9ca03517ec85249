// The team's part of the desk: the Team tab and tool window, the role editor,
// and the asks to start a session, which open their dialog as they come (the
// part that watches for them stays mounted: it keeps the team's events on).

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { TeamAsks } from "./askwatch";

export function contribute(r: Registry<DeskCore>): void {
  const views = () => import("./views");
  r.tab("team", views, (m) => m.TeamTab, "Loading the team...");
  r.pane("team", views, (m) => m.TeamPane, "Loading the team...");
  r.dialog("teamAsk", () => import("./asks"), (m) => m.AskDialog);
  r.dialog("roleEdit", () => import("./roles"), (m) => m.RoleEditor);
  r.part("desk", TeamAsks);
}
