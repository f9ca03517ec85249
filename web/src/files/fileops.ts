// What every view of files shares without the editor: the page's buffer
// store, a tab's file, downloads and the file menu.

import { saveBytes } from "../ui/download";
import type { AppModel } from "../app/model";
import type { Tab } from "../app/state";
import { readWhole } from "../link/stream";
import { copyText } from "../ui/clipboard";
import type { MenuItem } from "../ui/menu";
import { Buffers, type FileRef, isDirty } from "./buffers";
import { gitignorePattern, withPattern } from "./tree";
import { RepoStatus } from "../git/repostatus";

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
  saveBytes(await readWhole(model.host.stream(r.stream), r.size), baseName(ref.path));
}

// Appends the entry for a path (relative to the .gitignore's folder) to that
// .gitignore, made when missing; says what happened. True when it was added.
// after runs (the caller's re-read) while the buffer is still held.
export async function addToGitignore(model: AppModel, ref: FileRef, path: string, dir: boolean, after?: () => Promise<unknown>): Promise<boolean> {
  const pat = gitignorePattern(path, dir);
  if ("refusal" in pat) {
    model.say(pat.refusal);
    return false;
  }
  const buffers = fileBuffers(model);
  const wasOpen = buffers.get(ref) !== undefined;
  const release = buffers.hold(ref);
  try {
    await buffers.open(ref);
    const b = buffers.get(ref);
    if (b !== undefined && isDirty(b)) return say(model, ".gitignore has unsaved changes. Save them first.");
    if (b === undefined || (b.status === "error" && b.error?.endsWith("no longer exists"))) {
      buffers.forget(ref);
      await model.host.call("files.create", { projectId: ref.projectId, checkout: ref.checkout, path: ref.path, kind: "file", content: `${pat.pattern}\n` });
    } else if (b.status !== "ready") return say(model, ".gitignore is not a text file that can be added to.");
    else {
      const text = withPattern(b.text, pat.pattern);
      if (text === undefined) return say(model, `.gitignore already has ${pat.pattern}.`);
      buffers.replace(ref, text);
      if (!(await buffers.saveFile(ref))) return say(model, buffers.get(ref)?.saveError ?? ".gitignore changed on disk; try again.");
    }
    model.say(`Added ${pat.pattern} to .gitignore. A file git already tracks stays tracked.`);
    void model.services.get(RepoStatus).now();
    await after?.();
    return true;
  } catch (e) {
    model.failed("", e);
    return false;
  } finally {
    release();
    if (!wasOpen) buffers.forget(ref);
  }
}

const say = (model: AppModel, text: string) => {
  model.say(text);
  return false;
};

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
        model.desk().showPane("files");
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
    if (o.lines !== undefined) {
      const [a, b] = o.lines;
      const unsaved = isDirty(fileBuffers(model).get(ref));
      items.push({
        label: a === b ? `Show history for line ${a}` : `Show history for lines ${a}-${b}`,
        ...(unsaved ? { disabled: true, hint: "Save first" } : {}),
        run: () => model.open({ kind: "lineHistory", checkout: ref.checkout, path: ref.path, start: a, end: b }),
      });
    }
    items.push({ label: "Compare with branch...", run: () => model.open({ kind: "compareRef", checkout: ref.checkout, path: ref.path }) });
    items.push({ label: "Compare with clipboard", run: () => model.open({ kind: "compareFiles", checkout: ref.checkout, path: ref.path, with: "" }) });
  }
  if (o.inFiles !== true && items.length > 0) items[0] = { ...items[0]!, separated: true };
  return items;
}
