// The files' part of the desk: the file, compare and history tabs, the Files
// and Replace tool windows, the new-file dialogs, and the buffers that follow
// moved files and live while a tab shows them.

import type { Layout } from "../app/state";
import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { Buffers } from "./buffers";

export function contribute(r: Registry<DeskCore>): void {
  const fileTab = () => import("./filetab");
  const history = () => import("./history");
  const newFiles = () => import("./newdialogs");
  r.tab("file", fileTab, (m) => m.FileTab, "Opening...");
  r.tab("compare", fileTab, (m) => m.CompareTab, "Opening...");
  r.tab("history", history, (m) => m.FileHistory, "Loading history...");
  r.tab("folderHistory", history, (m) => m.FolderHistory, "Loading history...");
  r.pane("files", () => import("./filestool"), (m) => m.FilesPane, "Loading files...");
  r.pane("replace", () => import("./replace"), (m) => m.ReplaceTab);
  r.dialog("newScratch", newFiles, (m) => m.NewScratchDialog);
  r.dialog("newFromTemplate", newFiles, (m) => m.NewFromTemplateDialog);

  r.started((d) => {
    const b = d.ctx.buffers;
    if (!(b instanceof Buffers)) return;
    b.followWith((from, to) => d.tabs.pathMoved(from.path, to.path));
    // A buffer lives while a tab shows it; a project switch forgets them all by itself.
    let layout = d.ctx.store.get().layout;
    let swept: string | undefined;
    const sweep = (l: Layout) => {
      const projectId = d.ctx.store.get().projectId;
      const same = projectId === swept;
      swept = projectId;
      if (!same) return;
      const shown = new Set(l.groups.flatMap((g) => g.tabs.filter((t) => t.kind === "file" || t.kind === "compare").map((t) => `${String(t.checkout ?? "")}\n${String(t.path)}`)));
      b.keepOnly((x) => x.projectId !== projectId || shown.has(`${x.checkout}\n${x.path}`));
    };
    return d.ctx.store.subscribe((s) => {
      if (s.layout === layout) return;
      layout = s.layout;
      sweep(s.layout);
    });
  });
}
