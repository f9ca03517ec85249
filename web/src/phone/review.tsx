// The phone's Review tab: the open checkout's changes with their diffs read in
// the background, one open diff with its steps and the hunk-staging view, the
// rejected push, the commit area, and the checks, merges and worktrees. What
// needs more room opens in the page stack.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import type { Tab } from "../app/state";
import { Banner } from "../ui/banner";
import { Button, OwnerButton } from "../ui/button";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { useService } from "../ui/service";
import { hasFeature } from "../link/features";
import type { Change, ChecksState, CheckRun, DiffResult, StatusResult } from "../proto.gen";
import { type FileDiff, parseDiff } from "../git/diff";
import {
  aheadBehind,
  commitBlocked,
  commitLabel,
  commitWay,
  firstLineNote,
  gitHint,
  gitOf,
  isChecked,
  isUntracked,
  noChangesText,
  partlyStagedNote,
  plural,
  sidesOf,
} from "../git/git";
import { RepoStatus } from "../git/repostatus";
import { Forecasts } from "../git/forecast";
import { OperationCard, shownOperation } from "../git/operation";
import { GroupedChanges } from "../git/grouped";
import { RepoChoice } from "../git/repochoice";
import { CommentsBar, CommentsProvider, anchorClick, belowLine, lineAnchor, useComments, useCommenting } from "../git/commentsview";
import { MergeCard, checksSummary } from "../git/mergecard";
import { writingNotice } from "../git/notices";
import { fileBuffers } from "../files/fileops";
import { lazyView } from "../ui/lazy";
import { registerDialog } from "../ui/dialogs";
import { Sessions } from "../sessions/service";
import { DiffReader, type ReadDiff, commentFiles, diffLines, largeText, rowLine, rowNames, sideHeading, LARGE_DIFF_LINES } from "./reviewmodel";
import { ProjectChoice, NoProject } from "./pick";
import { Histories } from "./histories";
import { useNav, usePhone } from "./context";
import { sameFolder } from "./rules";
import { DESKTOP_ONLY, STACK_KINDS } from "./stack";

const TreesPane = lazyView(() => import("../git/treespage"), (m) => m.TreesPane, "");

// The desk's git dialogs the Review tab opens.
const branches = () => import("../git/branches");
const remote = () => import("../git/remote");
registerDialog("branches", lazyView(branches, (m) => m.BranchesDialog, ""));
registerDialog("newTag", lazyView(branches, (m) => m.NewTagDialog, ""));
registerDialog("push", lazyView(remote, (m) => m.PushDialog, ""));
registerDialog("pullChoice", lazyView(remote, (m) => m.PullChoiceDialog, ""));
registerDialog("askChanges", lazyView(() => import("../git/mergecard"), (m) => m.AskChangesDialog, ""));

export interface ReviewProps {
  openFile: (path: string, line?: number) => void;
  showPath?: string;
}

