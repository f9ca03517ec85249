// The git log, the commit tab and the branches dialog in Debian's Chromium
// against the real host and real git: a log of more than one page loaded on
// demand, a Ctrl and Shift selection in log order, filters that match nothing,
// a tag made from a row; an unmerged branch deleted after asking again and put
// back by Undo at the same commit, a tag deleted and restored, and a check-out
// that brings uncommitted changes along. Each view is screenshotted at desk and
// phone widths; axe-core finds nothing serious or critical.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, GIT_ENV, PHONE, SMALL_DESK, announced, browserSuite, git, noBrowser, noClient, noHost, projectPage as openProject, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const SIZES = [["desk", DESK], ["phone", PHONE]];
const DESKS = [["desk", DESK], ["desk-1024", SMALL_DESK]];

// Colour-contrast checks axe-core could not decide in a view, which would need a person to look.
async function contrastLeft(page, views) {
  return page.evaluate(async (include) => {
    const r = await globalThis.axe.run({ include }, { runOnly: ["color-contrast"], resultTypes: ["incomplete"] });
    return r.incomplete.flatMap((v) => v.nodes.map((n) => `${n.target.join(" ")}: ${n.any.map((c) => c.message).join(" ")}`));
  }, views.map((v) => [v]));
}

describe("git log and branches against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();

  const projectPage = (name, make) => openProject(suite, h, name, make);

  function repo(d) {
    git(d, "init", "-q", "-b", "main");
    git(d, "config", "user.name", "Ann");
    git(d, "config", "user.email", "ann@x");
    writeFile(join(d, "a.txt"), "a\n");
    git(d, "add", "-A");
    git(d, "commit", "-qm", "First");
  }

  // Both desk widths, with no colour contrast left undecided in the views at either.
  async function lookAtDesks(page, name, views) {
    for (const [tag, size] of DESKS) {
      await page.setViewportSize(size);
      await suite.lookAt(page, name, [[tag, size]]);
      assert.deepEqual(await contrastLeft(page, views), [], `${name} at ${tag}: colour contrast left for review`);
    }
    await page.setViewportSize(DESK);
  }

  async function lookAt(page, name) {
    for (const [tag, size] of SIZES) {
      await page.setViewportSize(size);
      await suite.lookAt(page, name, [[tag, size]]);
    }
    await page.setViewportSize(DESK);
  }

  test("the log pages on demand, selects with Ctrl and Shift in log order, filters, and tags a commit", async () => {
    const { context, page, errors, dir } = await projectPage("paged", (d) => {
      repo(d);
      // 104 more commits: the log's first page holds 100.
      const tree = git(d, "rev-parse", "HEAD^{tree}").trim();
      let head = git(d, "rev-parse", "HEAD").trim();
      for (let i = 1; i <= 104; i++) head = execFileSync("git", ["commit-tree", tree, "-p", head, "-m", `Step ${i}`], { cwd: d, env: GIT_ENV, encoding: "utf8" }).trim();
      git(d, "update-ref", "refs/heads/main", head);
      writeFile(join(d, "b.txt"), "b\n");
      git(d, "add", "b.txt");
      git(d, "commit", "-qm", "Add b\n\nWith a body line.");
      git(d, "tag", "v1");
    });
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "gitLog", checkout: "" }));
    const log = page.locator(".git-log");
    await log.getByRole("heading", { name: "Commits of this folder" }).waitFor();
    await until(page, () => document.querySelectorAll(".log-row").length === 100, undefined, "the first page");
    await log.getByText("Tag v1").waitFor();
    await lookAt(page, "git-log");

    await log.getByRole("button", { name: "Load more" }).click();
    await announced(page, "6 more commits loaded.");
    assert.equal(await log.locator(".log-row").count(), 106);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Step 5");

    // Ctrl on the 2nd, Shift on the 5th: four commits, in log order.
    const subject = (i) => log.locator(".log-row").nth(i).locator(".log-subject");
    await subject(1).click({ modifiers: ["Control"] });
    await log.getByText("1 commit selected.").waitFor();
    await subject(4).click({ modifiers: ["Shift"] });
    await log.getByText("4 commits selected.").waitFor();
    assert.equal(await log.locator(".log-row.is-selected").count(), 4);
    assert.deepEqual(await log.locator(".log-row.is-selected .log-subject").allTextContents(), ["Step 104", "Step 103", "Step 102", "Step 101"]);
    await log.getByRole("button", { name: "Clear selection" }).click();
    assert.equal(await log.locator(".log-row.is-selected").count(), 0);

    // A message filter that matches nothing, then cleared.
    await log.getByRole("textbox", { name: "Filter by message" }).fill("no such words");
    await log.getByText("No commit matches.").waitFor();
    await log.getByRole("button", { name: "Clear filters" }).click();
    await until(page, () => document.querySelectorAll(".log-row").length === 100, undefined, "the log back");
    await log.getByRole("textbox", { name: "Filter by author" }).fill("ann");
    await announced(page, "100 matching commits so far");
    // A filtered log offers no undo of the last commit.
    await log.getByRole("button", { name: "More for Add b" }).click();
    const menuLabels = await page.getByRole("menuitem").allTextContents();
    assert.ok(menuLabels.some((l) => l.startsWith("New tag here...")), menuLabels.join(", "));
    assert.ok(!menuLabels.some((l) => l.startsWith("Undo commit...")), menuLabels.join(", "));
    await page.keyboard.press("Escape");

    // A tag from a row's menu.
    await log.getByRole("button", { name: "More for Step 50", exact: true }).click();
    await page.getByRole("menuitem", { name: "New tag here..." }).click();
    const id50 = git(dir, "rev-parse", "HEAD~55").trim();
    const dialog = page.getByRole("dialog", { name: `New tag on ${id50.slice(0, 8)}` });
    assert.equal(await dialog.getByRole("button", { name: "Create" }).getAttribute("title"), "Name the tag");
    await dialog.getByRole("textbox", { name: "Tag name" }).fill("step50");
    await dialog.getByRole("textbox", { name: "Message (makes an annotated tag)" }).fill("The third step");
    await dialog.getByRole("button", { name: "Create" }).click();
    await announced(page, `Tagged ${id50.slice(0, 8)} as step50.`);
    assert.equal(git(dir, "rev-parse", "step50^{commit}").trim(), id50);
    assert.equal(git(dir, "cat-file", "-t", "step50").trim(), "tag");

    // The commit tab: message and files.
    await log.getByRole("button", { name: "Add b", exact: true }).click();
    const commit = page.locator(".commit-tab");
    await commit.getByRole("heading", { name: "Add b" }).waitFor();
    await commit.getByText("With a body line.").waitFor();
    await commit.getByText("added", { exact: true }).waitFor();
    await lookAt(page, "git-commit");
    await commit.getByRole("button", { name: "b.txt", exact: true }).click();
    const head = git(dir, "rev-parse", "HEAD").trim();
    await page.locator(".diff-tab").getByText(`Commit ${head.slice(0, 8)}. Left: before. Right: after.`).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("branches: an unmerged branch deleted after asking again comes back by Undo; a tag too; a check-out brings changes", async () => {
    const { context, page, errors, dir } = await projectPage("branches", (d) => {
      repo(d);
      git(d, "switch", "-q", "-c", "topic");
      writeFile(join(d, "t.txt"), "t\n");
      git(d, "add", "t.txt");
      git(d, "commit", "-qm", "Topic work");
      git(d, "switch", "-q", "main");
      git(d, "branch", "other");
      git(d, "tag", "-a", "v2", "-m", "Second release");
    });
    const topic = git(dir, "rev-parse", "topic").trim();
    await page.evaluate(() => globalThis.__quillmere.model.openDialog({ kind: "branches" }));
    const dialog = page.getByRole("dialog", { name: "Branches" });
    await dialog.getByRole("button", { name: /^topic/ }).waitFor();
    await dialog.getByText("not merged into main").waitFor();
    await dialog.getByText("Second release").waitFor();
    await lookAt(page, "git-branches");

    await dialog.getByRole("textbox", { name: "Filter" }).fill("zzz");
    await dialog.getByText("No branch or tag matches.").waitFor();
    await dialog.getByRole("button", { name: "Clear filter" }).click();

    // Deleting the unmerged branch asks again, then deletes with force; Undo puts it back.
    await dialog.getByRole("button", { name: /^topic/ }).click();
    await dialog.getByRole("button", { name: "Delete" }).click();
    const again = page.getByRole("dialog", { name: "Delete topic anyway?" });
    await again.getByRole("button", { name: "Delete anyway" }).click();
    const toast = page.locator(".toast", { hasText: `Deleted topic at ${topic.slice(0, 7)}` });
    await toast.waitFor();
    assert.equal(git(dir, "branch", "--list", "topic").trim(), "");
    await toast.getByRole("button", { name: "Undo" }).click();
    await page.locator(".toast", { hasText: "topic is back at" }).waitFor();
    assert.equal(git(dir, "rev-parse", "topic").trim(), topic);

    // A tag deleted and put back by Undo.
    const tagObject = git(dir, "rev-parse", "v2").trim();
    const reopen = () => page.evaluate(() => globalThis.__quillmere.model.openDialog({ kind: "branches" }));
    await reopen();
    await dialog.getByRole("button", { name: /^v2/ }).click();
    await dialog.getByRole("button", { name: "Delete", exact: true }).click();
    const tagToast = page.locator(".toast", { hasText: "Deleted the tag v2." });
    await tagToast.waitFor();
    assert.equal(git(dir, "tag", "--list", "v2").trim(), "");
    await tagToast.getByRole("button", { name: "Undo" }).click();
    await page.locator(".toast", { hasText: "The tag v2 is back." }).waitFor();
    assert.equal(git(dir, "rev-parse", "v2").trim(), tagObject);

    // Checking out with an uncommitted change asks, and brings it.
    writeFileSync(join(dir, "a.txt"), "a changed\n");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    await reopen();
    await dialog.getByRole("button", { name: /^other/ }).click();
    await dialog.getByRole("button", { name: "Check out" }).click();
    const ask = page.getByRole("dialog", { name: "Check out other with your uncommitted changes?" });
    await ask.getByText("1 file has uncommitted changes.", { exact: false }).waitFor();
    await ask.getByRole("button", { name: "Bring them" }).click();
    await announced(page, "Checked out other. Your uncommitted changes came with it.");
    assert.equal(git(dir, "branch", "--show-current").trim(), "other");
    assert.equal(git(dir, "status", "--porcelain").trim(), "M a.txt");
    assert.deepEqual(errors, []);
    await context.close();
  });
  test("push: the plan's commits go; an amended commit is replaced with force with lease; a new branch may skip tracking", async () => {
    const remote = join(h.host.home, "remotes", "shop.git");
    mkdirSync(remote, { recursive: true });
    git(remote, "init", "-q", "--bare", "-b", "main");
    const { context, page, errors, dir } = await projectPage("pushed", (d) => {
      repo(d);
      git(d, "remote", "add", "origin", remote);
      git(d, "push", "-q", "-u", "origin", "main");
      writeFile(join(d, "b.txt"), "b\n");
      git(d, "add", "b.txt");
      git(d, "commit", "-qm", "Add b");
    });
    const openPush = () => page.evaluate(() => globalThis.__quillmere.model.openDialog({ kind: "push" }));
    await openPush();
    let dialog = page.getByRole("dialog", { name: "Push main" });
    await dialog.getByText("To origin/main.").waitFor();
    await dialog.getByRole("list", { name: "Commits to send" }).getByText("Add b").waitFor();
    await lookAt(page, "git-push");
    await dialog.getByRole("button", { name: "Push", exact: true }).click();
    await until(page, () => !document.querySelector('[role="dialog"]'), undefined, "the dialog closed");
    const pushed = () => git(remote, "rev-parse", "main").trim();
    await until(page, () => globalThis.__quillmere.model.store.get().gitBusy === undefined, undefined, "the push done");
    assert.equal(pushed(), git(dir, "rev-parse", "HEAD").trim());

    // Nothing more to send.
    await openPush();
    await dialog.getByText("No new commits to send.").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Push", exact: true }).getAttribute("title"), "Nothing to push");
    await dialog.getByRole("button", { name: "Cancel" }).click();

    // An amend replaces the pushed commit: warned, and pushed with lease.
    git(dir, "commit", "-q", "--amend", "-m", "Add b, amended");
    await openPush();
    await dialog.getByText("This replaces commits on origin/main. The branch no longer has this commit", { exact: false }).waitFor();
    await dialog.getByRole("list", { name: "Commits replaced" }).getByText("Add b").waitFor();
    await lookAt(page, "git-push-replaces");
    await dialog.getByRole("button", { name: "Force push with lease" }).click();
    await until(page, () => !document.querySelector('[role="dialog"]') && globalThis.__quillmere.model.store.get().gitBusy === undefined, undefined, "the forced push done");
    assert.equal(pushed(), git(dir, "rev-parse", "HEAD").trim());

    // A new branch, pushed without tracking.
    git(dir, "switch", "-q", "-c", "side");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    await openPush();
    dialog = page.getByRole("dialog", { name: "Push side" });
    await dialog.getByText("To origin/side, a branch the remote does not have yet.").waitFor();
    await dialog.getByRole("checkbox", { name: "Track origin/side as this branch's upstream" }).uncheck();
    await dialog.getByRole("button", { name: "Push", exact: true }).click();
    await until(page, () => !document.querySelector('[role="dialog"]') && globalThis.__quillmere.model.store.get().gitBusy === undefined, undefined, "the branch pushed");
    assert.equal(git(remote, "rev-parse", "side").trim(), git(dir, "rev-parse", "HEAD").trim());
    assert.throws(() => git(dir, "rev-parse", "--abbrev-ref", "side@{upstream}"));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a hard reset from the log lists the host's files and how many more, and is undone; a cherry-pick from the log", async () => {
    const { context, page, errors, dir } = await projectPage("reset", (d) => {
      repo(d);
      for (let i = 0; i < 22; i++) writeFile(join(d, `f${String(i).padStart(2, "0")}.txt`), "one\n");
      git(d, "add", "-A");
      git(d, "commit", "-qm", "Add files");
      writeFile(join(d, "a.txt"), "a2\n");
      git(d, "commit", "-qam", "Change a");
      git(d, "switch", "-q", "-c", "side");
      writeFile(join(d, "s.txt"), "s\n");
      git(d, "add", "s.txt");
      git(d, "commit", "-qm", "Side work");
      git(d, "switch", "-q", "main");
      for (let i = 0; i < 22; i++) writeFileSync(join(d, `f${String(i).padStart(2, "0")}.txt`), "two\n");
    });
    const head = git(dir, "rev-parse", "HEAD").trim();
    const first = git(dir, "rev-parse", "HEAD~2").trim();
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "gitLog", checkout: "" }));
    const log = page.locator(".git-log");
    await log.getByRole("button", { name: "More for First", exact: true }).click();
    await page.getByRole("menuitem", { name: "Reset branch to here..." }).click();
    const dialog = page.getByRole("dialog", { name: `Reset the branch to ${first.slice(0, 8)}?` });
    await dialog.getByText("2 commits leave main.").waitFor();
    await dialog.getByRole("radio", { name: "Hard" }).check();
    await dialog.getByText("and 2 more), are dropped.", { exact: false }).waitFor();
    await lookAt(page, "git-reset");
    await dialog.getByRole("button", { name: "Reset hard" }).click();
    const toast = page.locator(".toast", { hasText: `Reset the branch to ${first.slice(0, 8)}.` });
    await toast.waitFor();
    assert.equal(git(dir, "rev-parse", "HEAD").trim(), first);
    assert.equal(git(dir, "status", "--porcelain").trim(), "");
    // Undo moves the branch back to the commit it was at.
    await toast.getByRole("button", { name: "Undo" }).click();
    await announced(page, `The branch is back at ${head.slice(0, 8)}.`);
    assert.equal(git(dir, "rev-parse", "HEAD").trim(), head);
    assert.equal(git(dir, "status", "--porcelain").trim(), "");

    // The side branch's commit picked onto main from the log of side.
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "gitLog", checkout: "", ref: "side" }));
    const side = page.locator(".git-log").filter({ has: page.getByRole("heading", { name: "Commits of side" }) });
    await side.getByRole("button", { name: "More for Side work", exact: true }).click();
    await page.getByRole("menuitem", { name: "Cherry-pick", exact: true }).click();
    const picked = git(dir, "rev-parse", "side").trim();
    await announced(page, `Cherry-picked ${picked.slice(0, 8)}.`);
    assert.equal(git(dir, "log", "-1", "--format=%s", "main").trim(), "Side work");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the commits after a commit are rebased by a plan: refused while it starts with a squash, then moved, dropped and reworded", async () => {
    const { context, page, errors, dir } = await projectPage("rebase", (d) => {
      repo(d);
      for (const [name, body] of [["A", "A\n\nWhy A."], ["B", "B"], ["C", "C"]]) {
        writeFile(join(d, `${name}.txt`), `${name}\n`);
        git(d, "add", `${name}.txt`);
        git(d, "commit", "-qm", body);
      }
    });
    const first = git(dir, "rev-parse", "HEAD~3").trim();
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "gitLog", checkout: "" }));
    const log = page.locator(".git-log");
    await log.getByRole("button", { name: "More for First", exact: true }).click();
    await page.getByRole("menuitem", { name: "Rebase the commits after this..." }).click();
    const dialog = page.getByRole("dialog", { name: `Rebase from ${first.slice(0, 8)}` });
    await dialog.getByText(`Oldest first. Each commit is applied in this order, after ${first.slice(0, 8)}.`).waitFor();
    const rebase = dialog.getByRole("button", { name: "Rebase", exact: true });
    assert.equal(await rebase.getAttribute("title"), "Nothing would change");
    await dialog.getByRole("combobox", { name: "What to do with A" }).selectOption("squash");
    assert.equal(await rebase.getAttribute("title"), "The first commit kept cannot be squashed or fixed up: there is none before it to go into");
    await rebase.click({ force: true });
    assert.equal(git(dir, "rev-parse", "HEAD~3").trim(), first);

    await dialog.getByRole("combobox", { name: "What to do with A" }).selectOption("reword");
    const message = dialog.getByRole("textbox", { name: "New message for A" });
    await until(page, () => document.querySelector('textarea[aria-label="New message for A"]')?.value === "A\n\nWhy A.", undefined, "the full message");
    await message.fill("A better");
    await dialog.getByRole("button", { name: "Up: move C earlier" }).click();
    await announced(page, "Moved C to 2 of 3.");
    await dialog.getByRole("combobox", { name: "What to do with B" }).selectOption("drop");
    await lookAt(page, "git-rebase");
    await rebase.click();
    await announced(page, "Rebased the branch.");
    assert.equal(git(dir, "log", "--format=%s", "-3").trim(), "C\nA better\nFirst");
    assert.equal(git(dir, "ls-files").includes("B.txt"), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the log labels each commit with its branches and tags; a commit tab shows each changed file's diff", async () => {
    const { context, page, errors, dir } = await projectPage("labels", (d) => {
      repo(d);
      git(d, "tag", "v1");
      writeFile(join(d, "a.txt"), "a\nmore of a\n");
      writeFile(join(d, "n.txt"), "new file line\n");
      git(d, "add", "-A");
      git(d, "commit", "-qm", "Grow a, add n");
      git(d, "tag", "-a", "v2", "-m", "Second release");
      git(d, "switch", "-q", "-c", "topic");
      writeFile(join(d, "t.txt"), "t\n");
      git(d, "add", "t.txt");
      git(d, "commit", "-qm", "Topic work");
      git(d, "switch", "-q", "main");
    });
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "gitLog", checkout: "", ref: "topic" }));
    const log = page.locator(".git-log");
    await log.getByRole("heading", { name: "Commits of topic" }).waitFor();
    const row = (subject) => log.locator(".log-row").filter({ has: page.getByRole("button", { name: subject, exact: true }) });
    const labels = (subject) => row(subject).locator(".log-tag").allTextContents();
    await row("Topic work").locator(".log-tag").first().waitFor();
    // Each label says what it is; the branch checked out here says so too.
    const table = [
      ["Topic work", ["Branch topic"]],
      ["Grow a, add n", ["Branch main, checked out here", "Tag v2"]],
      ["First", ["Tag v1"]],
    ];
    for (const [subject, want] of table) {
      await until(page, (s) => document.querySelectorAll(".log-row .log-tag").length >= 4, subject, "every label");
      assert.deepEqual(await labels(subject), want, subject);
    }
    await lookAtDesks(page, "git-log-labels", [".git-log"]);

    // The commit tab shows the diff of every file it changed, each hidden and shown again on request.
    await log.getByRole("button", { name: "Grow a, add n", exact: true }).click();
    const commit = page.locator(".commit-tab");
    await commit.getByRole("heading", { name: "Grow a, add n" }).waitFor();
    const diffOf = (path) => commit.getByRole("region", { name: `Diff of ${path}` });
    await diffOf("a.txt").getByText("more of a", { exact: true }).waitFor();
    await diffOf("n.txt").getByText("new file line", { exact: true }).waitFor();
    assert.equal(await diffOf("a.txt").getByRole("button", { name: "Show commit" }).count(), 0, "no link back to the tab it is in");
    await lookAtDesks(page, "git-commit-diffs", [".commit-tab"]);
    const toggle = commit.getByRole("button", { name: "Hide diff of a.txt" });
    assert.equal(await toggle.getAttribute("aria-expanded"), "true");
    await toggle.click();
    await until(page, () => ![...document.querySelectorAll(".commit-tab [aria-label]")].some((e) => e.getAttribute("aria-label") === "Diff of a.txt"), undefined, "the diff of a.txt hidden");
    await commit.getByRole("button", { name: "Show diff of a.txt" }).click();
    await diffOf("a.txt").getByText("more of a", { exact: true }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the toolbar's branch menu opens Branches, where a branch is checked out, made and merged", async () => {
    const { context, page, errors, dir } = await projectPage("chip", (d) => {
      repo(d);
      git(d, "switch", "-q", "-c", "topic");
      writeFile(join(d, "t.txt"), "t\n");
      git(d, "add", "t.txt");
      git(d, "commit", "-qm", "Topic work");
      git(d, "switch", "-q", "main");
      git(d, "tag", "v1");
    });
    const chip = page.locator("header.toolbar").getByRole("button", { name: "Branch main" });
    await chip.click();
    const menu = page.getByRole("menu", { name: "Branch main" });
    await menu.getByRole("menuitem", { name: "Branches..." }).waitFor();
    await lookAtDesks(page, "toolbar-branch-menu", ["header.toolbar", '[role="menu"]']);
    await menu.getByRole("menuitem", { name: "Branches..." }).click();
    const dialog = page.getByRole("dialog", { name: "Branches" });

    // Check out topic.
    await dialog.getByRole("button", { name: /^topic/ }).click();
    await dialog.getByRole("button", { name: "Check out" }).click();
    await announced(page, "Checked out topic.");
    assert.equal(git(dir, "branch", "--show-current").trim(), "topic");
    const onTopic = page.locator("header.toolbar").getByRole("button", { name: "Branch topic" });
    await onTopic.waitFor();

    // A new branch from the current one.
    await onTopic.click();
    await page.getByRole("menu", { name: "Branch topic" }).getByRole("menuitem", { name: "Branches..." }).click();
    await dialog.getByRole("button", { name: /^topic/ }).click();
    await dialog.getByRole("button", { name: "New branch from here..." }).click();
    const made = page.getByRole("dialog", { name: "New branch from topic" });
    await made.getByRole("textbox", { name: "Branch name" }).fill("more");
    await made.getByRole("button", { name: "Create" }).click();
    await announced(page, "Checked out the new branch more.");
    assert.equal(git(dir, "branch", "--show-current").trim(), "more");
    await page.locator("header.toolbar").getByRole("button", { name: "Branch more" }).waitFor();

    // Back on main, topic merged into it.
    git(dir, "switch", "-q", "main");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    await chip.click();
    await page.getByRole("menu", { name: "Branch main" }).getByRole("menuitem", { name: "Branches..." }).click();
    await dialog.getByRole("button", { name: /^topic/ }).click();
    await dialog.getByRole("button", { name: "Merge into main" }).click();
    await announced(page, "Merged topic into main.");
    assert.equal(git(dir, "log", "-1", "--format=%s", "main").trim(), "Topic work");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
