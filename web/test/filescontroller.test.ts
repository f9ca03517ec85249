import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Tab, ToastAction } from "../src/app/state";
import type { FileBuffer, FileRef } from "../src/files/buffers";
import { FilesController } from "../src/files/filescontroller";
import type { DialogRecord } from "../src/ui/context";
import { AppHost } from "./apphost";

type Node = { name: string; kind: "file" | "dir" };

// A host with a small folder tree that the file methods change.
async function setup(tree: Record<string, Node[]>, more: ConstructorParameters<typeof AppHost>[0] = {}) {
  const h = new AppHost({
    "files.tree": (p) => ({ entries: (tree[(p as { path: string }).path] ?? []).map((e) => ({ ...e, size: 0 })), truncated: false }),
    "files.create": () => ({}),
    "files.rename": () => ({}),
    "files.copy": () => ({}),
    "files.delete": () => ({}),
    ...more,
  });
  await h.connect();
  const said: { text: string; action?: ToastAction }[] = [];
  const opened: Tab[] = [];
  const dialogs: DialogRecord[] = [];
  const focused: string[] = [];
  const moved: string[] = [];
  const forgotten: string[] = [];
  const closedUnder: string[] = [];
  const buffers: FileBuffer[] = [];
  const buffer = (path: string, text: string, saved = text): FileBuffer => ({ ref: { projectId: "p1", checkout: "", path }, status: "ready", text, saved, version: "v", saving: false, revision: 0 });
  const files = new FilesController({
    host: h.model.host,
    machine: "studio",
    readOnly: false,
    projectRoot: () => "/home/u/p1",
    say: (text, action) => said.push({ text, ...(action ? { action } : {}) }),
    attempt: (work) => h.model.attempt(work),
    open: (t) => opened.push(t),
    openDialog: (d) => dialogs.push(d),
    buffers: {
      all: () => buffers,
      moved: (from: FileRef, to: FileRef) => moved.push(`${from.path}>${to.path}`),
      forget: (ref: FileRef) => forgotten.push(ref.path),
    },
    pathMoved: (from, to) => moved.push(`tabs ${from}>${to}`),
    closeTabsUnder: (path) => closedUnder.push(path),
    focusPath: (p) => focused.push(p),
  });
  const placed = files.place({ projectId: "p1", checkout: "" });
  await h.pump();
  await placed;
  const run = async (work: Promise<unknown>) => {
    await h.pump();
    await work;
    await h.pump();
  };
  return { h, files, said, opened, dialogs, focused, moved, forgotten, closedUnder, buffers, buffer, run };
}

const names = (files: FilesController, folder: string) => files.entriesOf(folder).map((e) => e.name);

