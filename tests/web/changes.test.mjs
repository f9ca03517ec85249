// The Changes tool and the diff tab in Debian's Chromium against the real host
// and real git: one of two files committed, the commit amended with its own
// message, a staged rename reverted with both its paths, lines picked with
// Shift and staged alone, a long diff whose numbers and picks follow its lines
// as it scrolls, and a folder that is not a repository made one.
// Each view is screenshotted at desk and phone widths; axe-core finds nothing
// serious or critical.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, PHONE, SMALL_DESK, browserSuite, newPage, noBrowser, noClient, noHost, pauseSoon, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const SIZES = [["desk", DESK], ["phone", PHONE]];
const ENV = { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@x", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@x" };

describe("changes against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  const projects = new Map();

  const git = (dir, ...a) => execFileSync("git", a, { cwd: dir, env: ENV, encoding: "utf8" });
  const status = (dir) => git(dir, "status", "--porcelain").split("\n").filter((l) => l !== "").sort();
  // A repository in d holding the files, committed once.
  const repo = (d, files) => {
    for (const [name, text] of Object.entries(files)) writeFile(join(d, name), text);
    git(d, "init", "-q", "-b", "main");
    git(d, "config", "user.name", "t");
    git(d, "config", "user.email", "t@x");
    git(d, "add", "-A");
    git(d, "commit", "-qm", "first");
  };

  // A page on the project in dir (made by make the first time), with the Changes tool shown.
  async function changesPage(name, make, { clock = false } = {}) {
    const dir = join(h.host.home, "work", name);
    const { context, page, errors } = await newPage(suite.browser);
    if (clock) await page.clock.install();
    if (projects.has(name)) await page.addInitScript((id) => localStorage.setItem("quillmere.project", id), projects.get(name));
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    if (!projects.has(name)) {
      mkdirSync(dir, { recursive: true });
      make(dir);
      projects.set(name, (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id);
    }
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, projects.get(name), "the project entered");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    const pane = page.locator('[data-pane="changes"]');
    await pane.locator(".changes").waitFor({ timeout: 15000 });
    return { context, page, errors, dir, pane };
  }

  const refresh = (page) => page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
  const toastOf = (page, text) => page.locator(".toast", { hasText: text });

  test("commit one of two files, amend it with its message, and revert a staged rename with both paths", async () => {
    const { context, page, errors, dir, pane } = await changesPage("shop", (d) => repo(d, { "a.txt": "a\n", "b.txt": "b\n", "c.txt": "c\n" }));
    writeFileSync(join(dir, "a.txt"), "a2\n");
    writeFileSync(join(dir, "b.txt"), "b2\n");
    await refresh(page);
    await until(page, () => document.querySelectorAll('[data-pane="changes"] .change-row').length === 2, undefined, "two changes listed");
    await lookAt(page, "changes-tool");

    // Only a.txt goes in.
    await pane.getByRole("checkbox", { name: "b.txt" }).uncheck();
    const commit = pane.getByRole("button", { name: "Commit 1" });
    assert.equal(await commit.getAttribute("title"), "Write a commit message");
    await pane.getByRole("textbox", { name: "Commit message" }).fill("Change a");
    await commit.click();
    await until(page, () => document.querySelectorAll('[data-pane="changes"] .change-row').length === 1, undefined, "the commit");
    assert.deepEqual(git(dir, "show", "--name-only", "--format=%s", "HEAD").trim().split("\n"), ["Change a", "", "a.txt"]);
    assert.deepEqual(status(dir), [" M b.txt"]);
    assert.equal(await pane.getByRole("textbox", { name: "Commit message" }).inputValue(), "");

    // Amend takes the last commit's message; b.txt joins the commit.
    await pane.getByRole("checkbox", { name: "Amend last commit" }).check();
    await until(page, () => document.querySelector('[data-pane="changes"] textarea')?.value === "Change a", undefined, "the message taken");
    await pane.getByText('Replaces "Change a".').waitFor();
    await pane.getByRole("button", { name: "Amend with 1" }).click();
    await pane.getByText("No changes in main").waitFor();
    assert.deepEqual(git(dir, "show", "--name-only", "--format=%s", "HEAD").trim().split("\n"), ["Change a", "", "a.txt", "b.txt"]);
    assert.equal(git(dir, "rev-list", "--count", "HEAD").trim(), "2");

    // A staged rename is reverted with both paths: the old file is back, the new one left on disk.
    git(dir, "mv", "c.txt", "d.txt");
    await refresh(page);
    await pane.getByRole("button", { name: "Revert d.txt" }).click();
    const dialog = page.getByRole("dialog", { name: "Unstage d.txt?" });
    await dialog.getByText("It is not in the last commit. This removes it from the index. The file stays on disk. c.txt is restored.").waitFor();
    await dialog.getByRole("button", { name: "Unstage" }).click();
    await until(page, () => document.querySelector('[data-pane="changes"] .change-row')?.textContent.includes("d.txt") && !document.querySelector('[role="dialog"]'), undefined, "the revert");
    assert.deepEqual(status(dir), ["?? d.txt"]);
    assert.ok(existsSync(join(dir, "c.txt")));

    // The rename committed with both paths.
    git(dir, "rm", "-q", "c.txt");
    git(dir, "add", "d.txt");
    await refresh(page);
    await pane.getByRole("textbox", { name: "Commit message" }).fill("Rename c");
    await pane.getByRole("button", { name: "Commit 1" }).click();
    await pane.getByText("No changes in main").waitFor();
    assert.equal(git(dir, "show", "--name-status", "--format=", "-M", "HEAD").trim(), "R100\tc.txt\td.txt");
    // The compare views open from the message box.
    await pane.getByRole("button", { name: "Compare with branch..." }).click();
    await page.locator('[data-tab-key^="compareTree:"]').waitFor();
    await pane.getByRole("button", { name: "Compare branches..." }).click();
    await page.locator('[data-tab-key^="compareBranches:"]').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("changes on disk read the status at most once in 2 s, and at least 250 ms after the change, on the page's clock", async () => {
    const { context, page, errors, dir } = await changesPage("paced", (d) => repo(d, { "a.txt": "a\n" }), { clock: true });
    // The page's time of every status read, and of every ask for one soon.
    await page.evaluate(() => {
      const model = globalThis.__quillmere.model;
      const call = model.host.call.bind(model.host);
      const rs = model.services.named("status");
      const soon = rs.soon.bind(rs);
      globalThis.__reads = [];
      globalThis.__soon = [];
      model.host.call = (m, p) => (m === "vcs.status" && globalThis.__reads.push(Date.now()), call(m, p));
      rs.soon = () => (globalThis.__soon.push(Date.now()), soon());
    });
    // Paused, then moved on by hand in small steps while the host reports the changes in real time.
    await pauseSoon(page);
    const got = () => page.evaluate(() => ({ reads: [...globalThis.__reads], soon: [...globalThis.__soon] }));
    const stepUntil = async (ok, what, step = 10) => {
      for (let i = 0; i < 600; i++) {
        if (ok(await got())) return;
        if (step > 0) await page.clock.runFor(step);
        else await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`${what} never came`);
    };
    const start = await got();
    writeFileSync(join(dir, "a.txt"), "a2\n");
    await stepUntil((g) => g.soon.length > start.soon.length, "the change heard", 0);
    await stepUntil((g) => g.reads.length > start.reads.length, "a read after the change");
    const one = await got();
    const asked = one.soon[start.soon.length];
    const read1 = one.reads.at(-1);
    assert.ok(read1 - asked >= 250, `read ${read1 - asked} ms after the change was heard`);
    // Two more at once, soon after: one read for both, 2 s after the last.
    writeFileSync(join(dir, "b.txt"), "b\n");
    writeFileSync(join(dir, "c.txt"), "c\n");
    // Heard with the page's clock standing still, so that the read it asks for is timed from the first.
    await stepUntil((g) => g.soon.length > one.soon.length, "the second change heard", 0);
    await stepUntil((g) => g.reads.length > one.reads.length, "a read after the second change");
    await page.clock.runFor(2500);
    const two = await got();
    assert.equal(two.reads.length, one.reads.length + 1, "one read for both changes");
    assert.ok(two.reads.at(-1) - read1 >= 2000, `the second read ${two.reads.at(-1) - read1} ms after the first`);
    await page.clock.resume();
    await page.locator('[data-pane="changes"] .change-row', { hasText: "c.txt" }).waitFor({ timeout: 15000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the diff tab: lines picked with Shift are staged alone and the hunks left are said", async () => {
    const lines = Array.from({ length: 12 }, (_, i) => `line ${i + 1}`);
    const { context, page, errors, dir, pane } = await changesPage("lines", (d) => repo(d, { "f.txt": lines.join("\n") + "\n" }));
    // Lines 3 to 7 changed (one hunk), and one far below (a second hunk).
    const now = lines.map((l, i) => (i >= 2 && i <= 6 ? `${l} changed` : l));
    now.push("added at the end");
    writeFileSync(join(dir, "f.txt"), now.join("\n") + "\n");
    await refresh(page);
    await pane.getByTitle("Show diff of f.txt").click();
    const tab = page.locator(".diff-tab");
    await tab.getByText("Uncommitted change. Left: HEAD. Right: on disk.").waitFor();
    await tab.getByRole("button", { name: "Added line 3" }).click();
    await tab.getByRole("button", { name: "Added line 7" }).click({ modifiers: ["Shift"] });
    await until(page, () => document.querySelector('.diff-tab [aria-label="Added line 5"]')?.getAttribute("aria-pressed") === "true", undefined, "the lines between picked");
    await lookAt(page, "changes-diff-tab", [...SIZES, ["desk-1024", SMALL_DESK]]);
    // The tab itself, with no tool window over it at phone width: one column there.
    await lookAt(page, "diff-tab", [["phone", PHONE]], null);
    await page.setViewportSize(DESK);
    await until(page, () => globalThis.__quillmere.model.store.get().width === "full", undefined, "the desk width taken");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    await tab.getByRole("button", { name: "Stage 5 lines" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent?.startsWith("Staged 5 lines of f.txt."), undefined, "the stage said");
    const left = git(dir, "diff", "--", "f.txt").split("\n").filter((l) => l.startsWith("@@")).length;
    assert.equal(await page.evaluate(() => document.querySelector("[data-announcer]").textContent), `Staged 5 lines of f.txt. ${left === 1 ? "1 hunk" : `${left} hunks`} left to stage.`);
    const staged = git(dir, "diff", "--cached", "-U0").split("\n").filter((l) => /^[+-][^+-]/.test(l));
    assert.deepEqual(staged, ["+line 3 changed", "+line 4 changed", "+line 5 changed", "+line 6 changed", "+line 7 changed"]);
    // The change keys step between hunk heads; committing the whole file closes its diff.
    await tab.locator(".hunk-head").first().focus();
    await page.keyboard.press("Control+F7");
    await until(page, () => /^(Change 2 of 2|This is the last change\.)/.test(document.querySelector("[data-announcer]")?.textContent ?? ""), undefined, "the next change said");
    await pane.getByRole("textbox", { name: "Commit message" }).fill("All of f");
    await pane.getByRole("button", { name: "Commit whole files" }).click();
    await until(page, () => document.querySelector(".diff-tab") === null, undefined, "the diff tab closed");
    assert.deepEqual(status(dir), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the diff tab colours code by its language, and a long line side by side scrolls sideways in its own side, row for row with the other", async () => {
    const long = `const message = "${"a long string that goes on ".repeat(16)}";`;
    const before = ["// Totals the parts.", "export function total(parts: number[]): number {", "  let n = 0;", long, "  for (const p of parts) n += p;", "  return n;", "}"];
    const { context, page, errors, dir, pane } = await changesPage("code", (d) => repo(d, { "src/total.ts": before.join("\n") + "\n" }));
    const after = [...before];
    after[2] = "  let n = 1;";
    after[3] = long.replace("goes on", "went on");
    writeFileSync(join(dir, "src/total.ts"), after.join("\n") + "\n");
    await refresh(page);
    await pane.getByTitle("Show diff of src/total.ts").click();
    const tab = page.locator(".diff-tab");
    await tab.getByText("Uncommitted change. Left: HEAD. Right: on disk.").waitFor();
    await until(page, () => document.querySelectorAll(".diff-tab .cm-merge-b .cm-line span[class]").length >= 3, undefined, "the new side highlighted");
    // Keywords, comments and strings each in their own colour, on both sides, as the editor draws them.
    const colours = await page.evaluate(() =>
      [".cm-merge-a", ".cm-merge-b"].map((side) => {
        const spans = [...document.querySelectorAll(`.diff-tab ${side} .cm-line span[class]`)];
        const of = (text) => getComputedStyle(spans.find((s) => s.textContent === text) ?? document.body).color;
        return { keyword: of("export"), comment: of("// Totals the parts."), plain: getComputedStyle(document.querySelector(`.diff-tab ${side} .cm-line`)).color };
      }),
    );
    for (const c of colours) {
      assert.notEqual(c.keyword, c.plain, "a keyword has a colour of its own");
      assert.notEqual(c.comment, c.plain, "a comment has a colour of its own");
      assert.notEqual(c.keyword, c.comment);
    }
    // The long line takes one row on each side, its side scrolls sideways, and the rows after it stay level.
    const shape = await page.evaluate(() => {
      const sides = [".cm-merge-a", ".cm-merge-b"].map((s) => document.querySelector(`.diff-tab ${s}`));
      const line = (side, text) => [...side.querySelectorAll(".cm-line")].find((l) => l.textContent.includes(text));
      return sides.map((side) => ({
        longHeight: line(side, "a long string").getBoundingClientRect().height,
        oneHeight: line(side, "return n;").getBoundingClientRect().height,
        returnTop: line(side, "return n;").getBoundingClientRect().top,
        scrolls: side.querySelector(".cm-scroller").scrollWidth > side.querySelector(".cm-scroller").clientWidth,
        width: side.getBoundingClientRect().width,
      }));
    });
    for (const s of shape) {
      assert.ok(Math.abs(s.longHeight - s.oneHeight) < 1, `the long line is one row high (${s.longHeight} against ${s.oneHeight})`);
      assert.ok(s.scrolls, "the side scrolls sideways");
    }
    assert.ok(Math.abs(shape[0].returnTop - shape[1].returnTop) < 1, `the rows after the long line are level (${shape[0].returnTop}, ${shape[1].returnTop})`);
    assert.ok(Math.abs(shape[0].width - shape[1].width) < 2, "the two sides share the width");
    assert.equal(await page.evaluate(() => document.querySelector(".diff-tab").scrollWidth <= document.querySelector(".diff-tab").clientWidth), true, "the tab itself does not scroll sideways");
    await lookAt(page, "changes-diff-code", [["desk", DESK], ["desk-1024", SMALL_DESK]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the diff tab's actions against git: picked lines unstaged from the staged side, picks by keyboard, and a hunk reverted from its keys", async () => {
    const lines = Array.from({ length: 30 }, (_, i) => `row ${i + 1}`);
    const { context, page, errors, dir, pane } = await changesPage("actions", (d) => repo(d, { "g.txt": lines.join("\n") + "\n" }));
    const staged = lines.map((l, i) => (i >= 1 && i <= 3 ? `${l} staged` : l));
    writeFileSync(join(dir, "g.txt"), staged.join("\n") + "\n");
    git(dir, "add", "g.txt");
    const both = [...staged];
    both[25] = "row 26 on disk";
    writeFileSync(join(dir, "g.txt"), both.join("\n") + "\n");
    await refresh(page);
    await pane.getByTitle("Show diff of g.txt").click();
    const tab = page.locator(".diff-tab");
    // The staged side comes first.
    await tab.getByText("Staged. Left: HEAD. Right: staged.").waitFor();

    // Picked from the keyboard: Space on one, Shift+Space on another picks the lines between; the focus stays on the toggle.
    await tab.getByRole("button", { name: "Removed line 3", exact: true }).focus();
    await page.keyboard.press("Space");
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Removed line 3" && document.activeElement.getAttribute("aria-pressed") === "true", undefined, "line 3 picked, the focus kept");
    const pressed = async (name) => tab.getByRole("button", { name, exact: true }).getAttribute("aria-pressed");
    // Pressed straight after each other, as a quick hand would.
    await tab.getByRole("button", { name: "Removed line 4", exact: true }).focus();
    await page.keyboard.press("Shift+Space");
    await tab.getByRole("button", { name: "Added line 3", exact: true }).focus();
    await page.keyboard.press("Space");
    await tab.getByRole("button", { name: "Added line 4", exact: true }).focus();
    await page.keyboard.press("Shift+Space");
    await until(page, () => document.querySelector('[aria-label="Added line 4"]')?.getAttribute("aria-pressed") === "true", undefined, "line 4 picked");
    assert.deepEqual(await Promise.all(["Removed line 2", "Removed line 3", "Removed line 4", "Added line 2", "Added line 3", "Added line 4"].map(pressed)), ["false", "true", "true", "false", "true", "true"]);
    await tab.getByRole("button", { name: "Unstage 4 lines" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent?.startsWith("Unstaged 4 lines of g.txt."), undefined, "the unstage said");
    // Only row 2's change is left staged.
    const cached = git(dir, "diff", "--cached", "-U0").split("\n").filter((l) => /^[+-][^+-]/.test(l));
    assert.deepEqual(cached, ["-row 2", "+row 2 staged"]);

    // The other side: the hunk far below reverted with "r" on its head, after asking.
    await tab.getByRole("button", { name: "Not staged", exact: true }).click();
    await tab.getByText("Not staged. Left: staged. Right: on disk.").waitFor();
    const head = tab.locator(".hunk-head").filter({ hasText: "@@ -23," });
    await head.waitFor();
    await head.focus();
    await page.keyboard.press("r");
    const dialog = page.getByRole("dialog", { name: "Revert these lines?" });
    await dialog.getByRole("button", { name: "Revert" }).click();
    await until(page, () => /^Reverted a hunk of g\.txt\./.test(document.querySelector("[data-announcer]")?.textContent ?? ""), undefined, "the revert said");
    assert.equal(readFileSync(join(dir, "g.txt"), "utf8").split("\n")[25], "row 26");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a long diff scrolled far down: every line's number stands level with it, and a pick drawn there picks that line", async () => {
    const lines = Array.from({ length: 600 }, (_, i) => `line ${i + 1}`);
    const { context, page, errors, dir, pane } = await changesPage("long", (d) => repo(d, { "l.txt": lines.join("\n") + "\n" }));
    // Every fourth line changed: one hunk of the whole file.
    writeFileSync(join(dir, "l.txt"), lines.map((l, i) => (i % 4 === 3 ? `${l} changed` : l)).join("\n") + "\n");
    await refresh(page);
    await pane.getByTitle("Show diff of l.txt").click();
    const tab = page.locator(".diff-tab");
    await tab.getByRole("button", { name: "Added line 4", exact: true }).waitFor();
    // Each drawn line of a side against the numbers its gutter shows at that height.
    const misplaced = () =>
      page.evaluate(() => {
        const out = [];
        const box = document.querySelector(".diff-tab").getBoundingClientRect();
        for (const side of document.querySelectorAll(".diff-tab .cm-editor")) {
          const shown = [];
          const walk = document.createTreeWalker(side.querySelector(".diff-nums"), NodeFilter.SHOW_TEXT);
          for (let t = walk.nextNode(); t !== null; t = walk.nextNode()) {
            if (getComputedStyle(t.parentElement).visibility === "hidden") continue;
            let at = 0;
            for (const s of t.data.split("\n")) {
              const r = document.createRange();
              r.setStart(t, at);
              r.setEnd(t, at + s.length);
              if (s !== "") shown.push({ n: s, top: r.getBoundingClientRect().top });
              at += s.length + 1;
            }
          }
          for (const l of side.querySelectorAll(".cm-line")) {
            const top = l.getBoundingClientRect().top;
            const n = /^line (\d+)/.exec(l.textContent)?.[1];
            if (n === undefined || top < box.top || top > box.bottom) continue;
            const level = shown.filter((s) => Math.abs(s.top - top) < 3).map((s) => s.n);
            if (level.join() !== n) out.push(`${n}: ${level.join() || "none"}`);
          }
        }
        return out;
      });
    const scrollTo = async (part) => {
      await page.evaluate((p) => {
        const el = document.querySelector(".diff-tab");
        el.scrollTop = (el.scrollHeight - el.clientHeight) * p;
      }, part);
      await until(page, (p) => [...document.querySelectorAll(".diff-tab .cm-line")].some((l) => l.textContent.replace(/ changed$/, "") === `line ${Math.round(600 * p)}`), part, `the lines near ${part} drawn`);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    assert.deepEqual(await misplaced(), [], "the numbers at the top");
    await scrollTo(0.6);
    assert.deepEqual(await misplaced(), [], "the numbers after a long scroll");
    await scrollTo(0.3);
    assert.deepEqual(await misplaced(), [], "the numbers after a scroll back");
    // The pick level with a changed line far down picks that line and no other.
    const pick = await page.evaluate(() => {
      const side = document.querySelector(".diff-tab .cm-merge-b");
      const line = [...side.querySelectorAll(".cm-line")].find((l) => /^line \d+ changed$/.test(l.textContent) && l.getBoundingClientRect().top > document.querySelector(".diff-tab").getBoundingClientRect().top + 100);
      const top = line.getBoundingClientRect().top;
      const b = [...side.querySelectorAll(".diff-pick")].find((x) => Math.abs(x.getBoundingClientRect().top - top) < 4);
      return { line: line.textContent, label: b?.getAttribute("aria-label") };
    });
    const n = /^line (\d+)/.exec(pick.line)[1];
    assert.equal(pick.label, `Added line ${n}`);
    await tab.getByRole("button", { name: pick.label, exact: true }).click();
    await tab.getByRole("button", { name: "Stage 1 line" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent?.startsWith("Staged 1 line of l.txt."), undefined, "the stage said");
    const staged = git(dir, "diff", "--cached", "-U0").split("\n").filter((l) => /^[+-][^+-]/.test(l));
    // The added line alone: its removed twin was not picked.
    assert.deepEqual(staged, [`+line ${n} changed`]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("in one column, a comment drafted on a removed line stands under its struck-through line", async () => {
    const { context, page, errors, dir } = await changesPage("inline", (d) => repo(d, { "n.txt": "one\ntwo\nthree\nfour\n" }));
    writeFileSync(join(dir, "n.txt"), "one\nTWO\nthree\nfour\n");
    await refresh(page);
    await page.setViewportSize(PHONE);
    await until(page, () => globalThis.__quillmere.model.store.get().width === "narrow", undefined, "the narrow width taken");
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "diff", checkout: "", path: "n.txt" }));
    const tab = page.locator(".diff-tab");
    await tab.locator(".diff-view.is-inline .cm-deletedLine").waitFor();
    await tab.getByRole("button", { name: "Comment on removed line 2" }).click();
    const box = tab.getByRole("textbox", { name: "Write a comment" });
    await box.waitFor();
    const at = await page.evaluate(() => {
      const top = (el) => el.getBoundingClientRect().top;
      const struck = document.querySelector(".diff-tab .cm-deletedLine");
      const added = [...document.querySelectorAll(".diff-tab .cm-line")].find((l) => l.textContent === "TWO");
      return { struck: top(struck), box: top(document.querySelector('.diff-tab textarea')), added: top(added) };
    });
    assert.ok(at.struck < at.box && at.box < at.added, `the draft between the removed line and the next (${JSON.stringify(at)})`);
    await box.fill("Why?");
    await tab.getByRole("button", { name: "Comment", exact: true }).click();
    await tab.locator(".comment", { hasText: "Why?" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("three repositories in one folder, one unreadable: one message committed into two; a shelf made and taken out; .gitignore from a row", async () => {
    const { context, page, errors, dir, pane } = await changesPage("many", (d) => {
      for (const r of ["api", "web", "broken"]) {
        mkdirSync(join(d, r), { recursive: true });
        repo(join(d, r), { "main.txt": `${r}\n` });
      }
    });
    await until(page, () => (globalThis.__quillmere.model.store.get().repos ?? []).length === 3, undefined, "three repositories found");
    writeFileSync(join(dir, "api/main.txt"), "api 2\n");
    writeFileSync(join(dir, "web/main.txt"), "web 2\n");
    writeFileSync(join(dir, "web/scratch.log"), "noise\n");
    // A repository whose index is damaged cannot be read.
    writeFileSync(join(dir, "broken/.git/index"), "not an index\n");
    await page.evaluate(() => { const m = globalThis.__quillmere.model; for (const r of m.store.get().repos) m.services.named("status").actedOn(r.path); });
    const api = pane.getByRole("region", { name: "api" });
    await api.getByRole("checkbox", { name: "api/main.txt" }).waitFor();
    const broken = pane.getByRole("region", { name: "broken" });
    await broken.getByText("Could not be read").waitFor();
    await broken.getByText("index file smaller than expected").waitFor();
    await pane.getByRole("region", { name: "web" }).getByRole("checkbox", { name: "web/scratch.log" }).uncheck();
    await pane.getByRole("textbox", { name: "Commit message" }).fill("Both at once");
    await lookAt(page, "changes-grouped");
    await pane.getByRole("button", { name: "Commit to 2 repositories" }).click();
    await until(page, () => globalThis.__quillmere.model.store.get().commitMessage === "", undefined, "the message cleared");
    for (const r of ["api", "web"]) assert.equal(git(join(dir, r), "log", "-1", "--format=%s").trim(), "Both at once", r);
    assert.deepEqual(status(join(dir, "web")), ["?? scratch.log"]);

    // Narrowed to web: the untracked file goes to web's own .gitignore.
    await pane.getByRole("button", { name: "More for web" }).click();
    await page.getByRole("menuitem", { name: "Show only this repository" }).click();
    const row = pane.getByRole("list", { name: "Changed files" }).getByRole("listitem").filter({ hasText: "scratch.log" });
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Add to .gitignore" }).click();
    await toastOf(page, "Added /scratch.log to .gitignore. A file git already tracks stays tracked.").waitFor();
    assert.equal(readFileSync(join(dir, "web/.gitignore"), "utf8"), "/scratch.log\n");

    // Shelve the change to main.txt and take it back out.
    writeFileSync(join(dir, "web/main.txt"), "web 3\n");
    await refresh(page);
    await pane.getByRole("checkbox", { name: ".gitignore" }).uncheck();
    await pane.getByRole("list", { name: "Changed files" }).getByRole("listitem").filter({ hasText: "main.txt" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Shelve this file..." }).click();
    const dialog = page.getByRole("dialog", { name: "Shelve the changes to main.txt" });
    assert.equal(await dialog.getByRole("textbox", { name: "Name" }).inputValue(), "Changes to main.txt");
    await dialog.getByRole("button", { name: "Shelve" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "Shelved the changes to main.txt.", undefined, "the shelf made");
    assert.equal(readFileSync(join(dir, "web/main.txt"), "utf8"), "web 2\n");
    const shelf = pane.getByRole("region", { name: "Shelf" });
    await shelf.getByText("Changes to main.txt").waitFor();
    await shelf.getByRole("button", { name: "Diff of Changes to main.txt" }).click();
    await shelf.getByText("+web 3").waitFor();
    await lookAt(page, "changes-shelf");
    await shelf.getByRole("button", { name: "Unshelve Changes to main.txt" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "Unshelved Changes to main.txt.", undefined, "the shelf taken out");
    assert.equal(readFileSync(join(dir, "web/main.txt"), "utf8"), "web 3\n");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("checks in the Review tool: asked for with their commands, allowed and run, their dots following the runs; a checks file made", async () => {
    const checks0 = { checks: [{ name: "unit", command: "true" }, { name: "lint", command: "echo two warnings; exit 3" }] };
    const { context, page, errors, dir } = await changesPage("checked", (d) => repo(d, { ".quillmere/checks.json": JSON.stringify(checks0) }));
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("review"));
    const review = page.locator('[data-pane="review"]');
    const checks = review.getByRole("list", { name: "Checks" });
    await checks.getByText("unit, not run").waitFor({ timeout: 15000 });
    const head = git(dir, "rev-parse", "HEAD").trim().slice(0, 8);
    await review.getByRole("button", { name: `Run checks on ${head}` }).click();
    const ask = page.getByRole("dialog", { name: "Run these checks for checked?" });
    await ask.getByText("unit: true").waitFor();
    await ask.getByText(/They run on .* with your permissions\./).waitFor();
    await ask.getByRole("button", { name: "Allow and run" }).click();
    await checks.getByText("unit, passed").waitFor({ timeout: 30000 });
    await checks.getByText("lint, failed").waitFor({ timeout: 30000 });
    assert.equal(await review.locator(".check-dot.is-failed").count(), 1);
    await review.getByRole("button", { name: "Output of lint" }).click();
    await review.getByRole("region", { name: "Output of lint" }).getByText("two warnings").waitFor();
    await lookAt(page, "review-checks", [["desk", DESK], ["phone", PHONE]], "review");

    // Run again: allowed now, so no question.
    await review.getByRole("button", { name: `Run checks on ${head}` }).click();
    await checks.getByText("unit, passed").waitFor({ timeout: 30000 });
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a project without checks makes its checks file from the Review tool", async () => {
    const { context, page, errors, dir } = await changesPage("unchecked", (d) => repo(d, { "x.txt": "x\n" }));
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("review"));
    const review = page.locator('[data-pane="review"]');
    await review.getByText(/^No checks yet\./).waitFor({ timeout: 15000 });
    await review.getByRole("button", { name: "Create checks.json" }).click();
    await page.getByRole("textbox", { name: ".quillmere/checks.json" }).waitFor();
    assert.equal(readFileSync(join(dir, ".quillmere/checks.json"), "utf8"), '{\n  "checks": [\n    {\n      "name": "tests",\n      "command": ""\n    }\n  ]\n}\n');
    assert.deepEqual(errors, []);
    await context.close();
  });


  test("a branch review of 2,000 diff lines renders about 300 at first, the rest as they scroll near, and all on Ctrl+F; viewed marks", async () => {
    const { context, page, errors, dir } = await changesPage("review", (d) => repo(d, { "README.md": "# r\n" }));
    const wt = join(h.host.home, "work", "review-feature");
    git(dir, "worktree", "add", "-q", "-b", "feature", wt);
    for (let f = 0; f < 10; f++) writeFile(join(wt, `src/part${f}.txt`), Array.from({ length: 200 }, (_, i) => `part ${f} line ${i + 1}`).join("\n") + "\n");
    git(wt, "add", "-A");
    git(wt, "commit", "-qm", "Ten parts");
    await page.evaluate((w) => globalThis.__quillmere.model.open({ kind: "review", checkout: w }), wt);
    const tab = page.locator(".review-tab");
    await tab.getByRole("region", { name: "src/part0.txt" }).waitFor({ timeout: 20000 });
    const rows = () => page.evaluate(() => document.querySelectorAll(".review-tab .diff-row").length);
    const first = await rows();
    assert.ok(first >= 300 && first < 700, `${first} rows at first`);
    assert.ok((await page.locator(".review-placeholder").count()) > 0);
    await page.evaluate(() => globalThis.__quillmere.model.hidePane?.("changes"));
    await lookAt(page, "review-branch", [["desk", DESK], ["phone", PHONE]], null);
    // Scrolled to the end: the files there render.
    await page.evaluate(() => { const t = document.querySelector(".review-tab"); t.scrollTop = t.scrollHeight; });
    await until(page, () => document.querySelector('[aria-label="src/part9.txt"] .diff-row') !== null, undefined, "the last file rendered");
    // Ctrl+F: every line is there for the browser's find.
    await page.keyboard.press("Control+KeyF");
    await until(page, () => document.querySelectorAll(".review-tab .diff-row").length >= 2000, undefined, "all rows rendered");
    // Viewed: the file's lines go and the count says so.
    await tab.getByRole("region", { name: "src/part3.txt" }).getByRole("checkbox", { name: "Viewed" }).check();
    await tab.getByText("1 of 10 files viewed").waitFor();
    assert.equal(await page.locator('[aria-label="src/part3.txt"] .diff-row').count(), 0);
    // Changed after it was viewed: counted, and found by Next changed.
    writeFileSync(join(wt, "src/part3.txt"), "part 3 changed\n");
    git(wt, "commit", "-qam", "Part 3 again");
    await tab.getByText("0 of 10 files viewed, 1 changed since it was").waitFor({ timeout: 20000 });
    await tab.getByRole("region", { name: "src/part3.txt" }).getByText("Changed since viewed").waitFor();
    await tab.getByRole("button", { name: "Next changed" }).click();
    // A device whose storage is full keeps the mark for the page only, and says so.
    await page.evaluate(() => {
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k.startsWith("quillmere.viewed.")) throw new DOMException("full", "QuotaExceededError");
        return set.call(this, k, v);
      };
    });
    await tab.getByRole("region", { name: "src/part5.txt" }).getByRole("checkbox", { name: "Viewed" }).check();
    await tab.getByText("This device's storage is full, so the viewed marks last only until the page is closed.").waitFor();
    await tab.getByText("1 of 10 files viewed, 1 changed since it was").waitFor();
    // Hiding whitespace changes takes the undo buttons away and is kept.
    await tab.getByRole("checkbox", { name: "Hide whitespace changes" }).check();
    await until(page, () => document.querySelectorAll(".review-tab .review-hunk-actions").length === 0, undefined, "the undo buttons gone");
    assert.equal(await page.evaluate(() => localStorage.getItem("quillmere.review.ignoreSpace")), "1");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a push the remote rejects shows its card, and Pull, then push sends it after merging", async () => {
    const remote = join(h.host.home, "remotes", "pushed.git");
    const other = join(h.host.home, "remotes", "other");
    const { context, page, errors, dir, pane } = await changesPage("pushed", (d) => {
      repo(d, { "a.txt": "a\n" });
      mkdirSync(remote, { recursive: true });
      git(remote, "init", "-q", "--bare", "-b", "main");
      git(d, "remote", "add", "origin", remote);
      git(d, "push", "-q", "-u", "origin", "main");
    });
    // Someone else pushes first; this checkout commits on the old tip.
    git(h.host.home, "clone", "-q", remote, other);
    writeFile(join(other, "b.txt"), "b\n");
    git(other, "add", "-A");
    git(other, "-c", "user.name=o", "-c", "user.email=o@x", "commit", "-qm", "Theirs");
    git(other, "push", "-q", "origin", "main");
    writeFileSync(join(dir, "a.txt"), "a2\n");
    git(dir, "commit", "-qam", "Mine");
    const projectId = projects.get("pushed");
    await page.evaluate((id) => globalThis.__quillmere.model.host.call("projects.setPullMode", { projectId: id, mode: "merge" }), projectId);
    await refresh(page);
    await pane.getByRole("button", { name: "Push..." }).click();
    const dialog = page.getByRole("dialog", { name: "Push main" });
    await dialog.getByRole("button", { name: "Push", exact: true }).click();
    const card = pane.locator(".banner", { hasText: "Push rejected" });
    await card.getByText("The remote has commits you do not have. Pull them, then push.").waitFor({ timeout: 20000 }).catch(async (e) => {
      console.log("the tool:", await pane.textContent(), "\nthe dialog:", await page.evaluate(() => document.querySelector("[role=dialog]")?.textContent));
      throw e;
    });
    // The host's sentence stands in for git's words, and says what the hint says.
    assert.equal(await card.locator(".git-output").count(), 0);
    await lookAt(page, "changes-push-rejected", [["desk", DESK], ["phone", PHONE]]);
    await card.getByRole("button", { name: "Pull, then push" }).click();
    await card.waitFor({ state: "detached", timeout: 30000 });
    await until(page, () => { const m = globalThis.__quillmere.model; return m.store.get().gitBusy === undefined && m.services.named("status").store.get().status?.checkout?.ahead === 0; }, undefined, "the push after the pull");
    assert.deepEqual(git(remote, "log", "--format=%s", "main").trim().split("\n").filter((l) => l === "Mine" || l === "Theirs").sort(), ["Mine", "Theirs"]);
    assert.equal(git(remote, "rev-parse", "main").trim(), git(dir, "rev-parse", "HEAD").trim());
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("one hunk staged: the ticks start from the index, the label says what goes, and the commit holds only that hunk", async () => {
    const lines = Array.from({ length: 40 }, (_, i) => `int line${i} = ${i};`);
    const { context, page, errors, dir, pane } = await changesPage("onehunk", (d) => repo(d, { "text.cpp": lines.join("\n") + "\n", Makefile: "all:\n\ttrue\n" }));
    const first = [...lines];
    first[2] = "int line2 = 200;";
    writeFile(join(dir, "text.cpp"), first.join("\n") + "\n");
    git(dir, "add", "text.cpp");
    const both = [...first];
    both[35] = "int line35 = 3500;";
    writeFile(join(dir, "text.cpp"), both.join("\n") + "\n");
    writeFile(join(dir, "Makefile"), "all:\n\tfalse\n");
    for (const n of ["a.txt", "b.txt", "c.txt"]) writeFile(join(dir, n), `${n}\n`);
    await refresh(page);
    await pane.getByRole("checkbox", { name: "c.txt" }).waitFor();
    const ticked = async () => {
      const out = [];
      for (const n of ["text.cpp", "Makefile", "a.txt", "b.txt", "c.txt"]) if (await pane.getByRole("checkbox", { name: n, exact: true }).isChecked()) out.push(n);
      return out;
    };
    assert.deepEqual(await ticked(), ["text.cpp"]);
    await pane.getByRole("textbox", { name: "Commit message" }).fill("line 2");
    await pane.getByRole("button", { name: "Commit staged parts" }).waitFor();
    await lookAt(page, "changes-one-hunk", [["desk", DESK], ["desk-1024", SMALL_DESK]]);

    // A file with nothing staged ticked as well goes whole, and the label no longer says "staged parts".
    await pane.getByRole("checkbox", { name: "Makefile", exact: true }).check();
    await pane.getByRole("button", { name: "Commit 2" }).waitFor();
    await pane.getByRole("checkbox", { name: "Makefile", exact: true }).uncheck();

    await pane.getByRole("button", { name: "Commit staged parts" }).click();
    await until(page, () => globalThis.__quillmere.model.store.get().commitMessage === "", undefined, "the commit made");
    assert.deepEqual(git(dir, "show", "--name-only", "--format=", "HEAD").trim().split("\n"), ["text.cpp"]);
    assert.equal(git(dir, "show", "HEAD:text.cpp"), first.join("\n") + "\n");
    assert.deepEqual(status(dir), [" M Makefile", " M text.cpp", "?? a.txt", "?? b.txt", "?? c.txt"]);
    // With nothing staged any more, every change is ticked again.
    await until(page, () => globalThis.__quillmere.model.services.named("status").store.get().status?.changes?.length === 5, undefined, "the status read");
    assert.deepEqual(await ticked(), ["text.cpp", "Makefile", "a.txt", "b.txt", "c.txt"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a folder that is not a git repository becomes one", async () => {
    const { context, page, errors, dir, pane } = await changesPage("plain", (d) => writeFile(join(d, "x.txt"), "x\n"));
    await pane.getByText("This folder is not a git repository").waitFor();
    await lookAt(page, "changes-no-git", [["desk", DESK]]);
    await pane.getByRole("button", { name: "Create a git repository" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "The project folder is now a git repository.", undefined, "the repository made");
    assert.ok(existsSync(join(dir, ".git")));
    await pane.getByRole("checkbox", { name: "x.txt" }).waitFor();
    for (const name of ["Compare with branch...", "Compare branches..."]) assert.equal(await pane.getByRole("button", { name }).getAttribute("title"), "Nothing is committed yet");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// A host in a process namespace of its own sees only its own git: the way to
// have "no git running" on a machine where others run git all the time.
const ALONE = ["unshare", "--user", "--map-current-user", "--pid", "--fork", "--mount-proc", "--kill-child"];
const noNamespace = spawnSync(ALONE[0], [...ALONE.slice(1), "true"]).status === 0 ? false : "this machine does not let a process have a namespace of its own (unshare)";

describe("a stale lock against a host alone in its process namespace", { skip: noHost || noBrowser || noClient || noNamespace }, () => {
  const h = suiteHost({ wrap: ALONE });
  test("an index.lock left by a git that stopped is offered for unlocking and removed", async () => {
    const dir = join(h.host.home, "work", "locked");
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "a.txt"), "a\n");
    const git = (...a) => execFileSync("git", a, { cwd: dir, env: ENV, encoding: "utf8" });
    git("init", "-q", "-b", "main");
    git("add", "-A");
    git("commit", "-qm", "first");
    const lock = join(dir, ".git", "index.lock");
    writeFileSync(lock, "");
    const old = new Date(Date.now() - 60_000);
    utimesSync(lock, old, old);
    const { context, page, errors } = await newPage(suite.browser);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    const pane = page.locator('[data-pane="changes"]');
    const card = pane.locator(".banner", { hasText: "The repository is locked" });
    // The host's own reads may be running git at the moment it looks: read until it sees none.
    for (let i = 0; i < 30 && (await card.count()) === 0; i++) {
      await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
      await page.waitForTimeout(300);
    }
    await card.getByText(/^A git command that stopped part way left this repository locked/).waitFor();
    await lookAt(page, "changes-stale-lock", [["desk", DESK]]);
    await card.getByRole("button", { name: "Unlock" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "The repository is unlocked.", undefined, "the unlock said");
    assert.ok(!existsSync(lock));
    await card.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

async function lookAt(page, name, sizes = SIZES, pane = "changes") {
  const widthClass = (w) => (w < 1100 ? "narrow" : w < 1440 ? "medium" : w < 1920 ? "full" : "wide");
  for (const [tag, size] of sizes) {
    await page.setViewportSize(size);
    await until(page, (c) => globalThis.__quillmere.model.store.get().width === c, widthClass(size.width), `the ${tag} width taken`);
    if (pane !== null) await page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
    await suite.lookAt(page, name, [[tag, size]]);
  }
  await page.setViewportSize(DESK);
  await until(page, () => globalThis.__quillmere.model.store.get().width === "full", undefined, "the desk width taken");
  if (pane !== null) await page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
}
