// The stashes tab and the bisect card in Debian's Chromium against the real host
// and real git: a stash dropped at once comes back through Undo, one applied,
// one popped, one turned into a branch, then the empty list; changes stashed
// through the command box's action and the Changes tool's button, one dialog; a
// bisect started from the log as good and marked through the card until it
// names the first bad commit, then ended. Each view is screenshotted at desk and
// phone widths; axe-core finds nothing serious or critical.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { announced, browserSuite, git, lookAtBoth, noBrowser, noClient, noHost, projectPage as openProject, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();

describe("stashes and bisect against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  const projectPage = (name, make) => openProject(suite, h, name, make);

  function repo(d) {
    git(d, "init", "-q", "-b", "main");
    writeFile(join(d, "a.txt"), "a\n");
    writeFile(join(d, "b.txt"), "b\n");
    git(d, "add", "-A");
    git(d, "commit", "-qm", "First");
  }


  const stashes = (dir) => git(dir, "stash", "list", "--format=%gs").trim().split("\n").filter(Boolean);

  test("a dropped stash comes back by Undo; apply, pop and to branch; none left", async () => {
    const { context, page, errors, dir } = await projectPage("stashes", (d) => {
      repo(d);
      writeFile(join(d, "a.txt"), "a first idea\n");
      git(d, "stash", "push", "-q", "-m", "first idea");
      writeFile(join(d, "b.txt"), "b second idea\n");
      git(d, "stash", "push", "-q", "-m", "second idea");
    });
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "stashes", checkout: "" }));
    const tab = page.locator(".stashes-tab");
    await tab.getByRole("heading", { name: "Stashes of this folder, newest first" }).waitFor();
    await tab.getByText("On main: second idea").waitFor();
    assert.deepEqual(await tab.locator(".stash-message").allTextContents(), ["On main: second idea", "On main: first idea"]);
    await lookAtBoth(suite, page, "git-stashes");

    // Dropped at once, with Undo.
    await tab.getByRole("button", { name: "Drop On main: first idea" }).click();
    const toast = page.locator(".toast", { hasText: "Dropped the stash On main: first idea." });
    await toast.waitFor();
    assert.deepEqual(stashes(dir), ["On main: second idea"]);
    await until(page, () => document.querySelectorAll(".stash-row").length === 1, undefined, "the list without it");
    await toast.getByRole("button", { name: "Undo" }).click();
    await announced(page, "The stash On main: first idea is back.");
    assert.deepEqual(stashes(dir).sort(), ["On main: first idea", "On main: second idea"]);
    await until(page, () => document.querySelectorAll(".stash-row").length === 2, undefined, "the list with it again");

    // Apply keeps the stash; pop drops it.
    await tab.getByRole("button", { name: "Apply On main: second idea" }).click();
    await announced(page, "Applied the stash.");
    assert.equal(readFileSync(join(dir, "b.txt"), "utf8"), "b second idea\n");
    assert.equal(stashes(dir).length, 2);
    git(dir, "checkout", "--", ".");
    await tab.getByRole("button", { name: "Pop On main: second idea" }).click();
    await announced(page, "Brought the stash back and dropped it.");
    assert.equal(readFileSync(join(dir, "b.txt"), "utf8"), "b second idea\n");
    assert.deepEqual(stashes(dir), ["On main: first idea"]);
    git(dir, "checkout", "--", ".");

    // To branch: a new branch checked out with the stash applied.
    await until(page, () => document.querySelectorAll(".stash-row").length === 1, undefined, "one stash left");
    await tab.getByRole("button", { name: "To branch, On main: first idea" }).click();
    const dialog = page.getByRole("dialog", { name: "New branch from the stash On main: first idea" });
    await dialog.getByRole("textbox", { name: "Branch name" }).fill("idea");
    await dialog.getByRole("button", { name: "Create" }).click();
    await announced(page, "Checked out the new branch idea with the stash applied.");
    assert.equal(git(dir, "branch", "--show-current").trim(), "idea");
    assert.equal(readFileSync(join(dir, "a.txt"), "utf8"), "a first idea\n");
    await tab.getByText("No stashes. A stash sets changes aside without committing them. Stash files from Changes.").waitFor();
    await lookAtBoth(suite, page, "git-stashes-none");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the command box's Stash changes... opens the Changes tool's stash dialog and stashes through it", async () => {
    const { context, page, errors, dir } = await projectPage("stash-box", (d) => {
      repo(d);
      writeFile(join(d, "a.txt"), "a changed\n");
    });
    await until(page, () => globalThis.__quillmere.model.services.named("status").store.get().status?.changes?.length === 1, undefined, "the change in the status");
    await page.keyboard.press("Control+KeyP");
    const box = page.getByRole("dialog", { name: "Search" });
    await box.getByRole("button", { name: "Actions" }).click();
    await box.getByRole("combobox").fill("stash changes");
    await until(page, () => document.querySelector('.cbox-row[aria-selected="true"] .cbox-label')?.textContent === "Stash changes...", undefined, "the action first");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Stash the changes" });
    await dialog.waitFor();
    assert.equal(await page.getByText("is not in this version of Quillmere").count(), 0);
    await lookAtBoth(suite, page, "git-stash-dialog");
    await dialog.getByRole("textbox", { name: "Message" }).fill("from the box");
    await dialog.getByRole("button", { name: "Stash" }).click();
    await announced(page, "Stashed the changes.");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(stashes(dir), ["On main: from the box"]);
    assert.equal(readFileSync(join(dir, "a.txt"), "utf8"), "a\n");
    await until(page, () => globalThis.__quillmere.model.services.named("status").store.get().status?.changes?.length === 0, undefined, "the status read again");

    // The Changes tool's own button opens the same dialog.
    writeFile(join(dir, "b.txt"), "b changed\n");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    await page.locator('[data-pane="changes"]').getByRole("button", { name: "Stash...", exact: true }).click();
    await dialog.waitFor();
    await dialog.getByRole("textbox", { name: "Message" }).fill("from changes");
    await dialog.getByRole("button", { name: "Stash" }).click();
    // The same sentence as before: the dialog goes once the host has stashed.
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(stashes(dir), ["On main: from changes", "On main: from the box"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a bisect started from the log as good and marked through the card names the first bad commit", async () => {
    // Ten commits; the sixth makes v.txt bad and it stays so.
    const ids = [];
    const { context, page, errors, dir } = await projectPage("bisect", (d) => {
      git(d, "init", "-q", "-b", "main");
      for (let i = 1; i <= 10; i++) {
        writeFile(join(d, "v.txt"), i >= 6 ? `bad ${i}\n` : `good ${i}\n`);
        git(d, "add", "-A");
        git(d, "commit", "-qm", `Step ${i}`);
        ids.push(git(d, "rev-parse", "HEAD").trim());
      }
    });
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "gitLog", checkout: "" }));
    const log = page.locator(".git-log");
    await log.getByRole("button", { name: "More for Step 1", exact: true }).click();
    await page.getByRole("menuitem", { name: "Bisect from here as good" }).click();
    await until(page, () => /^Testing [0-9a-f]{8}\. \d+ commits? left to look at\. Test it, then mark it\.$/.test(document.querySelector("[data-announcer]")?.textContent ?? ""), undefined, "the bisect's status announced");

    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    const card = page.locator(".bisect-card");
    await card.getByRole("heading", { name: "Bisect in progress" }).waitFor();
    await card.getByText(/^Testing [0-9a-f]{8}\./).waitFor();
    await lookAtBoth(suite, page, "git-bisect", "changes");

    // Test each commit git checks out, as a person would, and mark it.
    for (let step = 0; step < 8; step++) {
      const line = await card.locator(".op-card-progress").textContent();
      if (line.startsWith("The first bad commit is")) break;
      const head = git(dir, "rev-parse", "HEAD").trim();
      assert.ok(line.startsWith(`Testing ${head.slice(0, 8)}.`), line);
      const bad = readFileSync(join(dir, "v.txt"), "utf8").startsWith("bad");
      await card.getByRole("button", { name: bad ? "Bad" : "Good", exact: true }).click();
      // Until the mark is answered the card may show a read taken while git was
      // still moving to the next commit.
      await until(page, (was) => document.querySelector(".bisect-card .op-card-progress")?.textContent !== was && document.querySelector('.bisect-card button[aria-disabled="true"]') === null, line, "the card moved on");
    }
    await card.getByText(`The first bad commit is ${ids[5].slice(0, 8)}.`).waitFor();
    const show = card.getByRole("button", { name: `Show commit ${ids[5].slice(0, 8)}` });
    await until(page, () => document.activeElement?.textContent?.startsWith("Show commit"), undefined, "the focus on the card's first button");
    await lookAtBoth(suite, page, "git-bisect-found", "changes");
    await show.click();
    await page.locator(".commit-tab").getByRole("heading", { name: "Step 6" }).waitFor();

    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    await card.getByRole("button", { name: "End bisect" }).click();
    await announced(page, "Ended the bisect.");
    await card.waitFor({ state: "detached" });
    assert.equal(git(dir, "rev-parse", "HEAD").trim(), ids[9]);
    assert.equal(git(dir, "branch", "--show-current").trim(), "main");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