export function Review({ openFile, showPath }: ReviewProps): JSX.Element {
  const model = useModel();
  const st = useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind, repos: s.repos, place: s.checkout, narrowed: s.changesRepo, asked: s.reviewCheckout, root: s.projects?.find((p) => p.id === s.projectId)?.root }));
  const { status, statusError } = useService(RepoStatus, (s) => ({ status: s.status, statusError: s.statusError }));
  const [stack, setStack] = useState<{ first: Tab; back: string } | undefined>(undefined);
  const git = gitOf(model);

  // A session's worktree asked for (from its branch page) becomes the checkout shown.
  useEffect(() => {
    if (st.asked === "") return;
    model.store.set({ reviewCheckout: "" });
    const to = st.asked === st.root ? "" : st.asked;
    if (to !== st.place) model.setCheckout(to);
  }, [st.asked]);

  // The status is read afresh on every connect and project; diffs wait for it.
  useEffect(() => {
    if (st.conn === "connected" && st.projectId !== undefined) void git.statusNow();
  }, [st.conn, st.projectId, st.place]);

  // Histories, diffs, comparisons and conflicts open the stack, files the Files tab; the rest is for the desktop.
  const open = (t: Tab) => {
    if (STACK_KINDS.has(t.kind)) setStack({ first: t, back: t.kind === "compareRef" ? "Back to the diff" : "Back to Review" });
    else if (t.kind === "file") openFile(String(t.path ?? ""), typeof t.line === "number" ? t.line : undefined);
    else model.say(DESKTOP_ONLY);
  };
  // The desk's views on the page (the operation and merge cards, the grouped
  // changes) ask the app model; while no stack stands, their requests come here.
  const phone = usePhone();
  useEffect(() => {
    if (stack !== undefined) return;
    const mine = (t: Tab) => open(t);
    phone.stack = mine;
    return () => {
      if (phone.stack === mine) phone.stack = undefined;
    };
  }, [stack, phone]);

  if (st.projectId === undefined) return <NoProject />;
  const several = (st.repos?.length ?? 0) > 1 && st.place === "";
  let body: JSX.Element;
  if (several && st.narrowed === undefined) body = <GroupedChanges />;
  else if (status === "nogit")
    body = (
      <div class="phone-empty">
        <p>This folder is not a git repository. Review needs git; sessions and files still work.</p>
        <OwnerButton label="Create a git repository" busyLabel="Creating..." onClick={() => git.init()} />
      </div>
    );
  else if (status === undefined)
    body =
      statusError === undefined ? (
        <p class="phone-note" role="status">
          Loading changes...
        </p>
      ) : (
        <></>
      );
  else body = <Single status={status} open={open} openFile={openFile} {...(showPath !== undefined ? { showPath } : {})} />;
  // The page stays under the stack, so its open diff is there again on the way back.
  return (
    <>
      {stack !== undefined && <Histories first={stack.first} back={stack.back} close={() => setStack(undefined)} openFile={openFile} />}
      <div class="phone-page phone-review" hidden={stack !== undefined}>
      <ProjectChoice />
      {several && <RepoChoice class="field phone-repo" />}
      <BranchesToMerge />
      {statusError !== undefined && (
        <Banner tone="error" title="The changes could not be read" actions={<Button small label="Try again" onClick={() => git.statusNow()} />}>
          {statusError}
        </Banner>
      )}
      {body}
      {typeof status === "object" && <ChecksAndMerges open={open} />}
      </div>
    </>
  );
}

// "<n> branches to merge", a link to the checks and merge heading.
function BranchesToMerge(): JSX.Element | null {
  const model = useModel();
  const forecast = useService(Forecasts, (s) => s.forecast);
  if (model.watchOnly) return null;
  const n = (forecast?.worktrees ?? []).filter((w) => !w.main && !w.prunable && !w.merged).length;
  if (n === 0) return null;
  return (
    <Button
      small
      variant="link"
      label={`${plural(n, "branch")} to merge`}
      onClick={() => {
        const h = document.getElementById("phone-checks-merge");
        h?.scrollIntoView({ block: "start" });
        h?.focus();
      }}
    />
  );
}

// ---- the single-repository page ----

interface SingleProps {
  status: StatusResult;
  open: (t: Tab) => void;
  openFile: (path: string, line?: number) => void;
  showPath?: string;
}

const DRAW_DIFFS_MS = 100;

function useDiffs(projectId: string, checkout: string, changes: readonly Change[]): ReadonlyMap<string, ReadDiff> {
  const model = useModel();
  const [diffs, setDiffs] = useState<ReadonlyMap<string, ReadDiff>>(new Map());
  const now = useRef(changes);
  now.current = changes;
  // Answers coming in together are drawn together, at most every DRAW_DIFFS_MS:
  // drawing every row each frame would hold up the answers still to come.
  const reader = useMemo(() => {
    let timer: unknown = null;
    return new DiffReader({
      read: (path) => model.host.call("vcs.diff", { projectId, checkout, path, staged: false }),
      publish: (d) => {
        if (timer !== null) return;
        timer = model.timers.setTimeout(() => {
          timer = null;
          setDiffs(new Map(d));
        }, DRAW_DIFFS_MS);
      },
    });
  }, [projectId, checkout]);
  useEffect(() => () => reader.reset(), [reader]);
  useEffect(
    () =>
      model.host.on("files.changed", (d) => {
        if (d.projectId === projectId) reader.filesChanged(d.paths, now.current);
      }),
    [reader],
  );
  useEffect(() => reader.status(changes), [reader, changes]);
  return diffs;
}

// Each answer is parsed once, however often the rows are drawn.
const parsedAnswers = new WeakMap<DiffResult, FileDiff[]>();
function parsedOf(r: DiffResult): FileDiff[] {
  let f = parsedAnswers.get(r);
  if (f === undefined) parsedAnswers.set(r, (f = parseDiff(r.diff)));
  return f;
}

