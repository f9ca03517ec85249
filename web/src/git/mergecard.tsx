// The merge card of a worktree (its checks, why it is blocked, the conflicts
// it would have, the confirmation for the exact commit, removal after the
// merge, asking its session), merging a worktree set in order, the form that
// asks the session for changes, and the merge tab.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { Session } from "../proto.gen";
import type { Worktree } from "../proto.gen";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import type { TabViewProps } from "../desk/registry";
import type { ChecksState, ConflictFile, MergeState } from "../proto.gen";
import { queueAfter } from "../sessions/actions";
import { Button, OwnerButton } from "../ui/button";
import { isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { useService } from "../ui/service";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { shortId } from "./commits";
import { baseName, plural, statusOf } from "./git";
import { Forecasts } from "./forecast";
import { commitMerge } from "./operation";
import { checkState } from "./checks";
import { RepoStatus } from "./repostatus";
import "../theme/views.css";
import { Sessions } from "../sessions/service";

// ---- texts ----

export function conflictSentence(into: string, paths: readonly string[]): string {
  const more = paths.length > 3 ? ` and ${paths.length - 3} more` : "";
  return `Will conflict with ${into} in ${paths.slice(0, 3).join(", ")}${more}`;
}

export function regionsHeading(regions: readonly { path: string }[]): string {
  const files = new Set(regions.map((r) => r.path)).size;
  return `Where it conflicts: ${plural(regions.length, "region")}${files > 1 ? ` in ${files} files` : ""}`;
}

// Names as one line of text: line breaks written out.
const oneLine = (s: string) => s.replace(/\n/g, "\\n").replace(/\r/g, "\\r");

export function askToResolveText(into: string, paths: readonly string[]): string {
  const listed = paths.slice(0, 10).map(oneLine).join(", ");
  const more = paths.length > 10 ? ` and ${paths.length - 10} more` : "";
  return `Merging this branch into ${oneLine(into)} would conflict in ${listed}${more}. Rebase this branch onto ${oneLine(into)} here in this worktree, resolve each conflict keeping what both sides meant, run the tests, and commit, so the branch merges cleanly.`;
}

export function checksSummary(s: ChecksState | undefined, head: string): string {
  if (s === undefined) return "...";
  if (s.checks.length === 0) return "No checks for this project";
  const counts = new Map<string, number>();
  for (const c of s.checks) {
    const st = checkState(c.name, s.runs, s.commit).state;
    counts.set(st, (counts.get(st) ?? 0) + 1);
  }
  const parts = (["passed", "running", "failed", "not run"] as const).filter((k) => counts.has(k)).map((k) => `${counts.get(k)} ${k}`);
  const other = s.commit !== "" && head !== "" && s.commit !== head && s.runs.length > 0 ? `; checks ran on ${shortId(s.commit)}, not the head` : "";
  return parts.join(", ") + other;
}

// The session asked about a worktree: its running helper, else the first running one, else the last one there.
export function sessionFor(sessions: readonly Session[], checkout: string): Session | undefined {
  const here = sessions.filter((s) => s.checkout === checkout);
  const running = here.filter((s) => s.state !== "exited");
  return running.find((s) => s.parentId !== undefined && s.parentId !== "") ?? running[0] ?? here[here.length - 1];
}

export function askRefusal(s: Session | undefined): string | undefined {
  if (s === undefined) return "No session works in this worktree";
  if (s.state === "exited") return `${s.name} has ended. Resume it to ask for changes`;
  return undefined;
}

// The members of a worktree's set: each at "<set folder>/<repository>".
export function setOf(worktrees: readonly Worktree[], path: string): Worktree[] {
  const w = worktrees.find((x) => x.path === path);
  if (w?.repo === undefined || w.repo === "" || !path.endsWith(`/${w.repo}`)) return [];
  const folder = path.slice(0, path.length - w.repo.length - 1);
  return worktrees.filter((x) => !x.main && x.repo !== undefined && x.repo !== "" && x.path === `${folder}/${x.repo}`);
}

export function worktreeLabel(w: Pick<Worktree, "path" | "repo">): string {
  if (w.repo !== undefined && w.repo !== "" && w.path.endsWith(`/${w.repo}`)) return `${baseName(w.path.slice(0, w.path.length - w.repo.length - 1))}/${w.repo}`;
  return baseName(w.path);
}

const names = (list: readonly string[]) => (list.length <= 1 ? (list[0] ?? "") : `${list.slice(0, -1).join(", ")} and ${list[list.length - 1]}`);

// What merging a set will do, before asking: a refusal, or the members to merge in order.
export function mergeAllPlan(members: readonly { label: string; preview: MergeState; merged: boolean }[]): { refusal: string } | { merge: { label: string; preview: MergeState }[] } {
  const left = members.filter((m) => !m.merged && m.preview.commits > 0 && m.preview.branch !== m.preview.into);
  if (left.length === 0) return { refusal: "Nothing in the set is left to merge." };
  for (const m of left) {
    if ((m.preview.conflicts ?? []).length > 0)
      return { refusal: `${m.label}: ${conflictSentence(m.preview.into || "HEAD", m.preview.conflicts!)}. Merge it on its own card, where its conflicts can be resolved.` };
    if (m.preview.blocked !== undefined && m.preview.blocked !== "") return { refusal: `${m.label} cannot be merged: ${m.preview.blocked}. Merge the others on their own cards.` };
  }
  return { merge: left };
}

export function mergeAllResult(done: readonly string[], stopped: { label: string; why: string } | undefined, rest: readonly string[]): string {
  const out: string[] = [];
  if (done.length > 0) out.push(`Merged ${names(done)}.`);
  if (stopped !== undefined) out.push(`Stopped at ${stopped.label}: ${stopped.why}.`);
  if (done.length === 0 && stopped !== undefined) out.push("Nothing was merged.");
  if (rest.length > 0) out.push(`${names(rest)} ${rest.length === 1 ? "was" : "were"} not merged.`);
  return out.join(" ");
}

const conflictsWhy = (n: number) => `the merge has ${plural(n, "conflicting file")}, left in its project folder to resolve`;

// ---- acting ----

const removeKey = (projectId: string) => `quillmere.removeAfterMerge.${projectId}`;
const askKey = (machine: string, checkout: string) => `quillmere.draft.${machine}.ask.${checkout}`;

async function endSessions(m: AppModel, list: readonly Session[]): Promise<void> {
  await Promise.all(list.map((s) => m.host.call("sessions.end", { id: s.id }).catch(() => {})));
  await m.services.get(Sessions).load();
}

// Removes a merged worktree with its branch; the reason when it could not.
async function removeWorktree(m: AppModel, projectId: string, w: Worktree | undefined, path: string): Promise<string | undefined> {
  try {
    await m.host.call("vcs.worktrees.remove", { projectId, repo: w?.repo ?? "", path, deleteBranch: true, discard: false });
    m.checkoutRemoved(path);
    return undefined;
  } catch (e) {
    return sentence(e, m.machine).replace(/\.$/, "");
  }
}

// Conflicts of a merge are resolved in the project folder: go there and open the first.
function toConflicts(m: AppModel, files: readonly ConflictFile[]): void {
  m.setCheckout("");
  const first = files[0];
  if (first !== undefined) m.open({ kind: "conflict", checkout: m.gitCheckout(), path: first.path });
  void m.services.get(RepoStatus).now();
}

// ---- the card ----

export interface MergeCardProps {
  checkout: string;
  // The merge tab opens the confirmation with its keys.
  confirmRef?: { current: (() => void) | null };
}

function useInView(): [(el: HTMLElement | null) => void, boolean] {
  const [seen, setSeen] = useState(true);
  const obs = useRef<IntersectionObserver | null>(null);
  useEffect(() => () => obs.current?.disconnect(), []);
  const attach = (el: HTMLElement | null) => {
    obs.current?.disconnect();
    obs.current = null;
    if (el === null || typeof IntersectionObserver !== "function") return;
    obs.current = new IntersectionObserver((es) => setSeen(es.some((e) => e.isIntersecting)));
    obs.current.observe(el);
  };
  return [attach, seen];
}

export function MergeCard({ checkout, confirmRef }: MergeCardProps): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const st = { ...useStore((s) => ({ projectId: s.projectId ?? "", width: s.width, place: s.checkout, repo: s.repo })), status: useService(RepoStatus, (s) => s.status), forecast: useService(Forecasts, (s) => s.forecast), sessions: useService(Sessions, (s) => s.sessions ?? []) };
  const [attach, inView] = useInView();
  const w = { projectId: st.projectId, checkout };
  const preview = useData((h) => h.call("vcs.mergePreview", { ...w, summary: true }), [w.projectId, checkout], { follow: ["vcs.changed", "check.changed"], paused: !inView, skip: access.watchOnly || checkout === "" });
  const checks = useData((h) => h.call("checks.get", w), [w.projectId, checkout], { follow: ["check.changed", "vcs.changed"], paused: !inView, skip: access.watchOnly || checkout === "" });
  const [said, setSaid] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [left, setLeft] = useState<ConflictFile[] | undefined>(undefined);
  const [mergedHere, setMergedHere] = useState(false);
  const openConfirm = useRef<() => void>(() => {});
  useEffect(() => {
    if (confirmRef !== undefined) confirmRef.current = () => openConfirm.current();
    return () => {
      if (confirmRef !== undefined) confirmRef.current = null;
    };
  }, [confirmRef]);

  if (access.watchOnly || checkout === "") return null;
  const p = preview.value;
  const worktrees = st.forecast?.worktrees ?? [];
  const me = worktrees.find((x) => x.path === checkout);
  const set = setOf(worktrees, checkout);
  const sessions = st.sessions.filter((s) => s.checkout === checkout);
  const running = sessions.filter((s) => s.state !== "exited");
  const working = running.filter((s) => s.state !== "idle" && s.state !== "finished");
  const session = sessionFor(st.sessions, checkout);

  if (p === undefined)
    return (
      <section class="merge-card" ref={attach} aria-label="Merge">
        {preview.error !== undefined ? <p class="merge-error">{visible(preview.error)}</p> : <p class="placeholder">Loading...</p>}
      </section>
    );
  if (p.branch === p.into) return null;

  const into = p.into !== "" ? p.into : "HEAD";
  const conflicts = p.conflicts ?? [];
  const regions = p.regions ?? [];
  const merged = mergedHere || me?.merged === true || (p.commits === 0 && p.commit === p.intoCommit);
  const blocked = p.blocked !== undefined && p.blocked !== "" ? p.blocked : undefined;
  // The project folder's status, when the client shows the folder this branch merges into.
  const projectStatus = st.place === "" && st.repo === (me?.repo ?? "") ? statusOf({ status: st.status }) : undefined;
  const merging = projectStatus !== undefined && (projectStatus.merging === true || projectStatus.operation === "merge");
  const unresolved = merging ? projectStatus!.changes.filter((c) => c.conflict).map((c) => c.path) : [];
  const ownWorktree = me !== undefined && !me.main && set.length === 0;
  const label = me !== undefined ? worktreeLabel(me) : baseName(checkout);
  const resetNotes = () => {
    setError(undefined);
    setSaid(undefined);
  };

  const merge = async (fastForward: boolean, remove: boolean) => {
    resetNotes();
    try {
      const r = await model.host.call("vcs.merge", { ...w, commit: p.commit, intoCommit: p.intoCommit, ...(fastForward ? { fastForward: true } : {}) });
      const files = r.conflicts ?? [];
      if (files.length > 0) {
        setLeft(files);
        setSaid(`The merge has ${plural(files.length, "conflicting file")}. Resolve ${files.length === 1 ? "it" : "them"} in the project folder, then commit.`);
        toConflicts(model, files);
        return;
      }
      setMergedHere(true);
      let text = fastForward ? `${into} fast-forwarded to ${shortId(r.commit ?? p.commit)}.` : `Merged as ${shortId(r.commit ?? "")}.`;
      if (remove) {
        await endSessions(model, running);
        const why = await removeWorktree(model, st.projectId, me, checkout);
        if (why !== undefined) text += ` The worktree was not removed. ${why}.`;
      }
      setSaid(text);
      model.announcer.announce(text);
    } finally {
      preview.again();
      void model.services.get(RepoStatus).now();
    }
  };

  const confirm = () => {
    if (blocked !== undefined || merged) return;
    const idle = running.filter((s) => !working.includes(s));
    const removeOffered = ownWorktree && working.length === 0;
    const facts: [string, string][] = [
      ["Commit", `${shortId(p.commit)} ${p.subject}`.trim()],
      ["Checks", checksSummary(checks.value, p.commit)],
      ["Into", `${into} at ${shortId(p.intoCommit)}`],
      ["History", p.fastForward === true ? `${into} has not moved since the branch started: it can fast-forward to the branch, or take a merge commit` : `${into} has moved on since the branch started: a merge commit joins them`],
      ["Confirming from", "this machine"],
    ];
    const remember = (on: boolean) => model.storage.set(removeKey(st.projectId), on ? "1" : "0");
    const record: DialogRecord = {
      kind: "confirm",
      title: `Merge ${p.branch} into ${into}?`,
      facts,
      ...(conflicts.length > 0 ? { note: `${conflictSentence(into, conflicts)}. The conflicts are left in the project folder to resolve.` } : {}),
      ...(removeOffered
        ? {
            check: {
              label: idle.length > 0 ? `End ${names(idle.map((s) => s.name))}, then remove the worktree and its branch after merging` : "Remove the worktree and its branch after merging",
              on: model.storage.get(removeKey(st.projectId)) === "1",
            },
          }
        : {}),
      action: "Merge",
      busy: "Merging...",
      run: async (checked: boolean) => {
        if (removeOffered) remember(checked);
        await merge(false, removeOffered && checked);
      },
      ...(p.fastForward === true
        ? {
            other: {
              action: "Fast-forward",
              // moves the branch ahead, no commit made: as safe as the merge
              danger: false,
              run: async (checked: boolean) => {
                if (removeOffered) remember(checked);
                await merge(true, removeOffered && checked);
              },
            },
          }
        : {}),
    };
    model.openDialog(record);
  };
  openConfirm.current = confirm;

  const abort = () =>
    model.openDialog({
      kind: "confirm",
      title: "Abort the merge?",
      text: `Puts ${into} back as it was before the merge. Resolutions made so far are lost.`,
      action: "Abort merge",
      busy: "Aborting...",
      danger: true,
      run: async () => {
        try {
          await model.host.call("vcs.abort", { projectId: st.projectId, checkout: model.gitCheckout() });
          setLeft(undefined);
          setSaid("The merge was aborted.");
          model.announcer.announce("The merge was aborted.");
        } finally {
          preview.again();
          void model.services.get(RepoStatus).now();
        }
      },
    });

  const ask = async (text: string) => {
    const why = askRefusal(session);
    if (why !== undefined) throw new Error(why);
    return queueAfter(model, session!, text);
  };
  const askResolve = (paths: readonly string[]) => async () => {
    resetNotes();
    try {
      const r = await ask(askToResolveText(into, paths));
      setSaid(r);
      model.announcer.announce(r);
    } catch (e) {
      setError(e instanceof Error && !("code" in e) ? e.message : sentence(e, model.machine));
    }
  };
  const askChanges = () => {
    const why = askRefusal(session);
    if (why !== undefined) return setError(why);
    model.openDialog({ kind: "askChanges", session: session!.id, checkout });
  };

  const discard = () =>
    model.openDialog({
      kind: "confirm",
      title: `Discard the work in ${label}?`,
      text:
        `Deletes the folder ${checkout} and its branch ${p.branch}, with ${plural(p.commits, "commit")} not merged into ${into}. The work is deleted, not merged. The audit log names a commit that holds it for 30 days.` +
        (running.length > 0 ? ` ${names(running.map((s) => s.name))} ${running.length === 1 ? "is" : "are"} ended first.` : ""),
      action: "Discard work",
      busy: "Discarding...",
      danger: true,
      run: async () => {
        for (const s of running) await model.host.call("sessions.end", { id: s.id });
        await model.host.call("vcs.worktrees.remove", { projectId: st.projectId, repo: me?.repo ?? "", path: checkout, deleteBranch: true, discard: true });
        model.checkoutRemoved(checkout);
        model.announcer.announce(`Discarded ${label} and its branch ${p.branch}.`);
      },
    });

  const remove = () =>
    model.openDialog({
      kind: "confirm",
      title: `Remove ${label}?`,
      text: `Deletes the folder ${checkout} and branch ${p.branch}, which is merged, so its commits stay.`,
      action: "Remove with branch",
      busy: "Removing...",
      danger: true,
      run: async () => {
        await model.host.call("vcs.worktrees.remove", { projectId: st.projectId, repo: me?.repo ?? "", path: checkout, deleteBranch: true, discard: false });
        model.checkoutRemoved(checkout);
        model.announcer.announce(`Removed ${label} and its branch ${p.branch}.`);
      },
      other: {
        action: "Remove, keep branch",
        run: async () => {
          await model.host.call("vcs.worktrees.remove", { projectId: st.projectId, repo: me?.repo ?? "", path: checkout, deleteBranch: false, discard: false });
          model.checkoutRemoved(checkout);
          model.announcer.announce(`Removed ${label}.`);
        },
      },
    });

  // The branch it merges into is the one to rebase onto, here in the worktree.
  const rebase = () =>
    model.openDialog({
      kind: "confirm",
      title: `Rebase ${label} onto ${into}?`,
      text: `Replays the ${plural(p.commits, "commit")} of ${p.branch} on top of ${into}, which is ${plural(me?.behind ?? 0, "commit")} ahead of it. If they conflict, the rebase stops for you to resolve them.`,
      action: "Rebase",
      busy: "Rebasing...",
      run: async () => {
        try {
          const r = await model.host.call("vcs.integrate", { ...w, branch: into, rebase: true });
          const files = r.conflicts ?? [];
          if (files.length > 0) {
            model.setCheckout(checkout);
            model.desk().showPane("changes");
            model.open({ kind: "conflict", checkout, path: files[0]!.path });
            model.announcer.announce(`The rebase of ${label} stopped on ${plural(files.length, "conflict")}. Resolve them in its Changes, then continue the rebase there.`);
          } else model.announcer.announce(`Rebased ${label} onto ${into}.`);
        } finally {
          preview.again();
          void model.services.get(RepoStatus).now();
        }
      },
    });

  const others = set.filter((x) => x.path !== checkout).map(worktreeLabel);
  const shownLeft = (left ?? []).filter((f) => !merging || unresolved.includes(f.path));
  return (
    <section class="merge-card" ref={attach} aria-labelledby={`merge-card-${p.commit}`}>
      <h3 class="merge-card-title" id={`merge-card-${p.commit}`}>{visible(`Merge into ${into}`)}</h3>
      {st.width === "phone" && <p>{`Commits ${p.commits}, files ${p.files}, +${p.added} −${p.removed}`}</p>}
      {others.length > 0 && <p>{visible(`One of a worktree set: ${names(others)} ${others.length === 1 ? "is merged on its own card" : "are merged on their own cards"}.`)}</p>}
      <p>{`Checks: ${checksSummary(checks.value, p.commit)}`}</p>
      {blocked !== undefined && <p class="merge-blocked">{visible(`Blocked: ${blocked}`)}</p>}
      {conflicts.length > 0 && (
        <>
          <p>{visible(conflictSentence(into, conflicts))}</p>
          {regions.length > 0 && (
            <details class="merge-regions">
              <summary>{regionsHeading(regions)}</summary>
              <ul>
                {regions.map((r, i) => (
                  <li key={i}>
                    <p class="merge-region-where">{visible(`${r.path}, line ${r.line}`)}</p>
                    <p class="merge-region-side">{visible(`${into} has`)}</p>
                    <pre tabIndex={0}>{r.ours === "" ? "(nothing)" : visible(r.ours)}</pre>
                    <p class="merge-region-side">{visible(`${p.branch} has`)}</p>
                    <pre tabIndex={0}>{r.theirs === "" ? "(nothing)" : visible(r.theirs)}</pre>
                  </li>
                ))}
              </ul>
              {regions.length >= 50 && <p>Only the first 50 regions are shown.</p>}
            </details>
          )}
        </>
      )}
      {said !== undefined && (
        <p class="merge-said" role="status">
          {visible(said)}
        </p>
      )}
      {shownLeft.length > 0 && (
        <ul class="merge-left" aria-label="Still conflicting">
          {shownLeft.map((f) => (
            <li key={f.path}>
              {visible(f.path)} <Button small variant="link" label="Open" aria-label={`Open ${f.path}`} onClick={() => model.open({ kind: "conflict", checkout: model.gitCheckout(), path: f.path })} />
            </li>
          ))}
        </ul>
      )}
      {merging && left !== undefined && unresolved.length === 0 && <p>No conflicts are left: commit the merge to finish it.</p>}
      {!merging && left !== undefined && !merged && <p>{visible(`The merge is no longer under way in ${into}.`)}</p>}
      <div class="merge-actions">
        {!merged && (
          <OwnerButton
            variant="primary"
            label="Merge..."
            {...(blocked !== undefined ? { disabledReason: blocked } : p.commits === 0 ? { disabledReason: "Nothing to merge" } : {})}
            onClick={confirm}
          />
        )}
        {blocked !== undefined && conflicts.length === 0 && p.commits > 0 && <Button label={`Show changes in ${into}`} onClick={() => (model.setCheckout(""), model.desk().showPane("changes"))} />}
        {conflicts.length > 0 && me !== undefined && !me.main && p.into !== "" && (
          <OwnerButton
            label={`Rebase onto ${into}...`}
            hint="Resolve the conflicts in the worktree, so the project folder is not left mid-merge"
            {...((me.dirty ?? 0) > 0 ? { disabledReason: "Commit or stash its changes first" } : {})}
            onClick={rebase}
          />
        )}
        {conflicts.length > 0 && <OwnerButton label={session !== undefined ? `Ask ${session.name} to resolve them` : "Ask the session to resolve them"} onClick={askResolve(conflicts)} />}
        {merging && unresolved.length === 0 && projectStatus !== undefined && (
          <OwnerButton label="Commit merge" busyLabel="Committing..." onClick={() => model.attempt(() => commitMerge(model, { projectId: st.projectId, checkout: model.gitCheckout() }, projectStatus))} />
        )}
        {merging && <OwnerButton variant="danger" label="Abort merge..." onClick={abort} />}
        {!merged && <OwnerButton label="Ask for changes..." onClick={askChanges} />}
        {merged && running.length > 0 && (
          <OwnerButton label={running.length === 1 ? "End session..." : `End ${running.length} sessions...`} onClick={() => endAsked(model, running)} />
        )}
        {merged && me !== undefined && !me.main && <OwnerButton label="Remove worktree..." onClick={remove} />}
        {!merged && me?.made === true && p.commits > 0 && <OwnerButton variant="danger" label="Discard work..." onClick={discard} />}
        {set.length >= 2 && <OwnerButton label="Merge all..." busyLabel="Reading the set..." onClick={() => mergeAll(model, st.projectId, set, setSaid, setError)} />}
      </div>
      {error !== undefined && (
        <p class="merge-error" role="alert">
          {visible(error)}
        </p>
      )}
    </section>
  );
}

