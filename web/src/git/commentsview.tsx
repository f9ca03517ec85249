// Review comments in a diff view: line numbers that start a draft, the drafts'
// editor, each comment under its last line, and the comments bar that steps
// between them and sends the drafts to the session working in the worktree.

import { createContext, type JSX } from "preact";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Session } from "../proto.gen";
import { sessionName } from "../notify/sentences";
import { sentence } from "../ui/sentences";
import type { LineRange, ReviewComment } from "../proto.gen";
import { queueAfter } from "../sessions/actions";
import { Button } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import type { DiffRow, FileDiff } from "./diff";
import {
  barFacts,
  byPlace,
  extendDraft,
  openChangedText,
  type Placement,
  placeAll,
  placedAt,
  reviewPrompt,
  sentLine,
  sentText,
  sessionNote,
  type Side,
  type SideTexts,
  sideTexts,
  whereOf,
} from "./comments";
import { plural } from "./git";
import "../theme/views.css";
import { Sessions } from "../sessions/service";
import { useService } from "../ui/service";

export interface Commenting {
  comments: ReviewComment[];
  placed: Map<string, Placement>;
  draft: LineRange | undefined;
  canComment: boolean;
  click(path: string, side: Side, line: number, shift: boolean): void;
  cancelDraft(): void;
  save(body: string): Promise<void>;
  edit(c: ReviewComment, body: string): Promise<void>;
  remove(c: ReviewComment): Promise<void>;
  resolve(ids: string[], on: boolean): Promise<void>;
  send(s: Session): Promise<void>;
  sessions: Session[];
}

const Ctx = createContext<Commenting | undefined>(undefined);
export const CommentsProvider = Ctx.Provider;

const anchorId = (path: string, side: string, line: number) => `${side}:${line}:${path}`;
const rowSide = (r: DiffRow): Side => (r.kind === "del" ? "old" : "new");
const rowLine = (r: DiffRow): number => (r.kind === "del" ? r.old! : r.new!);

function focusSoon(sel: string, root: ParentNode = document): void {
  requestAnimationFrame(() => root.querySelector<HTMLElement>(sel)?.focus());
}

// The comments of a worktree, read again on "review.changed" of its project;
// every change answers the whole list, which replaces the one shown.
export function useComments(projectId: string | undefined, checkout: string, files: ReadonlyMap<string, FileDiff | undefined>, whole: boolean, folder: string): Commenting {
  const model = useModel();
  const access = useAccess();
  const conn = useStore((s) => s.conn.kind);
  const sessions = useService(Sessions, (s) => s.sessions);
  const [comments, setComments] = useState<ReviewComment[]>([]);
  const [draft, setDraft] = useState<LineRange | undefined>(undefined);
  const [reads, setReads] = useState(0);
  const seq = useRef(0);
  const can = !access.watchOnly && projectId !== undefined;

  useEffect(() => {
    if (!can || conn !== "connected") return;
    const mine = ++seq.current;
    model.host.call("review.comments", { projectId, checkout }).then(
      (r) => mine === seq.current && setComments(r.comments),
      () => {},
    );
  }, [can, conn, projectId, checkout, reads]);
  useEffect(() => model.host.on("review.changed", (d) => (d as { projectId?: string } | undefined)?.projectId === projectId && setReads((n) => n + 1)), [projectId]);

  const placed = useMemo(() => placeAll(comments, files, whole), [comments, files, whole]);
  const take = (r: { comments: ReviewComment[] }) => {
    seq.current++;
    setComments(r.comments);
  };
  const at = { projectId: projectId ?? "", checkout };
  const textsOf = (path: string): SideTexts => sideTexts(files.get(path));
  const working = (sessions ?? []).filter((s) => s.projectId === projectId && s.checkout === folder && s.state !== "exited");

  return {
    comments,
    placed,
    draft,
    canComment: can && !access.readOnly,
    click: (path, side, line, shift) => setDraft((d) => extendDraft(d, path, side, line, shift, textsOf(path))),
    cancelDraft: () => {
      const d = draft;
      setDraft(undefined);
      if (d !== undefined) focusSoon(`[data-anchor="${CSS.escape(anchorId(d.path, d.side, d.endLine))}"]`);
    },
    save: async (body) => {
      if (draft === undefined) return;
      take(await model.host.call("review.addComment", { ...at, ...draft, body }));
      const d = draft;
      setDraft(undefined);
      focusSoon(`[data-anchor="${CSS.escape(anchorId(d.path, d.side, d.endLine))}"]`);
    },
    edit: async (c, body) => take(await model.host.call("review.editComment", { ...at, id: c.id, body })),
    remove: async (c) => {
      // The focus goes to a neighbouring comment, else back to the line.
      const shown = comments.filter((x) => placed.has(x.id)).sort((a, b) => byPlace(placedAt(a, placed), placedAt(b, placed)));
      const i = shown.findIndex((x) => x.id === c.id);
      const next = shown[i + 1] ?? shown[i - 1];
      take(await model.host.call("review.deleteComments", { ...at, ids: [c.id] }));
      const p = placed.get(c.id);
      focusSoon(next !== undefined ? `[data-comment="${CSS.escape(next.id)}"]` : `[data-anchor="${CSS.escape(anchorId(c.path, c.side, p !== undefined && p !== "outdated" ? p.endLine : c.endLine))}"]`);
    },
    resolve: async (ids, on) => {
      take(await model.host.call("review.resolveComments", { ...at, ids, resolved: on }));
      const one = comments.find((c) => c.id === ids[0]);
      if (ids.length === 1 && one !== undefined) model.announcer.announce(`${on ? "Resolved" : "Reopened"} the comment on ${whereOf(placedAt(one, placed))}.`);
    },
    send: async (s) => {
      const drafts = comments.filter((c) => (c.sentAt ?? "") === "");
      if (drafts.length === 0) return;
      const said = await queueAfter(model, s, reviewPrompt(drafts, placed));
      take(await model.host.call("review.markSent", { ...at, ids: drafts.map((c) => c.id), to: sessionName(s) }));
      model.announcer.announce(`${plural(drafts.length, "comment")}: ${said} Resolve each once it is dealt with.`);
    },
    sessions: working,
  };
}

