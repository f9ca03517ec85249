// The phone's session terminal: the terminal view with a row of terminal keys
// and a Ctrl latch, Claude's numbered choices as buttons, a composer that
// sends a whole message, find, touch selection, text size, a photo, and the
// session's tools.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Session } from "../proto.gen";
import { useModel, useStore } from "../app/context";
import { KEYS } from "../app/storage";
import { Button, OwnerButton } from "../ui/button";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { useService } from "../ui/service";
import { sentence } from "../ui/sentences";
import { Requests } from "../sessions/requests";
import { QueuedPrompt } from "../sessions/queue";
import { conversationOf } from "../sessions/sessiontab";
import * as act from "../sessions/actions";
import { TerminalView } from "../term/view";
import type { LiveView } from "../term/pool";
import { afterSend, type Choice, CR_LOST, draftKey, KEY_ROW, keyBytes, latched, nextTextSize, parseChoices, readTextSize, stillShown, typedText } from "./termkeys";

export interface PhoneTerminalProps {
  s: Session;
  notice?: JSX.Element;
  setError: (e: string | undefined) => void;
}

const NOT_CONNECTED = "Not connected";

// The screen's rows, wrapped rows joined.
function screenRows(v: LiveView): string[] {
  const b = v.term.buffer.active;
  const out: string[] = [];
  for (let y = b.baseY; y < b.baseY + v.term.rows; y++) {
    const line = b.getLine(y);
    if (line === undefined) continue;
    const text = line.translateToString(true);
    if (line.isWrapped && out.length > 0) out[out.length - 1] += text;
    else out.push(text);
  }
  return out;
}

export function PhoneTerminal({ s, notice, setError }: PhoneTerminalProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const offline = useStore((st) => st.conn.kind !== "connected");
  const requests = useService(Requests, (st) => st.requests);
  const [view, setView] = useState<LiveView | undefined>(undefined);
  const termId = s.termId !== undefined && s.termId !== "" ? s.termId : undefined;
  const mine = requests.filter((r) => r.sessionId === s.id);
  const cardOpen = mine.some((r) => r.outcome === "open");
  const newest = [...mine].sort((a, b) => (a.openedAt < b.openedAt ? 1 : a.openedAt > b.openedAt ? -1 : 0))[0];
  const timedOut = s.state === "waiting" && !cardOpen && newest?.outcome === "timedOut";
  const resume = () => void model.attempt(() => act.resume(model, s.projectId, conversationOf(s)));
  const exited = s.state === "exited" && termId !== undefined && !s.resuming;

  const [size, setSize] = useState(() => readTextSize(model.storage.get(KEYS.phoneTextSize)));
  useEffect(() => view?.setFontSize(size), [view, size]);

  return (
    <div class="pt" data-terminal-of={s.id}>
      {exited && !model.watchOnly && (
        <p class="phone-note is-error">
          Claude exited. The conversation is saved. <OwnerButton small variant="primary" label="Resume" onClick={resume} />
        </p>
      )}
      {timedOut && <p class="phone-note is-warning">The card timed out after 10 minutes. Claude is still asking here.</p>}
      {termId === undefined ? (
        s.resuming ? (
          <p class="phone-note">Quillmere is starting this session again. It resumes its conversation.</p>
        ) : (
          <div class="phone-note">
            <p>This session is not running. The conversation is saved.</p>
            {!model.watchOnly && <OwnerButton label="Resume" variant="primary" onClick={resume} />}
          </div>
        )
      ) : (
        <>
          <div class="pt-term">
            <TerminalView id={termId} kind="claude" name={s.name} onView={setView} />
          </div>
          {notice}
          {s.state === "waiting" && !cardOpen && view !== undefined && <Choices v={view} offline={offline} why={access.readOnly ? (access.why ?? "Only an Owner device can do this") : undefined} />}
          <KeyRow v={view} offline={offline} composer="pt-composer" />
          <Composer s={s} v={view} offline={offline} setError={setError} />
          <Tools s={s} v={view} size={size} setSize={setSize} setError={setError} />
        </>
      )}
      {termId === undefined && (
        <>
          {notice}
          <Tools s={s} v={undefined} size={size} setSize={setSize} setError={setError} />
        </>
      )}
    </div>
  );
}