function Single({ status, open, openFile, showPath }: SingleProps): JSX.Element {
  const model = useModel();
  const git = gitOf(model);
  const access = useAccess();
  const st = useStore((s) => ({ projectId: s.projectId ?? "", unchecked: s.unchecked, ticked: s.ticked, message: s.commitMessage, amending: s.amending, gitBusy: s.gitBusy, gitError: s.gitError, pushRejected: s.pushRejected, conn: s.conn, projects: s.projects }));
  const sessions = useService(Sessions, (s) => s.sessions);
  const checkout = model.gitCheckout();
  const diffs = useDiffs(st.projectId, checkout, status.changes);
  const [openPath, setOpenPath] = useState<string | undefined>(showPath);
  const [hunksOf, setHunksOf] = useState<string | undefined>(undefined);
  const [asked, setAsked] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    if (showPath !== undefined) setOpenPath(showPath);
  }, [showPath]);
  const names = useMemo(() => rowNames(status.changes), [status.changes]);
  const parsed = useMemo(() => {
    const m = new Map<string, FileDiff[]>();
    for (const [p, d] of diffs) if (d.result !== undefined && !d.result.binary) m.set(p, parsedOf(d.result));
    return m;
  }, [diffs]);
  const shown = useMemo(() => commentFiles(status.changes, parsed), [status.changes, parsed]);
  const commenting = useComments(st.projectId, checkout, shown, true, status.checkout.path);
  const page = useRef<HTMLDivElement>(null);
  const mayAct = !access.watchOnly;
  const ro = access.readOnly;
  const folder = status.checkout.path;
  const touchedBy = (c: Change): string[] =>
    (sessions ?? [])
      .filter((s) => s.projectId === st.projectId && s.state !== "exited" && (s.checkout === checkout || (checkout === "" && s.checkout === "")) && (s.filesTouched ?? []).some((f) => f === c.path || f.endsWith(`/${c.path}`)))
      .map((s) => s.name);

  const checked = status.changes.filter((c) => isChecked(status, c, st));
  const facts = { status, checked, message: st.message, amending: st.amending !== undefined, stagedCommit: hasFeature(st.conn, "stagedCommit") };
  const blocked = commitBlocked(facts);
  const way = commitWay(facts);
  const busy = st.gitBusy !== undefined;
  const wait = busy ? "Wait for git to finish" : undefined;
  const op = shownOperation(status);
  const project = st.projects?.find((p) => p.id === st.projectId);
  const hasCommit = status.head !== "";
  const amendBlocked = git.amendBlocked();
  const dirty = fileBuffers(model).dirty().length > 0;
  const notes: string[] = [];
  const first = firstLineNote(st.message);
  if (first !== undefined) notes.push(first);
  const writing = writingNotice(sessions ?? [], st.projectId, folder, new Set(checked.map((c) => c.path)), Date.now());
  if (writing !== undefined) notes.push(writing);
  if (dirty) notes.push("Unsaved edits are not committed.");
  const partly = partlyStagedNote(facts, model.machine);
  if (partly !== undefined) notes.push(partly);
  const showBox = status.changes.length > 0 || (op !== undefined && op !== "rebase" && op !== "bisect");
  const step = (i: number) => {
    const to = status.changes[i];
    if (to === undefined) return model.announcer.announce(i < 0 ? "This is the first changed file." : "This is the last changed file.");
    setOpenPath(to.path);
    setHunksOf(undefined);
    model.announcer.announce(`File ${i + 1} of ${status.changes.length}: ${names.get(to.path)?.name ?? to.path}.`);
  };

  // A comment stepped to in a closed or gated diff opens it with its lines.
  const reveal = (path: string) => {
    if (openPath !== path) setHunksOf(undefined);
    setOpenPath(path);
    setAsked((a) => (a.has(path) ? a : new Set(a).add(path)));
  };

  return (
    <CommentsProvider value={commenting}>
    <div class="phone-single" ref={page}>
      <p class="phone-branchline">
        {visible(`${status.checkout.branch === "" ? "Detached HEAD" : status.checkout.branch}, ${aheadBehind(status.checkout)}`)}{" "}
        {hasCommit && <Button small variant="link" label="Compare branches..." onClick={() => open({ kind: "compareBranches", checkout, ...(status.checkout.branch !== "" ? { a: status.checkout.branch } : {}) })} />}
      </p>
      <CommentsBar root={page} reveal={reveal} />
      {status.staleLock === true && (
        <Banner tone="warning" title="The repository is locked" actions={<OwnerButton small label="Unlock" busyLabel="Unlocking..." onClick={async () => {
          await model.attempt(() => model.host.call("vcs.unlock", { projectId: st.projectId, checkout }));
          void git.statusNow();
        }} />}>
          A git command that stopped part way left this repository locked, so commits and other git actions fail. No git is running now, so the lock can be removed safely.
        </Banner>
      )}
      {op !== "bisect" && <OperationCard status={status} checkout={checkout} />}
      {status.changes.length === 0 && op === undefined && <p class="phone-note">{visible(noChangesText(status))}</p>}
      {status.changes.length > 0 && (
        <ul class="phone-rows phone-changes" aria-label="Changed files">
          {status.changes.map((c, i) => {
            const d = diffs.get(c.path);
            const files = parsed.get(c.path);
            const line = rowLine(c, touchedBy(c), d?.result === undefined ? undefined : { binary: d.result.binary, files: files ?? [] });
            const n = names.get(c.path)!;
            const isOpen = openPath === c.path;
            return (
              <li key={c.path} class={`phone-change${isOpen ? " is-open" : ""}`}>
                <div class="phone-change-row">
                  {mayAct && <input type="checkbox" aria-label={visible(`Commit ${c.path}`)} checked={isChecked(status, c, st)} disabled={ro} onChange={(e) => git.setChecked([c.path], (e.target as HTMLInputElement).checked)} />}
                  <button type="button" class="phone-change-name" aria-expanded={isOpen ? "true" : "false"} onClick={() => {
                    setOpenPath(isOpen ? undefined : c.path);
                    setHunksOf(undefined);
                  }}>
                    <span class="phone-change-base">{visible(n.name)}</span>
                    {n.folder !== undefined && <span class="phone-change-folder">{visible(` ${n.folder}`)}</span>}
                    <span class={`phone-row-line${line.bad ? " is-bad" : ""}${line.shared ? " is-shared" : ""}`}>{visible(line.text)}</span>
                  </button>
                </div>
                {isOpen && (
                  <OpenDiff
                    change={c}
                    read={d}
                    files={files}
                    large={asked.has(c.path) ? false : (files !== undefined && diffLines(files) > LARGE_DIFF_LINES)}
                    showLines={() => setAsked((a) => new Set(a).add(c.path))}
                    hunks={hunksOf === c.path}
                    toggleHunks={() => setHunksOf(hunksOf === c.path ? undefined : c.path)}
                    step={(k) => step(i + k)}
                    open={open}
                    openFile={openFile}
                    checkout={checkout}
                  />
                )}
              </li>
            );
          })}
        </ul>
      )}
      {st.pushRejected !== undefined && (
        <section class="phone-card is-warning" aria-labelledby="phone-push-rejected">
          <h2 id="phone-push-rejected" class="phone-group-title">
            Push rejected
          </h2>
          {gitHint(st.pushRejected) !== undefined && <p>{gitHint(st.pushRejected)}</p>}
          <pre class="git-output phone-output" tabIndex={0}>{st.pushRejected.replace(/^git push failed\n?/, "")}</pre>
          <OwnerButton small label="Pull, then push" busy={st.gitBusy === "pull" || st.gitBusy === "push"} busyLabel={st.gitBusy === "push" ? "Pushing..." : "Pulling..."} onClick={() => git.pullThenPush()} />
        </section>
      )}
      {mayAct && (
        <section class="phone-commit" aria-label="Commit">
          {showBox && (
            <label class="field">
              <span class="sr-only">Commit message</span>
              <input class="input" aria-label="Commit message" placeholder="Commit message" value={st.message} disabled={ro} onInput={(e) => model.setCommitMessage((e.target as HTMLInputElement).value)} />
            </label>
          )}
          {notes.map((n) => (
            <p key={n} class="phone-note">
              {n}
            </p>
          ))}
          {st.gitError !== undefined && (
            <div class="git-error" role="alert">
              {gitHint(st.gitError) !== undefined && <p class="git-hint">{gitHint(st.gitError)}</p>}
              <pre class="git-output phone-output" tabIndex={0}>{st.gitError}</pre>
            </div>
          )}
          <div class="phone-buttons">
            <OwnerButton
              variant="primary"
              label={commitLabel(facts, way)}
              busy={st.gitBusy === "commit"}
              busyLabel="Committing..."
              {...(wait !== undefined && st.gitBusy !== "commit" ? { disabledReason: wait } : blocked !== undefined ? { disabledReason: blocked } : {})}
              onClick={() => git.commit(checked, false)}
            />
            {way === "staged" && <OwnerButton label={st.amending !== undefined ? "Amend with whole files" : "Commit whole files"} {...(wait !== undefined ? { disabledReason: wait } : blocked !== undefined ? { disabledReason: blocked } : {})} onClick={() => git.commit(checked, true)} />}
            <OwnerButton label="Push..." busy={st.gitBusy === "push"} busyLabel="Pushing..." {...(wait !== undefined && st.gitBusy !== "push" ? { disabledReason: wait } : {})} onClick={() => model.openDialog({ kind: "push" })} />
            <OwnerButton label="Pull" busy={st.gitBusy === "pull"} busyLabel="Pulling..." {...(wait !== undefined && st.gitBusy !== "pull" ? { disabledReason: wait } : {})} onClick={() => git.run("pull")} />
            <Button label="Branches..." onClick={() => model.openDialog({ kind: "branches" })} />
            {hasCommit && <OwnerButton label="Undo last commit..." {...(amendBlocked !== undefined ? { disabledReason: amendBlocked } : wait !== undefined ? { disabledReason: wait } : {})} onClick={() => git.undoLastCommit()} />}
          </div>
          {project?.pullMode !== undefined && project.pullMode !== "" && <p class="phone-note">{project.pullMode === "rebase" ? "Pull rebases here." : "Pull merges here."}</p>}
        </section>
      )}
    </div>
    </CommentsProvider>
  );
}

