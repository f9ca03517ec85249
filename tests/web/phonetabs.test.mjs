// The phone's Start, Review and Files tabs and their page stack in Debian's
// Chromium with touch emulation, at 390×844 and 360×740, against the real host
// and real git: background diffs and their re-reads, shared base names, the
// large-file gate, staging a hunk, a rejected push, a conflict, a project of
// three repositories, the branch comparison in the stack, the file search and
// the file page, review comments on the open diff and the comments bar, the
// repository choice, the new-session form, a failed start's output and the
// Earlier list; a screenshot with axe-core of each.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model, claudeEnv, claudeHome, noClaude, text, toolUse } from "./claudekit.mjs";
import { browserSuite, clientFrom, distBrowser, git, newPage, noBrowser, noClient, noHost, serveDist, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
let ownBrowser;
after(() => ownBrowser?.close());
const browserFor = async () => (serveDist ? (ownBrowser ??= await distBrowser()) : suite.browser);
const PHONE = { width: 390, height: 844 };
const SMALL_PHONE = { width: 360, height: 740 };
const SIZES = [["phone", PHONE], ["phone-360", SMALL_PHONE]];
const TOUCH = { isMobile: true, hasTouch: true };

const lookAtSizes = async (page, name) => {
  for (const size of SIZES) {
    await page.setViewportSize(size[1]);
    await suite.lookAt(page, name, [size]);
  }
  await page.setViewportSize(PHONE);
};

function repo(dir, files) {
  mkdirSync(dir, { recursive: true });
  for (const [p, t] of Object.entries(files)) writeFile(join(dir, p), t);
  git(dir, "init", "-q", "-b", "main");
  git(dir, "config", "user.name", "Ann");
  git(dir, "config", "user.email", "ann@x");
  git(dir, "add", "-A");
  git(dir, "commit", "-qm", "first");
}

const tab = (page, name) => page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name }).tap();

