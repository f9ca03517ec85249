// The command box's moves of the tool windows: each to every place but its own.

import type { DeskCore } from "./desk";
import { PANE_NAMES, PANE_TITLES, PLACES, samePlace } from "./panes";
import type { Registry } from "./registry";

export function contribute(r: Registry<DeskCore>): void {
  for (const p of PANE_NAMES)
    for (const pl of PLACES)
      r.command({
        id: `movePane.${p}.${pl.place.at}${pl.place.half ?? ""}`,
        label: `Move ${PANE_TITLES[p]} to ${pl.label}`,
        box: "layout",
        layout: true,
        when: (d) => !samePlace(pl.place, d.panes.place(p)),
        run: (d) => d.panes.move(p, pl.place),
      });
}