describe("the Files tool's controller", () => {
  test("create: the folder read again, the new row focused and a file opened; a refusal is the sentence to show", async () => {
    const tree: Record<string, Node[]> = { "": [{ name: "src", kind: "dir" }] };
    const t = await setup(tree);
    assert.deepEqual(names(t.files, ""), ["src"]);
    t.files.newIn("src", "file");
    assert.deepEqual(t.files.store.get().editing, { kind: "new", folder: "src", entry: "file" });
    assert.ok(t.files.store.get().expanded.has("src"));
    tree["src"] = [{ name: "a.ts", kind: "file" }];
    let failed: string | undefined;
    await t.run(t.files.create("src", "a.ts", "file").then((f) => (failed = f)));
    assert.equal(failed, undefined);
    assert.deepEqual([t.files.store.get().editing, names(t.files, "src"), t.focused, t.opened.map((o) => o.path)], [undefined, ["a.ts"], ["src/a.ts"], ["src/a.ts"]]);
    await t.run(t.files.create("", "lib", "dir"));
    assert.equal(t.opened.length, 1, "a folder is not opened");
    t.h.handlers["files.create"] = () => ({ error: { code: "conflict", message: "a file with this name exists" } });
    await t.run(t.files.create("src", "a.ts", "file").then((f) => (failed = f)));
    assert.equal(failed, "A file with this name exists");
  });

  test("move: refused over unsaved changes; else the buffers, tabs and open folders under it follow", async () => {
    const tree: Record<string, Node[]> = { "": [{ name: "old", kind: "dir" }, { name: "new", kind: "dir" }], old: [{ name: "sub", kind: "dir" }] };
    const t = await setup(tree);
    t.files.toggle("old", true);
    t.files.toggle("old/sub", true);
    await t.h.pump();
    t.buffers.push(t.buffer("old/sub/a.ts", "edited", "saved"), t.buffer("other.ts", "x"));
    let failed: string | undefined;
    await t.run(t.files.move("old", "new/old").then((f) => (failed = f)));
    assert.equal(failed, "Save the unsaved changes first");
    assert.equal(t.h.sent("files.rename").length, 0);
    t.buffers[0] = t.buffer("old/sub/a.ts", "saved");
    await t.run(t.files.move("old", "new/old").then((f) => (failed = f)));
    assert.equal(failed, undefined);
    assert.deepEqual(t.h.sent("files.rename")[0]!.params, { projectId: "p1", checkout: "", path: "old", to: "new/old" });
    assert.deepEqual(t.moved, ["old/sub/a.ts>new/old/sub/a.ts", "tabs old>new/old"]);
    assert.deepEqual([...t.files.store.get().expanded].sort(), ["", "new/old", "new/old/sub"]);
    assert.deepEqual(t.focused, ["new/old"]);
  });

  test("moving by the dialog: a folder into itself is refused, the same folder does nothing", async () => {
    const t = await setup({ "": [{ name: "a", kind: "dir" }] });
    t.files.askMove("a", true);
    const d = t.dialogs[0]! as DialogRecord & { value: string; run: (answer: string) => Promise<void> };
    assert.equal(d.value, "/");
    await assert.rejects(d.run("a/b"));
    await d.run("/");
    assert.equal(t.h.sent("files.rename").length, 0);
  });

  test("delete: asked first; a file's toast brings it back from the local history, a folder's opens its history", async () => {
    const tree: Record<string, Node[]> = { "": [{ name: "a.txt", kind: "file" }, { name: "docs", kind: "dir" }], docs: [{ name: "x.md", kind: "file" }] };
    const t = await setup(tree, { "history.list": () => ({ entries: [{ id: "h7", path: "a.txt", at: "2026-01-01T00:00:00Z", by: { kind: "user" }, size: 3 }] }), "history.restore": () => ({}) });
    t.buffers.push(t.buffer("a.txt", "mine", "theirs"));
    t.files.remove("a.txt", false);
    const confirm = t.dialogs[0]! as DialogRecord & { text: string; run: () => Promise<void> };
    assert.match(confirm.text, /Its unsaved changes are lost\.$/);
    assert.equal(t.h.sent("files.delete").length, 0, "nothing before the answer");
    tree[""] = [{ name: "docs", kind: "dir" }];
    await t.run(confirm.run());
    assert.deepEqual([t.closedUnder, t.forgotten, names(t.files, "")], [["a.txt"], ["a.txt"], ["docs"]]);
    const toast = t.said.at(-1)!;
    assert.deepEqual([toast.text, toast.action?.label], ["Deleted a.txt.", "Undo"]);
    tree[""] = [{ name: "a.txt", kind: "file" }, { name: "docs", kind: "dir" }];
    toast.action!.run();
    await t.h.pump();
    assert.deepEqual(t.h.sent("history.restore")[0]!.params, { projectId: "p1", checkout: "", path: "a.txt", id: "h7" });
    assert.deepEqual([t.said.at(-1)!.text, names(t.files, "")], ["a.txt is back.", ["a.txt", "docs"]]);

    t.files.toggle("docs", true);
    await t.h.pump();
    t.files.remove("docs", true);
    const folder = t.dialogs[1]! as DialogRecord & { text: string; run: () => Promise<void> };
    assert.match(folder.text, /^The folder and the 1 item\(s\) in it are deleted/);
    await t.run(folder.run());
    const said = t.said.at(-1)!;
    assert.deepEqual([said.text, said.action?.label], ["Deleted docs.", "Local history"]);
    said.action!.run();
    assert.deepEqual(t.opened.at(-1), { kind: "folderHistory", projectId: "p1", checkout: "", path: "docs" });
  });

  test("a listing asked for before the place changed is dropped; the top folder gone says so", async () => {
    const t = await setup({ "": [{ name: "a", kind: "file" }] });
    let answer!: (v: unknown) => void;
    t.h.handlers["files.tree"] = () => new Promise((r) => (answer = r));
    const late = t.files.read("");
    await t.h.pump();
    t.h.handlers["files.tree"] = () => ({ error: { code: "not_found", message: "no such folder" } });
    const moved = t.files.place({ projectId: "p1", checkout: "/w/other" });
    await t.h.pump();
    await moved;
    answer({ entries: [{ name: "stale", kind: "file", size: 0 }], truncated: false });
    await t.h.pump();
    await late;
    assert.deepEqual(t.files.store.get().lists.get(""), { error: "/home/u/p1 is not there any more. Put the folder back, or close the project from Projects." });
  });
});