export function useCommenting(): Commenting | undefined {
  return useContext(Ctx);
}

// A line number: a button that starts (or, with Shift, extends) a draft.
// A line number's comment anchor: on its own side only, and with `only` on changed lines only.
export function lineAnchor(c: Commenting | undefined, path: string, r: DiffRow, which: "old" | "new", only?: boolean): { label: string; id: string; drafting: boolean } | undefined {
  const n = which === "old" ? r.old : r.new;
  const side = rowSide(r);
  if (c === undefined || !c.canComment || n === undefined || side !== which || (only === true && r.kind === "context")) return undefined;
  const d = c.draft;
  const drafting = d !== undefined && d.path === path && d.side === side && n >= d.line && n <= d.endLine;
  return { label: side === "old" ? `Comment on removed line ${n}` : `Comment on line ${n}`, id: anchorId(path, side, n), drafting };
}

// A click on a row's anchor.
export function anchorClick(c: Commenting | undefined, path: string, r: DiffRow, shift: boolean): void {
  c?.click(path, rowSide(r), rowLine(r), shift);
}

export function LineNumber({ path, r, which, only }: { path: string; r: DiffRow; which: "old" | "new"; only?: boolean }): JSX.Element {
  const c = useCommenting();
  const n = which === "old" ? r.old : r.new;
  const a = lineAnchor(c, path, r, which, only);
  if (a === undefined) return <td class="diff-num">{n ?? ""}</td>;
  return (
    <td class="diff-num">
      <button
        type="button"
        class={`diff-anchor${a.drafting ? " is-drafting" : ""}`}
        data-anchor={a.id}
        aria-label={a.label}
        title="Comment on this line. Shift-click another to comment on the lines between."
        onClick={(e) => anchorClick(c, path, r, e.shiftKey)}
      >
        {n}
      </button>
    </td>
  );
}

// What stands under a row: the comments ending on its line and the draft's editor; null when nothing does.
export function belowLine(c: Commenting | undefined, path: string, r: DiffRow): JSX.Element | null {
  if (c === undefined) return null;
  const side = rowSide(r);
  const line = rowLine(r);
  const here = c.comments.filter((x) => {
    const p = c.placed.get(x.id);
    return x.path === path && p !== undefined && p !== "outdated" && x.side === side && p.endLine === line;
  });
  const d = c.draft;
  const drafting = d !== undefined && d.path === path && d.side === side && d.endLine === line;
  if (here.length === 0 && !drafting) return null;
  return (
    <div class={`diff-comments is-${side}`}>
      {here.map((x) => (
        <CommentCard key={x.id} c={x} />
      ))}
      {drafting && <CommentEditor label="Comment" onSave={(b) => c.save(b)} onCancel={() => c.cancelDraft()} />}
    </div>
  );
}

