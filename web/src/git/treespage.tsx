// The worktrees page: every worktree of the project with its sessions, state,
// overlaps and merge forecast; opening, reviewing, rebasing, removing or
// discarding each; a new worktree on a new branch; pruning git's records of
// missing folders and removing the merged worktrees together.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { Worktree } from "../proto.gen";
import { sentence } from "../ui/sentences";
import type { PaneViewProps } from "../desk/registry";
import { branchProblem } from "../sessions/form";
import { Button, OwnerButton } from "../ui/button";
import { copyText } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { useService } from "../ui/service";
import { visible } from "../ui/escape";
import { openMenu, type MenuItem } from "../ui/menu";
import { Banner } from "../ui/banner";
import { NoGit } from "./changes";
import { Forecasts } from "./forecast";
import { plural } from "./git";
import {
  discardRefusal,
  discardText,
  ignoredSentence,
  liveIn,
  mergeText,
  offersDiscard,
  orderNote,
  overlapText,
  projectBranch,
  rebaseOnto,
  runningNote,
  sharedFiles,
  sharingCard,
  stateText,
  treeLabel,
  unsavedRefusal,
  whoRuns,
} from "./trees";
import { RepoStatus } from "./repostatus";
import "../theme/views.css";
import { Sessions } from "../sessions/service";

interface Ctx {
  m: AppModel;
  projectId: string;
  root: string;
  all: Worktree[];
  say: (t: string) => void;
  fail: (t: string) => void;
}

const under = (folder: string, p: string) => p === folder || p.startsWith(`${folder.replace(/\/+$/, "")}/`);

// Refuses when editor buffers inside the folders hold unsaved edits.
function unsavedIn(c: Ctx, folders: readonly string[]): string | undefined {
  const found: { folder: string; path: string }[] = [];
  for (const b of c.m.buffers.unsaved()) {
    const checkout = b.key.split("\n")[1] ?? "";
    const base = checkout !== "" ? checkout : c.root;
    const abs = `${base.replace(/\/+$/, "")}/${b.path}`;
    const f = folders.find((x) => under(x, abs));
    if (f !== undefined) found.push({ folder: f, path: b.path });
  }
  return unsavedRefusal(found);
}

// The worktree as git lists it now; undefined when it is gone.
async function again(c: Ctx, w: Worktree): Promise<Worktree | undefined> {
  const l = await c.m.host.call("vcs.worktrees.list", (w.repo ?? "") === "" ? { projectId: c.projectId } : { projectId: c.projectId, repo: w.repo! });
  return l.worktrees.find((x) => x.path === w.path);
}

async function ignoredOf(c: Ctx, w: Worktree): Promise<string> {
  try {
    return ignoredSentence(await c.m.host.call("vcs.worktrees.ignored", { projectId: c.projectId, repo: w.repo ?? "", path: w.path, deleteBranch: false, discard: false }));
  } catch {
    return ignoredSentence(undefined);
  }
}

const sessionsNow = (c: Ctx, path: string) => liveIn(c.m.services.get(Sessions).store.get().sessions ?? [], path, c.root);

// Folders gone from git's list are told to the model; the forecast is read again.
async function afterRemoval(c: Ctx, paths: readonly string[]): Promise<void> {
  for (const p of paths) c.m.checkoutRemoved(p);
  c.m.readWorktreesAgain();
}

const removeCall = (c: Ctx, w: Worktree, deleteBranch: boolean, discard: boolean) =>
  c.m.host.call("vcs.worktrees.remove", { projectId: c.projectId, repo: w.repo ?? "", path: w.path, deleteBranch, discard });