function endAsked(m: AppModel, list: readonly Session[]): void {
  m.openDialog({
    kind: "confirm",
    title: list.length === 1 ? `End ${list[0]!.name}?` : `End ${list.length} sessions?`,
    text: "Their conversations stay, to resume later.",
    action: list.length === 1 ? "End session" : "End sessions",
    busy: "Ending...",
    danger: true,
    run: () => endSessions(m, list),
  });
}

// Merges every member of a set that is left, in order, after asking; stops at the first that fails.
async function mergeAll(m: AppModel, projectId: string, set: readonly Worktree[], say: (s: string) => void, fail: (s: string | undefined) => void): Promise<void> {
  fail(undefined);
  let members: { label: string; path: string; preview: MergeState; merged: boolean }[];
  try {
    members = await Promise.all(set.map(async (w) => ({ label: worktreeLabel(w), path: w.path, merged: w.merged === true, preview: await m.host.call("vcs.mergePreview", { projectId, checkout: w.path, summary: true }) })));
  } catch (e) {
    return fail(sentence(e, m.machine));
  }
  const plan = mergeAllPlan(members);
  if ("refusal" in plan) return fail(plan.refusal);
  const order = plan.merge.map((x) => members.find((y) => y.label === x.label)!);
  m.openDialog({
    kind: "confirm",
    title: `Merge ${order.length} worktrees of the set?`,
    text: "Each branch is merged into its own project folder, in this order. Merging stops at the first that fails.",
    facts: order.map((x) => [x.label, `${x.preview.branch} into ${x.preview.into || "HEAD"}, ${plural(x.preview.commits, "commit")}`]),
    action: "Merge all",
    busy: "Merging...",
    run: async () => {
      const done: string[] = [];
      let stopped: { label: string; why: string } | undefined;
      let conflicts: ConflictFile[] = [];
      for (const x of order) {
        try {
          const r = await m.host.call("vcs.merge", { projectId, checkout: x.path, commit: x.preview.commit, intoCommit: x.preview.intoCommit });
          const files = r.conflicts ?? [];
          if (files.length > 0) {
            stopped = { label: x.label, why: conflictsWhy(files.length) };
            conflicts = files;
            break;
          }
          done.push(x.label);
        } catch (e) {
          stopped = { label: x.label, why: sentence(e, m.machine).replace(/\.$/, "") };
          break;
        }
      }
      const rest = order.slice(done.length + (stopped !== undefined ? 1 : 0)).map((x) => x.label);
      const text = mergeAllResult(done, stopped, rest);
      say(text);
      m.announcer.announce(text);
      if (conflicts.length > 0) {
        const at = order[done.length]!;
        const w = set.find((y) => y.path === at.path);
        m.setCheckout("");
        if (w?.repo !== undefined && w.repo !== "") m.setRepo(w.repo);
        m.open({ kind: "conflict", checkout: m.gitCheckout(), path: conflicts[0]!.path });
      }
      void m.services.get(RepoStatus).now();
    },
  });
}