interface OpenDiffProps {
  change: Change;
  read: ReadDiff | undefined;
  files: FileDiff[] | undefined;
  large: boolean;
  showLines: () => void;
  hunks: boolean;
  toggleHunks: () => void;
  step: (delta: number) => void;
  open: (t: Tab) => void;
  openFile: (path: string, line?: number) => void;
  checkout: string;
}

function OpenDiff(p: OpenDiffProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const root = useRef<HTMLDivElement>(null);
  const at = useRef(-1);
  const c = p.change;
  const mayAct = !access.watchOnly;
  const files = p.files ?? [];
  const lines = diffLines(files);
  const changeStep = (delta: number) => {
    const heads = [...(root.current?.querySelectorAll<HTMLElement>(".phone-hunk") ?? [])];
    if (heads.length === 0) return;
    const to = at.current + delta;
    if (to < 0) return model.announcer.announce("This is the first change.");
    if (to >= heads.length) return model.announcer.announce("This is the last change.");
    at.current = to;
    heads[to]!.focus();
    heads[to]!.scrollIntoView({ block: "center" });
    model.announcer.announce(`Change ${to + 1} of ${heads.length}, in ${c.path.slice(c.path.lastIndexOf("/") + 1)}.`);
  };
  let body: JSX.Element;
  if (p.read === undefined) body = <p class="phone-note" role="status">Reading...</p>;
  else if (p.read.result === undefined) body = <p class="phone-note">The diff could not be read.</p>;
  else if (p.large)
    body = (
      <p class="phone-note">
        {largeText(lines)} <Button small label="Show its lines" aria-label={visible(`Show its lines, ${c.path}`)} onClick={p.showLines} />
      </p>
    );
  else body = <DiffLines files={files} result={p.read.result} conflict={c.conflict} anchors={c.path} />;
  return (
    <div class="phone-diff" ref={root}>
      {c.conflict && (
        <p class="phone-note is-warning">
          {model.watchOnly
            ? "Both sides changed this file, so it has a conflict. An Owner device can resolve it, or you can at the machine."
            : "Both sides changed this file, so it has a conflict. Resolve conflict keeps a side for each block; to edit by hand, open it on a larger screen."}
        </p>
      )}
      {body}
      <div class="phone-buttons">
        <Button small label="Previous change" onClick={() => changeStep(-1)} />
        <Button small label="Next change" onClick={() => changeStep(1)} />
        <Button small label="Previous file" onClick={() => p.step(-1)} />
        <Button small label="Next file" onClick={() => p.step(1)} />
        {mayAct && !c.conflict && !isUntracked(c) && sidesOf(c).length > 0 && <Button small label="Stage hunks" pressed={p.hunks} onClick={p.toggleHunks} />}
        {mayAct && c.conflict && <OwnerButton small label="Resolve conflict" onClick={() => p.open({ kind: "conflict", checkout: p.checkout, path: c.path })} />}
        <Button small label="Open file" onClick={() => p.openFile(c.path)} />
      </div>
      {p.hunks && <HunkView change={c} checkout={p.checkout} />}
    </div>
  );
}