async function removeTree(c: Ctx, w0: Worktree): Promise<void> {
  const label = treeLabel(w0);
  const unsaved = unsavedIn(c, [w0.path]);
  if (unsaved !== undefined) return c.fail(unsaved);
  const w = await again(c, w0);
  if (w === undefined) return c.fail(`${label} is not there any more.`);
  if (w.kept !== undefined && w.kept !== "") return c.fail(`${label} is kept: ${w.kept}.`);
  const ignored = await ignoredOf(c, w);
  const tail = ignored !== "" ? ` ${ignored}` : "";
  const withBranch = w.merged === true && w.branch !== "" && !w.branch.startsWith("(");
  const run = (deleteBranch: boolean) => async () => {
    await removeCall(c, w, deleteBranch, false);
    c.say(deleteBranch ? `Removed ${label} and its branch ${w.branch}.` : `Removed ${label}.`);
    await afterRemoval(c, [w.path]);
  };
  c.m.openDialog({
    kind: "confirm",
    title: `Remove ${label}?`,
    text: withBranch ? `Deletes the folder ${w.path} and branch ${w.branch}, which is merged, so its commits stay.${tail}` : `Deletes the folder ${w.path}.${tail}`,
    action: withBranch ? "Remove with branch" : "Remove",
    busy: "Removing...",
    danger: true,
    run: run(withBranch),
    ...(withBranch ? { other: { action: "Remove, keep branch", run: run(false) } } : {}),
  });
}

async function discardTree(c: Ctx, w0: Worktree): Promise<void> {
  const label = treeLabel(w0);
  const unsaved = unsavedIn(c, [w0.path]);
  if (unsaved !== undefined) return c.fail(unsaved);
  const w = await again(c, w0);
  if (w === undefined) return c.fail(`${label} is not there any more.`);
  const no = discardRefusal(w);
  if (no !== undefined) return c.fail(no);
  const ignored = await ignoredOf(c, w);
  c.m.openDialog({
    kind: "confirm",
    title: `Discard the work in ${label}?`,
    text: discardText(w, projectBranch(c.all, w), sessionsNow(c, w.path), ignored),
    action: "Discard work",
    busy: "Discarding...",
    danger: true,
    run: async () => {
      const now = await again(c, w);
      if (now === undefined) throw new Error(`${label} is not there any more.`);
      const why = discardRefusal(now);
      if (why !== undefined) throw new Error(why);
      // Its sessions end first, one by one, so nothing writes into a folder being deleted.
      for (const s of sessionsNow(c, w.path)) await c.m.host.call("sessions.end", { id: s.id });
      await removeCall(c, now, true, true);
      c.say(`Discarded ${label} and its branch ${w.branch}.`);
      await afterRemoval(c, [w.path]);
    },
  });
}

function rebaseTree(c: Ctx, w: Worktree, onto: string): void {
  const label = treeLabel(w);
  const go = async () => {
    try {
      const r = await c.m.host.call("vcs.integrate", { projectId: c.projectId, checkout: w.path, branch: onto, rebase: true });
      const files = r.conflicts ?? [];
      if (files.length > 0) {
        c.m.setCheckout(w.path);
        c.m.desk().showPane("changes");
        c.m.open({ kind: "conflict", checkout: w.path, path: files[0]!.path });
        c.say(`The rebase of ${label} stopped on ${plural(files.length, "conflict")}. Resolve them in its Changes, then continue the rebase there.`);
      } else c.say(`Rebased ${label} onto ${onto}.`);
    } finally {
      c.m.readWorktreesAgain();
    }
  };
  const live = sessionsNow(c, w.path);
  const warn = () =>
    c.m.openDialog({
      kind: "confirm",
      title: `Rebase ${label} while ${whoRuns(sessionsNow(c, w.path))} running?`,
      text: "The files in the worktree change under the running session, and an edit it is making may land on the new base or be refused. Pausing the session first is safer.",
      action: "Rebase anyway",
      busy: "Rebasing...",
      danger: true,
      run: go,
    });
  c.m.openDialog({
    kind: "confirm",
    title: `Rebase ${label} onto ${onto}?`,
    text: `Replays the ${plural(w.ahead ?? 0, "commit")} of ${w.branch} on top of ${onto}, which is ${plural(w.behind ?? 0, "commit")} ahead of it. If they conflict, the rebase stops for you to resolve them.${runningNote(live)}`,
    action: live.length > 0 ? "Continue..." : "Rebase",
    busy: "Rebasing...",
    run: async () => {
      if (live.length === 0) return go();
      // Counted again: the warning follows only while a session still runs there.
      if (sessionsNow(c, w.path).length > 0) setTimeout(warn, 0);
      else await go();
    },
  });
}