// ---- asking for changes ----

// record: { session, checkout }.
export function AskChangesDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const sessions = useService(Sessions, (s) => s.sessions ?? []);
  const s = sessions.find((x) => x.id === record.session);
  const key = askKey(model.machine, String(record.checkout ?? ""));
  const [text, setText] = useState(() => model.storage.get(key) ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const name = s?.name ?? "the session";
  const send = async () => {
    if (busy || text.trim() === "" || s === undefined) return;
    setBusy(true);
    setError(undefined);
    try {
      const r = await queueAfter(model, s, text);
      model.storage.remove(key);
      model.announcer.announce(r);
      close();
    } catch (e) {
      setError(sentence(e, model.machine));
      setBusy(false);
    }
  };
  return (
    <Dialog title={`What should ${name} change?`} onCancel={busy ? undefined : close}>
      <div class="dialog-body">
        <textarea
          class="input"
          rows={5}
          aria-label={`What should ${name} change?`}
          aria-describedby="ask-hint"
          value={text}
          onInput={(e) => {
            const v = (e.target as HTMLTextAreaElement).value;
            setText(v);
            if (v === "") model.storage.remove(key);
            else model.storage.set(key, v);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <p class="dialog-note" id="ask-hint">{`${isMac() ? "Cmd" : "Ctrl"}+Enter sends it.`}</p>
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button label="Send" variant="primary" busy={busy} busyLabel="Sending..." {...(text.trim() === "" ? { disabledReason: "Say what to change" } : {})} onClick={send} />
        <Button label="Cancel" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

// ---- the merge tab ----

export function MergeTab({ tab }: TabViewProps): JSX.Element {
  const access = useAccess();
  const projectId = useStore((s) => s.projectId) ?? "";
  const checkout = String(tab.checkout ?? "");
  const w = { projectId, checkout };
  const preview = useData((h) => h.call("vcs.mergePreview", { ...w, summary: true }), [projectId, checkout], { follow: ["vcs.changed", "check.changed"], skip: access.watchOnly });
  const summary = useData((h) => h.call("vcs.branchSummary", w), [projectId, checkout], { follow: ["vcs.changed"], skip: access.watchOnly });
  const confirmRef = useRef<(() => void) | null>(null);
  if (access.watchOnly) return <p class="placeholder">Only an Owner device can do this.</p>;
  const p = preview.value;
  if (p === undefined) return preview.error !== undefined ? <p class="merge-error">{visible(preview.error)}</p> : <p class="placeholder">Loading...</p>;
  const into = p.into !== "" ? p.into : "HEAD";
  if (p.branch === p.into) return <p class="placeholder">{visible(`This is ${into}. There is nothing to merge.`)}</p>;
  const s = summary.value;
  const keys = isMac() ? "Cmd" : "Ctrl";
  return (
    <div
      class="merge-tab"
      onKeyDown={(e) => {
        if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
          e.preventDefault();
          confirmRef.current?.();
        }
      }}
    >
      <h2 class="merge-tab-title">{visible(`Merge ${p.branch} into ${into}`)}</h2>
      <dl class="facts">
        <div class="fact">
          <dt>Commits</dt>
          <dd>{p.commits}</dd>
        </div>
        <div class="fact">
          <dt>Files</dt>
          <dd>{`${p.files}, +${p.added} −${p.removed}`}</dd>
        </div>
        <div class="fact">
          <dt>Confirmed by</dt>
          <dd>you, at this machine</dd>
        </div>
      </dl>
      {s !== undefined && s.commit === p.commit && s.commits.length > 0 && (
        <ul class="merge-commits" aria-label="Commits to merge">
          {s.commits.map((c) => (
            <li key={c.id}>
              <span class="merge-commit-id">{shortId(c.id)}</span> {visible(c.subject)}
            </li>
          ))}
        </ul>
      )}
      <p class="merge-tab-note">{`You confirm the exact commit before it merges. ${keys}+Enter opens the confirmation.`}</p>
      <MergeCard checkout={checkout} confirmRef={confirmRef} />
    </div>
  );
}