// With `anchors` (the change's path) each line number starts a review comment
// and the comments stand after their lines.
function DiffLines({ files, result, conflict, anchors }: { files: readonly FileDiff[]; result: DiffResult; conflict: boolean; anchors?: string }): JSX.Element {
  const commenting = useCommenting();
  const rows: JSX.Element[] = [];
  // Keys by place, so that a comment coming in between does not redraw the lines after it.
  files.forEach((f, fi) =>
    f.hunks.forEach((h, hi) => {
      rows.push(
        <div key={`h${fi}.${hi}`} class="phone-hunk" tabIndex={-1}>
          {h.header}
        </div>,
      );
      h.rows.forEach((r, ri) => {
        const mark = r.kind === "del" ? "− " : r.kind === "add" ? "+ " : "  ";
        const n = r.kind === "del" ? r.old : r.new;
        const a = anchors === undefined ? undefined : lineAnchor(commenting, anchors, r, r.kind === "del" ? "old" : "new");
        rows.push(
          <div key={`r${fi}.${hi}.${ri}`} class={`phone-line is-${r.kind}`}>
            {a === undefined ? (
              <span class="phone-lineno" aria-hidden="true">
                {String(n ?? "")}
              </span>
            ) : (
              <button type="button" class={`phone-lineno phone-anchor${a.drafting ? " is-drafting" : ""}`} data-anchor={a.id} aria-label={a.label} onClick={(e) => anchorClick(commenting, anchors!, r, e.shiftKey)}>
                {String(n ?? "")}
              </button>
            )}
            <span class="phone-linetext">{`${mark}${r.text}`}</span>
          </div>,
        );
        const below = anchors === undefined ? null : belowLine(commenting, anchors, r);
        if (below !== null)
          rows.push(
            <div key={`c${fi}.${hi}.${ri}`} class="phone-thread">
              {below}
            </div>,
          );
      });
    }),
  );
  if (rows.length === 0 && !conflict) return <p class="phone-note">{result.binary ? "binary" : "No differences to show."}</p>;
  return (
    <div class="phone-difflines">
      {rows}
      {result.truncated && <p class="phone-note">Diff truncated.</p>}
    </div>
  );
}

