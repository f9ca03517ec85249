// A new user's first hour in Debian's Chromium against the real host and real
// git: the terminal dock's height, the command box on its actions and its git
// actions, text search rows on long lines and the keyboard help; then the desk
// with an edited file (its find panel, the hidden tabs' list and a menu open),
// Changes before a partial commit, the Git log, the terminal dock and the
// command box, each screenshotted at both desk sizes, where axe-core finds
// nothing serious or critical and leaves no colour contrast for review.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, SMALL_DESK, browserSuite, git, newPage, noBrowser, noClient, noHost, projectPage, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const DESKS = [["desk", DESK], ["desk-1024", SMALL_DESK]];

// axe-core's colour-contrast items it could not decide (left "for review"),
// with the reason it gives for each.
async function contrastToReview(page) {
  return page.evaluate(async () => {
    const res = await globalThis.axe.run(document, { runOnly: ["color-contrast"], resultTypes: ["incomplete"] });
    // with what lies over the element's middle, for the reader of a failure
    const over = (sel) => {
      const el = document.querySelector(sel);
      const r = el?.getBoundingClientRect();
      if (r === undefined) return "";
      const name = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].join(".")}`;
      const crossing = [...document.querySelectorAll("body *")].filter((e) => {
        if (e.contains(el) || el.contains(e)) return false;
        const b = e.getBoundingClientRect();
        return b.width > 0 && b.height > 0 && b.left < r.right && b.right > r.left && b.top < r.bottom && b.bottom > r.top;
      });
      return crossing.slice(0, 4).map(name).join(", ");
    };
    // Text a side area lies over (a narrow window lays them over the work area)
    // is out of sight until the area closes; its contrast is judged then.
    const overlays = [...document.querySelectorAll(".dock.is-overlay")];
    const covered = (sel) => {
      const el = document.querySelector(sel);
      const r = el?.getBoundingClientRect();
      if (r === undefined || overlays.some((o) => o.contains(el))) return false;
      return overlays.some((o) => {
        const b = o.getBoundingClientRect();
        return b.left < r.right && b.right > r.left && b.top < r.bottom && b.bottom > r.top;
      });
    };
    // The same area's own text lies over the work area's: axe-core sees it
    // overlap what is under the area, which the area's opaque face hides.
    const onTop = (n) => {
      const el = document.querySelector(n.target[0]);
      return overlays.some((o) => o.contains(el)) && n.any.every((a) => /partially overlaps other elements/.test(a.message));
    };
    return res.incomplete.flatMap((v) => v.nodes.filter((n) => !covered(n.target[0]) && !onTop(n)).map((n) => `${n.target.join(" ")}: ${n.any.map((a) => a.message).join("; ")} (${[over(n.target[0]), ...n.any.flatMap((a) => a.relatedNodes.map((r) => r.target.join(" ")))].join(", ")})`));
  });
}

describe("a new user's first hour against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  const shop = (d) => {
    writeFile(join(d, "src", "app.ts"), "export function total(items: number[]): number {\n  return items.reduce((a, b) => a + b, 0);\n}\n");
    writeFile(join(d, "notes.md"), "# Notes\n\nFirst notes.\n");
    writeFile(join(d, "long.txt"), `${"word ".repeat(60)}needle and the rest of a long line\n`);
    // files opened only to fill the tab strip
    writeFile(join(d, ".gitignore"), "many/\n");
    git(d, "init", "-q", "-b", "main");
    git(d, "add", "-A");
    git(d, "commit", "-qm", "First");
    writeFile(join(d, "notes.md"), "# Notes\n\nFirst notes.\nMore notes.\n");
    git(d, "commit", "-qam", "More notes");
    git(d, "branch", "feature");
  };
  let shopDir;
  let shopId;
  // A page on the shop project, made the first time.
  async function shopPage(viewport = DESK) {
    if (shopId === undefined) {
      const p = await projectPage(suite, h, "shop", shop);
      shopDir = p.dir;
      shopId = await p.page.evaluate(() => globalThis.__quillmere.model.store.get().projectId);
      await p.page.setViewportSize(viewport);
      return p;
    }
    const { context, page, errors } = await newPage(suite.browser, { viewport });
    await page.addInitScript((id) => localStorage.setItem("quillmere.project", id), shopId);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, shopId, "the project entered");
    return { context, page, errors, dir: shopDir };
  }
  const box = (page) => page.locator(".cbox-float");
  const optionTexts = (page) => page.locator('.cbox-float [role="option"] .cbox-label').allTextContents();

  test("the terminal dock opens with Ctrl+` a third of the window high, with room for a shell; a height set is kept across a reload", async () => {
    const { context, page, errors } = await shopPage();
    await page.locator(".desk").click({ position: { x: 700, y: 400 } }).catch(() => {});
    await page.keyboard.press("Control+Backquote");
    const handle = page.getByRole("separator", { name: "Bottom height" });
    await handle.waitFor();
    await page.locator('[data-region="dock-bottom"] .xterm-rows').waitFor({ timeout: 15000 });
    assert.equal(await handle.getAttribute("aria-valuenow"), String(Math.round(DESK.height / 3)));
    const tall = await page.locator('[data-region="dock-bottom"]').evaluate((el) => el.getBoundingClientRect().height);
    assert.ok(Math.abs(tall - DESK.height / 3) <= 1, `the dock is ${tall} px high`);
    // the shell gets the rows: more than a handful
    await until(page, () => document.querySelectorAll('[data-region="dock-bottom"] .xterm-rows > div').length >= 10, undefined, "ten rows or more");
    await handle.focus();
    await page.keyboard.press("ArrowUp");
    assert.equal(await handle.getAttribute("aria-valuenow"), String(Math.round(DESK.height / 3) + 16));
    await page.reload();
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await page.getByRole("separator", { name: "Bottom height" }).waitFor();
    assert.equal(await page.getByRole("separator", { name: "Bottom height" }).getAttribute("aria-valuenow"), String(Math.round(DESK.height / 3) + 16));
    // Reset to the default; a smaller window's default is a third of it too.
    await page.getByRole("separator", { name: "Bottom height" }).dblclick();
    await until(page, (h3) => document.querySelector('[role="separator"][aria-label="Bottom height"]')?.getAttribute("aria-valuenow") === h3, String(Math.round(DESK.height / 3)), "the default height again");
    const small = await shopPage(SMALL_DESK);
    await small.page.evaluate(() => globalThis.__quillmere.model.desk().showPane("terminal"));
    const smallHandle = small.page.getByRole("separator", { name: "Bottom height" });
    await smallHandle.waitFor();
    assert.equal(await smallHandle.getAttribute("aria-valuenow"), String(Math.round(SMALL_DESK.height / 3)));
    assert.deepEqual(small.errors, []);
    await small.context.close();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Ctrl+Shift+P opens the command box on Actions; moving tool windows comes after what one looks for", async () => {
    const { context, page, errors } = await shopPage();
    await page.keyboard.press("Control+Shift+KeyP");
    await box(page).waitFor();
    assert.equal(await box(page).locator(".chip.is-on").textContent(), "Actions");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "combobox");
    // Every other action before any "Move ... to ...": the list's first fifty hold none.
    let labels = await optionTexts(page);
    assert.equal(labels.length, 50);
    assert.deepEqual(labels.filter((l) => l.startsWith("Move ")), []);
    assert.ok(labels.includes("Settings") && labels.includes("Keyboard shortcuts"), labels.join(" | "));
    // Typed: every other match first, the moves after them.
    for (const [query, wanted] of [
      ["sess", "Next session that needs you"],
      ["term", "Show or hide terminal"],
    ]) {
      await page.getByRole("combobox", { name: "Search" }).fill(query);
      await until(page, (q) => document.querySelector(".cbox-float .cbox-input")?.value === q, query, "the query typed");
      labels = await optionTexts(page);
      // (among the rows holding the query as typed; looser matches come after both)
      const holds = (l) => l.toLowerCase().includes(query);
      const moves = labels.map((l, i) => (l.startsWith("Move ") ? i : -1)).filter((i) => i >= 0);
      const others = labels.map((l, i) => (!l.startsWith("Move ") && holds(l) ? i : -1)).filter((i) => i >= 0);
      assert.ok(moves.length > 0 && others.length > 0 && Math.max(...others) < Math.min(...moves), `${query}: ${labels.join(" | ")}`);
      assert.ok(labels.includes(wanted), `${query}: ${labels.join(" | ")}`);
    }
    await page.keyboard.press("Escape");
    await box(page).waitFor({ state: "detached" });
    // Inside a terminal the keys stay the terminal's.
    await page.keyboard.press("Control+Backquote");
    await page.locator('[data-region="dock-bottom"] .xterm-rows').waitFor({ timeout: 15000 });
    await until(page, () => document.activeElement?.closest(".xterm") != null, undefined, "the terminal focused");
    await page.keyboard.press("Control+Shift+KeyP");
    assert.equal(await box(page).count(), 0);
    await page.keyboard.press("Control+Backquote");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the command box's git actions: Undo last commit... asks and undoes it; Pull that stops on a conflict opens it", async () => {
    const { context, page, errors, dir } = await shopPage();
    const run = async (label) => {
      await page.keyboard.press("Control+Shift+KeyP");
      await box(page).waitFor();
      await page.getByRole("combobox", { name: "Search" }).fill(label);
      await page.locator('.cbox-float [role="option"]', { hasText: label }).first().click();
    };
    const head = git(dir, "rev-parse", "HEAD").trim();
    await run("Undo last commit...");
    const ask = page.getByRole("dialog", { name: 'Undo "More notes"?' });
    await ask.waitFor();
    await ask.getByRole("button", { name: "Undo commit" }).click();
    await ask.waitFor({ state: "detached" });
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === 'Undid the commit "More notes".', undefined, "the undo announced");
    assert.equal(git(dir, "rev-parse", "HEAD").trim(), git(dir, "rev-parse", `${head}~1`).trim());
    assert.match(git(dir, "status", "--porcelain"), /^M  notes\.md$/m);
    git(dir, "commit", "-qm", "More notes");
    await context.close();

    // A clone whose branch and its upstream both changed the same line.
    const origin = join(h.host.home, "work", "origin.git");
    execFileSync("git", ["clone", "-q", "--bare", dir, origin]);
    const p = await projectPage(suite, h, "mine", (d) => {
      execFileSync("git", ["clone", "-q", origin, d]);
      writeFileSync(join(d, "notes.md"), "# Notes\n\nMy notes.\n");
      git(d, "config", "user.name", "Ann");
      git(d, "config", "user.email", "ann@x");
      git(d, "commit", "-qam", "Mine");
    });
    const other = join(h.host.home, "work", "other");
    execFileSync("git", ["clone", "-q", origin, other]);
    writeFileSync(join(other, "notes.md"), "# Notes\n\nTheir notes.\n");
    git(other, "commit", "-qam", "Theirs");
    git(other, "push", "-q", "origin", "main");
    const page2 = p.page;
    await page2.keyboard.press("Control+Shift+KeyP");
    await box(page2).waitFor();
    await page2.getByRole("combobox", { name: "Search" }).fill("Pull");
    await page2.locator('.cbox-float [role="option"]', { hasText: /^ActionPull/ }).first().click();
    // Asked how to join the two, as Changes asks; merged, it stops on the conflict and opens it.
    const choice = page2.getByRole("dialog", { name: "Merge or rebase?" });
    await choice.waitFor({ timeout: 30000 });
    await choice.getByRole("button", { name: "Merge", exact: true }).click();
    await until(page2, () => document.querySelector("[data-announcer]")?.textContent === "The pull stopped with 1 conflict to resolve.", undefined, "the stop announced").catch(async (e) => {
      console.log("after Pull:", git(p.dir, "status", "--short", "--branch"), await page2.evaluate(() => JSON.stringify({ gitError: globalThis.__quillmere.model.store.get().gitError ?? null, toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent), said: document.querySelector("[data-announcer]")?.textContent, dialogs: [...document.querySelectorAll("[role=dialog]")].map((d) => d.textContent) })));
      throw e;
    });
    await until(page2, () => globalThis.__quillmere.model.store.get().layout.groups.some((g) => g.tabs[g.active]?.kind === "conflict"), undefined, "the conflict opened");
    git(p.dir, "merge", "--abort");
    assert.deepEqual(p.errors, []);
    assert.deepEqual(errors, []);
    await p.context.close();
  });

  test("a text search row on a long line keeps its match in view", async () => {
    const { context, page, errors } = await shopPage(SMALL_DESK);
    await page.evaluate(() => globalThis.__quillmere.model.store.set({ command: { chip: "Text in files", query: "needle" } }));
    const row = page.locator('.cbox-float [role="option"]', { hasText: "needle" });
    await row.waitFor({ timeout: 15000 });
    const [label, mark] = await Promise.all([row.locator(".cbox-label").boundingBox(), row.locator(".cbox-label mark").boundingBox()]);
    assert.equal(await row.locator(".cbox-label mark").textContent(), "needle");
    assert.ok(mark.x >= label.x && mark.x + mark.width <= label.x + label.width, `the match at ${mark.x}..${mark.x + mark.width} inside the row's ${label.x}..${label.x + label.width}`);
    assert.match(await row.locator(".cbox-label").textContent(), /^\u2026/, "the cut start shown");
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the keyboard help lists only what this build does", async () => {
    const { context, page, errors } = await shopPage();
    await page.locator("main.work").click({ position: { x: 5, y: 5 } }).catch(() => {});
    await page.keyboard.press("F1");
    const help = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await help.waitFor();
    const entries = await help.locator(".keyboard-help-entry").evaluateAll((els) => els.map((e) => [e.querySelector("kbd")?.textContent ?? "", e.querySelector("dd")?.textContent ?? ""]));
    const said = entries.map(([, w]) => w);
    assert.ok(entries.some(([k, w]) => k === "Ctrl+Shift+P" && w === "Actions"));
    assert.ok(entries.some(([k, w]) => k === "Ctrl P" && w === "Search"));
    for (const kept of ["Run to cursor", "Continue, while the debugger is paused", "Run the last configuration again", "Structure", "Problems", "Go to definition, in the editor", "Find usages, in the editor"]) assert.ok(said.includes(kept), `${kept} is listed`);
    await suite.lookAt(page, "tour-keyboard-help", DESKS);
    await help.getByRole("button", { name: "Close" }).click();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the views of the first hour at both desk sizes: nothing serious for axe-core and no colour contrast left for review", async () => {
    const { context, page, errors, dir } = await shopPage();
    // (a smaller window closes the tool windows: the one looked at is shown again)
    const look = async (name, pane) => {
      for (const [tag, size] of DESKS) {
        await page.setViewportSize(size);
        await page.waitForTimeout(300);
        if (pane !== undefined) {
          await page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
          await page.locator(`[data-pane="${pane}"]`).waitFor();
          await page.waitForTimeout(300);
        }
        await suite.lookAt(page, name, [[tag, size]]);
        assert.deepEqual(await contrastToReview(page), [], `${name} at ${tag}: colour contrast left for review`);
      }
      await page.setViewportSize(DESK);
      if (pane !== undefined) await page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
    };
    // Local edits: two files changed, one file edited and unsaved in the editor.
    writeFileSync(join(dir, "notes.md"), "# Notes\n\nFirst notes.\nMore notes.\nEdited notes.\n");
    writeFileSync(join(dir, "src", "app.ts"), "export function total(items: number[]): number {\n  // the sum\n  return items.reduce((a, b) => a + b, 0);\n}\n");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
    for (const f of ["long.txt", "notes.md", "src/app.ts"]) await page.evaluate((path) => globalThis.__quillmere.model.open({ kind: "file", ...globalThis.__quillmere.model.here(), path }), f);
    const editor = page.locator(".cm-editor .cm-content").last();
    await editor.waitFor({ timeout: 15000 });
    await editor.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" // typed");
    await look("tour-desk-edited", "files");

    // The editor's find panel.
    await page.keyboard.press("Control+KeyF");
    await page.locator(".cm-search").waitFor();
    await page.keyboard.type("items");
    await look("tour-editor-find");
    await page.keyboard.press("Escape");

    // The hidden tabs' list, at the smaller size with many tabs.
    await page.setViewportSize(SMALL_DESK);
    for (let i = 0; i < 12; i++) {
      writeFile(join(dir, "many", `file-with-a-long-name-${i}.txt`), `${i}\n`);
      await page.evaluate((path) => globalThis.__quillmere.model.open({ kind: "file", ...globalThis.__quillmere.model.here(), path }), `many/file-with-a-long-name-${i}.txt`);
    }
    const more = page.locator(".tabs-hidden").first();
    await more.waitFor({ timeout: 15000 });
    await more.click();
    await page.getByRole("menu").waitFor();
    for (const [tag, size] of DESKS) {
      await page.setViewportSize(size);
      await page.waitForTimeout(300);
      if ((await page.getByRole("menu").count()) === 0 && (await more.count()) > 0 && (await more.isVisible())) {
        await more.click();
        await page.getByRole("menu").waitFor();
      }
      if ((await page.getByRole("menu").count()) === 0) continue;
      await suite.lookAt(page, "tour-hidden-tabs", [[tag, size]]);
      assert.deepEqual(await contrastToReview(page), [], `hidden tabs at ${tag}: colour contrast left for review`);
    }
    await page.keyboard.press("Escape");
    await page.setViewportSize(DESK);

    // A menu with key hints: the editor's own.
    await editor.click({ button: "right" });
    await page.getByRole("menu").waitFor();
    await page.locator(".menu-hint").first().waitFor();
    await look("tour-menu-hints");
    await page.keyboard.press("Escape");

    // Changes before a partial commit: one of two files ticked, a message typed.
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("changes"));
    const pane = page.locator('[data-pane="changes"]');
    await until(page, () => document.querySelectorAll('[data-pane="changes"] .change-row').length >= 2, undefined, "the changes listed");
    await pane.getByRole("checkbox", { name: "notes.md" }).uncheck();
    await pane.getByRole("textbox", { name: "Commit message" }).fill("Sum the items\n\nThe notes wait for the next commit.");
    await look("tour-changes-partial", "changes");

    // The Git log.
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "gitLog" }));
    await page.locator(".log-row").nth(1).waitFor({ timeout: 15000 });
    await look("tour-git-log");

    // The terminal dock, with a shell.
    await page.keyboard.press("Control+Backquote");
    await page.locator('[data-region="dock-bottom"] .xterm-rows').waitFor({ timeout: 15000 });
    // The earlier pages sized the shell; this window takes it back.
    const fit = page.getByRole("button", { name: "Fit to this window" });
    if ((await fit.count()) > 0) await fit.click();
    await look("tour-terminal-dock", "terminal");

    // The command box.
    await page.evaluate(() => globalThis.__quillmere.model.store.set({ command: { chip: "Everything", query: "no" } }));
    await box(page).waitFor();
    await until(page, () => document.querySelectorAll('.cbox-float [role="option"]').length > 0, undefined, "rows listed");
    await look("tour-command-box");
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
