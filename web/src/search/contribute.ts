// The search's part of the desk: the command box, floating over the desk while
// it is asked for and docked as the Search tool window. Its code loads when it
// is first opened.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";

export function contribute(r: Registry<DeskCore>): void {
  const box = () => import("./commandbox");
  r.pane("search", box, (m) => m.SearchPane);
  r.lazyPart("desk", (s) => s.command !== undefined, box, (m) => m.CommandBox);
}
