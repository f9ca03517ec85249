// The Files tool apart from its view: the checkout's tree as it is read folder by
// folder, and the file operations on it (create and rename in place, move, copy,
// delete with Undo through the local history). The view draws the store's tree
// state and calls the actions; what reaches beyond the tree (tabs, buffers,
// toasts, dialogs, the row focus) goes through the port.
//
//   const files = new FilesController(port);
//   files.place({ projectId, checkout });                // on each change of place
//   const failed = await files.create("src", "a.ts", "file");

import { Store } from "../base/store";
import { HostError } from "../link/errors";
import type { Host } from "../link/host";
import type { Entry } from "../proto.gen";
import type { Tab, ToastAction } from "../app/state";
import type { DialogRecord } from "../ui/context";
import { sentence } from "../ui/sentences";
import { type Buffers, type FileBuffer, isDirty } from "./buffers";
import { join, moveFolder, nameOf, parentOf, reuseEntries, under, copyName, type Listing, type TreeState } from "./tree";

export interface Where {
  projectId: string;
  checkout: string;
}

export interface FilesPort {
  host: Host;
  readonly machine: string;
  readonly readOnly: boolean;
  projectRoot(): string | undefined;
  say(text: string, action?: ToastAction): void;
  attempt(work: () => Promise<unknown>): Promise<boolean>;
  open(tab: Tab): void;
  openDialog(d: DialogRecord): void;
  // The open buffers: listed, moved along with their file, forgotten with it.
  buffers: Pick<Buffers, "all" | "moved" | "forget">;
  pathMoved(from: string, to: string): void;
  closeTabsUnder(path: string): void;
  focusPath(path: string): void; // selects the row and gives it the focus once drawn
}

const fresh = (): TreeState => ({ expanded: new Set([""]), lists: new Map() });

export class FilesController {
  readonly store = new Store<TreeState>(fresh());
  private where: Where = { projectId: "", checkout: "" };

  constructor(private readonly port: FilesPort) {}

  // The tree of another place: read afresh from its top.
  place(where: Where): Promise<void> {
    this.where = { ...where };
    this.store.set(fresh());
    return this.read("");
  }

  set(f: (s: TreeState) => Partial<TreeState>): void {
    this.store.set(f);
  }

  // A folder's listing; an answer for a place left meanwhile is dropped.
  async read(folder: string): Promise<void> {
    const asked = this.where;
    let l: Listing;
    try {
      const r = await this.port.host.call("files.tree", { ...asked, path: folder });
      l = { entries: reuseEntries(this.store.get().lists.get(folder), r.entries), truncated: r.truncated };
    } catch (e) {
      l = { error: folder === "" && e instanceof HostError && e.code === "not_found" ? `${this.port.projectRoot() ?? "The folder"} is not there any more. Put the folder back, or close the project from Projects.` : sentence(e, this.port.machine) };
    }
    if (this.where !== asked) return;
    this.store.set((x) => ({ lists: new Map(x.lists).set(folder, l) }));
  }

  rereadExpanded(): Promise<unknown> {
    const s = this.store.get();
    return Promise.all([...s.expanded].filter((f) => f === "" || s.lists.has(parentOf(f))).map((f) => this.read(f)));
  }

  toggle(folder: string, open: boolean): void {
    this.store.set((x) => {
      const e = new Set(x.expanded);
      if (open) e.add(folder);
      else e.delete(folder);
      return { expanded: e };
    });
    if (open && !this.store.get().lists.has(folder)) void this.read(folder);
  }

  entriesOf(folder: string): Entry[] {
    const l = this.store.get().lists.get(folder);
    return l === undefined || "error" in l ? [] : l.entries;
  }

  private mine(b: FileBuffer, path: string): boolean {
    return b.ref.projectId === this.where.projectId && b.ref.checkout === this.where.checkout && under(b.ref.path, path);
  }

  unsavedUnder(path: string): boolean {
    return this.port.buffers.all().some((b) => this.mine(b, path) && isDirty(b));
  }

  // Undefined once made (a file is opened too), else the sentence to show under the name.
  async create(folder: string, name: string, kind: "file" | "dir"): Promise<string | undefined> {
    const path = join(folder, name);
    try {
      await this.port.host.call("files.create", { ...this.where, path, kind });
    } catch (e) {
      return sentence(e, this.port.machine);
    }
    this.store.set({ editing: undefined });
    await this.read(folder);
    this.port.focusPath(path);
    if (kind === "file") this.port.open({ kind: "file", ...this.where, path });
    return undefined;
  }

