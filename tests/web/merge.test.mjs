// Operations in progress and conflict resolution in Debian's Chromium against
// the real host and real git: a merge stopped on a three-way text conflict, a
// block with two "=======" lines and a file one side deleted, resolved in the
// merge editor by gutter takes and Apply, by deleting the file, and committed
// from the operation card; a cherry-pick stopped on a conflict, resolved block
// by block at phone width and continued; a worktree branch whose checks passed
// merged from the merge tab for the exact commit, its worktree removed after;
// predicted conflicts on the merge card, the merge that stops on them, and its
// abort. Each view is screenshotted at desk and phone widths; axe-core finds
// nothing serious or critical.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, PHONE, announced, browserSuite, git, noBrowser, noClient, noHost, projectPage as openProject, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const SIZES = [["desk", DESK], ["phone", PHONE]];

describe("merges and conflicts against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  const gitMay = (dir, ...a) => {
    try {
      return git(dir, ...a);
    } catch (e) {
      return String(e.stdout ?? "");
    }
  };

  const projectPage = (name, make) => openProject(suite, h, name, make);

  function repo(d, files) {
    git(d, "init", "-q", "-b", "main");
    for (const [k, v] of [["user.name", "Ann"], ["user.email", "ann@x"], ["merge.conflictStyle", "diff3"]]) git(d, "config", k, v);
    for (const [p, t] of Object.entries(files)) writeFile(join(d, p), t);
    git(d, "add", "-A");
    git(d, "commit", "-qm", "First");
  }

  function commitAll(d, message, files, gone = []) {
    for (const [p, t] of Object.entries(files)) writeFile(join(d, p), t);
    for (const p of gone) git(d, "rm", "-q", p);
    git(d, "add", "-A");
    git(d, "commit", "-qm", message);
  }

  // At each width, after `prep` (a narrow window hides the side tools).
  async function lookAt(page, name, prep = async () => {}) {
    for (const [tag, size] of SIZES) {
      await page.setViewportSize(size);
      await prep();
      await suite.lookAt(page, name, [[tag, size]]);
    }
    await page.setViewportSize(DESK);
    await prep();
  }
  const showChanges = (page) => () => page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));

  test("a merge stopped on conflicts is resolved in the merge editor by gutter takes, a deleted file is deleted, and the merge is committed", async () => {
    const { context, page, errors, dir } = await projectPage("merge", (d) => {
      repo(d, { "a.txt": "top\none\nmid\ntwo\nend\n", "b.txt": "b\n", "c.txt": "1\n2\n3\n" });
      git(d, "switch", "-q", "-c", "topic");
      commitAll(d, "Topic work", { "a.txt": "top\nONE topic\nmid\nTWO topic\nend\n", "b.txt": "b changed\n", "c.txt": "1\nC\n3\n" });
      git(d, "switch", "-q", "main");
      commitAll(d, "Main work", { "a.txt": "top\nONE main\nmid\nTWO main\nend\n", "c.txt": "1\nA\n=======\nB\n3\n" }, ["b.txt"]);
      gitMay(d, "merge", "-q", "topic");
    });
    assert.equal(git(dir, "diff", "--name-only", "--diff-filter=U").trim(), "a.txt\nb.txt\nc.txt");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    const card = page.locator(".op-card");
    await card.getByRole("heading", { name: "Merge in progress" }).waitFor();
    await card.getByText("Resolve any conflicts and commit, or abort to put main back as it was.").waitFor();
    await card.getByText("3 files still conflict.").waitFor();
    assert.equal(await card.getByRole("button", { name: "Commit merge" }).count(), 0);
    await lookAt(page, "merge-operation", showChanges(page));

    // The merge editor: three panes, the block with a base shown side by side, Apply held back.
    await card.getByRole("button", { name: "Resolve next conflict" }).click();
    const tab = page.locator(".conflict-tab");
    await tab.getByText("a.txt changed on both sides. Conflict 1 of 2.").waitFor();
    await tab.getByRole("region", { name: "Result, editable" }).waitFor();
    await tab.getByRole("heading", { name: "Before both changes" }).waitFor();
    assert.equal(await tab.getByRole("button", { name: "Apply" }).getAttribute("title"), "Conflict markers remain");
    await until(page, () => document.querySelectorAll(".mg-take").length >= 6, undefined, "the gutter's takes");
    await lookAt(page, "merge-editor");

    await tab.locator('.mg-take[aria-label="Take main for conflict 1"]').click();
    await announced(page, "Took main for conflict 1. 1 conflict left.");
    await tab.getByText("a.txt changed on both sides. Conflict 1 of 1.").waitFor();
    // The side panes follow the result: the taken block is plain text in all three.
    await tab.locator('.mg-take[aria-label="Take topic for conflict 1"]').click();
    await announced(page, "Took topic for conflict 1. No conflicts are left: Apply resolves the file.");
    await tab.getByText("No conflict markers are left.").waitFor();
    await tab.getByRole("button", { name: "Apply" }).click();
    await announced(page, "Resolved a.txt. Next: b.txt.");
    assert.equal(readFileSync(join(dir, "a.txt"), "utf8"), "top\nONE main\nmid\nTWO topic\nend\n");

    // main deleted b.txt, topic changed it: keep topic's or delete, nothing else.
    const whole = page.locator(".conflict-whole");
    await whole.getByText("main deleted this file and topic changed it.").waitFor();
    assert.deepEqual(await whole.getByRole("button").allTextContents(), ["Keep topic", "Delete the file"]);
    await lookAt(page, "merge-deleted");
    await whole.getByRole("button", { name: "Delete the file" }).click();
    await page.getByRole("dialog", { name: "Delete b.txt?" }).getByRole("button", { name: "Delete the file" }).click();
    await announced(page, "Resolved b.txt. Next: c.txt.");

    // Two "=======" lines: no take acts on the block; it is edited by hand.
    await tab.getByText("c.txt changed on both sides. Conflict 1 of 1.").waitFor();
    const takeMain = tab.getByRole("button", { name: "Take main", exact: true });
    assert.equal(await takeMain.getAttribute("title"), "A line of ======= makes the sides unclear: edit the result by hand");
    await takeMain.click({ force: true });
    assert.equal(await tab.getByText("c.txt changed on both sides. Conflict 1 of 1.").count(), 1);
    await page.evaluate(() => {
      const m = globalThis.__quillmere.model;
      const ref = { projectId: m.store.get().projectId, checkout: "", path: "c.txt" };
      m.buffers.replace(ref, "1\nA and C\n3\n");
    });
    await tab.getByText("No conflict markers are left.").waitFor();
    await tab.getByRole("button", { name: "Apply" }).click();
    const toast = page.locator(".toast", { hasText: "Resolved c.txt. No conflicts are left: commit the merge to finish it." });
    await toast.waitFor();
    assert.equal(git(dir, "diff", "--name-only", "--diff-filter=U").trim(), "");

    await card.getByRole("button", { name: "Commit merge" }).click();
    await announced(page, "The merge is committed.");
    assert.equal(git(dir, "rev-list", "--parents", "-n", "1", "HEAD").trim().split(" ").length, 3);
    assert.equal(git(dir, "show", "HEAD:c.txt"), "1\nA and C\n3\n");
    await card.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a cherry-pick stopped on a conflict is resolved block by block at phone width and continued", async () => {
    const { context, page, errors, dir } = await projectPage("pick", (d) => {
      repo(d, { "a.txt": "one\ntwo\n" });
      git(d, "switch", "-q", "-c", "side");
      commitAll(d, "Side change", { "a.txt": "one side\ntwo\n" });
      git(d, "switch", "-q", "main");
      commitAll(d, "Main change", { "a.txt": "one main\ntwo\n" });
      gitMay(d, "cherry-pick", "side");
    });
    const picked = git(dir, "rev-parse", "side").trim();
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    const card = page.locator(".op-card");
    await card.getByRole("heading", { name: "Cherry-pick in progress" }).waitFor();
    assert.equal(await card.getByRole("button", { name: "Continue cherry-pick" }).getAttribute("title"), "Resolve the conflicting files first");

    await card.getByRole("button", { name: "Resolve next conflict" }).click();
    await page.setViewportSize(PHONE);
    const tab = page.locator(".conflict-tab.is-narrow");
    await tab.getByText("a.txt changed on both sides. 1 conflict left.").waitFor();
    await tab.getByRole("heading", { name: `Commit ${picked.slice(0, 8)}` }).waitFor();
    await lookAt(page, "merge-narrow");
    await page.setViewportSize(PHONE);
    await tab.getByRole("button", { name: `Keep commit ${picked.slice(0, 8)} for conflict 1` }).click();
    await announced(page, `Took commit ${picked.slice(0, 8)} for conflict 1. No conflicts are left: Apply resolves the file.`);
    await tab.getByText("a.txt changed on both sides. No markers are left.").waitFor();
    await tab.getByRole("button", { name: "Apply" }).click();
    await announced(page, "Resolved a.txt. No conflicts are left.");
    await page.setViewportSize(DESK);
    await showChanges(page)();

    await card.getByRole("button", { name: "Continue cherry-pick" }).click();
    await page.locator(".toast", { hasText: "The cherry-pick is done." }).waitFor();
    assert.equal(git(dir, "log", "-1", "--format=%s").trim(), "Side change");
    assert.equal(readFileSync(join(dir, "a.txt"), "utf8"), "one side\ntwo\n");
    assert.deepEqual(errors, []);
    await context.close();
  });

  // Allows and runs the project's checks on a worktree, then waits for them to pass.
  async function checksPass(page, checkout) {
    const call = (method, extra) =>
      page.evaluate(([m, co, x]) => {
        const model = globalThis.__quillmere.model;
        return model.host.call(m, { projectId: model.store.get().projectId, checkout: co, ...x });
      }, [method, checkout, extra]);
    const s = await call("checks.get", {});
    await call("checks.allow", { hash: s.hash });
    await call("checks.run", {});
    for (let i = 0; i < 300; i++) {
      const now = await call("checks.get", {});
      if (now.runs.some((r) => !r.running && r.exit === 0 && r.commit === now.commit)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("the checks never passed");
  }
  const inForecast = (page, path) =>
    until(page, (p) => globalThis.__quillmere.model.services.named("forecasts").store.get().forecast?.worktrees.some((w) => w.path === p) === true, path, "the worktree listed").catch(async (e) => {
      const seen = await page.evaluate(() => {
        const m = globalThis.__quillmere.model;
        const s = m.services.named("forecasts");
        const f = s.runs;
        return JSON.stringify({ forecast: s.store.get().forecast, repos: m.store.get().repos, at: performance.now(), running: f.running, again: f.again, timer: f.timer !== null, lastRun: f.lastRun, lists: [...f.lists.keys()], projectId: f.projectId, connected: m.connected });
      });
      throw new Error(`${e.message}; the page has ${seen}`);
    });

  test("a worktree branch whose checks passed is merged from the merge tab for the exact commit, and its worktree removed", async () => {
    const wt = join(h.host.home, "work", "land-feat");
    const checks = `${JSON.stringify({ checks: [{ name: "tests", command: "true" }] }, null, 2)}\n`;
    const { context, page, errors, dir } = await projectPage("land", (d) => {
      repo(d, { "a.txt": "a\n", ".quillmere/checks.json": checks });
      git(d, "worktree", "add", "-q", "-b", "feat", wt);
      commitAll(wt, "Feature", { "f.txt": "f\n" });
      commitAll(d, "Main moves on", { "m.txt": "m\n" });
    });
    const feat = git(dir, "rev-parse", "feat").trim();
    await checksPass(page, wt);
    await inForecast(page, wt);
    await page.evaluate((co) => globalThis.__quillmere.model.open({ kind: "merge", checkout: co }), wt);
    const tab = page.locator(".merge-tab");
    await tab.getByRole("heading", { name: "Merge feat into main" }).waitFor();
    const card = tab.locator(".merge-card");
    await card.getByText("Checks: 1 passed").waitFor();
    await tab.getByText("Feature").waitFor();
    await lookAt(page, "merge-tab");

    // Ctrl+Enter opens the confirmation for the exact commit.
    await card.getByRole("button", { name: "Merge..." }).focus();
    await page.keyboard.press("Control+Enter");
    const dialog = page.getByRole("dialog", { name: "Merge feat into main?" });
    await dialog.getByText(`${feat.slice(0, 8)} Feature`).waitFor();
    await dialog.getByText("main has moved on since the branch started: a merge commit joins them").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Fast-forward" }).count(), 0);
    await dialog.getByRole("checkbox", { name: "Remove the worktree and its branch after merging" }).check();
    await dialog.getByRole("button", { name: "Merge", exact: true }).click();
    await until(page, () => /^Merged as [0-9a-f]{8}\.$/.test(document.querySelector("[data-announcer]")?.textContent ?? ""), undefined, "the merge announced");
    const merged = git(dir, "rev-list", "--parents", "-n", "1", "main").trim().split(" ");
    assert.equal(merged.length, 3);
    assert.equal(merged[2], feat);
    assert.equal(existsSync(wt), false);
    assert.equal(git(dir, "branch", "--list", "feat").trim(), "");
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.storage.get(`quillmere.removeAfterMerge.${globalThis.__quillmere.model.store.get().projectId}`)), "1");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a branch main has not moved past is fast-forwarded from the confirmation, offered as a plain choice beside Merge", async () => {
    const wt = join(h.host.home, "work", "ahead-feat");
    const checks = `${JSON.stringify({ checks: [{ name: "tests", command: "true" }] }, null, 2)}\n`;
    const { context, page, errors, dir } = await projectPage("ahead", (d) => {
      repo(d, { "a.txt": "a\n", ".quillmere/checks.json": checks });
      git(d, "worktree", "add", "-q", "-b", "ahead", wt);
      commitAll(wt, "Ahead", { "f.txt": "f\n" });
    });
    const tip = git(dir, "rev-parse", "ahead").trim();
    await checksPass(page, wt);
    await inForecast(page, wt);
    await page.evaluate((co) => globalThis.__quillmere.model.open({ kind: "merge", checkout: co }), wt);
    const card = page.locator(".merge-tab .merge-card");
    await card.getByText("Checks: 1 passed").waitFor();
    await card.getByRole("button", { name: "Merge..." }).click();
    const dialog = page.getByRole("dialog", { name: "Merge ahead into main?" });
    await dialog.getByText("main has not moved since the branch started: it can fast-forward to the branch, or take a merge commit").waitFor();
    const ff = dialog.getByRole("button", { name: "Fast-forward" });
    // Nothing is lost by it: styled as the safe choice it is, not as a danger.
    assert.doesNotMatch(await ff.getAttribute("class"), /danger/);
    await ff.click();
    await until(page, () => /^main fast-forwarded to [0-9a-f]{8}\.$/.test(document.querySelector("[data-announcer]")?.textContent ?? ""), undefined, "the fast-forward announced");
    assert.equal(git(dir, "rev-parse", "main").trim(), tip);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("predicted conflicts on the merge card; the merge stops on them in the project folder and is aborted", async () => {
    const wt = join(h.host.home, "work", "clash-feat");
    const { context, page, errors, dir } = await projectPage("clash", (d) => {
      repo(d, { "a.txt": "one\ntwo\n" });
      git(d, "worktree", "add", "-q", "-b", "clash", wt);
      commitAll(wt, "Theirs", { "a.txt": "one theirs\ntwo\n" });
      commitAll(d, "Ours", { "a.txt": "one ours\ntwo\n" });
    });
    const head = git(dir, "rev-parse", "HEAD").trim();
    await inForecast(page, wt);
    const showCard = () =>
      page.evaluate((co) => {
        const m = globalThis.__quillmere.model;
        m.store.set({ reviewCheckout: co });
        m.desk().showPane("review");
      }, wt);
    await showCard();
    const card = page.locator(".merge-card");
    await card.getByRole("heading", { name: "Merge into main" }).waitFor();
    await card.getByText("Will conflict with main in a.txt", { exact: true }).waitFor();
    await card.getByText("Where it conflicts: 1 region").click();
    await card.getByText("a.txt, line 1").waitFor();
    await card.getByText("clash has").waitFor();
    await lookAt(page, "merge-card", showCard);

    // No session works in the worktree, so none can be asked.
    await card.getByRole("button", { name: "Ask the session to resolve them" }).click();
    await card.getByText("No session works in this worktree").waitFor();

    await card.getByRole("button", { name: "Merge..." }).click();
    const dialog = page.getByRole("dialog", { name: "Merge clash into main?" });
    await dialog.getByText("Will conflict with main in a.txt. The conflicts are left in the project folder to resolve.").waitFor();
    await dialog.getByRole("button", { name: "Merge", exact: true }).click();
    await card.getByText("The merge has 1 conflicting file. Resolve it in the project folder, then commit.").waitFor();
    await page.locator(".conflict-tab").getByText("a.txt changed on both sides. Conflict 1 of 1.").waitFor();
    await card.getByRole("button", { name: "Open a.txt" }).waitFor();
    assert.equal(git(dir, "diff", "--name-only", "--diff-filter=U").trim(), "a.txt");

    await card.getByRole("button", { name: "Abort merge..." }).click();
    await page.getByRole("dialog", { name: "Abort the merge?" }).getByRole("button", { name: "Abort merge" }).click();
    await announced(page, "The merge was aborted.");
    assert.equal(git(dir, "rev-parse", "HEAD").trim(), head);
    assert.equal(git(dir, "status", "--porcelain").trim(), "");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Merge all over a worktree set merges in order and stops at the member that fails, naming the rest", async () => {
    const set = join(h.host.home, "work", "trio-s");
    const repos = ["r1", "r2", "r3"];
    const { context, page, errors, dir } = await projectPage("trio", (d) => {
      for (const r of repos) {
        mkdirSync(join(d, r), { recursive: true });
        repo(join(d, r), { "a.txt": `${r}\n` });
        git(join(d, r), "worktree", "add", "-q", "-b", "s", join(set, r));
        commitAll(join(set, r), `Work in ${r}`, { "f.txt": "f\n" });
      }
    });
    for (const r of repos) await inForecast(page, join(set, r));
    const showCard = () =>
      page.evaluate((co) => {
        const m = globalThis.__quillmere.model;
        m.store.set({ reviewCheckout: co });
        m.desk().showPane("review");
      }, join(set, "r1"));
    await showCard();
    const card = page.locator(".merge-card");
    await card.getByText("One of a worktree set: trio-s/r2 and trio-s/r3 are merged on their own cards.").waitFor();
    await card.getByRole("button", { name: "Merge all..." }).click();
    const dialog = page.getByRole("dialog", { name: "Merge 3 worktrees of the set?" });
    await dialog.getByText("s into main, 1 commit").first().waitFor();
    // r2's project folder moves on after the preview: its merge is refused, and the set stops there.
    commitAll(join(dir, "r2"), "Meanwhile", { "m.txt": "m\n" });
    await dialog.getByRole("button", { name: "Merge all" }).click();
    await until(page, () => /^Merged trio-s\/r1\. Stopped at trio-s\/r2: .+\. trio-s\/r3 was not merged\.$/.test(document.querySelector("[data-announcer]")?.textContent ?? ""), undefined, "the stop announced");
    git(join(dir, "r1"), "merge-base", "--is-ancestor", "s", "main");
    assert.equal(git(join(dir, "r2"), "log", "-1", "--format=%s", "main").trim(), "Meanwhile");
    assert.equal(git(join(dir, "r3"), "log", "-1", "--format=%s", "main").trim(), "First");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
