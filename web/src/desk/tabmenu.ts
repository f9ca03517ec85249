// The menu of a tab: closing, reopening, pinning, splitting and moving between
// groups, and renaming a file tab's file.

import type { MenuItem } from "../ui/menu";
import type { DeskCore } from "./desk";
import { shortcutLabel } from "./keys";
import { cannotSplit, isPinned, manyToClose, tabTitle } from "./layout";

export function tabMenu(desk: DeskCore, g: number, i: number): MenuItem[] {
  const l = desk.tabs.layout;
  const grp = l.groups[g];
  const tab = grp?.tabs[i];
  if (grp === undefined || tab === undefined) return [];
  const unsaved = (t: typeof tab) => desk.tabs.unsaved(t);
  const none = (what: "others" | "all" | "right" | "unmodified") => manyToClose(l, g, i, what, unsaved).length === 0;
  const closed = desk.tabs.closed()[0];
  const pinned = isPinned(grp, i);
  const allowed = desk.tabs.allowed();
  const shownGroups = Math.min(l.groups.length, allowed);
  const items: MenuItem[] = [
    { label: "Close", run: () => desk.close(g, i) },
    { label: "Close others", disabled: none("others"), run: () => desk.closeTabs(g, i, "others") },
    { label: "Close all", disabled: none("all"), run: () => desk.closeTabs(g, i, "all") },
    { label: "Close tabs to the right", disabled: none("right"), run: () => desk.closeTabs(g, i, "right") },
    { label: "Close unmodified tabs", disabled: none("unmodified"), run: () => desk.closeTabs(g, i, "unmodified") },
    {
      label: "Reopen closed tab",
      ...(closed !== undefined ? { hint: tabTitle(closed).text } : {}),
      run: () => desk.tabs.reopenClosed(),
    },
    { label: pinned ? "Unpin tab" : "Pin tab", separated: true, run: () => desk.tabs.pin(g, i, !pinned) },
    {
      label: "Split right",
      ...(shortcutLabel("splitRight", desk.settings(), desk.o.mac) !== undefined ? { hint: shortcutLabel("splitRight", desk.settings(), desk.o.mac)! } : {}),
      disabled: cannotSplit(l, g, allowed) !== undefined,
      run: () => desk.tabs.split(g, i),
    },
  ];
  if (g > 0 && g - 1 < shownGroups) items.push({ label: "Move to the group on the left", run: () => desk.tabs.moveTo(g, i, g - 1) });
  if (g + 1 < shownGroups) items.push({ label: "Move to the group on the right", run: () => desk.tabs.moveTo(g, i, g + 1) });
  items.push({ label: "Unsplit", disabled: l.groups.length < 2, run: () => desk.tabs.unsplit(g) });
  if (l.groups.length > 2) items.push({ label: "Unsplit all", run: () => desk.tabs.unsplit() });
  if (tab.kind === "file" && typeof tab.path === "string" && tab.checkout !== "scratch") {
    const path = tab.path;
    items.push({
      label: "Rename file...",
      owner: true,
      separated: true,
      run: () =>
        desk.model.openDialog({
          kind: "rename",
          title: `Rename ${path.split("/").at(-1) ?? path}`,
          value: path,
          label: "New path",
          run: async (to: string) => {
            const here = desk.model.here();
            if (here.projectId === undefined || to === path) return;
            await desk.model.host.call("files.rename", { projectId: here.projectId, checkout: String(tab.checkout ?? here.checkout), path, to });
            desk.tabs.pathMoved(path, to);
          },
        }),
    });
  }
  return items;
}
