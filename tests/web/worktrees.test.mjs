// The worktrees page in Debian's Chromium against the real host, real git and
// the real Claude Code of the stand-in model: a worktree 20 commits behind
// reads stale and is rebased from its row; a merged one with six ignored files
// is removed with its branch after the confirmation lists five of them; a
// missing folder is pruned; a worktree made from the page's form gets a
// session and commits, and discarding it ends the session first. The page is
// screenshotted at desk and phone widths; axe-core finds nothing serious or
// critical.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model, claudeEnv, claudeHome, noClaude, text } from "./claudekit.mjs";
import { announced, browserSuite, git, lookAtBoth, newPage, noBrowser, noClient, noHost, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();

describe("the worktrees page against the host", { skip: noHost || noBrowser || noClient || noClaude }, () => {
  const model = new Model();
  const home = mkdtempSync(join(tmpdir(), "qm-web-trees-"));
  const dir = join(home, "work", "app");
  const made = join(home, "work", "app-feature");
  const opts = { home, env: {} };
  before(async () => {
    await model.start();
    Object.assign(opts.env, claudeEnv(model, claudeHome(home, [dir, made])));
  });
  const h = suiteHost(opts);
  after(() => model.stop());

  const commit = (d, msg, files) => {
    for (const [p, t] of Object.entries(files)) writeFile(join(d, p), t);
    git(d, "add", "-A");
    git(d, "commit", "-qm", msg);
  };


  test("stale, rebased, removed with its ignored files, pruned, made and discarded with its session ended first", async () => {
    const behind = join(home, "work", "app-behind");
    const done = join(home, "work", "app-done");
    const gone = join(home, "work", "app-gone");
    mkdirSync(dir, { recursive: true });
    git(dir, "init", "-q", "-b", "main");
    git(dir, "config", "user.name", "Ann");
    git(dir, "config", "user.email", "ann@x");
    commit(dir, "First", { "a.txt": "a\n", ".gitignore": "*.log\n" });
    git(dir, "worktree", "add", "-q", "-b", "behind", behind);
    commit(behind, "Own work", { "own.txt": "own\n" });
    for (let i = 1; i <= 20; i++) commit(dir, `Main ${i}`, { "m.txt": `${i}\n` });
    git(dir, "worktree", "add", "-q", "-b", "done", done);
    for (let i = 1; i <= 6; i++) writeFile(join(done, `build${i}.log`), "x".repeat(100 * i));
    git(dir, "worktree", "add", "-q", "-b", "gone", gone);
    rmSync(gone, { recursive: true, force: true });

    const { context, page, errors } = await newPage(suite.browser);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, projectId, "the project entered");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("trees"));
    const pane = page.locator(".trees");
    const row = (label) => pane.locator("tbody tr", { has: page.getByRole("rowheader", { name: label, exact: true }) });
    await row("app-behind").getByText("clean, 20 commits behind main, stale").waitFor({ timeout: 20000 });
    await row("app-done").getByText("merged").waitFor();
    await row("app-gone").getByText("folder is gone").waitFor();
    assert.equal(await row("app-gone").getByRole("button", { name: "Open session in app-gone" }).count(), 0);
    await lookAtBoth(suite, page, "worktrees", "trees");

    // Rebased from its row onto the project branch.
    await row("app-behind").getByRole("button", { name: "Rebase onto main, app-behind" }).click();
    let dialog = page.getByRole("dialog", { name: "Rebase app-behind onto main?" });
    await dialog.getByText("Replays the 1 commit of behind on top of main, which is 20 commits ahead of it.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Rebase", exact: true }).click();
    await announced(page, "Rebased app-behind onto main.");
    assert.equal(git(behind, "merge-base", "HEAD", "main").trim(), git(dir, "rev-parse", "main").trim());

    // Removed with its branch; the confirmation counts the ignored files and names five of them.
    await row("app-done").getByRole("button", { name: "Remove app-done" }).click();
    dialog = page.getByRole("dialog", { name: "Remove app-done?" });
    await dialog.getByText(`Deletes the folder ${done} and branch done, which is merged, so its commits stay.`, { exact: false }).waitFor();
    const said = await dialog.locator(".dialog-text").textContent();
    const m = /It also deletes 6 ignored files, ([^,]+), that git does not keep, among them: (.*)\.$/.exec(said);
    assert.ok(m, said);
    assert.equal(m[1], "2.1 KB");
    assert.equal(m[2].split(", ").length, 5, m[2]);
    await dialog.getByRole("button", { name: "Remove with branch" }).click();
    await announced(page, "Removed app-done and its branch done.");
    assert.equal(existsSync(done), false);
    assert.equal(git(dir, "branch", "--list", "done").trim(), "");

    // The missing folder's record pruned.
    await pane.getByRole("button", { name: "Prune 1 stale..." }).click();
    dialog = page.getByRole("dialog", { name: "Prune 1 stale entry?" });
    await dialog.getByText(`Drops git's record of these missing folders: ${gone}`).waitFor();
    await dialog.getByRole("button", { name: "Prune", exact: true }).click();
    await announced(page, "Pruned 1 stale entry.");
    assert.ok(!git(dir, "worktree", "list").includes("app-gone"));

    // A worktree from the form: a name is asked for, then it is made.
    const create = pane.getByRole("button", { name: "Create worktree" });
    assert.equal(await create.getAttribute("title"), "Name the branch");
    await pane.getByRole("textbox", { name: "New branch name" }).fill("behind");
    await until(page, () => document.querySelector(".trees-new .btn-primary")?.getAttribute("title") === "A branch with this name already exists", undefined, "an existing branch refused");
    await pane.getByRole("textbox", { name: "New branch name" }).fill("feature");
    await until(page, () => document.querySelector(".trees-new .btn-primary")?.getAttribute("title") === "", undefined, "the name taken");
    await create.click();
    await announced(page, "Made a worktree on the new branch feature.");
    assert.ok(existsSync(made));
    await row("app-feature").waitFor();

    // Its own work, and a session of the real Claude Code in it.
    commit(made, "Feature work", { "f.txt": "f\n" });
    model.script = [text("Working on it.")];
    const s = await page.evaluate(([p, w]) => globalThis.__quillmere.model.host.call("sessions.start", { projectId: p, checkout: w, name: "builder", prompt: "hello" }), [projectId, made]);
    await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").load());
    await until(page, () => (globalThis.__quillmere.model.services.named("sessions").store.get().sessions ?? []).some((x) => x.name === "builder" && x.state !== "exited"), undefined, "the session running");
    await page.evaluate(() => globalThis.__quillmere.model.readWorktreesAgain());
    await row("app-feature").getByText("1").first().waitFor();
    await row("app-feature").getByRole("button", { name: "Discard work in app-feature" }).click();
    dialog = page.getByRole("dialog", { name: "Discard the work in app-feature?" });
    await dialog.getByText(`Deletes the folder ${made} and its branch feature, with 1 commit not merged into main. The work is deleted, not merged. The audit log names a commit that holds it for 30 days. builder is ended first.`, { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Discard work" }).click();
    await announced(page, "Discarded app-feature and its branch feature.");
    assert.equal(existsSync(made), false);
    assert.equal(git(dir, "branch", "--list", "feature").trim(), "");
    const after = await page.evaluate((id) => globalThis.__quillmere.model.host.call("sessions.list", {}).then((l) => l.sessions.find((x) => x.id === id)), s.id);
    assert.ok(after === undefined || after.state === "exited", JSON.stringify(after));
    await lookAtBoth(suite, page, "worktrees-after", "trees");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
