// Files in Debian's Chromium against the real host: the Files tool (create and
// rename in place, delete and its Undo through the local history), the code
// editor over a file's buffer (typing and saving, the file's own line breaks,
// live templates), a change on disk while the buffer holds unsaved text and its
// merge, and the local history tabs with a restore and its undo. Every view is
// screenshotted at desk and phone widths; axe-core finds nothing serious or
// critical on any of them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, PHONE, SMALL_DESK, browserSuite, newPage, noBrowser, noClient, noHost, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const SIZES = [["desk", DESK], ["phone", PHONE]];

describe("files against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  let dir;
  let projectId;

  const disk = (p) => readFileSync(join(dir, p), "utf8");
  const toast = (page, text) => page.locator(".toast", { hasText: text });

  async function deskPage() {
    const { context, page, errors } = await newPage(suite.browser);
    if (projectId !== undefined) await page.addInitScript((id) => localStorage.setItem("quillmere.project", id), projectId);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    if (projectId === undefined) {
      dir = join(h.host.home, "work", "shop-api");
      mkdirSync(dir, { recursive: true });
      writeFile(join(dir, "src/main.go"), "package main\n\nfunc main() {\n}\n");
      writeFile(join(dir, "src/util.ts"), "export function id(x: number) {\n  return x;\n}\n");
      writeFile(join(dir, "notes.txt"), "one\r\ntwo\r\n");
      writeFile(join(dir, "README.md"), "# shop-api\n\nA shop.\n");
      const git = (...a) => execFileSync("git", a, { cwd: dir, stdio: "ignore", env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@x", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@x" } });
      git("init", "-q", "-b", "main");
      git("add", "-A");
      git("commit", "-qm", "first");
      projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    }
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, projectId, "the project entered");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("files"));
    const tree = page.getByRole("tree", { name: "Files" });
    await tree.getByRole("treeitem", { name: "src" }).waitFor({ timeout: 15000 });
    return { context, page, errors, tree };
  }

  const openFile = async (page, path) => {
    await page.evaluate((p) => globalThis.__quillmere.model.openFile(p), path);
    const editor = page.getByRole("textbox", { name: path });
    await editor.waitFor({ timeout: 15000 });
    return editor;
  };
  // The text a viewer or editor shows, line by line.
  const shownText = (page, selector) => page.evaluate((s) => [...(document.querySelector(s)?.querySelectorAll(".cm-line") ?? [])].map((l) => l.textContent).join("\n"), selector);
  const highlighted = (page, path) => until(page, (p) => document.querySelector(`.cm-content[aria-label="${p}"] .cm-line span`) !== null, path, `${path} highlighted`);
  const bufferOf = (page, path) => page.evaluate((p) => { const b = globalThis.__quillmere.model.buffers.all().find((x) => x.ref.path === p); return b && { text: b.text, saved: b.saved, disk: b.disk ?? null, merging: b.merging ?? null }; }, path);

  test("the tree: a file made and renamed in place, a name refused, the file deleted and brought back by Undo", async () => {
    const { context, page, errors, tree } = await deskPage();
    await tree.getByRole("treeitem", { name: "src" }).click();
    await tree.getByRole("treeitem", { name: "main.go" }).waitFor();
    await lookAt(page, "files-tree", [...SIZES, ["desk-1024", SMALL_DESK]], { files: true });

    // New file from the folder's menu: a used name is refused in place, a free one made and opened.
    await tree.getByRole("treeitem", { name: "src" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "New file..." }).click();
    const name = page.getByRole("textbox", { name: "Name of the new file" });
    await name.fill("main.go");
    await name.press("Enter");
    assert.equal(await page.locator(".tree-edit .field-error").textContent(), "That name is already used");
    await name.fill("a/b");
    await name.press("Enter");
    assert.equal(await page.locator(".tree-edit .field-error").textContent(), "A name cannot contain / or \\");
    await name.fill("cart.go");
    await name.press("Enter");
    await page.getByRole("textbox", { name: "src/cart.go" }).waitFor();
    assert.equal(existsSync(join(dir, "src/cart.go")), true);

    // F2 renames in place; the open tab follows.
    await tree.getByRole("treeitem", { name: "cart.go" }).focus();
    await page.keyboard.press("F2");
    const rename = page.getByRole("textbox", { name: "New name of cart.go" });
    await rename.fill("basket.go");
    await rename.press("Enter");
    await tree.getByRole("treeitem", { name: "basket.go" }).waitFor();
    assert.equal(existsSync(join(dir, "src/basket.go")), true);
    await page.getByRole("tab", { name: "basket.go" }).waitFor();

    // Dragged within the tree onto a file of the top folder, it moves there; a drop
    // that did not start in the tree moves nothing, whatever it carries.
    await tree.getByRole("treeitem", { name: "basket.go" }).dragTo(tree.getByRole("treeitem", { name: "notes.txt" }));
    await until(page, () => [...document.querySelectorAll('[role="treeitem"][aria-level="2"]')].some((r) => r.textContent.includes("basket.go")), undefined, "basket.go at the top");
    assert.equal(existsSync(join(dir, "basket.go")), true);
    await page.getByRole("tab", { name: "basket.go" }).waitFor();
    await tree.getByRole("treeitem", { name: "src" }).evaluate((row) => {
      const dt = new DataTransfer();
      dt.setData("application/x-quillmere-path", "notes.txt");
      for (const type of ["dragenter", "dragover", "drop"]) row.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(existsSync(join(dir, "notes.txt")), true);
    assert.equal(existsSync(join(dir, "src/notes.txt")), false);

    // Delete with its confirmation, then Undo through the local history.
    await tree.getByRole("treeitem", { name: "main.go" }).focus();
    await page.keyboard.press("Delete");
    const dialog = page.getByRole("dialog", { name: "Delete src/main.go?" });
    assert.match(await dialog.textContent(), /Local history keeps it if it is text under 1 MB, and Undo brings it back\./);
    await lookAt(page, "files-delete-confirm", [["desk", DESK]]);
    await dialog.getByRole("button", { name: "Delete" }).click();
    await toast(page, "Deleted main.go.").waitFor();
    assert.equal(existsSync(join(dir, "src/main.go")), false);
    await until(page, () => ![...document.querySelectorAll('[role="treeitem"]')].some((r) => r.getAttribute("aria-label") === "main.go"), undefined, "main.go gone from the tree");
    await toast(page, "Deleted main.go.").getByRole("button", { name: "Undo" }).click();
    await toast(page, "main.go is back.").waitFor();
    assert.equal(disk("src/main.go"), "package main\n\nfunc main() {\n}\n");
    await tree.getByRole("treeitem", { name: "main.go" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("editing: typed text saved with the file's own line breaks; a live template expands in Go only", async () => {
    const { context, page, errors } = await deskPage();
    const notes = await openFile(page, "notes.txt");
    await notes.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("three");
    await page.getByRole("tab", { name: /notes\.txt/ }).waitFor();
    // Keys typed while the editing half loads land once it is there.
    await until(page, () => globalThis.__quillmere.model.buffers.all().find((b) => b.ref.path === "notes.txt")?.text.endsWith("three"), undefined, "the typed text in the buffer");
    assert.equal((await bufferOf(page, "notes.txt")).text, "one\r\ntwo\r\nthree");
    await page.keyboard.press("Control+KeyS");
    await until(page, () => globalThis.__quillmere.model.buffers.dirty().length === 0, undefined, "the save");
    assert.equal(disk("notes.txt"), "one\r\ntwo\r\nthree");

    const go = await openFile(page, "src/main.go");
    await highlighted(page, "src/main.go");
    await go.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("iferr");
    await page.keyboard.press("Tab");
    await until(page, () => globalThis.__quillmere.model.buffers.all().find((b) => b.ref.path === "src/main.go")?.text.includes("if err != nil {"), undefined, "the template written");
    assert.equal((await bufferOf(page, "src/main.go")).text, "package main\n\nfunc main() {\n\tif err != nil {\n\t\treturn err\n\t}\n\t\n}\n");
    await lookAt(page, "files-editor", SIZES);

    // In TypeScript the same abbreviation is only text, and Tab indents.
    const ts = await openFile(page, "src/util.ts");
    await ts.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("iferr");
    await page.keyboard.press("Tab");
    assert.equal((await bufferOf(page, "src/util.ts")).text, "export function id(x: number) {\n  return x;\n}\n  iferr");
    // Surround with: the caret's line in an if, one level in, the condition to type first.
    await page.keyboard.press("Alt+Shift+KeyT");
    const forms = page.getByRole("menu", { name: "Surround with" });
    await forms.waitFor();
    await suite.lookAt(page, "files-surround-with", [["desk", DESK]]);
    await forms.getByRole("menuitem", { name: "if" }).click();
    await page.keyboard.type("ready");
    assert.equal((await bufferOf(page, "src/util.ts")).text, "export function id(x: number) {\n  return x;\n}\n  if (ready) {\n    iferr\n  }");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a change on disk under unsaved text: the banner, a clean merge saved, then a conflict resolved in the resolver", async () => {
    writeFileSync(join(dir, "README.md"), "# shop-api\n\nA shop.\n\nLast line.\n");
    const { context, page, errors } = await deskPage();
    const ed = await openFile(page, "README.md");
    await until(page, () => globalThis.__quillmere.model.buffers.all().find((b) => b.ref.path === "README.md")?.text.includes("Last line."), undefined, "the file read");
    await ed.click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("End");
    await page.keyboard.type(" (mine)");
    // Meanwhile another program changes another line.
    writeFileSync(join(dir, "README.md"), "# shop-api\n\nA shop.\n\nLast line, theirs.\n");
    const banner = page.getByRole("status", { name: "Changed on disk" });
    await banner.waitFor({ timeout: 20000 });
    await lookAt(page, "files-changed-on-disk", SIZES);
    // Saving now is refused: the banner decides first.
    await page.getByRole("textbox", { name: "README.md" }).click();
    await page.keyboard.press("Control+KeyS");
    assert.equal(disk("README.md"), "# shop-api\n\nA shop.\n\nLast line, theirs.\n");
    await banner.getByRole("button", { name: "Merge" }).click();
    await toast(page, "Merged your unsaved text with the disk version").waitFor();
    assert.equal((await bufferOf(page, "README.md")).text, "# shop-api (mine)\n\nA shop.\n\nLast line, theirs.\n");
    await page.getByRole("textbox", { name: "README.md" }).click();
    await page.keyboard.press("Control+KeyS");
    await until(page, () => globalThis.__quillmere.model.buffers.dirty().length === 0, undefined, "the merge saved");
    assert.equal(disk("README.md"), "# shop-api (mine)\n\nA shop.\n\nLast line, theirs.\n");

    // Both sides change the same line: the resolver, Done refused while markers remain.
    await page.getByRole("textbox", { name: "README.md" }).click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("End");
    await page.keyboard.type(" Mine.");
    // Written the way many programs write: emptied first, then filled. The
    // banner comes for the empty file; Merge reads the disk again.
    writeFileSync(join(dir, "README.md"), "");
    await banner.waitFor({ timeout: 20000 });
    writeFileSync(join(dir, "README.md"), "# shop-api (mine)\n\nA shop.\n\nLast line, theirs. Disk.\n");
    await banner.getByRole("button", { name: "Merge" }).click();
    const resolver = page.getByRole("region", { name: "Merge with the disk" });
    await resolver.waitFor();
    assert.equal(await resolver.getByRole("button", { name: "Done" }).getAttribute("title"), "Conflict markers remain");
    await lookAt(page, "files-merge-resolver", SIZES);
    const merged = (await bufferOf(page, "README.md")).text;
    assert.match(merged, /<<<<<<< Your unsaved text\nLast line, theirs\. Mine\.\n\|\|\|\|\|\|\| As you opened it\nLast line, theirs\.\n=======\nLast line, theirs\. Disk\.\n>>>>>>> On disk\n/);
    // Keep both words on one line and drop the markers, then Done and save.
    await page.evaluate(() => {
      const m = globalThis.__quillmere.model;
      const b = m.buffers.all().find((x) => x.ref.path === "README.md");
      m.buffers.replace(b.ref, "# shop-api (mine)\n\nA shop.\n\nLast line, theirs. Mine. Disk.\n");
    });
    await until(page, () => document.querySelector('[aria-label="Merge with the disk"] .btn-primary')?.getAttribute("aria-disabled") !== "true", undefined, "Done enabled");
    await resolver.getByRole("button", { name: "Done" }).click();
    await page.getByRole("textbox", { name: "README.md" }).click();
    await page.keyboard.press("Control+KeyS");
    await until(page, () => globalThis.__quillmere.model.buffers.dirty().length === 0, undefined, "the resolved text saved");
    assert.equal(disk("README.md"), "# shop-api (mine)\n\nA shop.\n\nLast line, theirs. Mine. Disk.\n");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("local history: a file's versions compared with the file now, one restored and the restore undone; the folder's files", async () => {
    const { context, page, errors } = await deskPage();
    const before = disk("README.md");
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "history", checkout: "", path: "README.md" }));
    const versions = page.getByRole("listbox", { name: "Versions of README.md" });
    await versions.waitFor({ timeout: 15000 });
    const n = await versions.getByRole("option").count();
    assert.ok(n >= 3, `versions kept: ${n}`);
    // The oldest version against the file now, then restored.
    // Pinned by its id: a version the earlier edits still add comes in at the top
    // and moves the rows down.
    const id = await versions.getByRole("option").last().getAttribute("data-row");
    const oldest = versions.locator(`[data-row="${id}"]`);
    await oldest.click();
    await until(page, (v) => document.querySelector(`[data-version="${v}"] [aria-label="The file now"] .cm-content`)?.textContent.includes("Mine. Disk."), id, "the oldest version against the file now");
    await until(page, (v) => (document.querySelector(`[data-version="${v}"] section[aria-label^="Version of"] .cm-line`)?.textContent ?? "") !== "", id, "the oldest version drawn");
    const old = await shownText(page, `[data-version="${id}"] section[aria-label^="Version of"]`);
    assert.notEqual(old, before);
    await lookAt(page, "files-history", SIZES);
    await page.getByRole("button", { name: "Restore this version" }).click();
    await toast(page, "README.md is back to the version of").waitFor();
    assert.equal(disk("README.md"), old);
    await toast(page, "README.md is back to the version of").getByRole("button", { name: "Undo" }).click();
    await toast(page, "README.md is back as it was before the restore.").waitFor();
    assert.equal(disk("README.md"), before);

    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "folderHistory", checkout: "", path: "" }));
    const files = page.getByRole("listbox", { name: "Files in the project with versions kept" });
    await files.waitFor({ timeout: 15000 });
    assert.ok((await files.getByRole("option").allTextContents()).some((t) => t.startsWith("README.md")));
    await lookAt(page, "files-folder-history", SIZES);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the file dialogs: a Go test file from a template and a Markdown scratch whose name is taken", async () => {
    const { context, page, errors, tree } = await deskPage();
    await tree.getByRole("treeitem", { name: "src" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "New file from a template..." }).click();
    const dialog = page.getByRole("dialog", { name: "New file from a template" });
    await dialog.getByRole("combobox", { name: "Template" }).selectOption({ label: "Go test file" });
    await dialog.getByRole("textbox", { name: "Name" }).fill("parser.go");
    await dialog.getByText("Creates src/parser_test.go.").waitFor();
    await lookAt(page, "files-new-from-template");
    await dialog.getByRole("button", { name: "Create" }).click();
    await page.getByRole("textbox", { name: "src/parser_test.go" }).waitFor();
    assert.equal(disk("src/parser_test.go"), 'package src\n\nimport "testing"\n\nfunc TestParser(t *testing.T) {\n}\n');

    for (const round of [1, 2]) {
      await page.evaluate(() => globalThis.__quillmere.model.newScratch());
      const scratch = page.getByRole("dialog", { name: "New scratch file" });
      await scratch.getByRole("combobox", { name: "Language" }).selectOption({ label: "Markdown" });
      await scratch.getByRole("textbox", { name: "Name (optional)" }).fill("notes.md");
      if (round === 1) await lookAt(page, "files-new-scratch");
      await scratch.getByRole("button", { name: "Create" }).click();
      await page.getByRole("textbox", { name: round === 1 ? "notes.md" : "notes 2.md" }).waitFor();
    }
    await page.getByRole("list", { name: "Scratch files" }).getByRole("button", { name: "notes 2.md" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("compare and keep yours; a deleted file restored; files the editor cannot show offer a download", async () => {
    writeFileSync(join(dir, "src/config.json"), '{\n  "port": 8080\n}\n');
    const { context, page, errors } = await deskPage();
    const ed = await openFile(page, "src/config.json");
    await until(page, () => globalThis.__quillmere.model.buffers.all().some((b) => b.ref.path === "src/config.json" && b.status === "ready"), undefined, "the file read");
    await ed.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("// mine");
    writeFileSync(join(dir, "src/config.json"), '{\n  "port": 9090\n}\n');
    const banner = page.getByRole("status", { name: "Changed on disk" });
    await banner.waitFor({ timeout: 20000 });
    await banner.getByRole("button", { name: "Compare" }).click();
    await page.getByRole("region", { name: "On disk" }).waitFor();
    await until(page, () => document.querySelector('section[aria-label="On disk"] .cm-content')?.textContent.includes("9090"), undefined, "the disk's text shown");
    await lookAt(page, "files-compare");
    // Keep yours from the compare tab: written over the disk's version, and the compare closes itself.
    await page.getByRole("status", { name: "Changed on disk" }).getByRole("button", { name: "Keep yours" }).click();
    await until(page, () => globalThis.__quillmere.model.buffers.dirty().length === 0, undefined, "yours saved");
    assert.equal(disk("src/config.json"), '{\n  "port": 8080\n}\n// mine');
    await page.getByText("There is nothing left to compare.").waitFor();

    // Deleted on disk while clean: the banner, and Restore it writes the text back.
    await page.getByRole("tab", { name: "config.json", exact: true }).click();
    rmSync(join(dir, "src/config.json"));
    const gone = page.getByRole("alert", { name: "Deleted on disk" });
    await gone.waitFor({ timeout: 20000 });
    await lookAt(page, "files-deleted-on-disk");
    await gone.getByRole("button", { name: "Restore it" }).click();
    await until(page, () => !document.querySelector('[aria-label="Deleted on disk"]'), undefined, "the banner gone");
    await until(page, () => globalThis.__quillmere.model.buffers.all().some((b) => b.ref.path === "src/config.json" && !b.saving && b.version !== ""), undefined, "the text written back");
    assert.equal(disk("src/config.json"), '{\n  "port": 8080\n}\n// mine');

    // Not text, and too large.
    writeFileSync(join(dir, "logo.png"), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 3]));
    writeFileSync(join(dir, "big.log"), "x".repeat(6 * 1024 * 1024));
    await page.evaluate(() => globalThis.__quillmere.model.openFile("logo.png"));
    await page.getByText("This file is not text").waitFor();
    await lookAt(page, "files-binary", [["desk", DESK]]);
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "Download" }).click();
    assert.equal((await download).suggestedFilename(), "logo.png");
    await page.evaluate(() => globalThis.__quillmere.model.openFile("big.log"));
    await page.getByText("Too large to edit").waitFor();
    assert.equal(await page.getByText("The limit is 5 MB.").count(), 1);
    await lookAt(page, "files-too-large", [["phone", PHONE]]);

    // A patch from a file: the host checks it, the confirmation names its files, then it is applied.
    writeFileSync(join(dir, "fix.patch"), "--- a/src/util.ts\n+++ b/src/util.ts\n@@ -1,3 +1,3 @@\n export function id(x: number) {\n-  return x;\n+  return x + 0;\n }\n");
    const tree = page.getByRole("tree", { name: "Files" });
    await tree.getByRole("treeitem", { name: "fix.patch" }).click({ button: "right", timeout: 20000 });
    await page.getByRole("menuitem", { name: "Apply patch..." }).click();
    const confirm = page.getByRole("dialog", { name: "Apply the patch from fix.patch?" });
    assert.match(await confirm.textContent(), /It changes src\/util\.ts\. Local history keeps each file as it is now\./);
    await confirm.getByRole("button", { name: "Apply" }).click();
    await toast(page, "Applied the patch.").waitFor();
    assert.equal(disk("src/util.ts"), "export function id(x: number) {\n  return x + 0;\n}\n");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("replace in files: a preview with a file left out for unsaved edits, picked matches replaced, and the undo refused for a file changed since", async () => {
    writeFileSync(join(dir, "a.txt"), "hello world\nhello again\n");
    mkdirSync(join(dir, "greet"), { recursive: true });
    writeFileSync(join(dir, "greet/b.txt"), "say hello\n");
    writeFileSync(join(dir, "greet/c.txt"), "hello there\n");
    const { context, page, errors } = await deskPage();
    // c.txt has unsaved edits in the editor.
    const c = await openFile(page, "greet/c.txt");
    await until(page, () => globalThis.__quillmere.model.buffers.all().some((b) => b.ref.path === "greet/c.txt" && b.status === "ready"), undefined, "c.txt read");
    await c.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("more");
    await until(page, () => globalThis.__quillmere.model.buffers.all().find((b) => b.ref.path === "greet/c.txt")?.text.endsWith("more"), undefined, "the edit in c.txt");

    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "replace", query: "hello" }));
    const tab = page.locator(".replace-tab");
    await tab.waitFor();
    // the tab takes the query it was opened with once it is drawn
    await until(page, () => document.querySelector(".replace-tab input.input")?.value === "hello", undefined, "the query in Find");
    assert.equal(await tab.getByRole("textbox", { name: "Find" }).inputValue(), "hello");
    await tab.getByRole("textbox", { name: "Replace with" }).fill("bye");
    await tab.getByRole("textbox", { name: /^File mask/ }).fill("*.txt, !notes.txt");
    await tab.getByRole("button", { name: "Preview" }).click();
    const preview = tab.getByRole("region", { name: "Preview" });
    await preview.getByText("4 matches in 3 files").waitFor();
    assert.equal(await preview.getByRole("checkbox", { name: "Line 1 of greet/c.txt" }).isDisabled(), true);
    await preview.getByRole("checkbox", { name: "Line 2 of a.txt" }).uncheck();
    const replace = preview.getByRole("button", { name: /^Replace \d/ });
    assert.equal(await replace.textContent(), "Replace 2");
    await lookAt(page, "files-replace-preview");
    // A changed form asks for a new preview first.
    await tab.getByRole("textbox", { name: "Replace with" }).fill("bye!");
    assert.equal(await replace.getAttribute("title"), "The search changed. Preview again");
    await tab.getByRole("textbox", { name: "Replace with" }).fill("bye");
    await replace.click();
    const outcome = tab.getByRole("region", { name: "Outcome" });
    await outcome.getByText("Replaced 2 matches in 2 files. 1 file left as they were.").waitFor();
    assert.match(await outcome.textContent(), /Left as they were, with unsaved edits in the editor:greet\/c\.txt/);
    assert.equal(disk("a.txt"), "bye world\nhello again\n");
    assert.equal(disk("greet/b.txt"), "say bye\n");
    assert.equal(disk("greet/c.txt"), "hello there\n");
    await lookAt(page, "files-replace-outcome");

    // Someone edits b.txt; the undo puts a.txt back and leaves b.txt.
    writeFileSync(join(dir, "greet/b.txt"), "say bye!\n");
    await tab.getByRole("button", { name: "Undo replace" }).click();
    await outcome.getByText("Put back 1 file. 1 file left as they are.").waitFor();
    assert.match(await outcome.textContent(), /greet\/b\.txt: it changed since the replace/);
    assert.equal(disk("a.txt"), "hello world\nhello again\n");
    assert.equal(disk("greet/b.txt"), "say bye!\n");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the tree by keyboard: folders opened and closed, copies under free names, .gitignore kept once", async () => {
    const { context, page, errors, tree } = await deskPage();
    const focused = () => page.evaluate(() => document.activeElement?.closest('[role="treeitem"]')?.textContent?.trim());
    await tree.getByRole("treeitem", { name: "src" }).focus();
    await page.keyboard.press("ArrowRight");
    await tree.getByRole("treeitem", { name: "main.go" }).waitFor();
    await page.keyboard.press("ArrowRight");
    assert.match(await focused(), /config\.json/, "Right on an open folder goes to its first entry");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await focused(), "src", "Left goes to the parent folder");
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[role="treeitem"]')?.getAttribute("aria-expanded")), "true", "still open");
    await page.keyboard.press("ArrowLeft");
    await until(page, () => document.querySelector('[role="treeitem"][data-row="src"]')?.getAttribute("aria-expanded") === "false", undefined, "src closed");

    // Ctrl+C, then Ctrl+V into the same folder and Ctrl+D: "copy", then "copy 2".
    await tree.getByRole("treeitem", { name: "notes.txt" }).focus();
    await page.keyboard.press("Control+KeyC");
    await toast(page, "Copied notes.txt. Paste it into a folder from the folder's menu.").waitFor();
    await page.keyboard.press("Control+KeyV");
    await tree.getByRole("treeitem", { name: "notes copy.txt" }).waitFor();
    await tree.getByRole("treeitem", { name: /^notes\.txt/ }).focus();
    await page.keyboard.press("Control+KeyD");
    await tree.getByRole("treeitem", { name: "notes copy 2.txt" }).waitFor();
    assert.equal(disk("notes copy 2.txt"), disk("notes.txt"));

    // .gitignore: made with the pattern, then the same pattern refused.
    for (const said of ["Added /big.log to .gitignore. A file git already tracks stays tracked.", ".gitignore already has /big.log."]) {
      await tree.getByRole("treeitem", { name: "big.log" }).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Add to .gitignore" }).click();
      await until(page, (t) => globalThis.__quillmere.model.store.get().notices[0]?.text === t, said, `"${said}" said`).catch(async (e) => {
        const last = await page.evaluate(() => globalThis.__quillmere.model.store.get().notices.slice(0, 3).map((n) => n.text));
        throw new Error(`${e.message}; the last notices: ${JSON.stringify(last)}`);
      });
      // The new file's row moves the rows under it; the next click waits for it.
      await tree.getByRole("treeitem", { name: /^\.gitignore/ }).waitFor();
    }
    assert.equal(disk(".gitignore"), "/big.log\n");
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.buffers.all().some((b) => b.ref.path === ".gitignore")), false, "the buffer used for it is forgotten");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("git in the editor: changed lines, blame with its commit, sticky lines and the breadcrumb's symbols; Find in folder", async () => {
    const { context, page, errors, tree } = await deskPage();
    const body = Array.from({ length: 40 }, (_, i) => `\tn += ${i}\n`).join("");
    writeFile(join(dir, "src/shapes.go"), `package main\n\ntype Shape struct {\n\tw int\n}\n\nfunc (s Shape) Area() int {\n\tn := 0\n${body}\treturn n\n}\n`);
    const git = (...a) => execFileSync("git", a, { cwd: dir, stdio: "ignore", env: { ...process.env, GIT_AUTHOR_NAME: "Ada", GIT_AUTHOR_EMAIL: "ada@x", GIT_COMMITTER_NAME: "Ada", GIT_COMMITTER_EMAIL: "ada@x" } });
    git("add", "src/shapes.go");
    git("commit", "-qm", "shapes");
    // On disk: line 4 changed, a line added after line 8, line 10 deleted.
    const lines = disk("src/shapes.go").split("\n");
    lines[3] = "\tw, h int";
    lines.splice(9, 1);
    lines.splice(8, 0, "\tn += 100");
    writeFileSync(join(dir, "src/shapes.go"), lines.join("\n"));
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());

    const editor = await openFile(page, "src/shapes.go");
    await until(page, () => document.querySelectorAll(".cm-change-bar").length >= 3, undefined, "the changed lines marked");
    const marked = await page.evaluate(() => {
      const out = {};
      for (const bar of document.querySelectorAll(".cm-change-bar")) {
        const el = bar.closest(".cm-gutterElement");
        const top = el.getBoundingClientRect().top;
        const line = [...document.querySelectorAll(".cm-lineNumbers .cm-gutterElement")].find((g) => Math.abs(g.getBoundingClientRect().top - top) < 2)?.textContent;
        out[line] = bar.className.replace("cm-change-bar is-", "");
      }
      return out;
    });
    assert.deepEqual(marked, { 4: "modified", 9: "added", 11: "deleted" });

    // Typing above the marks moves them with the text.
    await editor.click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("Enter");
    await until(page, () => [...document.querySelectorAll(".cm-changed-line.is-modified")].some((l) => l.textContent === "\tw, h int"), undefined, "the tint kept on its line");

    // Blame: the commit's author on its runs, the changed lines not committed; the menu offers the commit.
    await editor.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Annotate with git blame" }).click();
    await until(page, () => [...document.querySelectorAll(".cm-blame")].some((b) => b.textContent.includes("Ada")), undefined, "the annotations");
    const runs = await page.evaluate(() => [...document.querySelectorAll(".cm-blame")].map((b) => b.textContent).filter((t) => t !== ""));
    assert.ok(runs.includes("Not committed"), `a run not committed in ${runs}`);
    assert.ok(runs.some((t) => /^\d{4}-\d\d-\d\d Ada$/.test(t)), `a run by Ada in ${runs}`);

    // The breadcrumb names the method at the caret and jumps to it.
    await page.evaluate(() => globalThis.__quillmere.model.openFile("src/shapes.go", { line: 30, col: 2 }));
    const crumb = page.locator(".crumbs").getByRole("button", { name: "Area" });
    await crumb.waitFor();
    await lookAt(page, "files-git-marks", SIZES);

    // Sticky lines: scrolled into the method, its first line stays on top.
    await page.evaluate(() => { const s = document.querySelector(".cm-scroller"); s.scrollTop = 20 * 21; });
    await until(page, () => [...document.querySelectorAll(".cm-sticky-line")].some((l) => l.textContent.includes("func (s Shape) Area() int {")), undefined, "the sticky line");
    await suite.lookAt(page, "files-sticky-lines", [["desk", DESK]]);
    await page.locator(".cm-sticky-line").first().click();
    await until(page, () => globalThis.__quillmere.model.store.get().cursor?.line === 8, undefined, "the jump to the method");

    await editor.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Hide annotations" }).click();
    await until(page, () => document.querySelectorAll(".cm-blame").length === 0, undefined, "the annotations gone");

    // Find in folder: the command box on text in files with the folder as its mask.
    await tree.getByRole("treeitem", { name: "src" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Find in folder..." }).click();
    assert.equal(await page.getByRole("textbox", { name: "File mask" }).inputValue(), "src/");
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Each width in turn, with the Files tool shown when asked (narrow windows close
// it when they narrow), and the tool shown again at the desk width afterwards.
async function lookAt(page, name, sizes = SIZES, { files = false } = {}) {
  const widthClass = (w) => (w < 1100 ? "narrow" : w < 1440 ? "medium" : w < 1920 ? "full" : "wide");
  for (const [tag, size] of sizes) {
    await page.setViewportSize(size);
    await until(page, (c) => globalThis.__quillmere.model.store.get().width === c, widthClass(size.width), `the ${tag} width taken`);
    if (files) {
      await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("files"));
      await page.locator('[data-pane="files"] [role="tree"]').waitFor();
    }
    await suite.lookAt(page, name, [[tag, size]]);
  }
  await page.setViewportSize(DESK);
  await until(page, () => globalThis.__quillmere.model.store.get().width === "full", undefined, "the desk width taken");
  await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("files"));
}
