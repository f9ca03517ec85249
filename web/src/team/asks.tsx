// Answering helper starts: the dialog for the first ask not put off, the
// inline rows of the Team views, and answering every waiting ask at once.
// Tasks and names come from models: they go into text nodes only.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import type { SpawnRequest } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel } from "../app/context";
import { useAccess } from "../ui/context";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { Team, asksOf } from "./store";
import { askFacts, askText, askTitle, moreAsks } from "./tree";
import { useService, useServiceOf } from "../ui/service";
import "../theme/views.css";

const answer = (model: AppModel, id: string, allow: boolean) => model.host.call("team.approveSpawn", { id, allow });

export interface AskRecord extends DialogRecord {
  kind: "teamAsk";
  id: string;
}

export function AskDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element | null {
  const model = useModel();
  const r = record as AskRecord;
  const { team, later } = useService(Team, (s) => ({ team: s.team, later: s.later }));
  const teams = useServiceOf(Team);
  // The next ask takes this one's place in the same dialog, so the focus stays in it.
  const [id, setId] = useState(r.id);
  const [busy, setBusy] = useState<"start" | "refuse" | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const laterRef = useRef<HTMLButtonElement | null>(null);
  const { fresh } = asksOf(team, later);
  const ask = (team?.pending ?? []).find((a) => a.id === id);
  const others = fresh.filter((a) => a.id !== id);
  const onward = () => {
    const now = teams.store.get();
    const next = asksOf(now.team, now.later).fresh.find((a) => a.id !== id);
    setError(undefined);
    if (next === undefined) close();
    else setId(next.id);
  };
  useEffect(() => {
    if (team !== undefined && ask === undefined) onward();
  }, [ask === undefined]);
  useEffect(() => {
    if (id !== r.id) laterRef.current?.focus();
  }, [id]);
  if (ask === undefined) return null;
  const putOff = () => {
    model.services.get(Team).later(ask.id);
    onward();
  };
  const reply = async (allow: boolean) => {
    setBusy(allow ? "start" : "refuse");
    setError(undefined);
    try {
      await answer(model, ask.id, allow);
      // Answered: the next ask may show while the team's change is on its way.
      model.services.get(Team).later(ask.id);
      setBusy(undefined);
      onward();
    } catch (e) {
      setError(sentence(e, model.machine));
      setBusy(undefined);
    }
  };
  const desk = model.hasDesk;
  return (
    <Dialog title={visible(askTitle(ask))} onCancel={busy === undefined ? putOff : undefined} describedBy="ask-text">
      <div class="dialog-body">
        <p id="ask-text" class="dialog-text">
          {visible(askText(ask))}
        </p>
        <dl class="facts">
          {askFacts(ask).map(([k, v]) => (
            <div class="fact" key={k}>
              <dt>{k}</dt>
              <dd class="ask-fact">{visible(v)}</dd>
            </div>
          ))}
        </dl>
        {others.length > 0 && <p class="dialog-note">{moreAsks(others.length)}</p>}
        {desk && <p class="dialog-note">To start helpers without being asked, turn off Ask before a session starts a helper in Settings &gt; This project.</p>}
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button label="Start helper" variant="primary" busy={busy === "start"} busyLabel="Sending..." {...(busy === "refuse" ? { disabledReason: "Sending..." } : {})} onClick={() => reply(true)} />
        <Button label="Refuse" busy={busy === "refuse"} busyLabel="Sending..." {...(busy === "start" ? { disabledReason: "Sending..." } : {})} onClick={() => reply(false)} />
        <Button label="Later" hint="It waits in Team until you answer" initialFocus buttonRef={(el) => (laterRef.current = el)} onClick={putOff} />
      </DialogButtons>
      {others.length > 0 && (
        <div class="dialog-buttons ask-all">
          <AnswerAll asks={[ask, ...others]} />
        </div>
      )}
    </Dialog>
  );
}

// "Start all <n>..." and "Refuse all <n>...", each asking first; the asks are
// answered one after another.
export function AnswerAll({ asks }: { asks: readonly SpawnRequest[] }): JSX.Element | null {
  const model = useModel();
  if (asks.length < 2) return null;
  const n = asks.length;
  const all = (allow: boolean) =>
    model.openDialog({
      kind: "confirm",
      title: `${allow ? "Start" : "Refuse"} ${n} helpers?`,
      text: allow ? "Each is another Claude session, which works on its task and answers the session that asked for it." : "Each session that asked is told no, and carries on without that helper.",
      facts: asks.map((a): [string, string] => [a.parent, a.task]),
      action: allow ? "Start all" : "Refuse all",
      busy: allow ? "Starting..." : "Refusing...",
      danger: true,
      run: async () => {
        for (const a of asks) {
          await answer(model, a.id, allow);
          model.services.get(Team).later(a.id);
        }
      },
    });
  return (
    <>
      <OwnerButton small label={`Start all ${n}...`} onClick={() => all(true)} />
      <OwnerButton small variant="danger" label={`Refuse all ${n}...`} onClick={() => all(false)} />
    </>
  );
}

// An ask as a row of the Team views.
export function AskRow({ ask }: { ask: SpawnRequest }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const reply = async (allow: boolean) => {
    setBusy(true);
    setError(undefined);
    try {
      await answer(model, ask.id, allow);
    } catch (e) {
      setError(sentence(e, model.machine));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="ask-row" role="group" aria-label={visible(askTitle(ask))}>
      <p class="ask-row-text">
        <span>{visible(`"${ask.parent}" wants to start a helper: `)}</span>
        <span class="ask-task">{visible(ask.task)}</span>
      </p>
      {!access.watchOnly && (
        <div class="ask-row-buttons">
          <OwnerButton small variant="primary" label="Start helper" aria-label={visible(`Start helper for ${ask.parent}`)} busy={busy} busyLabel="Sending..." onClick={() => reply(true)} />
          <OwnerButton small label="Refuse" aria-label={visible(`Refuse helper for ${ask.parent}`)} {...(busy ? { disabledReason: "Sending..." } : {})} onClick={() => reply(false)} />
        </div>
      )}
      <FieldError text={error} />
    </div>
  );
}

// The pending asks as rows, with answer-all when there are several.
export function AskRows(): JSX.Element | null {
  const team = useService(Team, (s) => s.team);
  const access = useAccess();
  const asks = team?.pending ?? [];
  if (asks.length === 0) return null;
  return (
    <section class="ask-rows" aria-label="Helpers waiting for an answer">
      {asks.map((a) => (
        <AskRow key={a.id} ask={a} />
      ))}
      {!access.watchOnly && asks.length >= 2 && (
        <div class="ask-all">
          <AnswerAll asks={asks} />
        </div>
      )}
    </section>
  );
}