// ---- keys ----

const latchOf = new WeakMap<object, { on: boolean; fns: Set<(on: boolean) => void> }>();

// The Ctrl latch, shared by the key row and the composer of one model.
function useLatch(): [boolean, (on: boolean) => void] {
  const model = useModel();
  let l = latchOf.get(model);
  if (l === undefined) latchOf.set(model, (l = { on: false, fns: new Set() }));
  const latch = l;
  const [on, setOn] = useState(latch.on);
  useEffect(() => {
    latch.fns.add(setOn);
    return () => void latch.fns.delete(setOn);
  }, [latch]);
  return [
    on,
    (v) => {
      latch.on = v;
      for (const fn of [...latch.fns]) fn(v);
    },
  ];
}

// A key button keeps the focus where it was (the composer keeps its keyboard up).
const keepFocus = (e: Event) => e.preventDefault();

function KeyRow({ v, offline, composer }: { v: LiveView | undefined; offline: boolean; composer: string }): JSX.Element {
  const access = useAccess();
  const [latch, setLatch] = useLatch();
  const off = offline || access.readOnly || v === undefined;
  const why = offline ? NOT_CONNECTED : access.why;
  return (
    // the caps are drawn from data-cap: the name is the key's, as a screen reader says it
    <div class="pt-keys" role="toolbar" aria-label="Terminal keys" aria-controls={composer}>
      {KEY_ROW.map((k) => (
        <button
          key={k.name}
          type="button"
          class="btn btn-small pt-key"
          aria-label={k.name}
          title={why}
          disabled={off}
          onPointerDown={keepFocus}
          onMouseDown={keepFocus}
          onClick={() => v?.type(keyBytes(k, v.term.modes.applicationCursorKeysMode))}
          data-cap={k.label}
        />
      ))}
      <button type="button" class="btn btn-small pt-key" aria-pressed={latch ? "true" : "false"} title={why} disabled={off} onPointerDown={keepFocus} onMouseDown={keepFocus} onClick={() => setLatch(!latch)}>
        Ctrl
      </button>
    </div>
  );
}

// ---- on-screen choices ----

function Choices({ v, offline, why }: { v: LiveView; offline: boolean; why: string | undefined }): JSX.Element | null {
  const [choices, setChoices] = useState<Choice[]>(() => parseChoices(screenRows(v)));
  useEffect(() => {
    const read = () => {
      const next = parseChoices(screenRows(v));
      setChoices((was) => (was.length === next.length && was.every((c, i) => c.n === next[i]!.n && c.label === next[i]!.label) ? was : next));
    };
    read();
    const d = v.term.onWriteParsed(read);
    return () => d.dispose();
  }, [v]);
  if (choices.length === 0) return null;
  const tap = (c: Choice) => {
    // the screen is read again now: a tap meant for what moved on sends nothing
    if (stillShown(c, parseChoices(screenRows(v)))) v.type(String(c.n));
  };
  return (
    <div class="pt-choices" role="group" aria-label="Claude's choices">
      {choices.map((c, i) => (
        <Button key={c.n} small variant={i === 0 ? "primary" : "secondary"} label={c.short} disabledReason={offline ? NOT_CONNECTED : why} onClick={() => tap(c)} />
      ))}
    </div>
  );
}

// ---- composer ----