describe("the phone's Start, Review and Files tabs against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();

  async function phoneProject(name, make, size = PHONE) {
    const dir = join(h.host.home, "work", name);
    make(dir);
    const { context, page, errors } = await newPage(await browserFor(), { viewport: size, context: TOUCH });
    await clientFrom(context, h.base, h.token);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.locator(".phone").waitFor({ timeout: 30000 });
    await until(page, () => globalThis.__quillmere?.model.store.get().everConnected === true, undefined, "connected").catch(async (e) => {
      console.log(await page.evaluate(() => JSON.stringify(globalThis.__quillmere?.model.store.get().conn)), errors);
      throw e;
    });
    const id = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await until(page, (i) => globalThis.__quillmere.model.store.get().projectId === i, id, "the project entered");
    return { context, page, errors, dir, id };
  }

  // "vcs.diff" calls the page makes, by path.
  async function countDiffs(page) {
    await page.evaluate(() => {
      const host = globalThis.__quillmere.model.host;
      globalThis.__diffs = [];
      globalThis.__events = [];
      host.on("files.changed", (d) => globalThis.__events.push(JSON.stringify(d)));
      const call = host.call.bind(host);
      host.call = (method, params) => {
        if (method === "vcs.diff") globalThis.__diffs.push(params.path);
        return call(method, params);
      };
    });
    const take = () => page.evaluate(() => globalThis.__diffs.splice(0));
    return {
      take,
      // until the file events of the writes before are heard and read
      async quiet() {
        for (let i = 0; i < 20; i++) {
          await page.waitForTimeout(1500);
          if ((await take()).length === 0) return;
        }
        throw new Error("the diffs never stopped being read");
      },
    };
  }

  test("Review: rows with their folders, background re-reads, the large-file gate, staging a hunk", async () => {
    const thirty = Array.from({ length: 30 }, (_, i) => `line ${i}`);
    const { context, page, errors, dir } = await phoneProject("shop", (d) =>
      repo(d, { "a.go": "package a\n", "src/a.go": "package src\n", "lib/a.go": "package lib\n", "big.txt": "start\n", "hunks.txt": thirty.join("\n") + "\n" }),
    );
    const counter = await countDiffs(page);
    writeFile(join(dir, "a.go"), "package a // top\n");
    writeFile(join(dir, "src/a.go"), "package src // changed\n");
    writeFile(join(dir, "lib/a.go"), "package lib // changed\n");
    writeFile(join(dir, "big.txt"), ["start", ...Array.from({ length: 1199 }, (_, i) => `more ${i}`)].join("\n") + "\n");
    const staged = [...thirty];
    staged[1] = "line 1 staged";
    writeFile(join(dir, "hunks.txt"), staged.join("\n") + "\n");
    git(dir, "add", "hunks.txt");
    const both = [...staged];
    both[14] = "line 14 first unstaged";
    both[27] = "line 27 second unstaged";
    writeFile(join(dir, "hunks.txt"), both.join("\n") + "\n");

    await tab(page, "Review");
    const rows = page.getByRole("list", { name: "Changed files" });
    await rows.waitFor({ timeout: 20000 });
    // the shared base name shows the folders, and "top folder" for the one at the top
    for (const [folder, line] of [["top folder", "+1 −1"], ["src", "+1 −1"], ["lib", "+1 −1"]])
      await rows.locator(".phone-change-name", { hasText: folder }).locator(".phone-row-line", { hasText: line }).waitFor({ timeout: 20000 });
    await until(page, () => globalThis.__diffs.length >= 5, undefined, "every change read");
    assert.deepEqual([...new Set(await counter.take())].sort(), ["a.go", "big.txt", "hunks.txt", "lib/a.go", "src/a.go"]);
    await lookAtSizes(page, "phone-review");

    // an unchanged status reads nothing again; a changed index letter reads that file again
    await counter.quiet();
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    await page.waitForTimeout(500);
    assert.deepEqual(await counter.take(), []);
    git(dir, "add", "lib/a.go");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    await until(page, () => globalThis.__diffs.length >= 1, undefined, "the staged file read again");
    await page.waitForTimeout(300);
    assert.deepEqual(await counter.take(), ["lib/a.go"]);
    // a file event for src/a.go reads it again, and not lib/a.go (the folders shown, so the watcher tells of them)
    await page.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      for (const path of ["src", "lib"]) await m.host.call("files.tree", { projectId: m.store.get().projectId, checkout: "", path });
    });
    writeFile(join(dir, "src/a.go"), "package src // changed again\n");
    await rows.locator(".phone-change-name", { hasText: "src" }).locator(".phone-row-line", { hasText: "+1 −1" }).waitFor();
    await until(page, () => globalThis.__diffs.includes("src/a.go"), undefined, "the event's file read again").catch(async (e) => {
      console.log(await page.evaluate(() => globalThis.__events), await page.evaluate(() => globalThis.__diffs));
      throw e;
    });
    await page.waitForTimeout(300);
    const again = await counter.take();
    assert.ok(again.includes("src/a.go") && !again.includes("lib/a.go"), again.join(", "));

    // the 1,200-line diff waits for its lines
    await rows.getByRole("button", { name: /^big\.txt/ }).tap();
    await page.getByText("A large file: 1,200 lines.").waitFor();
    await lookAtSizes(page, "phone-review-large");
    await page.getByRole("button", { name: "Show its lines, big.txt" }).tap();
    await page.locator(".phone-line", { hasText: "+ more 1198" }).waitFor();
    assert.equal(await page.getByText("A large file: 1,200 lines.").count(), 0);

    // the open diff of a small file, its steps, then its hunk view
    await rows.getByRole("button", { name: /^hunks\.txt/ }).tap();
    await page.locator(".phone-line", { hasText: "+ line 27 second unstaged" }).waitFor();
    await page.getByRole("button", { name: "Next change" }).tap();
    assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ""), /^@@ -1,5 \+1,5 @@/);
    await lookAtSizes(page, "phone-review-diff");
    await page.getByRole("button", { name: "Stage hunks" }).tap();
    await page.getByRole("heading", { name: "Not staged: 2 hunks" }).waitFor();
    await page.getByRole("heading", { name: "Staged: 1 hunk" }).waitFor();
    await lookAtSizes(page, "phone-review-hunks");
    await page.getByRole("button", { name: "Stage hunk 1", exact: true }).tap();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "Staged the hunk.", undefined, "the hunk staged");
    await page.getByRole("heading", { name: "Not staged: 1 hunk" }).waitFor();
    await page.getByRole("heading", { name: "Staged: 2 hunks" }).waitFor();
    const cached = git(dir, "diff", "--cached", "hunks.txt");
    assert.match(cached, /^\+line 14 first unstaged$/m);
    assert.match(cached, /^\+line 1 staged$/m);
    assert.doesNotMatch(cached, /line 27 second unstaged/);

    // a hunk action on a file changed since its diff was read is refused, and nothing is staged
    const version = await page.evaluate(async (p) => (await globalThis.__quillmere.model.host.call("vcs.diff", { projectId: p, checkout: "", path: "hunks.txt", unstaged: true })).version, await page.evaluate(() => globalThis.__quillmere.model.store.get().projectId));
    writeFile(join(dir, "hunks.txt"), [...both.slice(0, 27), "line 27 changed meanwhile", ...both.slice(28)].join("\n") + "\n");
    const refused = await page.evaluate(
      async ([v]) => {
        const m = globalThis.__quillmere.model;
        try {
          await m.host.call("vcs.hunk", { projectId: m.store.get().projectId, checkout: "", path: "hunks.txt", action: "stage", hunk: 0, version: v });
          return "staged";
        } catch (e) {
          return e.code;
        }
      },
      [version],
    );
    assert.notEqual(refused, "staged");
    assert.equal(git(dir, "diff", "--cached", "hunks.txt"), cached);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Review: a comment on a line of the open diff, the comments bar's step, and the comment outdated once its line changes", async () => {
    const { context, page, errors, dir, id } = await phoneProject("notes", (d) => repo(d, { "a.txt": "one\ntwo\nthree\n", "b.txt": "b\n" }));
    writeFile(join(dir, "a.txt"), "one\ntwo changed\nthree\n");
    writeFile(join(dir, "b.txt"), "b2\n");
    await tab(page, "Review");
    const rows = page.getByRole("list", { name: "Changed files" });
    const a = rows.getByRole("button", { name: /^a\.txt/ });
    await a.tap({ timeout: 20000 });
    await page.getByRole("button", { name: "Comment on line 2", exact: true }).tap();
    const box = page.getByRole("textbox", { name: "Write a comment" });
    await box.waitFor();
    const save = page.getByRole("button", { name: "Comment", exact: true });
    assert.equal(await save.getAttribute("title"), "Write a comment");
    await box.fill("Say <b>why</b> it changed");
    await lookAtSizes(page, "phone-review-comment-draft");
    await save.tap();
    const card = page.locator(".phone-thread article.comment");
    await card.waitFor();
    // the body is text, not markup, and the host keeps the line with its text
    assert.equal(await card.locator(".comment-body").textContent(), "Say <b>why</b> it changed");
    assert.equal(await card.locator("b").count(), 0);
    const stored = await page.evaluate((p) => globalThis.__quillmere.model.host.call("review.comments", { projectId: p, checkout: "" }), id);
    assert.deepEqual(stored.comments.map((c) => [c.path, c.side, c.line, c.lines, c.body]), [["a.txt", "new", 2, ["two changed"], "Say <b>why</b> it changed"]]);
    const bar = page.getByRole("region", { name: "Review comments" });
    await bar.getByText("1 draft comment").waitFor();
    assert.equal(await bar.getByRole("button", { name: "Send" }).getAttribute("title"), "No session works in this worktree");
    await lookAtSizes(page, "phone-review-comment");

    // from another open diff, the bar's step opens the comment's file and focuses the comment
    await rows.getByRole("button", { name: /^b\.txt/ }).tap();
    await card.waitFor({ state: "detached" });
    await bar.getByRole("button", { name: "Next comment" }).tap();
    await until(page, () => document.activeElement?.matches(".phone-thread article.comment") === true, undefined, "the focus on the comment");
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "Comment 1 of 1, on a.txt:2.", undefined, "the step said");
    assert.equal(await a.getAttribute("aria-expanded"), "true");

    // its line changes: the comment leaves the line and is listed in the bar as outdated
    writeFile(join(dir, "a.txt"), "one\ntwo changed again\nthree\n");
    await bar.getByText("a.txt:2, outdated: these lines have changed since").waitFor({ timeout: 20000 });
    await page.locator(".phone-line", { hasText: "+ two changed again" }).waitFor();
    assert.equal(await card.count(), 0);
    await lookAtSizes(page, "phone-review-comment-outdated");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Review: a rejected push and Pull, then push; a conflict opens in the stack; Compare branches replaces itself", async () => {
    const remote = join(h.host.home, "remotes", "shop.git");
    const other = join(h.host.home, "remotes", "other");
    const { context, page, errors, dir, id } = await phoneProject("pushy", (d) => {
      repo(d, { "a.txt": "a\n", "b.txt": "one\n" });
      mkdirSync(remote, { recursive: true });
      git(remote, "init", "-q", "--bare", "-b", "main");
      git(d, "remote", "add", "origin", remote);
      git(d, "push", "-q", "-u", "origin", "main");
      git(d, "branch", "feature");
      git(d, "branch", "topic");
    });
    git(h.host.home, "clone", "-q", remote, other);
    writeFile(join(other, "c.txt"), "c\n");
    git(other, "add", "-A");
    git(other, "-c", "user.name=o", "-c", "user.email=o@x", "commit", "-qm", "Theirs");
    git(other, "push", "-q", "origin", "main");
    writeFileSync(join(dir, "a.txt"), "a2\n");
    git(dir, "commit", "-qam", "Mine");
    await page.evaluate((p) => globalThis.__quillmere.model.host.call("projects.setPullMode", { projectId: p, mode: "merge" }), id);
    await tab(page, "Review");
    await page.getByText(/^main, 1 ahead/).waitFor({ timeout: 20000 });
    await page.getByRole("button", { name: "Push..." }).tap();
    await page.getByRole("dialog", { name: "Push main" }).getByRole("button", { name: "Push", exact: true }).tap();
    const card = page.locator("section", { has: page.getByRole("heading", { name: "Push rejected" }) });
    await card.waitFor({ timeout: 20000 });
    assert.match(await card.locator(".git-output").textContent(), /\S/);
    await lookAtSizes(page, "phone-review-rejected");
    await card.getByRole("button", { name: "Pull, then push" }).tap();
    await card.waitFor({ state: "detached", timeout: 30000 }).catch(async (e) => {
      console.log(await page.evaluate(() => JSON.stringify({ e: globalThis.__quillmere.model.store.get().gitError, d: globalThis.__quillmere.model.store.get().dialog })), await page.textContent(".phone-body"));
      throw e;
    });
    await until(page, () => globalThis.__quillmere.model.store.get().gitBusy === undefined, undefined, "git done");
    assert.equal(git(remote, "rev-parse", "main").trim(), git(dir, "rev-parse", "HEAD").trim());

    // a branch comparison from Review, then another from inside it
    await page.getByRole("button", { name: "Compare branches..." }).tap();
    const back = page.locator(".phone-stackbar").getByRole("button");
    await back.waitFor();
    assert.equal(await back.textContent(), "Back to Review");
    await until(page, () => document.activeElement?.closest(".phone-stackbar") !== null, undefined, "the focus on the back link");
    await page.waitForSelector(".phone-stackview select, .phone-stackview input", { timeout: 20000 });
    await lookAtSizes(page, "phone-stack-branches");
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "compareBranches", checkout: "", a: "main", b: "topic" }));
    await page.waitForTimeout(200);
    assert.equal(await back.textContent(), "Back to Review", "replaced, not stacked");
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "stashes", checkout: "" }));
    await page.getByText("That opens on the desktop.").first().waitFor();
    await back.tap();
    await page.getByRole("button", { name: "Compare branches..." }).waitFor();

    // a conflict: its row, its sentence and the resolver in the stack
    writeFile(join(dir, "b.txt"), "mine\n");
    git(dir, "commit", "-qam", "b mine");
    git(dir, "checkout", "-q", "feature");
    writeFile(join(dir, "b.txt"), "theirs\n");
    git(dir, "commit", "-qam", "b theirs");
    git(dir, "checkout", "-q", "main");
    try {
      git(dir, "merge", "-q", "feature");
    } catch {}
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    const row = page.getByRole("list", { name: "Changed files" }).getByRole("button", { name: /^b\.txt/ });
    await row.locator(".phone-row-line.is-bad", { hasText: "conflict" }).waitFor({ timeout: 20000 });
    await row.tap();
    await page.getByText(/^Both sides changed this file, so it has a conflict\. Resolve conflict/).waitFor();
    await lookAtSizes(page, "phone-review-conflict");
    // the operation card's own link opens the stack too
    await page.getByRole("button", { name: "Resolve next conflict" }).tap();
    assert.equal(await back.textContent(), "Back to Review");
    await back.tap();
    await page.getByRole("button", { name: "Resolve conflict" }).tap();
    assert.equal(await back.textContent(), "Back to Review");
    await back.tap();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Review: a session's worktree asked for from its branch page is the checkout shown", async () => {
    const { context, page, errors, dir } = await phoneProject("trees", (d) => repo(d, { "main.go": "package main\n" }));
    const tree = join(h.host.home, "work", "trees-session-1");
    git(dir, "worktree", "add", "-q", "-b", "session-1", tree);
    writeFile(join(tree, "main.go"), "package main // from the session\n");
    await page.evaluate((t) => globalThis.__quillmere.model.store.set({ reviewCheckout: t }), tree);
    await tab(page, "Review");
    await page.getByText(/^session-1, /).waitFor({ timeout: 20000 });
    await page.getByRole("list", { name: "Changed files" }).getByRole("button", { name: /^main\.go/ }).waitFor();
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.store.get().checkout), tree);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Review: three repositories are grouped", async () => {
    const { context, page, errors, dir } = await phoneProject("multi", (d) => {
      mkdirSync(d, { recursive: true });
      for (const r of ["api", "web", "docs"]) repo(join(d, r), { "README.md": `${r}\n` });
    });
    writeFile(join(dir, "web/README.md"), "web changed\n");
    await page.evaluate(() => globalThis.__quillmere.model.loadRepos());
    await tab(page, "Review");
    for (const r of ["api", "web", "docs"]) await page.getByRole("button", { name: new RegExp(`^${r}`) }).first().waitFor({ timeout: 20000 });
    await lookAtSizes(page, "phone-review-grouped");
    // the repository choice narrows Review to one repository, and back to all of them
    const choice = page.getByRole("combobox", { name: "Repository" });
    assert.equal(await choice.inputValue(), "\n");
    await choice.selectOption("web");
    const rows = page.getByRole("list", { name: "Changed files", exact: true });
    await rows.getByRole("button", { name: /^README\.md/ }).locator(".phone-row-line", { hasText: "+1 −1" }).waitFor({ timeout: 20000 });
    await page.getByText(/^main, /).waitFor();
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.gitCheckout()), join(dir, "web"));
    await lookAtSizes(page, "phone-review-narrowed");
    await choice.selectOption("\n");
    await rows.waitFor({ state: "detached" });
    for (const r of ["api", "docs"]) await page.getByRole("button", { name: new RegExp(`^${r}`) }).first().waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Files: names, then Line hits; the file page saves, and Save waits for a change", async () => {
    const { context, page, errors, dir } = await phoneProject("files", (d) =>
      repo(d, { "a.go": "package a\n\nfunc A() {}\n", "src/a.go": "package src\n\n// needle here\nfunc B() {}\n", "notes.md": "the needle, again\n" }),
    );
    await tab(page, "Files");
    const field = page.getByRole("searchbox", { name: "Search files and text" });
    await field.fill("needle");
    const hit = page.getByRole("button", { name: "Line 3: // needle here" });
    await hit.waitFor({ timeout: 20000 }).catch(async (e) => {
      console.log(await page.locator(".phone-files").ariaSnapshot());
      throw e;
    });
    await page.getByRole("heading", { name: /notes\.md/ }).getByText("1 match").waitFor();
    await lookAtSizes(page, "phone-files-search");
    await field.fill("a.go");
    await page.getByRole("button", { name: "src/a.go" }).waitFor({ timeout: 20000 });
    await field.fill("needle");
    await hit.tap();
    const save = page.getByRole("button", { name: "Save" });
    await save.waitFor({ timeout: 20000 });
    assert.equal(await save.getAttribute("title"), "Nothing has changed");
    await page.locator(".phone-editor .cm-content").waitFor();
    await lookAtSizes(page, "phone-files-file");
    await page.locator(".phone-editor .cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("// typed\n");
    await page.locator(".phone-editor .cm-content", { hasText: "// typed" }).waitFor().catch(async (e) => {
      await page.screenshot({ path: "/tmp/pt-typed.png" });
      throw e;
    });
    await until(page, () => document.querySelector(".phone-save button")?.getAttribute("aria-disabled") === null, undefined, "Save enabled").catch(async (e) => {
      console.log(await page.evaluate(() => JSON.stringify(globalThis.__quillmere.model.buffers.dirty().map((b) => [b.ref, b.text.length, b.saved.length]))), await page.locator(".phone-save").innerHTML());
      throw e;
    });
    await save.tap();
    await until(page, () => document.querySelector(".phone-save button")?.getAttribute("title") === "Nothing has changed", undefined, "saved");
    assert.match(readFileSync(join(dir, "src/a.go"), "utf8"), /\/\/ typed/);
    // the histories open in the stack and give the focus back to their button
    await page.getByRole("button", { name: "Git history" }).tap();
    const back = page.locator(".phone-stackbar").getByRole("button", { name: "Back to the file" });
    await back.waitFor();
    await lookAtSizes(page, "phone-files-history");
    await back.tap();
    await until(page, () => document.activeElement?.textContent === "Git history", undefined, "the focus back on Git history");
    // a change on disk under unsaved text: the bar's Compare opens in the stack
    await page.locator(".phone-editor .cm-content").click();
    await page.keyboard.type("// unsaved\n");
    await until(page, () => document.querySelector(".phone-save button")?.getAttribute("aria-disabled") === null, undefined, "unsaved text");
    writeFile(join(dir, "src/a.go"), "package src\n\n// changed on disk\n");
    const compare = page.getByRole("button", { name: "Compare", exact: true });
    await compare.waitFor({ timeout: 20000 });
    assert.equal(await page.locator(".phone-save button").getAttribute("title"), "Choose what to keep first");
    await compare.tap();
    await back.waitFor();
    await lookAtSizes(page, "phone-files-compare");
    await back.tap();
    // the editor made again does not take the caret back to the search hit's line, nor the focus
    await page.locator(".phone-editor .cm-content", { hasText: "// unsaved" }).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".cm-content") === null), true);
    // typing in the search closes the file page
    await field.fill("needl");
    await page.getByRole("button", { name: "Save" }).waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Start: a manager role unticks New worktree, a photo still uploading blocks the start, one letter lists Earlier", async () => {
    const { context, page, errors } = await phoneProject("start", (d) => repo(d, { "README.md": "# start\n" }), SMALL_PHONE);
    await tab(page, "Start");
    const worktree = page.getByRole("checkbox", { name: "New worktree" });
    await worktree.waitFor({ timeout: 20000 });
    assert.equal(await worktree.isChecked(), true);
    await page.getByText(/^Options:/).tap();
    const role = page.getByRole("combobox", { name: "Role" });
    await role.waitFor({ timeout: 15000 });
    await role.selectOption({ label: "manager" });
    assert.equal(await worktree.isChecked(), false);
    await lookAtSizes(page, "phone-start-new");

    // an upload held back: the start waits for it
    let release;
    const held = new Promise((r) => (release = r));
    await page.evaluate(() => {
      const host = globalThis.__quillmere.model.host;
      const call = host.call.bind(host);
      host.call = async (method, params) => {
        if (method === "sessions.attachImage") await new Promise((r) => (globalThis.__releaseUpload = r));
        return call(method, params);
      };
    });
    const png = Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010806000000", "hex");
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("button", { name: "Photos" }).tap();
    await (await chooser).setFiles({ name: "shot.png", mimeType: "image/png", buffer: png });
    await page.getByText("Uploading...").waitFor();
    const start = page.getByRole("button", { name: "Start session" });
    assert.equal(await start.getAttribute("title"), "Waiting for the photo to upload");
    await page.locator(".phone-why", { hasText: "Waiting for the photo to upload" }).waitFor();
    await page.evaluate(() => globalThis.__releaseUpload());
    void held;
    void release;
    await page.getByRole("button", { name: "Remove shot.png" }).waitFor({ timeout: 15000 });

    // Earlier: one letter is the plain list
    await page.getByRole("button", { name: "Earlier" }).tap();
    await page.getByText("No earlier conversations.").waitFor({ timeout: 15000 });
    await page.getByRole("searchbox", { name: "Search conversations" }).fill("x");
    await page.waitForTimeout(400);
    await page.getByText("No earlier conversations.").waitFor();
    await page.getByRole("searchbox", { name: "Search conversations" }).fill("xy");
    await page.getByText("No conversation says that.").waitFor({ timeout: 15000 });
    await lookAtSizes(page, "phone-start-earlier");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the phone's Start tab with Claude Code on the stand-in model", { skip: noHost || noBrowser || noClient || noClaude }, () => {
  const model = new Model();
  const home = mkdtempSync(join(tmpdir(), "qm-web-phonestart-"));
  const dir = join(home, "work", "app");
  const opts = { home, env: {} };
  before(async () => {
    await model.start();
    repo(dir, { "README.md": "# app\n" });
    // the project folder and the worktree its helper gets
    Object.assign(opts.env, claudeEnv(model, claudeHome(home, [dir, `${dir}-pear`])));
  });
  const h = suiteHost(opts);
  after(() => model.stop());

  test("a session started from the phone, then its conversation in Earlier: Read, and the focus back on its row", async () => {
    const { context, page, errors } = await newPage(await browserFor(), { viewport: PHONE, context: TOUCH });
    await clientFrom(context, h.base, h.token);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.locator(".phone").waitFor({ timeout: 30000 });
    await until(page, () => globalThis.__quillmere?.model.store.get().everConnected === true, undefined, "connected");
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await until(page, (i) => globalThis.__quillmere.model.store.get().projectId === i, projectId, "the project entered");
    model.script.push(text("The phone's session answered."));
    await tab(page, "Start");
    await page.getByRole("textbox", { name: "First message" }).fill("Say something from the phone");
    await page.getByRole("checkbox", { name: "New worktree" }).uncheck();
    await page.getByRole("button", { name: "Start session" }).tap();
    // the session opens in the shell, and the draft is gone
    await until(page, () => globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.length === 1, undefined, "the session listed");
    const machine = await page.evaluate(() => globalThis.__quillmere.model.machine);
    assert.equal(await page.evaluate(([m, p]) => localStorage.getItem(`quillmere.draft.${m}.start.${p}`), [machine, projectId]), null);
    for (let i = 0; i < 600 && model.seen.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(model.seen.length > 0, "Claude Code asked the stand-in model");
    await until(page, () => globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.[0]?.state === "idle", undefined, "the turn over").catch(() => {});
    await page.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      for (const s of (await m.host.call("sessions.list", {})).sessions) await m.host.call("sessions.end", { id: s.id });
    });

    await tab(page, "Start");
    await page.getByRole("button", { name: "Earlier" }).tap();
    const read = page.getByRole("button", { name: /^Read / }).first();
    await read.waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: /^Resume / }).first().waitFor();
    await lookAtSizes(page, "phone-start-earlier-list");
    // one letter keeps the plain list
    await page.getByRole("searchbox", { name: "Search conversations" }).fill("p");
    await page.waitForTimeout(500);
    await read.waitFor();
    await page.getByRole("searchbox", { name: "Search conversations" }).fill("");
    const name = await read.getAttribute("aria-label");
    await read.tap();
    await page.locator(".phone-back").waitFor();
    await page.locator(".phone-back").tap();
    await until(page, (n) => document.activeElement?.getAttribute("aria-label") === n, name, "the focus back on the row read");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a helper's branch page: Review shows its worktree with the branch diff open; a comment on its change goes to the helper", async () => {
    const firstUser = (body) => {
      const c = body.messages.find((m) => m.role === "user")?.content;
      return typeof c === "string" ? c : (c ?? []).filter((b) => b?.type === "text").map((b) => b.text).join("");
    };
    const lastUser = (body) => {
      const c = body.messages.filter((m) => m.role === "user").at(-1)?.content;
      return typeof c === "string" ? c : (c ?? []).filter((b) => b?.type === "text").map((b) => b.text).join("");
    };
    model.respond = (body) => {
      if (firstUser(body).includes("HELPER-B")) return lastUser(body).includes("I reviewed the diff") ? text("Addressed the comment.") : text("pear, says helper B.");
      if (!firstUser(body).includes("Plan the orchard")) return undefined;
      return body.messages.some((m) => Array.isArray(m.content) && m.content.some((b) => b?.type === "tool_result")) ? text("The manager is done.") : toolUse("mcp__quillmere__spawn", { task: "HELPER-B: say pear", worktree: "pear" }, "toolu_spawn_b");
    };
    const { context, page, errors } = await newPage(await browserFor(), { viewport: PHONE, context: TOUCH });
    await clientFrom(context, h.base, h.token);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.locator(".phone").waitFor({ timeout: 30000 });
    await until(page, () => globalThis.__quillmere?.model.store.get().everConnected === true, undefined, "connected");
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await until(page, (i) => globalThis.__quillmere.model.store.get().projectId === i, projectId, "the project entered");
    const sessions = () => page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions ?? []);

    // a manager from Start asks for a helper, which is started from the phone's dialog
    await tab(page, "Start");
    await page.getByRole("textbox", { name: "First message" }).fill("Plan the orchard");
    await page.getByText(/^Options:/).tap();
    await page.getByRole("combobox", { name: "Role" }).selectOption({ label: "manager" });
    await page.getByRole("button", { name: "Start session" }).tap();
    const ask = page.getByRole("dialog", { name: /wants to start a helper$/ });
    await ask.waitFor({ timeout: 120000 });
    await ask.getByRole("button", { name: "Start helper" }).tap();
    await ask.waitFor({ state: "detached" });
    let helper;
    for (let i = 0; i < 1200 && helper === undefined; i++) {
      helper = (await sessions()).find((x) => x.parentId !== undefined && x.parentId !== "" && x.checkout !== dir && x.checkout !== "");
      if (helper === undefined) await page.waitForTimeout(100);
    }
    assert.ok(helper, `the helper listed, in a worktree of its own: ${JSON.stringify((await sessions()).map((x) => [x.name, x.parentId, x.checkout, x.state]))}`);
    await until(page, (hid) => globalThis.__quillmere.model.services.named("sessions").store.get().sessions.find((x) => x.id === hid)?.state === "idle", helper.id, "the helper done").catch(() => {});
    // what the helper did on its branch: a commit, and a change not committed yet
    const tree = helper.checkout;
    writeFile(join(tree, "fruit.txt"), "pear\n");
    git(tree, "add", "fruit.txt");
    git(tree, "-c", "user.name=Helper", "-c", "user.email=h@x", "commit", "-qm", "Add the pear");
    writeFile(join(tree, "README.md"), "# app\nwith a pear\n");

    // its branch page, then Review
    await tab(page, "Sessions");
    // (by keys: a tap just after the list moved would be held back)
    // (by keys, again while the list still moves under it: a tap just after it moved is held back)
    const branch = page.getByRole("button", { name: /^Branch: what .* did$/ });
    const heading = page.getByRole("heading", { name: / on its branch$/ });
    await branch.waitFor({ timeout: 30000 });
    for (let i = 0; i < 20 && (await heading.count()) === 0; i++) {
      await branch.focus().catch(() => {});
      await page.keyboard.press("Enter");
      await heading.waitFor({ timeout: 1500 }).catch(() => {});
    }
    await heading.waitFor();
    await page.locator(".phone-links").getByRole("button", { name: "Review", exact: true }).tap();
    await until(page, (t) => globalThis.__quillmere.model.store.get().checkout === t, tree, "Review in the helper's worktree");
    await page.getByRole("heading", { name: "Checks and merge" }).waitFor({ timeout: 30000 });
    const merge = page.locator(".phone-merge", { has: page.getByRole("button", { name: "Hide the diff" }) });
    await merge.waitFor({ timeout: 30000 });
    await merge.getByText("fruit.txt").first().waitFor({ timeout: 30000 });
    await lookAtSizes(page, "phone-review-focused-worktree");
    // asked for once: hidden, it stays hidden
    await merge.getByRole("button", { name: "Hide the diff" }).tap();
    await page.getByRole("button", { name: "Show the diff" }).waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.getByRole("button", { name: "Hide the diff" }).count(), 0);

    // a comment on the worktree's change, sent to the helper working there
    await page.getByRole("list", { name: "Changed files" }).getByRole("button", { name: /^README\.md/ }).tap();
    await page.getByRole("button", { name: "Comment on line 2", exact: true }).tap();
    await page.getByRole("textbox", { name: "Write a comment" }).fill("Name the kind of pear");
    await page.getByRole("button", { name: "Comment", exact: true }).tap();
    const bar = page.getByRole("region", { name: "Review comments" });
    const send = bar.getByRole("button", { name: `Send to ${helper.name}` });
    await send.waitFor();
    await lookAtSizes(page, "phone-review-comment-send");
    await send.tap();
    await bar.getByText(/^1 sent comment, 1 open/).waitFor({ timeout: 30000 });
    for (let i = 0; i < 600 && !model.seen.some((b) => b !== null && lastUser(b).includes("README.md:2")); i++) await page.waitForTimeout(100);
    const prompt = model.seen.map((b) => (b === null ? "" : lastUser(b))).find((t) => t.includes("README.md:2")) ?? "";
    assert.match(prompt, /I reviewed the diff of this worktree and left a comment\. Please address it, then say what you changed, or why you did not\.\n\nREADME\.md:2\n> with a pear\nName the kind of pear/);
    assert.deepEqual(errors, []);
    await page.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      for (const s of (await m.host.call("sessions.list", {})).sessions) await m.host.call("sessions.end", { id: s.id });
    });
    model.respond = undefined;
    await context.close();
  });

  test("a start that fails after its worktree is made: the sentence, and the output behind Show output", async () => {
    // The worktree checks out a committed file where the photo's folder would go, so the photo cannot be carried there.
    const blocked = join(home, "work", "blocked");
    repo(blocked, { "README.md": "# blocked\n", ".quillmere": "not a folder\n" });
    rmSync(join(blocked, ".quillmere"));
    const { context, page, errors } = await newPage(await browserFor(), { viewport: SMALL_PHONE, context: TOUCH });
    await clientFrom(context, h.base, h.token);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.locator(".phone").waitFor({ timeout: 30000 });
    await until(page, () => globalThis.__quillmere?.model.store.get().everConnected === true, undefined, "connected");
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), blocked)).id;
    await until(page, (i) => globalThis.__quillmere.model.store.get().projectId === i, projectId, "the project entered");
    await tab(page, "Start");
    await page.getByRole("textbox", { name: "First message" }).fill("Look at this photo");
    assert.equal(await page.getByRole("checkbox", { name: "New worktree" }).isChecked(), true);
    const png = Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010806000000", "hex");
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("button", { name: "Photos" }).tap();
    await (await chooser).setFiles({ name: "shot.png", mimeType: "image/png", buffer: png });
    await page.getByRole("button", { name: "Remove shot.png" }).waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Start session" }).tap();
    const alert = page.getByRole("alert").filter({ hasText: "The attached images could not be copied to the session's folder" });
    await alert.waitFor({ timeout: 30000 });
    const output = alert.locator("pre");
    assert.equal(await output.count(), 0, "the output waits to be asked for");
    await alert.getByRole("button", { name: "Show output" }).tap();
    assert.match(await output.textContent(), /^The worktree was kept at .*blocked-session-1$/m);
    await lookAtSizes(page, "phone-start-failed");
    await alert.getByRole("button", { name: "Hide output" }).tap();
    assert.equal(await output.count(), 0);
    // nothing typed is lost
    assert.equal(await page.getByRole("textbox", { name: "First message" }).inputValue(), "Look at this photo");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
