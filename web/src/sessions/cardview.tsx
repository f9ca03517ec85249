// One request card: an open request with its answers, or the summary of one
// that closed.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { PendingRequest } from "../proto.gen";
import { Button } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useService, useServiceOf } from "../ui/service";
import { Requests } from "./requests";
import { visible } from "../ui/escape";
import { type Card, type Part, answersMissing, buildCard, diffText, kicker, sizeLabel, summary } from "./cards";
import "../theme/views.css";

export const MOVED_MS = 800;

const answeredAt = new Map<string, string>();
const confirmedAt = new Map<string, string>();
const clock = () => new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });

function PartView({ p }: { p: Part }): JSX.Element {
  const text = "diff" in p ? diffText(p.diff).join("\n") : p.text;
  const size = sizeLabel(text);
  const label = [p.label, size].filter((x) => x !== undefined).join(", ");
  return (
    <div class="card-part">
      {label !== "" && <span class="card-part-label">{visible(label)}</span>}
      <pre class={`card-pre${"diff" in p ? " is-diff" : ""}`}>{text}</pre>
    </div>
  );
}

// Whether a session's open cards moved (added, removed or changed) just now:
// told in the very render that shows the move, so no tap lands in between.
function useMoved(sessionId: string): boolean {
  const requests = useService(Requests, (s) => s.requests);
  const sig = requests
    .filter((r) => r.sessionId === sessionId)
    .map((r) => `${r.id}:${r.outcome}`)
    .join(",");
  const last = useRef({ sig, at: -Infinity });
  if (last.current.sig !== sig) last.current = { sig, at: Date.now() };
  const [, redraw] = useState(0);
  const left = last.current.at + MOVED_MS - Date.now();
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(() => redraw((n) => n + 1), left);
    return () => clearTimeout(t);
  }, [last.current.at]);
  return left > 0;
}

export interface RequestCardProps {
  r: PendingRequest;
  folder: string;
  index: number;
  count: number;
}

export function RequestCard({ r, folder, index, count }: RequestCardProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const mine = useService(Requests, (s) => s.answers[r.id]);
  const card = buildCard(r, folder);
  const self = useRef<HTMLElement>(null);
  if (r.outcome === "confirmed" && !confirmedAt.has(r.id)) confirmedAt.set(r.id, clock());
  if (r.outcome !== "open") {
    const s = summary(r, card, mine !== undefined ? { decision: mine, at: answeredAt.get(r.id) ?? "" } : undefined, confirmedAt.get(r.id));
    return (
      <article class={`req-card is-${s.tone}`} aria-label={s.heading}>
        <p class="req-heading">{visible(s.heading)}</p>
        {s.lines.map((l, i) => (
          <p key={i} class="req-line">
            {visible(l)}
          </p>
        ))}
      </article>
    );
  }
  const k = kicker(r, index, count);
  return (
    <article class={`req-card is-open${index === 0 ? " is-first" : ""}`} ref={self} aria-label={k ?? card.title}>
      {k !== undefined && <p class="req-kicker">{k}</p>}
      {r.kind === "permission" && <p class="req-title">{card.title}</p>}
      {card.prose === true ? <div class="req-prose">{(card.parts[0] as { text: string } | undefined)?.text}</div> : card.parts.map((p, i) => <PartView key={i} p={p} />)}
      {card.question !== undefined && <p class="req-question">{card.question.text}</p>}
      {card.note !== undefined && <p class="req-note">{card.note}</p>}
      {!model.watchOnly && <Answers r={r} card={card} first={index === 0} self={self} offline={!access.readOnly ? undefined : access.why} />}
    </article>
  );
}

