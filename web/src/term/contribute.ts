// The terminal's part of the desk: the dock's tool window and the project's
// shells in it. The emulator loads with the dock.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { closeShell, dropTerminalView, openShell } from "./shells";

export function contribute(r: Registry<DeskCore>): void {
  r.pane("terminal", () => import("./dock"), (m) => m.TerminalPane, "Loading terminal...");
  r.terminals({ open: (d) => openShell(d.model), close: (d, id) => closeShell(d.model, id), drop: dropTerminalView });
}