  // Moves (or renames) a file or folder; its buffers, tabs and open folders follow.
  async move(path: string, to: string): Promise<string | undefined> {
    if (this.unsavedUnder(path)) {
      this.port.say("Save the unsaved changes first");
      return "Save the unsaved changes first";
    }
    try {
      await this.port.host.call("files.rename", { ...this.where, path, to });
    } catch (e) {
      const text = sentence(e, this.port.machine);
      this.port.say(text);
      return text;
    }
    for (const b of this.port.buffers.all()) if (this.mine(b, path)) this.port.buffers.moved(b.ref, { ...b.ref, path: to + b.ref.path.slice(path.length) });
    this.port.pathMoved(path, to);
    this.store.set((x) => ({ editing: undefined, expanded: new Set([...x.expanded].map((f) => (under(f, path) && f !== "" ? to + f.slice(path.length) : f))) }));
    await Promise.all([this.read(parentOf(path)), this.read(parentOf(to))]);
    this.port.focusPath(to);
    return undefined;
  }

  rename(path: string): void {
    if (this.port.readOnly) return;
    this.store.set({ editing: { kind: "rename", path } });
  }

  newIn(folder: string, entry: "file" | "dir"): void {
    if (this.port.readOnly) return;
    this.store.set((x) => ({ editing: { kind: "new", folder, entry }, expanded: new Set([...x.expanded, folder]) }));
    if (!this.store.get().lists.has(folder)) void this.read(folder);
  }

  stopEditing(): void {
    this.store.set({ editing: undefined });
  }

  askMove(path: string, dir: boolean): void {
    const from = parentOf(path);
    this.port.openDialog({
      kind: "rename",
      title: `Move ${nameOf(path)}`,
      value: from === "" ? "/" : from,
      label: "Folder, as a path from the top of the project (/ is the top)",
      action: "Move",
      run: async (answer: string) => {
        const m = moveFolder(answer, path, dir);
        if ("refusal" in m) throw new Error(m.refusal);
        if (m.folder === from) return;
        const failed = await this.move(path, join(m.folder, nameOf(path)));
        if (failed !== undefined) throw new Error(failed);
      },
    });
  }

  // A copy in the folder, named so it takes no name there ("a copy.txt").
  async copyTo(path: string, folder: string): Promise<void> {
    if (!this.store.get().lists.has(folder)) await this.read(folder);
    const taken = new Set(this.entriesOf(folder).map((e) => e.name));
    const to = join(folder, copyName(nameOf(path), taken, parentOf(path) === folder));
    const ok = await this.port.attempt(() => this.port.host.call("files.copy", { ...this.where, path, to }));
    if (!ok) return;
    this.store.set((x) => ({ expanded: new Set([...x.expanded, folder]) }));
    await this.read(folder);
    this.port.focusPath(to);
  }

  // Asks first; a deleted file's toast brings it back from the local history.
  remove(path: string, dir: boolean): void {
    if (this.port.readOnly) return;
    const name = nameOf(path);
    const where = this.where;
    const l = dir ? this.store.get().lists.get(path) : undefined;
    let text = dir
      ? l !== undefined && !("error" in l)
        ? `The folder and the ${l.entries.length} item(s) in it are deleted from the machine. Local history keeps each text file under 1 MB in it.`
        : "The folder and everything in it is deleted from the machine. Local history keeps each text file under 1 MB in it."
      : "The file is deleted from the machine. Local history keeps it if it is text under 1 MB, and Undo brings it back.";
    if (this.unsavedUnder(path)) text += " Its unsaved changes are lost.";
    this.port.openDialog({
      kind: "confirm",
      title: `Delete ${path}?`,
      text,
      action: "Delete",
      busy: "Deleting...",
      danger: true,
      run: async () => {
        await this.port.host.call("files.delete", { ...where, path });
        this.port.closeTabsUnder(path);
        for (const b of this.port.buffers.all()) if (this.mine(b, path)) this.port.buffers.forget(b.ref);
        await this.read(parentOf(path));
        if (dir) {
          this.port.say(`Deleted ${name}.`, { label: "Local history", run: () => this.port.open({ kind: "folderHistory", ...where, path }) });
          return;
        }
        let id: string | undefined;
        try {
          id = (await this.port.host.call("history.list", { ...where, path })).entries[0]?.id;
        } catch {
          id = undefined;
        }
        if (id === undefined) this.port.say(`Deleted ${name}.`);
        else
          this.port.say(`Deleted ${name}.`, {
            label: "Undo",
            run: () =>
              void this.port.attempt(async () => {
                await this.port.host.call("history.restore", { ...where, path, id: id! });
                await this.read(parentOf(path));
                this.port.say(`${name} is back.`);
              }),
          });
      },
    });
  }
}
