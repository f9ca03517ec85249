// The search's part of the desk: the command box, floating over the desk while
// it is asked for and docked as the Search tool window. Its code loads when it
// is first opened, with the entries the features register for it.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";

export function contribute(r: Registry<DeskCore>): void {
  const box = () => Promise.all([import("./commandbox"), r.loadWithBox()]).then(([m]) => m);
  r.pane("search", box, (m) => m.SearchPane);
  r.lazyPart("desk", (s) => s.command !== undefined, box, (m) => m.CommandBox);
}