function pruneTrees(c: Ctx, stale: readonly Worktree[]): void {
  const n = stale.length;
  c.m.openDialog({
    kind: "confirm",
    title: `Prune ${plural(n, "stale entry", "stale entries")}?`,
    text: `Drops git's record of these missing folders: ${stale.map((w) => w.path).join(", ")}`,
    action: "Prune",
    busy: "Pruning...",
    run: async () => {
      let pruned = 0;
      for (const repo of new Set(stale.map((w) => w.repo))) pruned += (await c.m.host.call("vcs.worktrees.prune", { projectId: c.projectId, ...(repo !== "" ? { repo } : {}) })).pruned;
      c.say(`Pruned ${plural(pruned, "stale entry", "stale entries")}.`);
      await afterRemoval(c, stale.map((w) => w.path));
    },
  });
}

async function removeMerged(c: Ctx, merged: readonly Worktree[]): Promise<void> {
  const unsaved = unsavedIn(c, merged.map((w) => w.path));
  if (unsaved !== undefined) return c.fail(unsaved);
  const ignored: string[] = [];
  for (const w of merged) {
    const s = await ignoredOf(c, w);
    if (s !== "") ignored.push(`${treeLabel(w)}: ${s}`);
  }
  const n = merged.length;
  c.m.openDialog({
    kind: "confirm",
    title: `Remove ${plural(n, "merged worktree")}?`,
    text: `Deletes the folders and their branches, which are merged, so their commits stay: ${merged.map((w) => `${treeLabel(w)} (${w.branch})`).join(", ")}.${ignored.length > 0 ? ` ${ignored.join(" ")}` : ""}`,
    action: "Remove all",
    busy: "Removing...",
    danger: true,
    run: async () => {
      const failed: string[] = [];
      const gone: string[] = [];
      for (const w of merged) {
        try {
          const now = await again(c, w);
          if (now === undefined) continue;
          if (now.kept !== undefined && now.kept !== "") throw new Error(now.kept);
          await removeCall(c, now, true, false);
          gone.push(w.path);
        } catch (e) {
          failed.push(`${treeLabel(w)}: ${e instanceof Error && !("code" in e) ? e.message : sentence(e, c.m.machine)}`);
        }
      }
      c.say(`Removed ${plural(gone.length, "merged worktree")} and their branches.${failed.length > 0 ? ` Not removed: ${failed.join("; ")}.` : ""}`);
      await afterRemoval(c, gone);
    },
  });
}

function NewWorktree({ c, repos }: { c: Ctx; repos: string[] }): JSX.Element {
  const [repo, setRepo] = useState(repos[0] ?? "");
  const [name, setName] = useState("");
  const branches = useData((h) => h.call("vcs.branches", { projectId: c.projectId, ...(repo !== "" ? { repo } : {}) }), [c.projectId, repo], { follow: ["vcs.changed"], share: "branches" });
  const problem = name.trim() === "" ? "Name the branch" : branchProblem(name.trim(), branches.value?.branches ?? []);
  const create = async () => {
    const branch = name.trim();
    try {
      await c.m.host.call("vcs.worktrees.create", { projectId: c.projectId, repo, branch });
      setName("");
      c.say(`Made a worktree ${repos.length > 1 ? `of ${repo === "" ? "the project folder" : repo} ` : ""}on the new branch ${branch}.`);
      c.m.readWorktreesAgain();
    } catch (e) {
      c.fail(sentence(e, c.m.machine));
    }
  };
  return (
    <form
      class="trees-new"
      aria-label="New worktree"
      onSubmit={(e) => {
        e.preventDefault();
      }}
    >
      {repos.length > 1 && (
        <label class="log-field">
          Repository
          <select class="input" value={repo} onChange={(e) => setRepo((e.target as HTMLSelectElement).value)}>
            {repos.map((r) => (
              <option key={r} value={r}>
                {visible(r === "" ? "The project folder" : r)}
              </option>
            ))}
          </select>
        </label>
      )}
      <label class="log-field">
        New branch name
        <input class="input" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      <OwnerButton label="Create worktree" variant="primary" busyLabel="Creating..." {...(problem !== undefined ? { disabledReason: problem } : {})} onClick={create} />
    </form>
  );
}