export function AfterRow({ path, r, cols }: { path: string; r: DiffRow; cols: number }): JSX.Element | null {
  const c = useCommenting();
  const below = belowLine(c, path, r);
  if (below === null) return null;
  return (
    <tr class={`diff-comments is-${rowSide(r)}`}>
      <td colSpan={cols}>{below.props.children}</td>
    </tr>
  );
}

function CommentEditor({ label, start = "", onSave, onCancel }: { label: string; start?: string; onSave: (body: string) => Promise<void>; onCancel: () => void }): JSX.Element {
  const model = useModel();
  const [body, setBody] = useState(start);
  const [error, setError] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => area.current?.focus(), []);
  const save = async () => {
    if (body.trim() === "" || busy) return;
    setBusy(true);
    setError(undefined);
    try {
      await onSave(body);
    } catch (e) {
      setError(sentence(e, model.machine));
      setBusy(false);
    }
  };
  return (
    <div class="comment-editor">
      <textarea
        ref={area}
        class="comment-input"
        aria-label="Write a comment"
        placeholder="Write a comment"
        rows={3}
        value={body}
        onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void save();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      {error !== undefined && <p class="comment-error" role="alert">{error}</p>}
      <div class="comment-buttons">
        <Button small variant="primary" label={label} busy={busy} busyLabel="Saving..." {...(body.trim() === "" ? { disabledReason: "Write a comment" } : {})} onClick={save} />
        <Button small label="Cancel" onClick={onCancel} />
      </div>
    </div>
  );
}

export function CommentCard({ c: x, outdated }: { c: ReviewComment; outdated?: boolean }): JSX.Element {
  const c = useCommenting()!;
  const model = useModel();
  const [editing, setEditing] = useState(false);
  const sent = (x.sentAt ?? "") !== "";
  const where = whereOf(placedAt(x, c.placed));
  const act = (work: () => Promise<void>) => model.attempt(work);
  return (
    <article class={`comment${x.resolved === true ? " is-resolved" : ""}`} data-comment={x.id} tabIndex={-1} aria-label={`Comment on ${where}`}>
      {outdated === true && <p class="comment-where">{visible(`${where}, outdated: these lines have changed since`)}</p>}
      {editing ? (
        <CommentEditor
          label="Save"
          start={x.body}
          onSave={async (b) => {
            await c.edit(x, b);
            setEditing(false);
          }}
          onCancel={() => setEditing(false)}
        />
      ) : (
        <p class="comment-body">{visible(x.body)}</p>
      )}
      {!editing && (
        <div class="comment-foot">
          {sent && <span class="comment-sent">{visible(sentLine(x, new Date()))}</span>}
          {c.canComment && !sent && <Button small variant="link" label="Edit" aria-label={`Edit the comment on ${where}`} onClick={() => setEditing(true)} />}
          {c.canComment && !sent && <Button small variant="link" label="Delete" aria-label={`Delete the comment on ${where}`} onClick={() => act(() => c.remove(x))} />}
          {c.canComment && sent && (
            <Button small variant="link" label={x.resolved === true ? "Reopen" : "Resolve"} aria-label={`${x.resolved === true ? "Reopen" : "Resolve"} the comment on ${where}`} onClick={() => act(() => c.resolve([x.id], x.resolved !== true))} />
          )}
        </div>
      )}
    </article>
  );
}

// The comments in the order they are stepped through: placed and outdated ones.
export function stepOrder(c: Commenting): ReviewComment[] {
  return c.comments.filter((x) => c.placed.has(x.id)).sort((a, b) => byPlace(placedAt(a, c.placed), placedAt(b, c.placed)));
}

