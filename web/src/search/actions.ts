// The command box's actions: everything the desk can do from one list, each
// with its keys as detail where it has a shortcut, and the reason it cannot run
// now when it cannot.

import { isObj } from "../base/json";
import type { Tab } from "../app/state";
import { copyText, COPY_REFUSED } from "../ui/clipboard";
import type { DeskCore } from "../desk/desk";
import type { BoxPart } from "../desk/registry";
import { shortcutLabel } from "../desk/keys";
import { activeTab, tabTitle } from "../desk/layout";
import { tabMenu } from "../desk/tabmenu";
import { BUILT_PAGES } from "../settings/pages";
import { Sessions } from "../sessions/service";

export interface Action {
  label: string;
  detail?: string;
  off?: string;
  // Rearranging the tool windows: listed after, and ranked below, what one looks for.
  layout?: boolean;
  run: () => void;
}

export function actionList(desk: DeskCore): Action[] {
  const m = desk.model;
  const st = m.store.get();
  const mac = desk.o.mac;
  const keys = (id: string) => shortcutLabel(id, desk.settings(), mac);
  const ro = m.whyReadOnly;
  const out: Action[] = [];
  const add = (label: string, run: () => void, more: { detail?: string | undefined; off?: string | undefined; layout?: boolean } = {}) =>
    out.push({ label, run, ...(more.detail !== undefined ? { detail: more.detail } : {}), ...(more.off !== undefined ? { off: more.off } : {}), ...(more.layout === true ? { layout: true } : {}) });
  // A registered command, with its own label, keys (or detail) and reason it cannot run now.
  const command = (id: string) => {
    const c = desk.o.registry.commandOf(id);
    if (c === undefined || (c.when !== undefined && !c.when(desk))) return;
    const detail = typeof c.detail === "function" ? c.detail(desk) : (c.detail ?? keys(id));
    add(c.label, () => desk.run(id), { detail, off: c.off?.(desk), layout: c.layout });
  };
  // The commands the features put in a part of the box.
  const part = (name: BoxPart) => {
    for (const c of desk.o.registry.commandsIn(name)) command(c.id);
  };
  const project = st.projectId !== undefined;

  part("start");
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

  part("git");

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
  part("layout");
  return out;
}

function titleOf(desk: DeskCore, t: Tab): string {
  return tabTitle(t, { sessionName: (id) => desk.model.services.get(Sessions).store.get().sessions?.find((s) => s.id === id)?.name }).text;
}

function copy(desk: DeskCore, text: string): void {
  copyText(text).then(
    () => desk.model.announcer.announce("Copied."),
    () => desk.model.say(COPY_REFUSED),
  );
}
