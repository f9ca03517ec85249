// The compare views in Debian's Chromium against the real host, real git and
// files: a file against a branch (and one binary only on the branch), two
// branches, the working tree against a branch, two commits picked in the log,
// a file at a revision, the history of a line, two files and two folders. Each
// view is screenshotted at desk and phone widths; axe-core finds nothing
// serious or critical.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, PHONE, browserSuite, git, lookAtBoth, noBrowser, noClient, noHost, projectPage as openProject, suiteHost, writeFile } from "./support.mjs";

const suite = browserSuite();

describe("the compare views against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  const projectPage = (name, make) => openProject(suite, h, name, make);
  const commit = (d, msg, files) => {
    for (const [p, t] of Object.entries(files)) writeFile(join(d, p), t);
    git(d, "add", "-A");
    git(d, "commit", "-qm", msg);
  };
  const open = (page, tab) => page.evaluate((t) => globalThis.__quillmere.model.open(t), tab);


  test("a file with a branch, two branches, the working tree, two commits, a file at a revision and a line's history", async () => {
    const { context, page, errors, dir } = await projectPage("compare", (d) => {
      git(d, "init", "-q", "-b", "main");
      commit(d, "First", { "a.txt": "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n", "data.bin": "plain text here\n" });
      commit(d, "Second line", { "a.txt": "one\nTWO\nthree\nfour\nfive\nsix\nseven\neight\n" });
      git(d, "switch", "-q", "-c", "topic");
      commit(d, "Topic edits", { "a.txt": "one\nTWO\nthree\nfour\nfive\nsix\nseven\nEIGHT\n" });
      writeFile(join(d, "data.bin"), Buffer.from([0, 1, 2, 3, 0, 255]));
      git(d, "add", "-A");
      git(d, "commit", "-qm", "Binary data");
      git(d, "switch", "-q", "main");
      commit(d, "Main moves", { "m.txt": "m\n" });
    });
    const ids = git(dir, "rev-list", "main").trim().split("\n"); // newest first

    // A file with a branch: nothing picked, then topic.
    await open(page, { kind: "compareRef", checkout: "", path: "a.txt" });
    const ref = page.locator(".compare-tab").last();
    await ref.getByText("Pick a branch to compare a.txt with.").waitFor();
    await ref.getByRole("combobox", { name: "Compare a.txt with" }).selectOption("topic");
    await ref.getByText("Left: a.txt on topic. Right: the working copy.").waitFor();
    await page.locator("[data-tab-key]", { hasText: "a.txt vs topic" }).first().waitFor();
    assert.deepEqual(await ref.locator(".cell-del.diff-text").allTextContents(), ["EIGHT"]);
    assert.deepEqual(await ref.locator(".cell-add.diff-text").allTextContents(), ["eight"]);
    await lookAtBoth(suite, page, "compare-file-branch");
    await page.setViewportSize(PHONE);
    await ref.getByText("Struck-through lines are a.txt on topic; the rest is the working copy.").waitFor();
    assert.deepEqual(await ref.locator(".cm-deletedLine del").allTextContents(), ["EIGHT"]);
    await page.setViewportSize(DESK);

    // Binary only on the branch.
    await open(page, { kind: "compareRef", checkout: "", path: "data.bin", ref: "topic" });
    await page.getByText("data.bin is binary on topic, so it cannot be compared as text.", { exact: false }).waitFor();

    // Two branches: the lists each way.
    await open(page, { kind: "compareBranches", checkout: "", a: "main", b: "topic" });
    const br = page.locator(".compare-tab").last();
    await br.getByRole("heading", { name: "In topic, not in main (2)" }).waitFor();
    await br.getByRole("heading", { name: "In main, not in topic (1)" }).waitFor();
    assert.deepEqual(await br.getByRole("list", { name: "In topic, not in main (2)" }).locator(".log-subject").allTextContents(), ["Binary data", "Topic edits"]);
    await lookAtBoth(suite, page, "compare-branches");
    await br.getByRole("button", { name: "Swap" }).click();
    await br.getByRole("heading", { name: "In main, not in topic (1)" }).waitFor();
    await br.getByRole("combobox", { name: "Compare", exact: true }).selectOption("main");
    await br.getByText("main and main hold the same commits.").waitFor();

    // The working tree with a branch, each file opening its comparison.
    writeFile(join(dir, "a.txt"), "one\nTWO\nthree\nfour\nfive\nsix\nseven\neight\nnine\n");
    await open(page, { kind: "compareTree", checkout: "", ref: "topic" });
    const tree = page.locator(".compare-tab").last();
    await tree.getByText("Files that differ between topic and the working tree. Untracked files are not compared.").waitFor();
    await tree.getByRole("button", { name: "a.txt" }).waitFor();
    await lookAtBoth(suite, page, "compare-tree");
    await tree.getByRole("button", { name: "a.txt" }).click();
    await page.getByText("Left: a.txt on topic. Right: the working copy.").waitFor();
    git(dir, "checkout", "--", "a.txt");

    // Two commits picked in the log.
    await open(page, { kind: "gitLog", checkout: "" });
    const log = page.locator(".git-log");
    await log.getByRole("button", { name: "Main moves", exact: true }).click({ modifiers: ["Control"] });
    await log.getByRole("button", { name: "First", exact: true }).click({ modifiers: ["Control"] });
    await log.getByRole("button", { name: "More for First", exact: true }).click();
    await page.getByRole("menuitem", { name: "Compare these two" }).click();
    const two = page.locator(".compare-tab").last();
    const older = `commit ${ids[2].slice(0, 8)}`;
    const newer = `commit ${ids[0].slice(0, 8)}`;
    await two.getByText(`Files that differ from ${older}, the older, to ${newer}, the newer. Each opens with ${older} on the left.`).waitFor();
    assert.deepEqual(await two.locator(".commit-file .btn").allTextContents(), ["a.txt", "m.txt"]);
    await lookAtBoth(suite, page, "compare-commits");
    await two.getByRole("button", { name: "a.txt" }).click();
    await page.getByText(`Left: a.txt on ${older}. Right: a.txt on ${newer}.`).waitFor();

    // A file at a revision, and where it has none.
    await open(page, { kind: "fileAt", checkout: "", path: "a.txt", ref: ids[2] });
    await page.getByText(`a.txt as ${older} has it, read only.`).waitFor();
    await lookAtBoth(suite, page, "compare-file-at");
    await open(page, { kind: "fileAt", checkout: "", path: "m.txt", ref: ids[2] });
    await page.getByText(`${older} has no such file.`).waitFor();

    // The history of line 2 and of line 8.
    await open(page, { kind: "lineHistory", checkout: "", path: "a.txt", start: 2, end: 2 });
    const hist = page.locator(".compare-tab").last();
    await hist.getByText("The commits that changed line 2 of a.txt, newest first: 2 commits.").waitFor();
    assert.deepEqual(await hist.locator(".line-commit .commit-subject").allTextContents(), ["Second line", "First"]);
    await lookAtBoth(suite, page, "compare-line-history");
    writeFile(join(dir, "a.txt"), "one\nTWO\nthree\nfour\nfive\nsix\nseven\neight\nnine\n");
    await open(page, { kind: "lineHistory", checkout: "", path: "a.txt", start: 9, end: 9 });
    await page.getByText("Line 9 of a.txt is not committed yet, so there is no history to show.").waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("two files and two folders", async () => {
    const { context, page, errors, dir } = await projectPage("folders", (d) => {
      git(d, "init", "-q", "-b", "main");
      commit(d, "First", { "left/same.txt": "s\n", "left/changed.txt": "old\nkept\n", "left/gone.txt": "g\n", "left/sub/deep.txt": "d1\n", "right/same.txt": "s\n", "right/changed.txt": "new\nkept\n", "right/new.txt": "n\n", "right/sub/deep.txt": "d2\n" });
    });
    await open(page, { kind: "compareFolders", checkout: "", path: "left", with: "right" });
    const folders = page.locator(".compare-tab").last();
    await folders.getByText("right against left: 4 files differ.").waitFor();
    assert.deepEqual(await folders.locator(".folder-entry").allTextContents(), ["changed.txt", "gone.txt", "new.txt", "deep.txt"]);
    assert.deepEqual(await folders.locator(".folder-entries li li .log-meta").allTextContents(), ["Changed", "Removed", "Added", "Changed"]);
    await lookAtBoth(suite, page, "compare-folders");
    await folders.locator(".folder-entry").first().focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "gone.txt");
    await folders.locator(".folder-entry").first().click();
    const files = page.locator(".compare-tab").last();
    await files.getByText("Left: left/changed.txt. Right: right/changed.txt, read only.").waitFor();
    assert.deepEqual(await files.locator(".cell-del.diff-text").allTextContents(), ["old"]);
    assert.deepEqual(await files.locator(".cell-add.diff-text").allTextContents(), ["new"]);
    await lookAtBoth(suite, page, "compare-files");

    // The left side is edited in place and saved from the comparison.
    await files.locator(".compare-edit .cm-content").first().click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("first ");
    await files.getByText("Left: left/changed.txt, with unsaved changes. Right: right/changed.txt, read only.").waitFor();
    await files.getByRole("button", { name: "Save" }).click();
    await files.getByText("Left: left/changed.txt. Right: right/changed.txt, read only.").waitFor();
    assert.equal(readFileSync(join(dir, "left/changed.txt"), "utf8"), "first old\nkept\n");

    // A file against the clipboard's text, kept for the tab.
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(h.base).origin });
    await page.evaluate(() => navigator.clipboard.writeText("new\nkept\nmore\n"));
    await open(page, { kind: "compareFiles", checkout: "", path: "right/changed.txt", with: "" });
    const clip = page.locator(".compare-tab").last();
    await clip.getByText("The clipboard's text is kept only while the window is open. Compare with the clipboard again.").waitFor();
    await clip.getByRole("button", { name: "Compare with the clipboard" }).click();
    await clip.getByText("Left: changed.txt. Right: the clipboard, read only.").waitFor();
    assert.deepEqual(await clip.locator(".cell-add.diff-text").allTextContents(), ["more"]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