// The bar over the diff: stepping, what became of the sent comments, the
// outdated ones, and sending the drafts. `reveal` renders a folded file.
export function CommentsBar({ reveal, root }: { reveal?: (path: string) => void; root: { current: HTMLElement | null } }): JSX.Element | null {
  const c = useCommenting();
  const model = useModel();
  const allSessions = useService(Sessions, (s) => s.sessions);
  const [at, setAt] = useState<number | undefined>(undefined);
  const [pick, setPick] = useState<string | undefined>(undefined);
  const pending = useRef<string | undefined>(undefined);
  useEffect(() => {
    const id = pending.current;
    if (id === undefined) return;
    const el = root.current?.querySelector<HTMLElement>(`[data-comment="${CSS.escape(id)}"]`);
    if (el === null || el === undefined) return;
    pending.current = undefined;
    el.focus();
    el.scrollIntoView({ block: "center" });
  });
  if (c === undefined || c.comments.length === 0) return null;
  const order = stepOrder(c);
  const facts = barFacts(c.comments, c.placed);
  const outdated = order.filter((x) => c.placed.get(x.id) === "outdated");
  const lastSession = facts.last === undefined ? undefined : (allSessions ?? []).find((s) => sessionName(s) === facts.last!.sentTo && s.state !== "exited");
  const note = facts.last === undefined || facts.open === 0 ? undefined : sessionNote(lastSession, facts.last.sentTo ?? "", facts.last.sentAt ?? "");
  const chosen = c.sessions.find((s) => s.id === pick) ?? c.sessions[0];

  const step = (by: number) => {
    if (order.length === 0) return;
    const cur = at ?? (by > 0 ? -1 : order.length);
    const to = cur + by;
    if (to < 0) return model.announcer.announce("This is the first comment.");
    if (to >= order.length) return model.announcer.announce("This is the last comment.");
    setAt(to);
    const x = order[to]!;
    pending.current = x.id;
    reveal?.(x.path);
    model.announcer.announce(`Comment ${to + 1} of ${order.length}, on ${whereOf(placedAt(x, c.placed))}.`);
  };

  return (
    <section class="comments-bar" aria-label="Review comments" data-comments-bar="">
      <div class="comments-step">
        <span class="comments-count">{at === undefined || at >= order.length ? plural(c.comments.length, "comment") : `Comment ${at + 1} of ${order.length}`}</span>
        <Button small variant="link" label="Previous comment" hint="Alt+Shift+Up" onClick={() => step(-1)} data-step="-1" />
        <Button small variant="link" label="Next comment" hint="Alt+Shift+Down" onClick={() => step(1)} data-step="1" />
      </div>
      {facts.sent > 0 && <p class="comments-sent">{visible(`${sentText(facts.sent, facts.open)}${note !== undefined ? `. ${note}.` : ""}`)}</p>}
      {facts.openChanged.length > 0 && (
        <p class="comments-changed">
          {openChangedText(facts.openChanged.length)}
          {c.canComment && (
            <Button small variant="link" label={facts.openChanged.length === 1 ? "Resolve it" : `Resolve all ${facts.openChanged.length}`} onClick={() => model.attempt(() => c.resolve(facts.openChanged.map((x) => x.id), true))} />
          )}
        </p>
      )}
      {outdated.length > 0 && (
        <div class="comments-outdated">
          {outdated.map((x) => (
            <CommentCard key={x.id} c={x} outdated />
          ))}
        </div>
      )}
      {facts.drafts.length > 0 && (
        <div class="comments-send">
          <span>{plural(facts.drafts.length, "draft comment")}</span>
          {c.sessions.length > 1 && (
            <label class="comments-session">
              Session
              <select value={chosen?.id} onChange={(e) => setPick((e.target as HTMLSelectElement).value)}>
                {c.sessions.map((s) => (
                  <option key={s.id} value={s.id}>
                    {visible(sessionName(s))}
                  </option>
                ))}
              </select>
            </label>
          )}
          {c.canComment && (
            <Button
              small
              variant="primary"
              label={chosen === undefined ? "Send" : `Send to ${sessionName(chosen)}`}
              busyLabel="Sending..."
              {...(chosen === undefined ? { disabledReason: "No session works in this worktree" } : {})}
              onClick={() => model.attempt(() => c.send(chosen!))}
            />
          )}
        </div>
      )}
    </section>
  );
}

// Alt+Shift+Down / Alt+Shift+Up step between comments through the bar's buttons.
export function commentKeys(e: KeyboardEvent, root: HTMLElement | null): boolean {
  if (!e.altKey || !e.shiftKey || e.ctrlKey || e.metaKey || (e.key !== "ArrowDown" && e.key !== "ArrowUp")) return false;
  const b = root?.querySelector<HTMLElement>(`[data-comments-bar] [data-step="${e.key === "ArrowDown" ? "1" : "-1"}"]`);
  if (b === null || b === undefined) return false;
  e.preventDefault();
  b.click();
  return true;
}
