// A picked team node's message box and what its helpers returned to it.
// Messages and answers come from models: they go into text nodes only.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { Session } from "../proto.gen";
import type { HelperResult } from "../proto.gen";
import * as act from "../sessions/actions";
import { plural } from "../sessions/vocab";
import { Button, OwnerButton } from "../ui/button";
import { useModel } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import type { TeamNode } from "./tree";
import "../theme/views.css";

// Typed into the session once it waits at its prompt, after what is queued.
export function MessageBox({ node }: { node: TeamNode }): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const s = node.session;
  if (s === undefined || !node.open || node.state === "exited" || access.watchOnly) return null;
  const id = `message-${node.id}`;
  const send = async () => {
    if (text.trim() === "" || busy) return;
    setBusy(true);
    await model.attempt(async () => {
      model.announcer.announce(await act.queueAfter(model, s, text));
      setText("");
    });
    setBusy(false);
  };
  return (
    <form
      class="team-message"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <label class="field-label" for={id}>
        {visible(`Message to ${node.name}`)}
      </label>
      <textarea id={id} class="input" rows={2} value={text} aria-describedby={`${id}-hint`} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
      <span id={`${id}-hint`} class="field-hint">
        Typed into its session as soon as it waits at its prompt. Its reply is in its session.
      </span>
      <div class="form-buttons">
        <Button label="Send" small variant="primary" submit busy={busy} busyLabel="Sending..." {...(access.why !== undefined ? { disabledReason: access.why } : text.trim() === "" ? { disabledReason: "Type a message" } : {})} />
      </div>
    </form>
  );
}

export const READ_PROMPT = "Read what your helpers returned, then carry on.";

// Why "Send to <name> now" cannot act, or undefined.
export function sendNowReason(s: Session | undefined, name: string): string | undefined {
  if (s === undefined || s.state === "exited") return `${name} is not running`;
  if ((s.queued !== undefined && s.queued !== "")) return `${name} has a prompt queued, and gets the answers with it`;
  return undefined;
}

export function resultLine(r: HelperResult): string {
  return `${r.branch}, ${plural(r.commits.length, "commit")}, ${plural(r.files.length, "file")}${r.readByParent ? "" : ", waiting to be read"}`;
}

async function sendNow(model: AppModel, s: Session, unread: number): Promise<void> {
  await act.queue(model, s, READ_PROMPT);
  model.announcer.announce(`${s.name} gets ${unread === 1 ? "the answer" : `the ${unread} answers`} as soon as it waits at its prompt.`);
}

// What the node's helpers returned; read again whenever the team changes.
export function Results({ node, actions }: { node: TeamNode; actions: (helper: TeamNode | undefined, r: HelperResult) => JSX.Element | null }): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const data = useData((h) => h.call("team.results", { id: node.id }), [node.id], { skip: access.watchOnly, follow: ["team.changed"] });
  const [sending, setSending] = useState(false);
  if (access.watchOnly) return null;
  if (data.error !== undefined && data.value === undefined)
    return (
      <Banner tone="error" title={visible(`Cannot read what was returned to ${node.name}`)} actions={<Button small label="Try again" onClick={() => data.again()} />}>
        {visible(data.error)}
      </Banner>
    );
  const list = data.value?.results ?? [];
  if (list.length === 0) return null;
  const unread = list.filter((r) => !r.readByParent).length;
  const s = node.session;
  const why = sending ? "Sending..." : sendNowReason(node.open ? s : undefined, node.name);
  return (
    <section class="team-results" aria-label={visible(`Returned to ${node.name}`)}>
      <h3 class="team-side-title">{visible(`Returned to ${node.name}`)}</h3>
      {unread > 0 && (
        <OwnerButton
          small
          label={visible(`Send to ${node.name} now`)}
          hint={visible(`Ask ${node.name} to read ${unread === 1 ? "it" : "them"} now, not at its next turn`)}
          {...(why !== undefined ? { disabledReason: visible(why) } : {})}
          onClick={async () => {
            if (s === undefined) return;
            setSending(true);
            await model.attempt(() => sendNow(model, s, unread));
            setSending(false);
          }}
        />
      )}
      <ul class="team-result-list">
        {list.map((r) => {
          const helper = node.children.find((k) => k.id === r.sessionId);
          return (
            <li class="team-result" key={r.sessionId}>
              <p class="team-result-head">
                <strong>{visible(helper?.name ?? r.sessionId)}</strong> <span>{visible(resultLine(r))}</span>
              </p>
              <p class="team-result-answer">{visible(r.finalMessage.trim() === "" ? "No final answer." : r.finalMessage)}</p>
              {actions(helper, r)}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