// ---- the hunk-staging view ----

type Sides = { unstaged: DiffResult; staged: DiffResult } | { error: string } | undefined;

function HunkView({ change, checkout }: { change: Change; checkout: string }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const projectId = useStore((s) => s.projectId ?? "");
  const [sides, setSides] = useState<Sides>(undefined);
  const [reads, setReads] = useState(0);
  const path = change.path;
  useEffect(() => {
    let live = true;
    const where = { projectId, checkout, path };
    Promise.all([model.host.call("vcs.diff", { ...where, unstaged: true }), model.host.call("vcs.diff", { ...where, staged: true })]).then(
      ([unstaged, staged]) => live && setSides({ unstaged, staged }),
      (e) => live && setSides({ error: sentence(e, model.machine) }),
    );
    return () => {
      live = false;
    };
  }, [projectId, checkout, path, reads]);
  if (sides === undefined) return <p class="phone-note" role="status">Reading...</p>;
  if ("error" in sides)
    return (
      <div class="phone-note" role="alert">
        <p>{`The diff could not be read: ${sides.error}`}</p>
        <Button small label="Try again" onClick={() => setReads((n) => n + 1)} />
      </div>
    );
  const act = async (action: "stage" | "unstage", hunk: number, version: string) => {
    const ok = await model.attempt(() => model.host.call("vcs.hunk", { projectId, checkout, path, action, hunk, version }));
    await gitOf(model).statusNow();
    if (ok) model.announcer.announce(action === "stage" ? "Staged the hunk." : "Unstaged the hunk.");
    setReads((n) => n + 1);
  };
  const side = (which: "unstaged" | "staged") => {
    const r = sides[which];
    const hunks = r.binary ? [] : (parseDiff(r.diff)[0]?.hunks ?? []);
    const offered = which === "unstaged" ? sidesOf(change).includes("unstaged") : sidesOf(change).includes("staged") && (change.from ?? "") === "";
    if (!offered || hunks.length === 0 || r.version === undefined) return null;
    const version = r.version;
    return (
      <section class="phone-hunks" aria-label={sideHeading(which, hunks.length)}>
        <h3 class="phone-group-title">{sideHeading(which, hunks.length)}</h3>
        {hunks.map((h, i) => (
          <div key={i} class="phone-hunkcard">
            <DiffLines files={[{ oldPath: path, newPath: path, head: [], binary: false, hunks: [h] }]} result={{ ...r, truncated: false }} conflict={false} />
            <Button
              small
              label={which === "unstaged" ? "Stage" : "Unstage"}
              aria-label={`${which === "unstaged" ? "Stage" : "Unstage"} hunk ${i + 1}`}
              {...(access.readOnly ? { disabledReason: access.why ?? "Not connected" } : {})}
              onClick={() => act(which === "unstaged" ? "stage" : "unstage", i, version)}
            />
          </div>
        ))}
      </section>
    );
  };
  return (
    <div class="phone-hunkview">
      {side("unstaged")}
      {side("staged")}
    </div>
  );
}

