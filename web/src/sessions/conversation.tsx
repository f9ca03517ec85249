// The reader of a stored conversation: its turns page by page, with the way to
// resume, fork or export it.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { isObj } from "../base/json";
import { sentence } from "../ui/sentences";
import type { TabViewProps } from "../desk/registry";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import * as act from "./actions";
import "../theme/views.css";
import { Sessions } from "./service";
import { useService } from "../ui/service";

export interface Turn {
  claude: boolean;
  text: string;
  tools: string[];
}

export interface TurnsPage {
  title: string;
  updatedAt: string;
  turns: Turn[];
  next?: number;
}

export function readTurns(v: unknown): TurnsPage {
  const o = isObj(v) ? v : {};
  const turns = (Array.isArray(o.turns) ? o.turns.filter(isObj) : []).map((t) => ({
    claude: t.claude === true,
    text: typeof t.text === "string" ? t.text : "",
    tools: Array.isArray(t.tools) ? t.tools.filter((x): x is string => typeof x === "string") : [],
  }));
  return { title: String(o.title ?? ""), updatedAt: String(o.updatedAt ?? ""), turns, ...(typeof o.next === "number" && Number.isInteger(o.next) && o.next >= 0 ? { next: o.next } : {}) };
}

// The speaker shows when it changes.
export function speakers(turns: readonly Turn[]): (string | undefined)[] {
  return turns.map((t, i) => (i === 0 || turns[i - 1]!.claude !== t.claude ? (t.claude ? "Claude" : "You") : undefined));
}

const day = (t: string) => {
  const d = new Date(t);
  return Number.isFinite(d.getTime()) ? d.toLocaleDateString([], { day: "numeric", month: "short" }) : "";
};

export function ConversationView({ projectId, conversationId }: { projectId: string; conversationId: string }): JSX.Element {
  const model = useModel();
  const st = { conn: useStore((s) => s.conn.kind), sessions: useService(Sessions, (s) => s.sessions) };
  const [page, setPage] = useState<TurnsPage | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [more, setMore] = useState<{ loading: boolean; error?: string }>({ loading: false });
  const [tick, setTick] = useState(0);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (st.conn !== "connected" || model.watchOnly) return;
    let live = true;
    setError(undefined);
    model.host.call("sessions.turns", { projectId, conversationId }).then(
      (r) => live && setPage(readTurns(r)),
      (e) => live && setError(sentence(e, model.machine)),
    );
    return () => {
      live = false;
    };
  }, [st.conn, projectId, conversationId, tick]);
  const loadMore = async () => {
    if (page?.next === undefined || more.loading) return;
    setMore({ loading: true });
    try {
      const r = readTurns(await model.host.call("sessions.turns", { projectId, conversationId, after: page.next }));
      setPage({ ...page, turns: [...page.turns, ...r.turns], ...(r.next !== undefined ? { next: r.next } : { next: undefined }) });
      setMore({ loading: false });
    } catch (e) {
      setMore({ loading: false, error: sentence(e, model.machine) });
    }
  };
  useEffect(() => {
    const el = end.current;
    if (el === null || page?.next === undefined || typeof IntersectionObserver === "undefined") return;
    const o = new IntersectionObserver((es) => es.some((x) => x.isIntersecting) && void loadMore());
    o.observe(el);
    return () => o.disconnect();
  }, [page?.next, more.loading]);
  if (model.watchOnly) return <p class="view-note">Only an Owner device can do this.</p>;
  if (error !== undefined)
    return (
      <div class="view-note">
        <p>{visible(error)}</p>
        <Button small label="Try again" onClick={() => setTick((n) => n + 1)} />
      </div>
    );
  if (page === undefined) return <p class="view-note">Loading the conversation...</p>;
  const live = st.sessions?.find((s) => s.conversationId === conversationId && s.state !== "exited");
  const who = speakers(page.turns);
  return (
    <div class="projects-tab conversation">
      <div class="s-head">
        <h2 class="ns-title">{visible(page.title)}</h2>
        <span class="field-hint">{day(page.updatedAt)}</span>
      </div>
      <div class="form-buttons">
        {live !== undefined ? (
          <Button small label="Open session" onClick={() => model.openSession(live.id)} />
        ) : (
          <>
            <OwnerButton small label="Resume" onClick={() => model.attempt(() => act.resume(model, projectId, conversationId))} />
            <OwnerButton small label="Fork" onClick={() => model.attempt(() => act.resume(model, projectId, conversationId, true))} />
          </>
        )}
        <OwnerButton small label="Export" onClick={() => model.attempt(() => act.exportTranscript(model, projectId, conversationId))} />
      </div>
      {page.turns.length === 0 && page.next === undefined ? (
        <p class="view-note">Nothing was said in this conversation.</p>
      ) : (
        <ol class="turns">
          {page.turns.map((t, i) => (
            <li key={i} class={`turn${t.claude ? " is-claude" : ""}`}>
              {who[i] !== undefined && <p class="turn-who">{who[i]}</p>}
              <p class="turn-text">{visible(t.text)}</p>
              {t.tools.length > 0 && <p class="field-hint">{visible(`Used ${t.tools.join(", ")}.`)}</p>}
            </li>
          ))}
        </ol>
      )}
      <div ref={end}>
        {more.loading && <p class="field-hint">Loading more...</p>}
        {more.error !== undefined && (
          <p class="field-error">
            {visible(more.error)} <Button small label="Try again" onClick={() => void loadMore()} />
          </p>
        )}
        {page.next !== undefined && !more.loading && more.error === undefined && <Button small label="More" onClick={() => void loadMore()} />}
      </div>
    </div>
  );
}

export function ConversationTab({ tab }: TabViewProps): JSX.Element {
  const projectId = useStore((s) => s.projectId);
  const pid = typeof tab.projectId === "string" ? tab.projectId : projectId ?? "";
  return <ConversationView projectId={pid} conversationId={String(tab.id ?? "")} />;
}
