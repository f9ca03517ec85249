// What every view of files shares without the editor: the page's buffer
// store, a tab's file, downloads and the file menu.

import type { AppModel } from "../app/model";
import type { Tab } from "../app/state";
import { readWhole } from "../link/stream";
import { copyText } from "../ui/clipboard";
import type { MenuItem } from "../ui/menu";
import { Buffers, type FileRef } from "./buffers";

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

// The page's buffer store (the app model holds it through its narrower seam).
export function fileBuffers(model: AppModel): Buffers {
  if (!(model.buffers instanceof Buffers)) throw new Error("the file buffers are not set up");
  return model.buffers;
}

export function refOf(tab: Tab, projectId: string | undefined): FileRef {
  return { projectId: String(tab.projectId ?? projectId ?? ""), checkout: String(tab.checkout ?? ""), path: String(tab.path ?? "") };
}

// Downloads a file through "files.download": its stream read whole and handed to the browser.
export async function downloadFile(model: AppModel, ref: FileRef): Promise<void> {
  const r = await model.host.call("files.download", { projectId: ref.projectId, checkout: ref.checkout, path: ref.path });
  const bytes = await readWhole(model.host.stream(r.stream), r.size);
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "application/octet-stream" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = baseName(ref.path);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The page was loaded on the host's own machine (the host serves the page to other devices only through the relay).
export function onThisMachine(): boolean {
  return ["localhost", "127.0.0.1", "[::1]", "::1"].includes(location.hostname);
}

// The file menu's items for a file of a checkout (in the editor with the line reference).
export function fileMenuItems(model: AppModel, ref: FileRef, o: { inFiles?: boolean; lines?: [number, number] } = {}): MenuItem[] {
  const items: MenuItem[] = [];
  if (!o.inFiles)
    items.push({
      label: "Select in Files",
      run: () => {
        model.selectInFiles(ref.path, ref.checkout === "scratch");
        model.showPane("files");
      },
    });
  const copy = (text: string) => () => void copyText(text).catch((e) => model.say(e instanceof Error ? e.message : String(e)));
  items.push({ label: "Copy path", run: copy(ref.path) });
  if (o.lines !== undefined) {
    const [a, b] = o.lines;
    items.push({ label: "Copy reference", run: copy(`${ref.path}:${a === b ? a : `${a}-${b}`}`) });
  }
  if (ref.checkout !== "scratch") {
    items.push({ label: "Local history", run: () => model.open({ kind: "history", projectId: ref.projectId, checkout: ref.checkout, path: ref.path }) });
    items.push({ label: "Show git history", run: () => model.open({ kind: "gitLog", checkout: ref.checkout, path: ref.path }) });
  }
  if (o.inFiles !== true && items.length > 0) items[0] = { ...items[0]!, separated: true };
  return items;
}
