// The "diff" tab of one changed file: the working tree's change (or the staged
// side, or a commit's), hunk by hunk with stage, unstage and revert, and single
// changed lines picked for those actions.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { Banner } from "../ui/banner";
import { sentence } from "../ui/sentences";
import type { TabViewProps } from "../desk/registry";
import { useMaybeDesk } from "../desk/context";
import { tabKey } from "../desk/layout";
import type { DiffLine, DiffResult } from "../proto.gen";
import { type FileDiff, type Hunk, lineKey, parseDiff } from "./diff";
import { DiffView } from "./diffview";
import { baseName, gitOf, isStaged, isUntracked, plural, type Side, sidesOf, statusOf } from "./git";
import { shelve } from "./shelf";
import { CommentsBar, CommentsProvider, anchorClick, belowLine, commentKeys, lineAnchor, useComments } from "./commentsview";
import { RepoStatus } from "./repostatus";
import { useService } from "../ui/service";
import "../theme/views.css";

export { sidesOf, type Side } from "./git";
type Action = "stage" | "unstage" | "revert";

export { lineKey };

// The changed lines of a file in display order, as line keys.
export function changedKeys(f: FileDiff | undefined): string[] {
  return (f?.hunks ?? []).flatMap((h) => h.rows.filter((r) => r.kind !== "context").map(lineKey));
}

// A pick: the line alone, or with Shift every changed line from the last picked to it.
export function pickLines(order: readonly string[], picked: ReadonlySet<string>, last: string | undefined, key: string, shift: boolean): Set<string> {
  const out = new Set(picked);
  if (shift && last !== undefined) {
    const a = order.indexOf(last);
    const b = order.indexOf(key);
    if (a >= 0 && b >= 0) {
      for (let i = Math.min(a, b); i <= Math.max(a, b); i++) out.add(order[i]!);
      return out;
    }
  }
  if (out.has(key)) out.delete(key);
  else out.add(key);
  return out;
}

const hunkKeys = (h: Hunk) => h.rows.filter((r) => r.kind !== "context").map(lineKey);

const toLine = (k: string): DiffLine => {
  const [side, n] = k.split(":");
  return { side: side!, line: Number(n) };
};

const PAST: Record<Action, string> = { stage: "Staged", unstage: "Unstaged", revert: "Reverted" };

function leftText(action: Action, hunks: number): string {
  if (action === "stage") return hunks === 0 ? "Nothing is left to stage." : `${plural(hunks, "hunk")} left to stage.`;
  if (action === "unstage") return hunks === 0 ? "Nothing is left staged." : `${plural(hunks, "hunk")} still staged.`;
  return hunks === 0 ? "No unstaged changes are left." : `${plural(hunks, "unstaged hunk")} left.`;
}

