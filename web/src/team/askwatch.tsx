// Watches for asks to start a session and opens the dialog of the first one
// not put off (team/asks.tsx, loaded with it). Mounted with the desk, so the
// team's events stay on.

import type { AskRecord } from "./asks";
import { useEffect } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { useService } from "../ui/service";
import { Team, asksOf } from "./store";

// Opens the dialog of the first ask not put off, when nothing else is open
// and this window may act.
export function TeamAsks(): null {
  const model = useModel();
  const { team, later } = useService(Team, (s) => ({ team: s.team, later: s.later }));
  const st = { ...useStore((s) => ({ dialog: s.dialog, conn: s.conn.kind })), later };
  useEffect(() => {
    if (st.dialog !== undefined || model.readOnly) return;
    const first = asksOf(team, st.later).fresh[0];
    if (first !== undefined) model.openDialog({ kind: "teamAsk", id: first.id } as AskRecord);
  }, [team, st.dialog, st.later, st.conn]);
  return null;
}
