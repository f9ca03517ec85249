// The "review" tab: a worktree's branch against the branch it merges into, every
// file in one scrolling diff with viewed marks, large reviews rendered as they
// scroll near (Ctrl+F renders all, so the browser's find sees every line), and
// single changes undone in the worktree.

import type { JSX } from "preact";
import { Fragment } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import type { MergeState, ReviewFile } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import type { TabViewProps } from "../desk/registry";
import { type FileDiff, type Hunk, parseDiff } from "./diff";
import { baseName, plural } from "./git";
import { sessionName } from "../notify/sentences";
import { KEYS } from "../app/storage";
import { AfterRow, CommentsBar, CommentsProvider, LineNumber, commentKeys, useComments } from "./commentsview";
import "../theme/views.css";
import { Sessions } from "../sessions/service";
import { useService } from "../ui/service";

export const LAZY_TOTAL = 1500; // beyond this many diff lines the review renders lazily
export const FIRST_LINES = 300; // lines rendered at first
export const LARGE_FILE = 1000; // a file over this stays folded until asked
const NEAR_PX = 1200;
const VIEWED_MAX = 500;

export interface ReviewEntry {
  file: ReviewFile;
  diff?: FileDiff;
  lines: number; // diff rows, 0 when viewed
  blobs: string; // the "index a..b" pair, the viewed mark
}

const busyState = (state: string) => state === "working" || state === "starting";

const blobsOf = (d: FileDiff | undefined) => d?.head.find((l) => l.startsWith("index "))?.slice(6).split(" ")[0] ?? "";
const rowsOf = (d: FileDiff | undefined) => (d?.hunks ?? []).reduce((n, h) => n + h.rows.length + 1, 0);

export function entriesOf(files: readonly ReviewFile[], diff: string, viewed: ReadonlyMap<string, string>): ReviewEntry[] {
  const diffs = parseDiff(diff);
  const byPath = new Map<string, FileDiff>();
  for (const d of diffs) byPath.set(d.newPath !== "" ? d.newPath : d.oldPath, d);
  return files.map((file) => {
    const d = byPath.get(file.path);
    const blobs = blobsOf(d);
    const isViewed = viewed.get(file.path) === blobs && blobs !== "";
    return { file, ...(d !== undefined ? { diff: d } : {}), lines: isViewed ? 0 : rowsOf(d), blobs };
  });
}

// Which files render at first: all when small; else files in order until FIRST_LINES are reached, never a large file.
export function firstRendered(entries: readonly ReviewEntry[]): Set<string> {
  const total = entries.reduce((n, e) => n + e.lines, 0);
  const out = new Set<string>();
  if (total <= LAZY_TOTAL) {
    for (const e of entries) if (e.lines <= LARGE_FILE) out.add(e.file.path);
    return out;
  }
  let shown = 0;
  for (const e of entries) {
    if (shown >= FIRST_LINES) break;
    if (e.lines > LARGE_FILE) break;
    out.add(e.file.path);
    shown += e.lines;
  }
  return out;
}

export function readViewed(raw: string | undefined): Map<string, string> {
  try {
    const v: unknown = JSON.parse(raw ?? "[]");
    const out = new Map<string, string>();
    if (Array.isArray(v)) for (const p of v) if (Array.isArray(p) && typeof p[0] === "string" && typeof p[1] === "string") out.set(p[0], p[1]);
    return out;
  } catch {
    return new Map();
  }
}

export function writeViewed(m: ReadonlyMap<string, string>): string {
  return JSON.stringify([...m.entries()].slice(-VIEWED_MAX));
}

// "line <n>", "lines <a> to <b>" over the hunk's lines that are not removed, or "near line <n>".
export function hunkWhere(h: Hunk): string {
  const lines = h.rows.filter((r) => r.kind === "add").map((r) => r.new!);
  if (lines.length === 0) return `near line ${Math.max(1, h.newStart)}`;
  const a = Math.min(...lines);
  const b = Math.max(...lines);
  return a === b ? `line ${a}` : `lines ${a} to ${b}`;
}

// The hunk's lines as the host compares them: signed, CRs dropped, no last line end.
export const signed = (h: Hunk) => h.rows.map((r) => (r.kind === "add" ? "+" : r.kind === "del" ? "-" : " ") + r.text.replace(/\r$/, "")).join("\n");