function Answers({ r, card, first, self, offline }: { r: PendingRequest; card: Card; first: boolean; self: { current: HTMLElement | null }; offline: string | undefined }): JSX.Element {
  const model = useModel();
  const requests = useServiceOf(Requests);
  const moved = useMoved(r.sessionId);
  const machine = model.machine;
  const draft = (what: string) => `quillmere.draft.${machine}.${what}.${r.id}`;
  const [reason, setReason] = useState(() => model.storage.get(draft("reason")) ?? "");
  const [typed, setTyped] = useState(() => model.storage.get(draft("answer")) ?? "");
  const [answers, setAnswers] = useState<Record<string, string>>(() => {
    try {
      return JSON.parse(model.storage.get(draft("answers")) ?? "{}") as Record<string, string>;
    } catch {
      return {};
    }
  });
  const [picked, setPicked] = useState<Record<string, string[]>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const conn = useStore((s) => s.conn.kind);
  useEffect(() => {
    if (conn === "connected") setError(undefined);
  }, [conn]);
  const keep = (what: string, v: string) => (v === "" ? model.storage.remove(draft(what)) : model.storage.set(draft(what), v));
  useEffect(() => () => {
    if (requests.store.get().requests.find((x) => x.id === r.id)?.outcome !== "open") for (const w of ["reason", "answer", "answers"]) model.storage.remove(draft(w));
  }, []);
  const blocked = offline ?? (moved ? "The cards moved" : undefined);
  const send = async (decision: string, extra: Record<string, unknown> = {}) => {
    if (blocked !== undefined || busy) return;
    setBusy(true);
    answeredAt.set(r.id, clock());
    const next = self.current?.nextElementSibling?.querySelector<HTMLElement>("button, textarea, input");
    const failed = await requests.answer(r.id, decision, extra);
    setBusy(false);
    setError(failed);
    if (failed === undefined) {
      for (const w of ["reason", "answer", "answers"]) model.storage.remove(draft(w));
      next?.focus();
    }
  };
  const btn = (label: string, variant: "primary" | "secondary" | "danger", run: () => void, why?: string) => (
    <Button small label={label} variant={variant} busy={busy} busyLabel="Sending..." {...(blocked ?? why ? { disabledReason: (blocked ?? why)! } : {})} onClick={run} />
  );
  const isQuestion = r.kind === "question";
  const typedWhy = typed.trim() === "" ? "Type an answer" : !model.has("typedAnswers") ? `Update Quillmere on ${machine} to answer in your own words.` : undefined;
  return (
    <div class="req-answers">
      {card.canAllow && card.question !== undefined && (
        <div class="req-choices">
          {card.question.choices.map((c) => (
            <div key={c.value} class="req-choice">
              {btn(c.label, "secondary", () => void send("choice", { choice: c.value }))}
              {c.description !== "" && <span class="field-hint">{c.description}</span>}
            </div>
          ))}
        </div>
      )}
      {card.canAllow && card.questions !== undefined && (
        <form
          class="req-form"
          onSubmit={(e) => {
            e.preventDefault();
            const out: Record<string, string> = {};
            for (const q of card.questions!) out[q.key] = q.multi ? (picked[q.key] ?? []).join(", ") : (answers[q.key] ?? "").trim() !== "" ? answers[q.key]! : (picked[q.key]?.[0] ?? "");
            void send("choice", { answers: out });
          }}
        >
          {card.questions.map((q, i) => (
            <fieldset key={q.key} class="req-group">
              <legend>{`${card.questions!.length > 1 ? `${i + 1} of ${card.questions!.length}: ` : ""}${q.text}${q.multi ? " Pick any." : ""}`}</legend>
              {q.choices.map((c) => (
                <label key={c.value} class="check">
                  <input
                    type={q.multi ? "checkbox" : "radio"}
                    name={`${r.id}-${i}`}
                    checked={(picked[q.key] ?? []).includes(c.value)}
                    onChange={(e) => {
                      const on = (e.currentTarget as HTMLInputElement).checked;
                      setPicked((p) => ({ ...p, [q.key]: q.multi ? (on ? [...(p[q.key] ?? []), c.value] : (p[q.key] ?? []).filter((x) => x !== c.value)) : [c.value] }));
                      if (!q.multi) {
                        const a = { ...answers, [q.key]: "" };
                        setAnswers(a);
                        keep("answers", JSON.stringify(Object.fromEntries(Object.entries(a).filter(([, v]) => v !== ""))));
                      }
                    }}
                  />{" "}
                  {c.label}
                </label>
              ))}
              {!q.multi && (
                <input
                  class="input"
                  aria-label="Or your own answer"
                  placeholder="Or your own answer"
                  value={answers[q.key] ?? ""}
                  onInput={(e) => {
                    const a = { ...answers, [q.key]: (e.currentTarget as HTMLInputElement).value };
                    setAnswers(a);
                    setPicked((p) => ({ ...p, [q.key]: [] }));
                    keep("answers", JSON.stringify(Object.fromEntries(Object.entries(a).filter(([, v]) => v !== ""))));
                  }}
                />
              )}
            </fieldset>
          ))}
          {(() => {
            const merged: Record<string, string> = {};
            for (const q of card.questions!) merged[q.key] = (answers[q.key] ?? "").trim() !== "" ? answers[q.key]! : (picked[q.key] ?? []).join(", ");
            const why = answersMissing(card.questions!, merged) ?? (!model.has("answers") ? `Update Quillmere on ${machine} to answer several questions from here.` : undefined);
            return <Button small submit label="Send answers" variant="primary" busy={busy} busyLabel="Sending..." {...(blocked ?? why ? { disabledReason: (blocked ?? why)! } : {})} />;
          })()}
        </form>
      )}
      {card.own && (
        <div class="req-typed">
          <textarea
            rows={2}
            aria-label={card.question !== undefined ? "Or your own answer" : "Your answer"}
            placeholder={card.question !== undefined ? "Or your own answer" : "Your answer"}
            value={typed}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLTextAreaElement).value;
              setTyped(v);
              keep("answer", v);
            }}
          />
          {btn("Send answer", card.question !== undefined ? "secondary" : "primary", () => void send("choice", { choice: typed.trim(), typed: true }), typedWhy)}
        </div>
      )}
      <div class="form-buttons">
        {!isQuestion && card.canAllow && btn(r.kind === "plan" ? "Approve plan" : "Allow", first ? "primary" : "secondary", () => void send(r.kind === "plan" ? "approvePlan" : "allow"))}
        {isQuestion
          ? btn("Dismiss the question", "secondary", () => void send("dismiss"))
          : btn(r.kind === "plan" ? "Reject" : "Deny", first ? "danger" : "secondary", () => void send("deny", reason.trim() !== "" ? { reason: reason.trim() } : {}))}
      </div>
      {first && !isQuestion && (
        <label class="field">
          <span class="field-label">{r.kind === "plan" ? "Reason (optional)" : "Reason for denying (optional)"}</span>
          <input
            class="input"
            {...(r.kind === "permission" ? { "aria-describedby": `${r.id}-reason-hint` } : {})}
            value={reason}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value;
              setReason(v);
              keep("reason", v);
            }}
          />
        </label>
      )}
      {first && r.kind === "permission" && (
        <span class="field-hint" id={`${r.id}-reason-hint`}>
          To tell Claude what to do instead, type it in the terminal.
        </span>
      )}
      {error !== undefined && (
        <p class="req-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

// Every card of one session: its open requests and those this page saw.
export function SessionCards({ sessionId, folder }: { sessionId: string; folder: string }): JSX.Element | null {
  const requests = useService(Requests, (s) => s.requests);
  const open = requests.filter((r) => r.sessionId === sessionId && r.outcome === "open").sort((a, b) => (Date.parse(a.openedAt) || 0) - (Date.parse(b.openedAt) || 0));
  if (open.length === 0) return null;
  return (
    <div class="req-cards">
      {open.map((r, i) => (
        <RequestCard key={r.id} r={r} folder={folder} index={i} count={open.length} />
      ))}
    </div>
  );
}
