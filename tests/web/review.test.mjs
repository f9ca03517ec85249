// Review comments in Debian's Chromium against the real host, real git and the
// real Claude Code of the stand-in model: drafts on the lines of a worktree's
// branch review, one that follows its lines when they move and one made
// outdated by a change, the three sent to the session working there as one
// numbered prompt that reaches the model (a line holding ESC reaches it without
// the control character), then resolved; the review's keys, an undo asked
// twice while the session runs there, the branch summary; and a comment
// drafted in a diff tab.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model, claudeEnv, claudeHome, noClaude, text } from "./claudekit.mjs";
import { DESK, PHONE, browserSuite, newPage, noBrowser, noClient, noHost, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const ENV = { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@x", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@x" };
const lines = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix} ${i + 1}`);

describe("review comments against the host", { skip: noHost || noBrowser || noClient || noClaude }, () => {
  const model = new Model();
  const home = mkdtempSync(join(tmpdir(), "qm-web-review-"));
  const dir = join(home, "work", "app");
  const wt = join(home, "work", "app-fix");
  const opts = { home, env: {} };
  const git = (cwd, ...a) => execFileSync("git", a, { cwd, env: ENV, encoding: "utf8" });
  before(async () => {
    await model.start();
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "README.md"), "# app\n");
    git(dir, "init", "-q", "-b", "main");
    git(dir, "add", "-A");
    git(dir, "commit", "-qm", "first");
    git(dir, "worktree", "add", "-q", "-b", "fix", wt);
    writeFile(join(wt, "src/a.txt"), ["\u001b[31mred", ...lines("a", 7)].join("\n") + "\n");
    writeFile(join(wt, "src/b.txt"), lines("b", 4).join("\n") + "\n");
    git(wt, "add", "-A");
    git(wt, "commit", "-qm", "Two files");
    Object.assign(opts.env, claudeEnv(model, claudeHome(home, [dir, wt])));
  });
  const h = suiteHost(opts);
  after(() => model.stop());

  // A page with the project entered.
  async function projectPage() {
    const { context, page, errors } = await newPage(suite.browser);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, projectId, "the project entered");
    return { context, page, errors, projectId };
  }

  test("three drafts on a branch review, one moved and one outdated, sent as one numbered prompt and marked sent", async () => {
    model.script = [text("Hello there."), text("I addressed all three.")];
    const { context, page, errors, projectId } = await projectPage();
    // The session that works in the worktree, at rest after its first turn.
    await page.evaluate(([p, w]) => globalThis.__quillmere.model.host.call("sessions.start", { projectId: p, checkout: w, name: "fixer", prompt: "hello" }), [projectId, wt]);
    await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").load());
    await page
      .waitForFunction(() => (globalThis.__quillmere.model.services.named("sessions").store.get().sessions ?? []).some((s) => s.name === "fixer" && (s.state === "idle" || s.state === "finished")), null, { timeout: 60000 })
      .catch(async (e) => {
        console.log("sessions:", await page.evaluate(() => JSON.stringify(globalThis.__quillmere.model.services.named("sessions").store.get().sessions)));
        throw e;
      });

    await page.evaluate((w) => globalThis.__quillmere.model.open({ kind: "review", checkout: w }), wt);
    const tab = page.locator(".review-tab");
    const a = tab.getByRole("region", { name: "src/a.txt" });
    const b = tab.getByRole("region", { name: "src/b.txt" });
    await a.waitFor({ timeout: 20000 });
    const write = async (body) => {
      const box = tab.getByRole("textbox", { name: "Write a comment" });
      await box.fill(body);
      await box.press("Control+Enter");
      await box.waitFor({ state: "detached" });
    };
    // Lines 3 to 5 of a.txt with Shift, line 1 (the one holding ESC), and line 2 of b.txt.
    await a.getByRole("button", { name: "Comment on line 3" }).click();
    await a.getByRole("button", { name: "Comment on line 5" }).click({ modifiers: ["Shift"] });
    assert.equal(await tab.getByRole("button", { name: "Comment", exact: true }).getAttribute("title"), "Write a comment");
    await write("Say why these three.");
    await a.getByRole("button", { name: "Comment on line 1" }).click();
    await write("Drop the escape.");
    await b.getByRole("button", { name: "Comment on line 2" }).click();
    await write("Rename b 2.");
    await tab.getByText("3 draft comments").waitFor();

    // Ten lines put above a.txt's: the comment follows them; b.txt's line changed: outdated.
    writeFileSync(join(wt, "src/a.txt"), [...lines("top", 10), "\u001b[31mred", ...lines("a", 7)].join("\n") + "\n");
    writeFileSync(join(wt, "src/b.txt"), ["b 1", "b two", "b 3", "b 4"].join("\n") + "\n");
    git(wt, "commit", "-qam", "Moved");
    await tab.getByText("src/b.txt:2, outdated: these lines have changed since").waitFor({ timeout: 20000 });
    const underLine = (body) =>
      page.evaluate((t) => {
        const card = [...document.querySelectorAll(".review-tab .comment")].find((c) => c.textContent.includes(t));
        const row = card?.closest("tr")?.previousElementSibling;
        return row?.querySelectorAll(".diff-num")[1]?.textContent ?? "";
      }, body);
    assert.equal(await underLine("Say why these three."), "15");
    assert.equal(await underLine("Drop the escape."), "11");
    await suite.lookAt(page, "review-comments", [["desk", DESK], ["phone", PHONE]]);
    await page.setViewportSize(DESK);

    // Stepping between comments from the keyboard.
    await a.getByRole("button", { name: "Comment on line 11" }).focus();
    await page.keyboard.press("Alt+Shift+ArrowDown");
    await until(page, () => /^Comment 1 of 3, on src\/a\.txt:11\./.test(document.querySelector("[data-announcer]")?.textContent ?? ""), null, "the first comment said");

    // Sent: one prompt, numbered in path and line order, then marked sent.
    await tab.getByRole("button", { name: "Send to fixer" }).click();
    await until(page, () => /^3 comments: (Sent to|Queued for) fixer/.test(document.querySelector("[data-announcer]")?.textContent ?? ""), null, "the sending said");
    const prompt = async () => {
      for (let i = 0; i < 300; i++) {
        const m = model.conversation().map((body) => JSON.stringify(body.messages?.at(-1) ?? "")).find((t) => t.includes("I reviewed the diff"));
        if (m !== undefined) return JSON.parse(m);
        await new Promise((r) => setTimeout(r, 200));
      }
      throw new Error("the review prompt never reached the model");
    };
    const said = JSON.stringify(await prompt());
    const at = (s) => said.indexOf(s);
    assert.ok(said.includes("left 3 comments"), said);
    assert.ok(at("1. src/a.txt:11") > 0 && at("2. src/a.txt:13-15") > at("1. src/a.txt:11") && at("3. src/b.txt:2 (these lines have changed since)") > at("2. src/a.txt:13-15"), said);
    assert.ok(said.includes("> [31mred") && !said.includes("\\u001b"), "the ESC of the quoted line was dropped on the way to the terminal");
    await tab.getByText("3 sent comments, 3 open", { exact: false }).waitFor({ timeout: 20000 });
    const sent = await page.evaluate(([p, w]) => globalThis.__quillmere.model.host.call("review.comments", { projectId: p, checkout: w }), [projectId, wt]);
    assert.deepEqual(sent.comments.map((c) => c.sentTo), ["fixer", "fixer", "fixer"]);

    // The outdated one resolved from the bar.
    await tab.getByText("1 open comment is on lines changed since it was written").waitFor();
    await tab.getByRole("button", { name: "Resolve it" }).click();
    await tab.getByText("3 sent comments, 2 open", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Reopen the comment on src/b.txt:2" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the review's keys, an undo asked twice while the session runs, and the branch summary opening the review at a file", async () => {
    const { context, page, errors, projectId } = await projectPage();
    await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").load());
    const said = (re) => until(page, (r) => new RegExp(r).test(document.querySelector("[data-announcer]")?.textContent ?? ""), re.source, `the announcement ${re}`);

    // The branch summary of the session, from its tab.
    const fixer = await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions.find((s) => s.name === "fixer").id);
    await page.evaluate((id) => globalThis.__quillmere.model.open({ kind: "branchSummary", id }), fixer);
    const summary = page.locator(".branch-summary");
    await summary.getByRole("heading", { name: "2 commits on fix that main does not have." }).waitFor({ timeout: 20000 });
    await summary.getByText("Moved", { exact: true }).waitFor();
    await summary.getByText("No checks for this project").waitFor();
    await suite.lookAt(page, "branch-summary", [["desk", DESK], ["phone", PHONE]]);
    await page.setViewportSize(DESK);
    // A file's link opens the review at that file, focused.
    await summary.getByRole("button", { name: "src/b.txt" }).click();
    const tab = page.locator(".review-tab");
    await until(page, () => document.activeElement?.closest("section")?.getAttribute("aria-label") === "src/b.txt", null, "src/b.txt focused");

    // File keys, change keys and line keys.
    await page.keyboard.press("Alt+ArrowUp");
    await said(/^File 1 of 2: a\.txt\.$/);
    await page.keyboard.press("Alt+ArrowUp");
    await said(/^This is the first changed file\.$/);
    await page.keyboard.press("Control+F7");
    await said(/^Change 1 of 2, in a\.txt\.$/);
    await page.keyboard.press("Control+F7");
    await said(/^Change 2 of 2, in b\.txt\.$/);
    await page.keyboard.press("Control+F7");
    await said(/^This is the last change\.$/);
    await tab.getByRole("region", { name: "src/b.txt" }).getByRole("button", { name: "Comment on line 1" }).focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Comment on line 2");

    // Undoing a change while fixer runs there asks a second time.
    await tab.getByRole("region", { name: "src/b.txt" }).getByRole("button", { name: /^Undo this change to b\.txt/ }).click();
    const first = page.getByRole("dialog", { name: "Undo this change to b.txt?" });
    await first.getByRole("button", { name: "Continue..." }).click();
    const again = page.getByRole("dialog", { name: "Undo it while fixer is running?" });
    await again.getByText(/^A running session that still holds the old text of b\.txt may write it back/).waitFor();
    await again.getByRole("button", { name: "Undo anyway" }).click();
    await said(/^Undid the change to b\.txt in app-fix\./).catch(async (e) => {
      console.log("the dialog:", await page.evaluate(() => document.querySelector("[role=dialog]")?.textContent));
      throw e;
    });
    assert.match(git(wt, "status", "--porcelain"), /src\/b\.txt/, "the change undone in the worktree");

    // A generated file is not shown; Compare is offered for it.
    writeFile(join(wt, "go.sum"), "example.com/m v1.0.0 h1:x\n");
    git(wt, "add", "go.sum");
    git(wt, "commit", "-qm", "Sums");
    const sums = tab.getByRole("region", { name: "go.sum" });
    await sums.getByText("Generated file, not shown.").waitFor({ timeout: 20000 });
    await sums.getByRole("button", { name: "Open go.sum in Compare" }).click();
    await until(page, (w) => globalThis.__quillmere.model.store.get().layout.groups.some((g) => g.tabs.some((t) => t.kind === "compareRef" && t.path === "go.sum" && t.ref === "main" && t.checkout === w)), wt, "the compare tab opened");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a comment drafted on a changed line of a diff tab, edited and deleted", async () => {
    const { context, page, errors, projectId } = await projectPage();
    writeFileSync(join(dir, "README.md"), "# app\nmore\n");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "diff", checkout: "", path: "README.md" }));
    const tab = page.locator(".diff-tab");
    await tab.getByRole("button", { name: "Comment on line 2" }).click({ timeout: 20000 });
    // Context lines carry no anchor in a diff tab.
    assert.equal(await tab.getByRole("button", { name: "Comment on line 1" }).count(), 0);
    const box = tab.getByRole("textbox", { name: "Write a comment" });
    await box.fill("Say more.");
    await tab.getByRole("button", { name: "Comment", exact: true }).click();
    await tab.locator(".comment", { hasText: "Say more." }).waitFor();
    await tab.getByRole("button", { name: "Edit the comment on README.md:2" }).click();
    await tab.getByRole("textbox", { name: "Write a comment" }).fill("Say much more.");
    await tab.getByRole("button", { name: "Save" }).click();
    await tab.locator(".comment", { hasText: "Say much more." }).waitFor();
    await suite.lookAt(page, "diff-comment", [["desk", DESK]]);
    await tab.getByRole("button", { name: "Delete the comment on README.md:2" }).click();
    await tab.locator(".comment").waitFor({ state: "detached" });
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Comment on line 2", null, "the focus back on the line");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
