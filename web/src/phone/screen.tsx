// A session opened full screen: its notices above the terminal's place, or
// its request cards with the way on to the next session that asks.

import type { JSX } from "preact";
import { Sessions } from "../sessions/service";
import { Button } from "../ui/button";
import { visible } from "../ui/escape";
import { useService } from "../ui/service";
import { Requests } from "../sessions/requests";
import { StuckBanner } from "../sessions/stuck";
import { helpersLine, stateSentence } from "../sessions/vocab";
import { usePhone } from "./context";
import { groupSessions } from "./rules";
import { lazyView } from "../ui/lazy";
import { useState } from "preact/hooks";

const Limit = lazyView(() => import("../sessions/limit"), (m) => m.LimitChoice, "");
const Terminal = lazyView(() => import("./terminal"), (m) => m.PhoneTerminal, "Loading terminal...");
const CardList = lazyView(() => import("../sessions/cardview"), (m) => m.SessionCards);

const openCount = (requests: readonly { sessionId: string; outcome: string }[], id: string) => requests.filter((r) => r.sessionId === id && r.outcome === "open").length;

export function SessionScreen({ sessionId }: { sessionId: string }): JSX.Element {
  const { nav, ops } = usePhone();
  const s = useService(Sessions, (st) => st.sessions?.find((x) => x.id === sessionId));
  const all = useService(Sessions, (st) => st.sessions);
  const n = useService(Requests, (st) => openCount(st.requests, sessionId));
  const [error, setError] = useState<string | undefined>(undefined);
  if (s === undefined) return <p class="phone-note">This session is gone.</p>;
  const helpers = helpersLine(s, all ?? []);
  const stuck = s.state === "working" && s.stuckSince !== undefined && s.stuckSince !== "";
  return (
    <div class="phone-session" data-session={s.id}>
      {s.state === "limited" && <p class="phone-note is-warning">{visible(stateSentence(s))}</p>}
      {n > 0 && <Button variant="primary" label={n === 1 ? "Claude is asking. Show the card" : `Claude is asking. Show ${n} cards`} onClick={() => nav.update({ cards: true })} />}
      {s.state === "limited" && <Limit s={s} />}
      {stuck && (
        <StuckBanner s={s} />
      )}
      {helpers !== undefined && (
        <p class="phone-note">
          {visible(helpers.text)}{" "}
          {helpers.waiting[0] !== undefined && <Button small variant="link" label={visible(`Open ${helpers.waiting[0].name}`)} onClick={() => ops.openSession(helpers.waiting[0]!.id)} />}
          <Button small variant="link" label="Show in Team" onClick={() => ops.openTeam()} />
        </p>
      )}
      {error !== undefined && (
        <p class="phone-note is-error" role="alert">
          {visible(error)}
        </p>
      )}
      <Terminal s={s} setError={setError} />
    </div>
  );
}

export function CardsScreen({ sessionId }: { sessionId: string }): JSX.Element {
  const { nav, ops } = usePhone();
  const s = useService(Sessions, (st) => st.sessions?.find((x) => x.id === sessionId));
  const sessions = useService(Sessions, (st) => st.sessions);
  const requests = useService(Requests, (st) => st.requests);
  const next = groupSessions(sessions ?? [], undefined).needs.find((x) => x.id !== sessionId && openCount(requests, x.id) > 0);
  return (
    <div class="phone-page phone-cards">
      {s !== undefined && <CardList sessionId={s.id} folder={s.checkout} />}
      {s !== undefined && openCount(requests, s.id) === 0 && <p class="phone-note">No open requests.</p>}
      <div class="phone-links">
        <Button label="Show the terminal" onClick={() => nav.update({ cards: false })} />
        <Button variant="link" label="Back to sessions" onClick={() => nav.close()} />
        {next !== undefined && <Button variant="link" label={visible(`Next: ${next.name}`)} onClick={() => ops.openSession(next.id)} />}
      </div>
    </div>
  );
}