export function DiffTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const git = gitOf(model);
  const access = useAccess();
  const path = String(tab.path ?? "");
  const checkout = String(tab.checkout ?? "");
  const commit = typeof tab.commit === "string" && tab.commit !== "" ? tab.commit : undefined;
  const { projectId, conn } = useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind }));
  const change = useService(RepoStatus, (s) => statusOf(s)?.changes.find((c) => c.path === path));
  const changeKey = change === undefined ? "" : `${change.index}${change.worktree}${change.conflict}`;
  const sides = commit !== undefined ? [] : sidesOf(change);
  const [side0, setSide] = useState<Side | undefined>(undefined);
  const side = side0 !== undefined && sides.includes(side0) ? side0 : sides[0];
  const [diff, setDiff] = useState<{ r?: DiffResult; error?: string; n: number }>({ n: 0 });
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const last = useRef<string | undefined>(undefined);
  const focusHunk = useRef<number | undefined>(undefined);
  const after = useRef<((files: FileDiff[]) => void) | undefined>(undefined);
  const [reads, setReads] = useState(0);
  const body = useRef<HTMLDivElement>(null);
  const desk = useMaybeDesk();
  const listed = useService(RepoStatus, (s) => statusOf(s)?.changes.map((c) => c.path));
  const width = useStore((s) => s.width);

  // A file that left the change list (committed, reverted) closes its diff.
  const wasListed = useRef(false);
  useEffect(() => {
    if (commit !== undefined || listed === undefined || checkout !== model.gitCheckout()) return;
    if (listed.includes(path)) wasListed.current = true;
    else if (wasListed.current) desk?.tabs.closeIfOpen(tabKey(tab));
  }, [listed?.join("\n")]);

  useEffect(() => {
    if (conn !== "connected" || projectId === undefined) return;
    let live = true;
    const params = {
      projectId,
      checkout,
      path,
      ...(commit !== undefined ? { commit } : side === "staged" ? { staged: true } : side === "unstaged" && change !== undefined && !isUntracked(change) ? { unstaged: true } : {}),
    };
    model.host.call("vcs.diff", params).then(
      (r) => live && setDiff((d) => ({ r, n: d.n + 1 })),
      (e) => live && setDiff((d) => ({ error: sentence(e, model.machine), n: d.n + 1 })),
    );
    return () => {
      live = false;
    };
  }, [conn, projectId, checkout, path, commit, side, changeKey, reads]);

  const files = useMemo(() => (diff.r !== undefined && !diff.r.binary ? parseDiff(diff.r.diff) : []), [diff.r]);
  const file = files[0];
  // Comments belong to uncommitted changes; a commit's diff has none.
  const shownFile = useMemo(() => new Map<string, FileDiff | undefined>(file !== undefined ? [[path, file]] : []), [file, path]);
  const folder = useService(RepoStatus, (s) => statusOf(s)?.checkout.path ?? "");
  const commenting = useComments(projectId, checkout, shownFile, false, folder);
  const tabRoot = useRef<HTMLDivElement>(null);

  // Picks reset with the diff or side; a finished action says what is left and keeps the focus on its hunk.
  useEffect(() => {
    setPicked(new Set());
    last.current = undefined;
    const done = after.current;
    after.current = undefined;
    done?.(files);
    const i = focusHunk.current;
    focusHunk.current = undefined;
    if (i !== undefined) {
      const heads = body.current?.querySelectorAll<HTMLElement>(".hunk-head");
      if (heads !== undefined && heads.length > 0) heads[Math.min(i, heads.length - 1)]!.focus();
    }
  }, [diff.n, side]);

  const canAct = commit === undefined && change !== undefined && !change.conflict && !isUntracked(change) && !access.readOnly;
  const actions: Action[] = !canAct ? [] : side === "staged" ? (change.from !== undefined && change.from !== "" ? [] : ["unstage"]) : ["stage", "revert"];

  const run = async (action: Action, hunk: number, h: Hunk) => {
    if (diff.r?.version === undefined) return;
    const mine = hunkKeys(h).filter((k) => picked.has(k));
    const go = async () => {
      await model.host.call("vcs.hunk", { projectId: projectId ?? "", checkout, path, action, hunk, version: diff.r!.version!, ...(mine.length > 0 ? { lines: mine.map(toLine) } : {}) });
      const what = mine.length > 0 ? `${plural(mine.length, "line")} of ${baseName(path)}` : `a hunk of ${baseName(path)}`;
      focusHunk.current = hunk;
      after.current = (now) => model.announcer.announce(`${PAST[action]} ${what}. ${leftText(action, now[0]?.hunks.length ?? 0)}`);
      await git.statusNow();
      setReads((n) => n + 1);
    };
    if (action !== "revert") return void (await model.attempt(go));
    model.openDialog({
      kind: "confirm",
      title: mine.length > 0 ? `Revert ${mine.length} picked lines?` : "Revert these lines?",
      text: "Their unstaged changes are thrown away. Local history keeps the file as it was if it is text under 1 MB.",
      action: "Revert",
      busy: "Reverting...",
      danger: true,
      run: go,
    });
  };

  const heading =
    commit !== undefined
      ? `Commit ${commit.slice(0, 8)}. Left: before. Right: after.`
      : side === "staged"
        ? "Staged. Left: HEAD. Right: staged."
        : change !== undefined && isStaged(change)
          ? "Not staged. Left: staged. Right: on disk."
          : "Uncommitted change. Left: HEAD. Right: on disk.";

  const order = changedKeys(file);
  const pick = (k: string, shift: boolean) => {
    setPicked((p) => pickLines(order, p, last.current, k, shift));
    last.current = k;
  };

  // Side by side where there is room; one column of both line numbers on narrow windows.
  const split = width !== "narrow";

  let content: JSX.Element;
  if (diff.error !== undefined) content = <Banner tone="error" title="Cannot show the diff">{diff.error}</Banner>;
  else if (diff.r === undefined) content = <p class="placeholder" role="status">Opening...</p>;
  else if (diff.r.binary) content = <p class="placeholder">This file is not text</p>;
  else if (file === undefined || file.hunks.length === 0) content = <p class="placeholder">No differences to show.</p>;
  else
    content = (
      <div class="diff-body" ref={body}>
        {file.hunks.map((h, i) => {
          const mine = hunkKeys(h).filter((k) => picked.has(k)).length;
          const label = (a: Action) => (mine === 0 ? { stage: "Stage", unstage: "Unstage", revert: "Revert..." }[a] : { stage: `Stage ${plural(mine, "line")}`, unstage: `Unstage ${plural(mine, "line")}`, revert: `Revert ${plural(mine, "line")}...` }[a]);
          return (
            <section key={i} class="hunk" aria-label={`Change ${i + 1} of ${file.hunks.length}`}>
              <div
                class="hunk-head"
                tabIndex={0}
                onKeyDown={(e) => {
                  if (e.ctrlKey || e.metaKey || e.altKey || actions.length === 0) return;
                  const a = ({ s: "stage", u: "unstage", r: "revert" } as Record<string, Action>)[e.key];
                  if (a !== undefined && actions.includes(a)) {
                    e.preventDefault();
                    void run(a, i, h);
                  }
                }}
              >
                <code class="hunk-range">{h.header.replace(/^(@@[^@]*@@).*$/, "$1")}</code>
                <span class="hunk-actions">
                  {actions.map((a) => (
                    <OwnerButton key={a} small variant={a === "revert" ? "secondary" : "primary"} label={label(a)} onClick={() => run(a, i, h)} />
                  ))}
                  {actions.includes("revert") && mine === 0 && diff.r?.version !== undefined && (
                    <OwnerButton small variant="link" label="Shelve..." onClick={() => shelve(model, checkout, [path], [{ path, hunk: i, version: diff.r!.version! }])} />
                  )}
                </span>
              </div>
              <DiffView
                path={path}
                hunk={h}
                split={split}
                label={`Change ${i + 1} of ${file.hunks.length}`}
                {...(actions.length > 0 ? { picked, onPick: pick } : {})}
                anchor={(r, which) => lineAnchor(commenting, path, r, which, true)}
                onAnchor={(r, shift) => anchorClick(commenting, path, r, shift)}
                below={(r) => belowLine(commenting, path, r)}
              />
            </section>
          );
        })}
        {diff.r.truncated && <p class="diff-note">Diff truncated.</p>}
      </div>
    );

  // Mod+F7 / Mod+Shift+F7 between changes; Alt+Down / Alt+Up to the next or previous changed file.
  const navKeys = (e: KeyboardEvent) => {
    if (commentKeys(e, tabRoot.current)) return;
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === "F7" && mod && !e.altKey) {
      e.preventDefault();
      const heads = [...(body.current?.querySelectorAll<HTMLElement>(".hunk-head") ?? [])];
      const at = heads.findIndex((h) => h.contains(document.activeElement));
      const to = e.shiftKey ? (at < 0 ? heads.length - 1 : at - 1) : at + 1;
      if (heads.length === 0) return;
      if (to < 0) return model.announcer.announce("This is the first change.");
      if (to >= heads.length) return model.announcer.announce("This is the last change.");
      heads[to]!.focus();
      heads[to]!.scrollIntoView({ block: "nearest" });
      model.announcer.announce(`Change ${to + 1} of ${heads.length}, in ${baseName(path)}.`);
    } else if (e.altKey && !mod && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      if (commit !== undefined) return model.announcer.announce("A commit's files are listed in Show commit.");
      const files = listed ?? [];
      const i = files.indexOf(path);
      const j = e.key === "ArrowDown" ? i + 1 : i - 1;
      if (j < 0) return model.announcer.announce("This is the first changed file.");
      if (j >= files.length) return model.announcer.announce("This is the last changed file.");
      const next = files[j]!;
      model.open({ kind: "diff", checkout, path: next });
      desk?.tabs.closeIfOpen(tabKey(tab));
      model.announcer.announce(`File ${j + 1} of ${files.length}: ${baseName(next)}.`);
    }
  };

  return (
    <CommentsProvider value={commit === undefined ? commenting : undefined}>
    <div class="diff-tab" onKeyDown={navKeys} ref={tabRoot}>
      <div class="diff-head">
        <p class="diff-what">{heading}</p>
        {sides.length > 1 && (
          <span class="diff-sides" role="group" aria-label="Side">
            <Button small label="Staged" pressed={side === "staged"} onClick={() => setSide("staged")} />
            <Button small label="Not staged" pressed={side === "unstaged"} onClick={() => setSide("unstaged")} />
          </span>
        )}
        {commit !== undefined && tab.inCommit !== true && <Button small variant="link" label="Show commit" onClick={() => model.open({ kind: "commit", checkout, commit })} />}
        <Button small variant="link" label="Open file" onClick={() => (checkout === model.gitCheckout() ? model.openFile(model.gitFile(path)) : model.open({ kind: "file", ...model.here(), checkout, path }))} />
      </div>
      {commit === undefined && <CommentsBar root={tabRoot} />}
      {content}
    </div>
    </CommentsProvider>
  );
}