function Composer({ s, v, offline, setError }: { s: Session; v: LiveView | undefined; offline: boolean; setError: (e: string | undefined) => void }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const key = draftKey(model.machine, s.id);
  const [draft, setDraftState] = useState(() => model.storage.get(key) ?? "");
  const current = useRef(draft);
  const [sending, setSending] = useState(false);
  const [queueing, setQueueing] = useState(false);
  const [latch, setLatch] = useLatch();
  const field = useRef<HTMLTextAreaElement>(null);
  const setDraft = (t: string) => {
    current.current = t;
    setDraftState(t);
    if (t === "") model.storage.remove(key);
    else model.storage.set(key, t);
  };
  useEffect(() => {
    const t = model.storage.get(key) ?? "";
    current.current = t;
    setDraftState(t);
  }, [key]);

  // one row that grows with the text, up to the height the sheet allows
  useLayoutEffect(() => {
    const el = field.current;
    if (el === null) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight + 2}px`;
  }, [draft]);

  const input = (e: Event) => {
    const el = e.currentTarget as HTMLTextAreaElement;
    if (latch) {
      setLatch(false);
      const r = latched(current.current, el.value);
      if ("send" in r) {
        el.value = current.current;
        v?.type(r.send);
        return;
      }
    }
    setDraft(el.value);
  };

  const busy = sending || queueing;
  const send = async () => {
    const text = current.current;
    if (text === "" || offline || busy || v === undefined) return;
    // the size becomes this window's; a window that has it already sends nothing more
    if (v.sizedBy !== v.pool.windowId) v.takeSize();
    // The text goes before the page redraws for it, and Enter right behind it
    // as an input of its own (the host types it only after the text).
    const [typed, entered] = v.sender.typeThen(typedText(text, v.term.modes.bracketedPasteMode), "\r");
    setSending(true);
    setError(undefined);
    v.term.scrollToBottom();
    try {
      try {
        await typed;
      } catch (e) {
        entered.catch(() => {});
        setError(sentence(e, model.machine));
        return;
      }
      try {
        await entered;
      } catch {
        setError(CR_LOST);
      }
      setDraft(afterSend(current.current, text));
    } finally {
      setSending(false);
    }
  };
  const canQueue = s.state !== "idle" && s.state !== "finished";
  const queued = s.queued !== undefined && s.queued !== "";
  const queue = async () => {
    const text = current.current;
    setQueueing(true);
    setError(undefined);
    try {
      await act.queue(model, s, text);
      setDraft(afterSend(current.current, text));
    } catch (e) {
      setError(sentence(e, model.machine));
    } finally {
      setQueueing(false);
    }
  };
  const empty = draft === "";
  const sendWhy = offline ? NOT_CONNECTED : (access.why ?? (empty ? "Type what to send" : queueing ? "Queueing..." : undefined));
  const queueWhy = offline ? NOT_CONNECTED : (access.why ?? (empty ? "Type what to queue" : sending ? "Sending..." : undefined));
  return (
    <div class="pt-compose">
      <textarea
        id="pt-composer"
        ref={field}
        class="input pt-field"
        rows={1}
        aria-label="Type to Claude"
        placeholder="Type to Claude"
        enterkeyhint="send"
        autoCapitalize="off"
        autoComplete="off"
        autoCorrect="off"
        spellcheck={false}
        value={draft}
        readOnly={access.readOnly}
        onInput={input}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            void send();
          }
        }}
      />
      {/* Send keeps the composer focused, so the keyboard stays up and nothing moves under the finger */}
      <div class="pt-compose-actions" onPointerDown={keepFocus} onMouseDown={keepFocus}>
        <Button variant="primary" small label="Send" busy={sending} busyLabel="Sending..." disabledReason={sending ? undefined : sendWhy} onClick={send} />
        {canQueue && <Button small label={queued ? "Replace queued" : "Queue"} busy={queueing} busyLabel="Queueing..." disabledReason={queueing ? undefined : queueWhy} onClick={queue} />}
      </div>
      {canQueue && !queued && <p class="pt-hint">Queue sends what you typed once Claude waits at its prompt, not while it works.</p>}
      {queued && <QueuedPrompt s={s} />}
    </div>
  );
}

// ---- tools ----

function Tools({ s, v, size, setSize, setError }: { s: Session; v: LiveView | undefined; size: number; setSize: (n: number) => void; setError: (e: string | undefined) => void }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const [finding, setFinding] = useState(false);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState(false);
  const [status, setStatus] = useState("");
  const [uploading, setUploading] = useState(false);
  const photo = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (v === undefined) return;
    const d = v.term.onSelectionChange(() => setSelected(v.term.hasSelection()));
    return () => d.dispose();
  }, [v]);
  useEffect(() => () => v?.selectByTouch(false), [v]);
  const select = () => {
    const on = !selecting;
    setSelecting(on);
    setStatus("");
    // a selection starts from the finger, not from what find picked
    v?.term.clearSelection();
    v?.selectByTouch(on);
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(v?.term.getSelection() ?? "");
      setStatus("Copied.");
    } catch {
      setStatus("The browser did not allow copying.");
    }
  };
  const textSize = () => {
    const n = nextTextSize(size);
    model.storage.set(KEYS.phoneTextSize, String(n));
    setSize(n);
  };
  const attach = (f: File) => {
    setUploading(true);
    setError(undefined);
    act
      .attachImage(model, s, f)
      .catch((e: unknown) => setError(sentence(e, model.machine)))
      .finally(() => setUploading(false));
  };
  const owner = !model.watchOnly;
  const ro = access.readOnly;
  const interruptWhy = act.interruptReason(s);
  const exited = s.state === "exited";
  return (
    <>
      {finding && v !== undefined && <FindBar v={v} />}
      <div class="pt-tools" role="toolbar" aria-label="Tools">
        {v !== undefined && (
          <>
            <Button small label="Find" pressed={finding} onClick={() => setFinding(!finding)} />
            <Button small label="Select" pressed={selecting} onClick={select} />
            {selecting && <Button small label="Copy" disabledReason={selected ? undefined : "Drag over the text to select it"} onClick={copy} />}
            <Button small label="Text size" hint={`${size} px`} aria-label={`Text size, ${size} px`} onClick={textSize} />
          </>
        )}
        {owner && (
          <>
            <Button small label="Attach photo" busy={uploading} busyLabel="Uploading..." disabledReason={access.why ?? act.attachReason(s)} onClick={() => photo.current?.click()} />
            <input
              ref={photo}
              type="file"
              class="sr-only"
              tabIndex={-1}
              aria-hidden="true"
              accept={act.IMAGE_TYPES.join(",")}
              onChange={(e) => {
                const el = e.currentTarget as HTMLInputElement;
                const f = el.files?.[0];
                el.value = "";
                if (f !== undefined) attach(f);
              }}
            />
          </>
        )}
        {owner && (
          <>
            {s.termId !== undefined && s.termId !== "" && <Button small label="Interrupt" disabledReason={access.why ?? interruptWhy} onClick={() => model.attempt(() => act.interrupt(model, s.id))} />}
            <Button small label="Rename..." disabledReason={access.why} onClick={() => act.rename(model, s)} />
            <Button small label={s.pinned ? "Unpin" : "Pin to top"} disabledReason={access.why} onClick={() => act.pin(model, s)} />
            <Button small variant="danger" label={exited ? "Remove from list..." : "End session..."} disabledReason={ro ? access.why : undefined} onClick={() => act.end(model, s)} />
          </>
        )}
      </div>
      <p class="pt-status" role="status" aria-live="polite">
        {status}
      </p>
    </>
  );
}

function FindBar({ v }: { v: LiveView }): JSX.Element {
  const [text, setText] = useState("");
  const [matches, setMatches] = useState("");
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    const off = v.on("matches", setMatches);
    return () => {
      off();
      v.stopFind();
    };
  }, [v]);
  const find = (backwards: boolean) => void v.find(text, backwards);
  return (
    <div class="pt-find" role="search">
      <input
        ref={field}
        type="search"
        class="input pt-find-field"
        aria-label="Find in terminal"
        placeholder="Find in terminal"
        enterkeyhint="search"
        autoCapitalize="off"
        autoComplete="off"
        autoCorrect="off"
        spellcheck={false}
        value={text}
        onInput={(e) => {
          const t = (e.currentTarget as HTMLInputElement).value;
          setText(t);
          // each input searches again from the newest output backwards
          v.term.clearSelection();
          v.term.scrollToBottom();
          void v.find(t, true);
        }}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          find(!e.shiftKey);
        }}
      />
      <Button small label="Previous" onClick={() => find(true)} />
      <Button small label="Next" onClick={() => find(false)} />
      <span class="pt-matches" role="status" aria-live="polite">
        {visible(matches)}
      </span>
    </div>
  );
}