export function TreesPane(_: PaneViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const st = { ...useStore((s) => ({ projectId: s.projectId, repos: s.repos })), status: useService(RepoStatus, (s) => s.status), forecast: useService(Forecasts, (s) => s.forecast), sessions: useService(Sessions, (s) => s.sessions ?? []) };
  const [note, setNote] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (!access.watchOnly) model.readWorktreesAgain();
  }, [st.projectId]);
  if (access.watchOnly)
    return (
      <div class="trees">
        <p class="placeholder">Only an Owner device can do this.</p>
      </div>
    );
  if (st.projectId === undefined)
    return (
      <div class="trees">
        <p class="placeholder">Open a project to see its worktrees.</p>
      </div>
    );
  if (st.status === "nogit") return <NoGit />;
  const f = st.forecast;
  if (f === undefined || (f.worktrees.length === 0 && f.error === undefined))
    return (
      <div class="trees placeholder" role="status">
        Loading worktrees...
      </div>
    );
  if (f.worktrees.length === 0)
    return (
      <div class="trees">
        <Banner tone="error" title="Cannot list the worktrees" actions={<Button small label="Try again" onClick={() => model.readWorktreesAgain()} />}>
          {f.error}
        </Banner>
      </div>
    );
  const root = model.repoFolder("");
  const c: Ctx = {
    m: model,
    projectId: st.projectId ?? "",
    root,
    all: f.worktrees,
    say: (t) => {
      setNote(undefined);
      model.announcer.announce(t);
    },
    fail: (t) => setNote(t),
  };
  const attempt = (work: () => Promise<void> | void) => async () => {
    setNote(undefined);
    try {
      await work();
    } catch (e) {
      setNote(sentence(e, model.machine));
    }
  };
  const rows = f.worktrees.map((w) => {
    const live = liveIn(st.sessions, w.path, root);
    return { w, live, shared: sharedFiles(live, w.path) };
  });
  const cards = rows.filter((r) => r.shared.length > 0);
  const stale = f.worktrees.filter((w) => w.prunable);
  const mergedFree = f.worktrees.filter((w) => !w.main && w.merged && !w.prunable && (w.kept ?? "") === "");
  const order = orderNote(f);
  const repos = (st.repos ?? [{ path: "" }]).map((r) => r.path);
  const go = (w: Worktree, pane: "review" | "changes") => {
    model.setCheckout(w.path === root ? "" : w.path);
    model.desk().showPane(pane);
  };

  const menuOf = (w: Worktree): MenuItem[] => [
    { label: "Git log", run: () => model.open({ kind: "gitLog", checkout: w.path === root ? "" : w.path }) },
    { label: "Copy path", run: () => void model.attempt(async () => (await copyText(w.path), model.announcer.announce("Copied the path."))) },
  ];

  return (
    <div class="trees">
      {cards.map(({ w, shared }) => {
        const card = sharingCard(treeLabel(w), shared);
        return (
          <Banner
            key={w.path}
            tone="warning"
            title={card.title}
            actions={
              <>
                <Button small label="Show the diff" onClick={() => model.open({ kind: "diff", checkout: w.path === root ? "" : w.path, path: shared[0]!.path })} />
                <OwnerButton small label="Give one its own worktree" onClick={() => model.open({ kind: "newSession" })} />
              </>
            }
          >
            {visible(card.text)}
          </Banner>
        );
      })}
      <h2 class="log-heading">Worktrees</h2>
      {order !== undefined && <p class="trees-order">{visible(order)}</p>}
      {f.error !== undefined && <p class="trees-stale" role="status">{`Couldn't refresh the worktrees, so these are as last read: ${f.error}`}</p>}
      <table class="trees-table">
        <thead>
          <tr>
            <th scope="col">Worktree</th>
            <th scope="col">Branch</th>
            <th scope="col">Sessions</th>
            <th scope="col">State</th>
            <th scope="col">Overlap</th>
            <th scope="col">Merge</th>
            <th scope="col">
              <span class="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map(({ w, live, shared }) => {
            const label = treeLabel(w);
            const state = stateText(f.worktrees, w);
            const onto = rebaseOnto(f.worktrees, w);
            const branchTree = !w.main && w.branch !== "";
            const openable = !w.prunable && !(w.merged && (w.dirty ?? 0) === 0 && live.length === 0);
            return (
              <tr key={w.path} data-path={w.path}>
                <th scope="row" title={w.path}>
                  {visible(label)}
                </th>
                <td data-label="Branch">{visible(w.branch)}</td>
                <td data-label="Sessions" title={live.map((s) => s.name).join(", ")}>
                  {live.length}
                </td>
                <td data-label="State" class={state.stale ? "is-stale" : undefined}>
                  {visible(state.text)}
                </td>
                <td data-label="Overlap">{visible(overlapText(f, w, shared.map((x) => x.path)))}</td>
                <td data-label="Merge">{visible(mergeText(f, w))}</td>
                <td class="trees-actions">
                  {openable && (
                    <OwnerButton
                      small
                      label="Open session"
                      aria-label={visible(`Open session in ${label}`)}
                      onClick={() => {
                        model.setCheckout(w.path === root ? "" : w.path);
                        model.open({ kind: "newSession" });
                      }}
                    />
                  )}
                  {branchTree && !w.prunable && (
                    <>
                      <Button small label="Review" aria-label={visible(`Review ${label}`)} onClick={() => go(w, "review")} />
                      <Button small label="Changes" aria-label={visible(`Changes of ${label}`)} onClick={() => go(w, "changes")} />
                    </>
                  )}
                  {!w.main && !w.prunable && (w.behind ?? 0) > 0 && !w.merged && onto !== undefined && (
                    <OwnerButton
                      small
                      label={`Rebase onto ${onto}`}
                      aria-label={visible(`Rebase onto ${onto}, ${label}`)}
                      {...((w.dirty ?? 0) > 0 ? { disabledReason: "Commit or stash its changes first" } : {})}
                      onClick={() => rebaseTree(c, w, onto)}
                    />
                  )}
                  {!w.main && !w.prunable &&
                    (offersDiscard(w) ? (
                      <OwnerButton small variant="danger" label="Discard work..." aria-label={visible(`Discard work in ${label}`)} onClick={attempt(() => discardTree(c, w))} />
                    ) : (
                      <OwnerButton
                        small
                        label="Remove..."
                        aria-label={visible(`Remove ${label}`)}
                        {...(w.kept !== undefined && w.kept !== "" ? { disabledReason: `Kept: ${w.kept}` } : {})}
                        onClick={attempt(() => removeTree(c, w))}
                      />
                    ))}
                  <button
                    type="button"
                    class="log-more"
                    aria-label={visible(`More for ${label}`)}
                    onClick={(e) => openMenu({ items: menuOf(w), anchor: e.currentTarget as Element, label: visible(`More for ${label}`) })}
                  >
                    ⋯
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <NewWorktree c={c} repos={repos} />
      <div class="trees-bulk">
        {stale.length > 0 && <OwnerButton small label={`Prune ${stale.length} stale...`} onClick={() => pruneTrees(c, stale)} />}
        {mergedFree.length > 0 && <OwnerButton small label={`Remove ${mergedFree.length} merged...`} onClick={attempt(() => removeMerged(c, mergedFree))} />}
      </div>
      {note !== undefined && (
        <p class="trees-error" role="alert">
          {visible(note)}
        </p>
      )}
    </div>
  );
}