// ---- checks, merges and worktrees ----

function ChecksAndMerges({ open }: { open: (t: Tab) => void }): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const { projectId, conn } = useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind }));
  const forecast = useService(Forecasts, (s) => s.forecast);
  const [checks, setChecks] = useState<ChecksState | undefined>(undefined);
  const [reads, setReads] = useState(0);
  const [diffOf, setDiffOf] = useState<string | undefined>(undefined);
  const { nav } = usePhone();
  const focus = useNav((s) => s.focusReview);
  useEffect(() => {
    if (conn !== "connected" || projectId === undefined) return;
    let live = true;
    model.host.call("checks.get", { projectId, checkout: "" }).then(
      (s) => live && setChecks(s),
      () => live && setChecks(undefined),
    );
    return () => {
      live = false;
    };
  }, [conn, projectId, reads]);
  useEffect(() => model.host.on("check.changed", (r) => (r as CheckRun | undefined)?.projectId === projectId && setReads((n) => n + 1)), [projectId]);
  useEffect(() => void model.services.get(Forecasts).reload(), [projectId, conn]);
  void open;
  const summary = checks !== undefined && checks.checks.length > 0 ? checksSummary(checks, checks.commit) : "";
  const toMerge = (forecast?.worktrees ?? []).filter((w) => !w.main && !w.prunable && !w.merged);
  const trees = (forecast?.worktrees ?? []).filter((w) => !w.main && !w.prunable);
  // The worktree the branch page asked for has its diff open as soon as it is listed.
  const asked = focus === undefined || access.watchOnly ? undefined : toMerge.find((w) => sameFolder(w.path, focus));
  useEffect(() => {
    if (asked === undefined) return;
    setDiffOf(asked.path);
    nav.store.set({ focusReview: undefined });
  }, [asked?.path]);
  return (
    <>
      {summary !== "" && <p class="phone-note">{summary}</p>}
      {(summary !== "" || toMerge.length > 0) && (
        <h2 id="phone-checks-merge" class="phone-group-title" tabIndex={-1}>
          Checks and merge
        </h2>
      )}
      {toMerge.map((w) => (
        <div key={w.path} class="phone-merge">
          <MergeCard checkout={w.path} />
          {!access.watchOnly && <Button small variant="link" label={diffOf === w.path ? "Hide the diff" : "Show the diff"} onClick={() => setDiffOf(diffOf === w.path ? undefined : w.path)} />}
          {diffOf === w.path && <BranchReview checkout={w.path} />}
        </div>
      ))}
      {!access.watchOnly && trees.length > 0 && (
        <section aria-labelledby="phone-worktrees">
          <h2 id="phone-worktrees" class="phone-group-title">
            Worktrees
          </h2>
          <TreesPane pane="trees" />
        </section>
      )}
    </>
  );
}

const BranchDiff = lazyView(() => import("../git/branchdiff"), (m) => m.BranchDiff, "Reading the branch...");
function BranchReview({ checkout }: { checkout: string }): JSX.Element {
  return <BranchDiff tab={{ kind: "review", checkout }} group={0} />;
}