function HunkRows({ h, path }: { h: Hunk; path: string }): JSX.Element {
  return (
    <table class="diff-lines">
      <tbody>
        <tr class="diff-row is-hunk">
          <td class="diff-num" />
          <td class="diff-num" />
          <td class="diff-sign" />
          <td class="diff-text hunk-range">{h.header.replace(/^(@@[^@]*@@).*$/, "$1")}</td>
        </tr>
        {h.rows.map((r, j) => (
          <Fragment key={j}>
            <tr class={`diff-row is-${r.kind}`}>
              <LineNumber path={path} r={r} which="old" />
              <LineNumber path={path} r={r} which="new" />
              <td class="diff-sign">{r.kind === "add" ? "+" : r.kind === "del" ? "−" : " "}</td>
              <td class="diff-text">{visible(r.text)}</td>
            </tr>
            <AfterRow path={path} r={r} cols={4} />
          </Fragment>
        ))}
      </tbody>
    </table>
  );
}

export function BranchDiff({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const checkout = String(tab.checkout ?? "");
  const { projectId, conn } = useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind }));
  const [m, setM] = useState<{ s?: MergeState; error?: string }>({});
  const [reads, setReads] = useState(0);
  const key = `quillmere.viewed.${projectId ?? ""}:${checkout}`;
  const [viewed, setViewed] = useState(() => readViewed(model.storage.get(key)));
  const [unkept, setUnkept] = useState(false); // the device refused the marks
  const [shown, setShown] = useState<Set<string>>(new Set());
  const [all, setAll] = useState(false);
  const [opened, setOpened] = useState<Set<string>>(new Set()); // large files asked for
  const [, setFocusTick] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const [ignoreSpace, setIgnoreSpace] = useState(() => model.storage.get(KEYS.reviewIgnoreSpace) === "1");
  const lastShown = useRef(-1);
  // A place to focus once it renders: a file's head, a change, a line.
  const pending = useRef<string | undefined>(undefined);
  const wanted = typeof tab.path === "string" ? tab.path : "";
  const working = useService(Sessions, (st) => (st.sessions ?? []).filter((x) => x.projectId === projectId && x.checkout === checkout && busyState(x.state)).map((x) => x.id).join(","));
  const wasWorking = useRef(working);

  useEffect(() => {
    if (conn !== "connected" || projectId === undefined || access.watchOnly) return;
    let live = true;
    model.host.call("vcs.mergePreview", { projectId, checkout, ...(ignoreSpace ? { ignoreSpace: true } : {}) }).then(
      (s) => live && setM({ s }),
      (e) => live && setM({ error: sentence(e, model.machine) }),
    );
    return () => {
      live = false;
    };
  }, [conn, projectId, checkout, reads, ignoreSpace]);
  useEffect(() => {
    const offs = [
      model.host.on("check.changed", () => setReads((n) => n + 1)),
      model.host.on("vcs.changed", (d) => (d as { projectId?: string } | undefined)?.projectId === projectId && setReads((n) => n + 1)),
    ];
    return () => offs.forEach((f) => f());
  }, [projectId]);
  // A session working in the worktree that stops has changed it: read again.
  useEffect(() => {
    const before = wasWorking.current.split(",").filter(Boolean);
    wasWorking.current = working;
    const now = new Set(working.split(","));
    if (before.some((id) => !now.has(id))) setReads((n) => n + 1);
  }, [working]);
  // Opened for a file: that file is rendered, scrolled to and focused.
  useEffect(() => {
    if (wanted === "") return;
    setOpened((o) => new Set(o).add(wanted));
    pending.current = `section[data-path="${CSS.escape(wanted)}"] .review-file-head`;
  }, [wanted]);
  useEffect(() => {
    const sel = pending.current;
    const el = sel === undefined ? null : root.current?.querySelector<HTMLElement>(sel);
    if (el === null || el === undefined) return;
    pending.current = undefined;
    el.focus();
    el.scrollIntoView({ block: "start" });
  });

  const s = m.s;
  const entries = useMemo(() => (s === undefined ? [] : entriesOf(s.diffFiles, s.diff, viewed)), [s, viewed]);
  const first = firstRendered(entries);
  const diffs = useMemo(() => new Map(entries.map((e) => [e.file.path, e.diff])), [s]);
  const commenting = useComments(projectId, checkout, diffs, true, checkout);

  // Ctrl+F (Cmd+F) renders everything, so the browser's find sees every line.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f" && root.current?.isConnected) setAll(true);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  // Placeholders render once they come within 1200 px of the view.
  useEffect(() => {
    const el = root.current;
    if (el === null || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver(
      (items) => {
        const near = items.filter((i) => i.isIntersecting).map((i) => (i.target as HTMLElement).dataset.path ?? "");
        if (near.length > 0) setShown((old) => new Set([...old, ...near]));
      },
      { root: el, rootMargin: `${NEAR_PX}px 0px` },
    );
    for (const p of el.querySelectorAll<HTMLElement>(".review-placeholder[data-lazy]")) io.observe(p);
    return () => io.disconnect();
  });

  if (access.watchOnly) return <p class="placeholder">Only an Owner device can do this.</p>;
  if (m.error !== undefined) return <p class="placeholder review-error">{m.error}</p>;
  if (s === undefined) return <p class="placeholder" role="status">Reading the branch...</p>;
  if (s.branch === s.into) return <p class="placeholder">{`This is ${s.into}. There is nothing to merge.`}</p>;

  const mark = (e: ReviewEntry, on: boolean) => {
    const next = new Map(viewed);
    next.delete(e.file.path);
    if (on) next.set(e.file.path, e.blobs);
    setViewed(next);
    setUnkept(!model.storage.set(key, writeViewed(next)));
  };
  const viewedCount = entries.filter((e) => viewed.get(e.file.path) === e.blobs && e.blobs !== "").length;
  const changedSince = entries.filter((e) => viewed.has(e.file.path) && viewed.get(e.file.path) !== e.blobs).length;

  // The next file changed since it was viewed, after the last one shown, wrapping.
  const nextChanged = () => {
    const changed = entries.map((e, i) => (viewed.has(e.file.path) && viewed.get(e.file.path) !== e.blobs ? i : -1)).filter((i) => i >= 0);
    const i = changed.find((x) => x > lastShown.current) ?? changed[0];
    if (i === undefined) return;
    lastShown.current = i;
    const path = entries[i]!.file.path;
    root.current?.querySelector<HTMLElement>(`section[data-path="${CSS.escape(path)}"]`)?.scrollIntoView({ block: "start" });
  };
  const toggleSpace = (on: boolean) => {
    setIgnoreSpace(on);
    if (on) model.storage.set(KEYS.reviewIgnoreSpace, "1");
    else model.storage.remove(KEYS.reviewIgnoreSpace);
  };

  const undo = (e: ReviewEntry, h: Hunk, i: number) => {
    const name = baseName(e.file.path);
    const where = hunkWhere(h);
    const place = baseName(checkout);
    const go = async () => {
      await model.host.call("vcs.undoHunk", { projectId: projectId ?? "", checkout, path: e.file.path, into: s.intoCommit, commit: s.commit, hunk: i, lines: signed(h) });
      model.announcer.announce(`Undid the change to ${name} in ${place}. Commit it there, or tell the session.`);
      setReads((n) => n + 1);
    };
    // A session running there may write its old text back: asked once more.
    const running = (model.services.get(Sessions).store.get().sessions ?? []).filter((x) => x.projectId === projectId && x.checkout === checkout && x.state !== "exited");
    const again = () =>
      model.openDialog({
        kind: "confirm",
        title: `Undo it while ${running.length === 1 ? sessionName(running[0]) : `${running.length} sessions`} ${running.length === 1 ? "is" : "are"} running?`,
        text: `A running session that still holds the old text of ${name} may write it back on its next save, and an edit it is making may be lost. Pausing the session first is safer.`,
        action: "Undo anyway",
        busy: "Undoing...",
        danger: true,
        run: go,
      });
    model.openDialog({
      kind: "confirm",
      title: `Undo this change to ${name}?`,
      text: `Puts ${where} of ${name} back as ${s.into} has them, in ${place}. It is left there as an uncommitted change, which the session working in ${place} sees. Local history keeps the file as it was.`,
      action: running.length > 0 ? "Continue..." : "Undo change",
      busy: "Undoing...",
      danger: true,
      run: running.length > 0 ? again : go,
    });
  };

  // The change keys step between changes across files, the file keys between
  // files, Down and Up between lines from a line number.
  const changes = entries.flatMap((e) => (e.lines === 0 || e.diff === undefined || e.file.cut || e.file.generated ? [] : e.diff.hunks.map((_, i) => ({ path: e.file.path, i }))));
  const onKeys = (ev: KeyboardEvent) => {
    if (commentKeys(ev, root.current)) return;
    const mod = ev.ctrlKey || ev.metaKey;
    const at = document.activeElement;
    if (ev.key === "F7" && mod && !ev.altKey) {
      ev.preventDefault();
      if (changes.length === 0) return;
      const host = at instanceof HTMLElement ? at.closest<HTMLElement>("[data-hunk]") : null;
      const cur = host === null ? -1 : changes.findIndex((c) => `${c.i}:${c.path}` === host.dataset.hunk);
      const to = ev.shiftKey ? (cur < 0 ? changes.length - 1 : cur - 1) : cur + 1;
      if (to < 0) return model.announcer.announce("This is the first change.");
      if (to >= changes.length) return model.announcer.announce("This is the last change.");
      const c = changes[to]!;
      setOpened((o) => (o.has(c.path) ? o : new Set(o).add(c.path)));
      pending.current = `[data-hunk="${CSS.escape(`${c.i}:${c.path}`)}"]`;
      setFocusTick((n) => n + 1);
      model.announcer.announce(`Change ${to + 1} of ${changes.length}, in ${baseName(c.path)}.`);
    } else if (ev.altKey && !ev.shiftKey && !mod && (ev.key === "ArrowDown" || ev.key === "ArrowUp")) {
      ev.preventDefault();
      const sec = at instanceof HTMLElement ? at.closest<HTMLElement>("section.review-file") : null;
      const cur = sec === null ? -1 : entries.findIndex((e) => e.file.path === sec.dataset.path);
      const to = ev.key === "ArrowDown" ? cur + 1 : cur < 0 ? entries.length - 1 : cur - 1;
      if (to < 0) return model.announcer.announce("This is the first changed file.");
      if (to >= entries.length) return model.announcer.announce("This is the last changed file.");
      const path = entries[to]!.file.path;
      pending.current = `section[data-path="${CSS.escape(path)}"] .review-file-head`;
      setFocusTick((n) => n + 1);
      model.announcer.announce(`File ${to + 1} of ${entries.length}: ${baseName(path)}.`);
    } else if (!ev.altKey && !mod && !ev.shiftKey && (ev.key === "ArrowDown" || ev.key === "ArrowUp") && at instanceof HTMLElement && at.classList.contains("diff-anchor")) {
      ev.preventDefault();
      const all = [...(root.current?.querySelectorAll<HTMLElement>(".diff-anchor") ?? [])];
      const next = all[all.indexOf(at) + (ev.key === "ArrowDown" ? 1 : -1)];
      next?.focus();
      next?.scrollIntoView({ block: "nearest" });
    }
  };

  const section = (e: ReviewEntry) => {
    const f = e.file;
    const isViewed = viewed.get(f.path) === e.blobs && e.blobs !== "";
    const changed = viewed.has(f.path) && !isViewed;
    const title = f.from !== undefined && f.from !== "" && f.from !== f.path ? `${f.from} → ${f.path}` : f.path;
    const large = e.lines > LARGE_FILE;
    const render = all || first.has(f.path) || opened.has(f.path) || (shown.has(f.path) && !large);
    let body: JSX.Element | null = null;
    if (isViewed) body = null;
    else if (f.cut || f.generated)
      body = (
        <p class="review-note">
          {f.cut ? "Too large to show here." : "Generated file, not shown."}{" "}
          <Button small variant="link" label="Open it in Compare" aria-label={`Open ${f.path} in Compare`} onClick={() => model.open({ kind: "compareRef", checkout, path: f.path, ref: s.into })} />
        </p>
      );
    else if (f.binary) body = <p class="review-note">{f.from !== undefined && f.from !== "" && f.from !== f.path ? "Renamed. A binary file, whose contents are not shown." : "A binary file, whose contents are not shown."}</p>;
    else if (e.diff === undefined || e.diff.hunks.length === 0) body = <p class="review-note">Renamed, with no other changes.</p>;
    else if (!render)
      body = (
        <div class="review-placeholder" data-path={f.path} {...(!large ? { "data-lazy": "" } : {})} style={{ height: large ? undefined : `${e.lines * 1.5}em` }}>
          {large && (
            <>
              <p class="review-note">{`A large file: ${e.lines} lines.`}</p>
              <Button small label="Show its lines" onClick={() => setOpened((o) => new Set(o).add(f.path))} />
            </>
          )}
        </div>
      );
    else
      body = (
        <>
          {e.diff.hunks.map((h, i) => (
            <div key={i} class="review-hunk" data-hunk={`${i}:${f.path}`} tabIndex={-1}>
              {!access.readOnly && !ignoreSpace && (
                <div class="review-hunk-actions">
                  <OwnerButton small variant="link" label="Undo this change..." aria-label={`Undo this change to ${baseName(f.path)}, ${hunkWhere(h)}...`} onClick={() => undo(e, h, i)} />
                </div>
              )}
              <HunkRows h={h} path={f.path} />
            </div>
          ))}
        </>
      );
    return (
      <section key={f.path} class="review-file" aria-label={title} data-path={f.path}>
        <header class="review-file-head" tabIndex={-1}>
          <h3 class="review-path">{visible(title)}</h3>
          <span class="review-counts">{f.binary ? "binary" : `+${f.added} −${f.removed}`}</span>
          {changed && <span class="review-changed">Changed since viewed</span>}
          <label class="review-viewed">
            <input type="checkbox" checked={isViewed} onChange={(ev) => mark(e, (ev.target as HTMLInputElement).checked)} />
            Viewed
          </label>
        </header>
        {body}
      </section>
    );
  };

  if (entries.length === 0)
    return <p class="placeholder">{s.uncommitted !== "" ? `No commits differ from ${s.into} yet.` : `No differences from ${s.into}`}</p>;
  return (
    <CommentsProvider value={commenting}>
    <div class="review-tab" ref={root} onKeyDown={onKeys}>
      <div class="review-head">
        <p class="review-what">{`${s.branch} into ${s.into}: ${plural(s.commits, "commit")}, ${plural(s.files, "file")}, +${s.added} −${s.removed}`}</p>
        <p class="review-count" aria-live="polite">{`${viewedCount} of ${entries.length} files viewed${changedSince > 0 ? `, ${changedSince} changed since ${changedSince === 1 ? "it was" : "they were"}` : ""}`}</p>
        {unkept && <p class="review-note" role="status">This device's storage is full, so the viewed marks last only until the page is closed.</p>}
        <div class="review-tools">
          {changedSince > 0 && <Button small variant="link" label="Next changed" hint="Shows the next file changed since you viewed it" onClick={nextChanged} />}
          <label class="review-viewed">
            <input type="checkbox" checked={ignoreSpace} onChange={(ev) => toggleSpace((ev.target as HTMLInputElement).checked)} />
            Hide whitespace changes
          </label>
          <Button small variant="link" label="Show checks" onClick={() => {
            model.store.set({ reviewCheckout: checkout });
            model.desk().showPane("review");
          }} />
        </div>
      </div>
      <CommentsBar root={root} reveal={(p) => setOpened((o) => new Set(o).add(p))} />
      {entries.map(section)}
      {s.diffCut && <p class="review-note">Only the first 1000 files are listed.</p>}
      {(s.uncommittedFiles.length > 0 || (s.uncommittedHidden ?? "") !== "") && (
        <section class="review-uncommitted" aria-label="Not committed yet">
          <h3 class="shelf-title">Not committed yet</h3>
          {(s.uncommittedHidden ?? "") !== "" ? (
            <p class="review-note">{s.uncommittedHidden}</p>
          ) : (
            <ul class="shelf-list">
              {s.uncommittedFiles.map((f) => (
                <li key={f.path}>{visible(`${f.path} +${f.added} −${f.removed}`)}</li>
              ))}
            </ul>
          )}
        </section>
      )}
    </div>
    </CommentsProvider>
  );
}
