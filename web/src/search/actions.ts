// The command box's actions: everything the desk can do from one list, each
// with its keys as detail where it has a shortcut, and the reason it cannot run
// now when it cannot.

import { isObj } from "../base/json";
import type { Tab } from "../app/state";
import { copyText, COPY_REFUSED } from "../ui/clipboard";
import type { DeskCore } from "../desk/desk";
import { shortcutLabel } from "../desk/keys";
import { activeTab, tabTitle } from "../desk/layout";
import { gitOf } from "../git/git";
import { PANE_NAMES, PANE_TITLES, PLACES, samePlace } from "../desk/panes";
import { tabMenu } from "../desk/tabmenu";
import { BUILT_PAGES } from "../settings/pages";
import { RepoStatus } from "../git/repostatus";

export interface Action {
  label: string;
  detail?: string;
  off?: string;
  // Rearranging the tool windows: listed after, and ranked below, what one looks for.
  layout?: boolean;
  run: () => void;
}

const OPERATION_SENTENCE = "Finish or abort the operation in progress first";

export function actionList(desk: DeskCore): Action[] {
  const m = desk.model;
  const st = m.store.get();
  const mac = desk.o.mac;
  const keys = (id: string) => shortcutLabel(id, desk.settings(), mac);
  const ro = m.whyReadOnly;
  const out: Action[] = [];
  const add = (label: string, run: () => void, more: { detail?: string | undefined; off?: string | undefined } = {}) =>
    out.push({ label, run, ...(more.detail !== undefined ? { detail: more.detail } : {}), ...(more.off !== undefined ? { off: more.off } : {}) });
  // A registered command, with its own label, keys (or detail) and reason it cannot run now.
  const command = (id: string) => {
    const c = desk.o.registry.commandOf(id);
    if (c === undefined || (c.when !== undefined && !c.when(desk))) return;
    const detail = typeof c.detail === "function" ? c.detail(desk) : (c.detail ?? keys(id));
    add(c.label, () => desk.run(id), { detail, off: c.off?.(desk) });
  };
  const project = st.projectId !== undefined;

  add("New session", () => m.open({ kind: "newSession" }), { off: ro });
  add("Sign in to Claude", () => void m.signIn(), { off: ro });
  add("Projects", () => m.open({ kind: "projects" }));
  for (const id of ["files", "sessions", "changes", "worktrees", "team", "structure", "goToSymbol", "findInFiles", "replace"]) command(id);
  add("Needs you", () => desk.panes.toggle("needs"));
  for (const id of ["back", "forward", "recentFiles", "recentLocations", "toggleBookmark", "mnemonicBookmark", "bookmarks"]) command(id);
  if (desk.nav.bookmarks.length > 0) add("Delete all bookmarks", () => desk.nav.clearBookmarks());
  add("TODO", () => desk.panes.toggleView("todo"));
  add("Bookmarks view", () => desk.panes.toggleView("bookmarks"));
  command("problems");
  add("Run configurations", () => desk.panes.show("runs"));
  for (const id of ["rerun", "runToCursor", "evaluate"]) command(id);
  for (const r of st.runs) {
    if (!isObj(r) || typeof r.name !== "string") continue;
    add(`Run ${r.name}`, () => desk.panes.show("runs"), { detail: typeof r.command === "string" ? r.command : undefined, off: ro });
  }

  const status = m.services.get(RepoStatus).store.get().status;
  if (project && isObj(status)) {
    const changes = Array.isArray(status.changes) ? status.changes.length : 0;
    const busy = typeof status.operation === "string" && status.operation !== "" ? OPERATION_SENTENCE : undefined;
    const here = { projectId: st.projectId!, checkout: m.gitCheckout() };
    const git = (label: string, run: () => void, off?: string, detail?: string) => add(label, run, { off: ro ?? off, detail });
    git("Commit...", () => desk.panes.show("changes"), changes === 0 ? "No changes to commit" : undefined, `${mac ? "Cmd" : "Ctrl"}+Enter in the message field`);
    git("Push...", () => m.openDialog({ kind: "push" }));
    git("Pull", () => void gitOf(m).run("pull"), busy);
    git("Fetch", () => void gitOf(m).run("fetch"));
    git("Stash changes...", () => m.openDialog({ kind: "stash", ...here }), busy ?? (changes === 0 ? "No changes to stash" : undefined));
    git("Undo last commit...", () => void gitOf(m).undoLastCommit(), busy ?? (status.head === "" ? "Nothing is committed yet" : undefined));
    git("Branches...", () => m.openDialog({ kind: "branches" }));
    git("Git log", () => m.open({ kind: "gitLog" }));
    git("Stashes", () => m.open({ kind: "stashes" }));
    add("Compare branches", () => m.open({ kind: "compareBranches" }));
    add("Compare the working tree with a branch", () => m.open({ kind: "compareTree" }));
    git("Review changes", () => m.showReview());
  }

  for (const id of ["dock", "splitRight", "help"]) command(id);
  add("Reset layout", () => desk.panes.reset());
  for (const id of ["waitingNext", "waitingPrev", "sessionNext", "sessionPrev", "settings"]) command(id);
  for (const page of BUILT_PAGES) add(`Settings: ${page.label}`, () => m.openSettings(page.id));
  if (project) add("New scratch file...", () => m.newScratch(), { off: ro });

  const tab = activeTab(st.layout);
  if (tab?.kind === "file" && typeof tab.path === "string") {
    const path = tab.path;
    const line = desk.currentPlace()?.line ?? 1;
    for (const id of ["goToLine", "save", "selectInFiles"]) command(id);
    add("Copy reference", () => copy(desk, `${path}:${line}`), { detail: "path:line" });
    add("Copy path", () => copy(desk, path));
  }
  if (tab !== undefined) {
    const l = st.layout;
    for (const item of tabMenu(desk, l.focused, l.groups[l.focused]!.active)) {
      if (item.disabled || item.label === "Close" || item.label === "Reopen closed tab") continue;
      add(item.label, item.run, { detail: tabTitle(tab).text });
    }
  }
  for (const t of desk.tabs.closed().slice(0, 5)) add(`Reopen ${titleOf(desk, t)}`, () => desk.tabs.reopen(t), { detail: "closed tab" });
  for (const p of PANE_NAMES) {
    const here = desk.panes.place(p);
    for (const pl of PLACES) if (!samePlace(pl.place, here)) out.push({ label: `Move ${PANE_TITLES[p]} to ${pl.label}`, layout: true, run: () => desk.panes.move(p, pl.place) });
  }
  return out;
}

function titleOf(desk: DeskCore, t: Tab): string {
  return tabTitle(t, { sessionName: (id) => desk.model.store.get().sessions?.find((s) => s.id === id)?.name }).text;
}

function copy(desk: DeskCore, text: string): void {
  copyText(text).then(
    () => desk.model.announcer.announce("Copied."),
    () => desk.model.say(COPY_REFUSED),
  );
}
