// The desk shell in Debian's Chromium: regions and tool windows by keyboard,
// docks moved and resized, floats, tab groups fitted to the window, layouts
// kept across reloads, the key dispatcher, navigation and bookmarks, and the
// command box with its streamed sources. Against a scripted host for the
// sources and timing; against the real host for a project opened there.
// Every view is screenshotted at both desk widths and the phone's, and
// axe-core finds nothing serious or critical on any of them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { lines, scriptedHost } from "./scripted.mjs";
import { DESK, PHONE, SMALL_DESK, browserSuite, newPage, noBrowser, noClient, noHost, startHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const lookAt = suite.lookAt;
const store = (page) => page.evaluate(() => JSON.parse(JSON.stringify({ ...globalThis.__quillmere.model.store.get(), collapsedRepos: [], unchecked: [] })));
const region = (page) => page.evaluate(() => document.activeElement?.closest("[data-region]")?.getAttribute("data-region") ?? "none");
const focusedName = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a?.getAttribute("aria-label") ?? a?.textContent?.trim() ?? a?.tagName;
  });
const inPane = (page) => page.evaluate(() => document.activeElement?.closest("[data-pane]")?.getAttribute("data-pane") ?? document.activeElement?.closest("[data-pane-body]")?.getAttribute("data-pane-body") ?? "none");
const model = (page, fn, arg) => page.evaluate(fn, arg);
const shown = (page) => page.evaluate(() => globalThis.__quillmere.model.store.get().panes?.shown ?? []);
const groupsOf = async (page) => (await store(page)).layout.groups.map((g) => g.tabs.map((t) => t.path ?? t.kind));

// The query's letters in this order in the name, as the host's finder keeps them.
const inOrder = (q, name) => {
  let j = 0;
  for (const ch of name) if (ch === q[j]) j++;
  return j === q.length;
};
const rowWith = (box, label) => box.locator(".cbox-row", { has: box.page().locator(".cbox-label", { hasText: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) });

const PROJECT = { id: "p1", name: "shop-api", root: "/home/u/shop-api", openedAt: "2025-01-01T00:00:00Z" };
const status = (more = {}) => ({ checkout: { path: PROJECT.root, branch: "main", projectId: "p1", dirty: false, ahead: 0, behind: 0 }, head: "0123456789abcdef", changes: [], ...more });

async function deskPage(host, opts = {}) {
  const { context, page, errors } = await newPage(suite.browser, opts);
  if (opts.storage) await page.addInitScript((s) => { for (const [k, v] of Object.entries(s)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v); }, opts.storage);
  await page.goto(`${host.base}#token=t`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await until(page, () => globalThis.__quillmere.model.store.get().projectId === "p1", undefined, "the project entered");
  return { context, page, errors };
}

describe("the desk against a scripted host", { skip: noBrowser || noClient }, () => {
  let host;
  const names = ["src/main.go", "model/MainConfigParser.go", "tools/mcp.go", "README.md", "src/a.go", "src/b.go", "src/c.go"];
  before(async () => {
    host = await scriptedHost({
      "projects.list": () => ({ projects: [PROJECT] }),
      "vcs.repos": () => ({ repos: [{ path: "" }] }),
      "vcs.status": () => host.status,
      "files.find": (p) => lines(names.filter((n) => inOrder(p.query.toLowerCase(), n.toLowerCase())).map((n) => JSON.stringify(n))),
      "files.watch": () => ({}),
      "files.tree": (p) => ({ entries: p.path === "" ? [{ name: "src", kind: "dir", size: 0 }, { name: "README.md", kind: "file", size: 12 }] : [{ name: "main.go", kind: "file", size: 30 }], truncated: false }),
    });
    host.status = status();
  });
  after(async () => {
    await host?.close();
  });

  test("F6 cycles the regions and every tool window opens, takes the focus and gives it back, by keyboard", async () => {
    const { context, page, errors } = await deskPage(host);
    await page.locator('[data-pane="files"]').waitFor();
    const order = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("F6");
      order.push(await region(page));
    }
    assert.deepEqual(order, ["toolbar", "stripe-left", "dock-left", "editor", "status", "toolbar"]);
    await page.keyboard.press("Shift+F6");
    assert.equal(await region(page), "status");
    // To the stripe, then each button in turn: Enter shows its pane with the focus inside, Escape goes back to the editor.
    const buttons = await page.locator('[data-region="stripe-left"] button.tool').evaluateAll((b) => b.map((x) => x.dataset.tool));
    assert.deepEqual(buttons, ["files", "sessions", "changes", "trees", "team", "structure", "settings", "problems", "todo", "bookmarks", "tests", "debug", "search", "terminal"]);
    const paneOf = { trees: "trees", settings: "settings", problems: "results", todo: "results", bookmarks: "results", team: "team" };
    for (let k = 0; k < buttons.length; k++) {
      const id = buttons[k];
      await page.locator(`button.tool[data-tool="${buttons[0]}"]`).evaluate((b) => b.focus()); // where the bar's tab stop starts
      await page.keyboard.press("Home");
      for (let j = 0; j < k; j++) await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.tool), id, `the arrows reach ${id}`);
      await page.keyboard.press("Enter");
      const pane = paneOf[id] ?? id;
      if (id === "team") {
        // the Team button shows the team's tab
        await until(page, () => document.querySelector('[data-tab-key="team"]'), undefined, "the team tab");
        continue;
      }
      await until(page, (p) => document.activeElement?.closest(`[data-pane="${p}"], [data-pane-body="${p}"], [data-tab-key]`) != null, pane, `the focus in ${pane}`);
      if (!["trees", "settings"].includes(id)) {
        assert.equal(await inPane(page), pane, `${id} holds the focus`);
        await page.keyboard.press("Escape");
        assert.equal(await region(page), "editor", `Escape from ${id} goes to the editor`);
      }
    }
    // The shortcut toggles: shown and focused, Alt+1 hides Files and the focus goes back where it was.
    await page.locator('button.tool[data-tool="search"]').focus();
    await page.keyboard.press("Alt+1");
    await until(page, () => document.activeElement?.closest('[data-pane="files"]') != null, undefined, "the focus in Files");
    await page.keyboard.press("Alt+1");
    await until(page, () => !document.querySelector('[data-pane="files"]'), undefined, "Files hidden");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.tool), "search", "the focus is back on the Search button");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("docks move and resize by keyboard, floats move and go back, and all of it stays across a reload", async () => {
    const { context, page, errors } = await deskPage(host, { storage: { "quillmere.panes": JSON.stringify({ shown: ["files"] }) } });
    await page.locator('[data-pane="files"]').waitFor();
    // Files' options: to the right top half.
    await page.getByRole("button", { name: "Options for Files" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    assert.equal(await page.getByRole("menuitem", { name: "Move to Left top" }).getAttribute("aria-disabled"), "true");
    for (let i = 0; i < 10 && (await focusedName(page)) !== "Move to Right top"; i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.locator('[data-region="dock-right"] [data-pane="files"]').waitFor();
    await lookAt(page, "desk-files-right", [["desk", DESK]]);
    // Its width handle is on its inner edge, before it: arrows left make it wider.
    await page.getByRole("button", { name: "Options for Files" }).focus();
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedName(page), "Right width");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.getByRole("separator", { name: "Right width" }).getAttribute("aria-valuenow"), String(262 + 32));
    // The terminal below; its height grows with arrows up.
    await page.keyboard.press("Alt+0");
    await page.locator('[data-region="dock-bottom"] [data-pane="terminal"]').waitFor();
    assert.deepEqual(await shown(page), ["files", "terminal"]);
    await page.getByRole("separator", { name: "Bottom height" }).focus();
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.getByRole("separator", { name: "Bottom height" }).getAttribute("aria-valuenow"), String(Math.round(DESK.height / 3) + 16));
    // Search floats; moved by keyboard, kept with Enter; a resize put back with Escape.
    await page.keyboard.press("Escape");
    await model(page, () => globalThis.__quillmere.model.desk().movePane("search", { at: "float" }));
    const float = page.locator('[data-region="float-search"]');
    await float.waitFor();
    const box0 = (await store(page)).panes.float.search;
    assert.deepEqual(box0, { x: 400, y: 210, w: 640, h: 480 }, "centred at 60% of the window, at most 640 by 480");
    const options = async (item) => {
      await page.getByRole("button", { name: "Options for Search" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("menuitem", { name: item, exact: true }).waitFor();
      for (let i = 0; i < 12 && (await focusedName(page)) !== item; i++) await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
    };
    await options("Move");
    await until(page, () => document.activeElement?.classList.contains("float"), undefined, "the float focused");
    assert.match(await float.locator(':scope > [role="status"]').textContent(), /^Moving Search: 400 from the left, 210 from the top\. Arrow keys move it/);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Shift+ArrowDown");
    assert.equal(await float.locator(':scope > [role="status"]').textContent(), "410, 260");
    await page.keyboard.press("Enter");
    assert.equal(await float.locator(':scope > [role="status"]').textContent(), "Search moved.");
    assert.deepEqual((await store(page)).panes.float.search, { x: 410, y: 260, w: 640, h: 480 });
    await options("Resize");
    await until(page, () => document.activeElement?.classList.contains("float"), undefined, "the float focused");
    await page.keyboard.press("Shift+ArrowLeft");
    await page.keyboard.press("Escape");
    assert.equal(await float.locator(':scope > [role="status"]').textContent(), "Search put back.");
    assert.deepEqual((await store(page)).panes.float.search, { x: 410, y: 260, w: 640, h: 480 });
    await lookAt(page, "desk-docks", [["desk", DESK]]);
    await page.reload();
    await page.waitForSelector('main.work[data-state="connected"]');
    await page.locator('[data-region="dock-right"] [data-pane="files"]').waitFor();
    await page.locator('[data-region="float-search"]').waitFor();
    const again = (await store(page)).panes;
    assert.deepEqual([again.place.files, again.size.right, again.size.bottom, again.float.search], [{ at: "right", half: 0 }, 294, Math.round(DESK.height / 3) + 16, { x: 410, y: 260, w: 640, h: 480 }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a dragged head outlines its drop zone and moves the pane there; Escape cancels; a float never goes above the top", async () => {
    const { context, page, errors } = await deskPage(host, { storage: { "quillmere.panes": JSON.stringify({ shown: ["files"] }) } });
    const head = page.locator('[data-pane="files"] .pane-head');
    await head.waitFor();
    const work = await page.locator("main.work").boundingBox();
    const drag = async (to, finish) => {
      const h = await head.boundingBox();
      await page.mouse.move(h.x + 30, h.y + h.height / 2);
      await page.mouse.down();
      await page.mouse.move(h.x + 33, h.y + h.height / 2); // within 5 px: not yet a drag
      assert.equal(await page.locator(".drop-zone").count(), 0);
      await page.mouse.move(to.x, to.y, { steps: 4 });
      await finish();
    };
    await drag({ x: work.x + work.width - 20, y: work.y + work.height * 0.75 }, async () => {
      assert.equal(await page.locator(".drop-label").textContent(), "Right bottom");
      await page.keyboard.press("Escape");
      await page.mouse.up();
    });
    assert.deepEqual((await store(page)).panes.place.files, { at: "left", half: 0 }, "Escape leaves it where it was");
    await drag({ x: work.x + work.width * 0.3, y: work.y + work.height - 10 }, async () => {
      assert.equal(await page.locator(".drop-label").textContent(), "Bottom left");
      await page.mouse.up();
    });
    await page.locator('[data-region="dock-bottom"] [data-pane="files"]').waitFor();
    await drag({ x: work.x + work.width / 2, y: work.y + work.height / 3 }, async () => {
      assert.equal(await page.locator(".drop-label").textContent(), "Editor");
      await page.mouse.up();
    });
    await page.getByRole("tab", { name: "Files" }).waitFor();
    // A float dragged up past the window's top edge stops at 0.
    await model(page, () => globalThis.__quillmere.model.desk().movePane("files", { at: "float" }));
    const fh = await page.locator('[data-region="float-files"] .pane-head').boundingBox();
    await page.mouse.move(fh.x + 40, fh.y + 10);
    await page.mouse.down();
    await page.mouse.move(fh.x + 60, fh.y - 400, { steps: 4 });
    await page.mouse.up();
    assert.equal((await store(page)).panes.float.files.y, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("tab groups: a split per window class, merged strips when narrower, the stored layout back after a reload", async () => {
    const { context, page, errors } = await deskPage(host, { viewport: { width: 1920, height: 1000 } });
    for (const p of ["src/a.go", "src/b.go", "src/c.go"]) await model(page, (x) => globalThis.__quillmere.model.openFile(x), p);
    await page.keyboard.press("Control+Backslash");
    await page.keyboard.press("Control+Backslash");
    assert.match(await page.locator(".toast .toast-text").textContent(), /^Split right needs another tab in the group, to leave behind\.$/);
    await model(page, () => globalThis.__quillmere.model.desk().focus(0, 0));
    await page.keyboard.press("Control+Backslash");
    assert.deepEqual(await groupsOf(page), [["src/b.go"], ["src/a.go"], ["src/c.go"]]);
    await page.setViewportSize(DESK);
    await until(page, () => document.querySelectorAll(".group").length === 2, undefined, "two strips");
    assert.equal(await page.locator(".merged-note").textContent(), "2 groups merged");
    assert.equal(await page.locator(".merged-note").getAttribute("title"), "The window is too narrow to show 2 editor groups side by side. Widen it to see them again.");
    await page.getByRole("tab", { name: "c.go" }).click();
    assert.equal((await store(page)).layout.focused, 2, "a tab of the merged strip focuses its own group");
    await page.setViewportSize({ width: 1920, height: 1000 });
    await until(page, () => document.querySelectorAll(".group").length === 3, undefined, "three groups again");
    // Closing the only tab of the right group removes it; the left one takes the focus.
    await page.getByRole("tab", { name: "c.go" }).focus();
    await page.keyboard.press("Delete");
    await until(page, () => document.querySelectorAll(".group").length === 2, undefined, "the group gone");
    assert.equal((await store(page)).layout.focused, 1);
    await page.reload();
    await page.waitForSelector('main.work[data-state="connected"]');
    await until(page, () => document.querySelectorAll(".group").length === 2, undefined, "the stored groups");
    assert.deepEqual(await groupsOf(page), [["src/b.go"], ["src/a.go"]]);
    // The tab menu reopens the closed tab, by keyboard.
    await page.getByRole("tab", { name: "a.go" }).focus();
    await page.keyboard.press("Shift+F10");
    await page.getByRole("menuitem", { name: /^Reopen closed tab/ }).waitFor();
    await lookAt(page, "desk-tab-menu", [["desk", DESK]]);
    await page.keyboard.press("Escape");
    // A narrow window: one strip, and a session opened beside a file joins it.
    await page.setViewportSize(SMALL_DESK);
    await until(page, () => document.querySelectorAll(".group").length === 1, undefined, "one strip");
    await model(page, () => globalThis.__quillmere.model.desk().unsplit());
    await model(page, () => globalThis.__quillmere.model.openSession("s1"));
    assert.deepEqual(await groupsOf(page), [["src/b.go", "src/a.go", "session"]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the command box finds a file, an action and a line; refusals keep it open; recent actions come first", async () => {
    const { context, page, errors } = await deskPage(host);
    await page.keyboard.press("Control+KeyP");
    const box = page.getByRole("dialog", { name: "Search" });
    await box.waitFor();
    const field = box.getByRole("combobox");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "combobox");
    await field.fill("mcp");
    await until(page, () => [...document.querySelectorAll(".cbox-kind")].filter((k) => k.textContent === "File").length >= 2, undefined, "names found");
    const rows = () => box.getByRole("option").evaluateAll((o) => o.map((x) => `${x.querySelector(".cbox-kind").textContent} ${x.querySelector(".cbox-label").textContent}`));
    assert.deepEqual((await rows()).slice(0, 2), ["File mcp.go", "File MainConfigParser.go"], "the name as written first, then by word starts");
    assert.deepEqual(host.sent("files.find").at(-1).params, { projectId: "p1", checkout: "", query: "mcp" });
    await lookAt(page, "command-box-files");
    await page.setViewportSize(DESK);
    await page.keyboard.press("Enter");
    await until(page, () => !document.querySelector(".cbox-float"), undefined, "the box closed");
    assert.deepEqual(await groupsOf(page), [["tools/mcp.go"]]);
    // A line: ":" asks for the number; ":12" is the one row; Enter opens the file there.
    await page.keyboard.press("Control+KeyP");
    await field.fill(":");
    assert.equal(await box.locator(".cbox-message").textContent(), "Type a line number, then press Enter.");
    await field.fill(":12");
    assert.deepEqual(await rows(), ["Line Go to line 12"]);
    await page.keyboard.press("Enter");
    assert.equal((await store(page)).layout.groups[0].tabs[0].line, 12);
    // An action by a synonym of its words.
    await page.keyboard.press("Control+KeyP");
    await box.getByRole("button", { name: "Actions" }).click();
    await field.fill("toggle");
    assert.equal((await rows())[0], "Action Show or hide terminal");
    await page.keyboard.press("Enter");
    await page.locator('[data-pane="terminal"]').waitFor();
    // An action that cannot run now says why and stays.
    host.status = status({ operation: "rebase" });
    await model(page, () => globalThis.__quillmere.model.services.named("status").now());
    await page.keyboard.press("Control+KeyP");
    await field.fill("pull");
    await until(page, () => document.querySelector('.cbox-row[aria-selected="true"] .cbox-label')?.textContent === "Pull", undefined, "Pull first");
    assert.equal(await rowWith(box, "Pull").getAttribute("aria-disabled"), "true");
    await page.keyboard.press("Enter");
    await until(page, () => document.querySelector(".cbox-message")?.textContent === "Pull: Finish or abort the operation in progress first.", undefined, "the refusal said");
    assert.equal(await box.count(), 1, "the box stays open");
    await lookAt(page, "command-box-refused", [["desk", DESK]]);
    host.status = status();
    // The action just run leads "Actions" ahead of better text matches.
    await box.getByRole("button", { name: "Actions" }).click();
    await field.fill("s");
    assert.equal((await rows())[0], "Action Show or hide terminal");
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".cbox-float"), undefined, "the box closed");
    // Double Shift opens it on Everything; the empty query lists the recent files but the active one.
    await model(page, () => globalThis.__quillmere.model.openFile("README.md"));
    await page.keyboard.press("Shift");
    await page.keyboard.press("Shift");
    await box.waitFor();
    assert.equal(await box.locator('.chip[aria-pressed="true"]').textContent(), "Everything");
    assert.deepEqual(await rows(), ["File mcp.go"]);
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("text in files streams, stops at 500 hits and says so; the mask and modes are kept", async () => {
    const hits = Array.from({ length: 600 }, (_, i) => JSON.stringify({ path: `src/f${Math.floor(i / 100)}.go`, line: (i % 100) + 1, col: 5, text: `    x := total + ${i}` }));
    host.answers["files.search"] = () => lines(["{broken", ...hits], { open: true, perFrame: 50 });
    const { context, page, errors } = await deskPage(host);
    await page.keyboard.press("Control+Shift+KeyF");
    const box = page.getByRole("dialog", { name: "Search" });
    await box.getByRole("combobox", { name: "Text to find" }).fill("total");
    await until(page, () => document.querySelector(".cbox-message")?.textContent === "More than 500 results. Narrow the search.", undefined, "the limit said");
    assert.equal(await box.getByRole("option").count(), 500);
    assert.deepEqual(await box.locator(".cbox-header").first().evaluate((h) => h.textContent), "src/f0.go100 matches");
    assert.equal(await box.locator(".cbox-row mark").first().textContent(), "total", "the match is marked");
    assert.ok(host.resets.length > 0, "the stream was cancelled");
    assert.deepEqual(host.sent("files.search").at(-1).params, { projectId: "p1", checkout: "", query: "total", caseSensitive: false, wholeWord: false, regex: false, mask: "" });
    await box.getByRole("checkbox", { name: "Whole word" }).check();
    await box.getByRole("textbox", { name: "File mask" }).fill("*.go");
    await until(page, () => document.querySelector(".cbox-message")?.textContent === "More than 500 results. Narrow the search.", undefined, "searched again");
    assert.deepEqual(host.sent("files.search").at(-1).params, { projectId: "p1", checkout: "", query: "total", caseSensitive: false, wholeWord: true, regex: false, mask: "*.go" });
    await lookAt(page, "command-box-text");
    await page.setViewportSize(DESK);
    assert.equal(await page.evaluate(() => [localStorage.getItem("quillmere.searchModes"), localStorage.getItem("quillmere.searchMask.p1")].join(" ")), "w *.go");
    assert.equal(await box.locator(".cbox-scope").textContent(), "In shop-api. Files git ignores, binary files and links are not searched.");
    host.answers["files.search"] = undefined;
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("keys: terminals keep theirs, the editor keeps its own, user keys that fail their check give way to defaults", async () => {
    const settingsWere = host.answers["settings.get"];
    host.answers["settings.get"] = () => ({ ...defaultsOf(host), shortcuts: { files: "Mod+KeyT", sessions: "Alt+Digit9" } });
    const { context, page, errors } = await deskPage(host, { storage: { "quillmere.panes": JSON.stringify({ shown: [] }) } });
    await until(page, () => globalThis.__quillmere.model.services.named("settings").store.get().settings.shortcuts.sessions === "Alt+Digit9", undefined, "the settings read");
    await page.evaluate(() => {
      for (const [attr, id] of [["data-terminal", "term"], ["data-editor", "ed"]]) {
        const d = document.createElement("div");
        d.setAttribute(attr, "");
        d.id = id;
        d.tabIndex = 0;
        d.textContent = id;
        // a stand-in for the editor and the terminal: each takes the keys that reach it
        d.addEventListener("keydown", (e) => {
          (globalThis.__keys ??= []).push(`${id} ${e.shiftKey ? "Shift+" : ""}${e.code}`);
          if (id === "ed" && e.code === "F6") e.preventDefault();
        });
        document.querySelector(".group-body").append(d);
      }
    });
    await page.locator("#term").focus();
    await page.keyboard.press("Control+KeyP");
    assert.equal(await page.locator(".cbox-float").count(), 0, "Ctrl P reaches the terminal");
    assert.deepEqual(await page.evaluate(() => globalThis.__keys), ["term ControlLeft", "term KeyP"]);
    await page.keyboard.press("Alt+1");
    await page.locator('[data-pane="files"]').waitFor({ timeout: 5000 });
    await page.locator("#ed").focus();
    await page.keyboard.press("Shift+F6");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "ed", "Shift F6 is the editor's rename, not a region step");
    assert.equal(await page.evaluate(() => globalThis.__keys.at(-1)), "ed Shift+F6");
    await page.keyboard.press("Alt+9");
    await page.locator('[data-pane="sessions"]').waitFor({ timeout: 5000 });
    // The refused user key for Files leaves Alt+1.
    await page.locator("#ed").focus();
    await page.keyboard.press("Alt+1");
    await until(page, () => document.activeElement?.closest('[data-pane="files"]') != null, undefined, "Files by its default keys");
    const menu = await page.evaluate(() => globalThis.__quillmere.model.services.named("settings").store.get().settings.shortcuts.files);
    assert.equal(menu, "Mod+KeyT");
    host.answers["settings.get"] = settingsWere;
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("back and forward along the places opened; bookmarks with and without mnemonics", async () => {
    const { context, page, errors } = await deskPage(host);
    for (const p of ["src/a.go", "src/b.go", "src/c.go"]) await model(page, (x) => globalThis.__quillmere.model.openFile(x), p);
    const active = async () => {
      const s = await store(page);
      const g = s.layout.groups[s.layout.focused];
      return g.tabs[g.active].path;
    };
    await page.keyboard.press("Alt+Minus");
    await page.keyboard.press("Alt+Minus");
    await page.keyboard.press("Alt+Equal");
    assert.equal(await active(), "src/b.go");
    await page.keyboard.press("Control+F2");
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "Bookmarked line 1.", undefined, "the bookmark said");
    await page.keyboard.press("Alt+Shift+F2");
    const dialog = page.getByRole("dialog", { name: "Bookmark line 1 with a mnemonic" });
    await dialog.waitFor();
    await lookAt(page, "mnemonic-dialog", [["desk", DESK]]);
    await page.setViewportSize(DESK);
    await dialog.getByRole("textbox", { name: "Digit or letter" }).fill("k");
    await page.keyboard.press("Enter");
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "Bookmarked line 1 as K.", undefined, "the mnemonic said");
    await page.keyboard.press("Control+Shift+F2");
    const box = page.getByRole("dialog", { name: "Search" });
    await box.waitFor();
    assert.equal(await box.locator('.chip[aria-pressed="true"]').textContent(), "Bookmarks");
    assert.deepEqual(await box.locator(".cbox-label").allTextContents(), ["K  b.go:1"]);
    await page.keyboard.press("Escape");
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("quillmere.bookmarks.p1"))), [{ checkout: "", path: "src/b.go", line: 1, col: 1, mnemonic: "K" }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the new session form: Claude Code too old on this machine is updated in a new shell of the dock", async () => {
    // as the host does, the list names the shell once it is open
    const shell = { id: "t-up", title: "bash", cols: 80, rows: 8 };
    let opened = false;
    const added = {
      "claude.status": () => ({ installed: true, version: "2.0.1", needs: "2.1.0", signedIn: true }),
      "term.list": () => ({ terminals: opened ? [shell] : [] }),
      "term.open": () => ((opened = true), shell),
      "term.input": () => ({}),
    };
    Object.assign(host.answers, added);
    const { context, page, errors } = await deskPage(host);
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "newSession" }));
    await page.getByText("Claude Code 2.0.1 is too old on studio").waitFor();
    await page.getByText("Quillmere needs 2.1.0 or later. Update it in a terminal here, then choose Check again.").waitFor();
    await suite.lookAt(page, "claude-too-old", [["desk", DESK], ["phone", PHONE]]);
    await page.getByRole("button", { name: "Update Claude Code" }).click();
    for (let i = 0; i < 100 && host.sent("term.input").length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(host.sent("term.input").map((r) => r.params), [{ id: "t-up", data: "claude update\r" }]);
    assert.equal(host.sent("term.open").length, 1);
    await until(page, () => globalThis.__quillmere.model.store.get().dockActive === "t-up", undefined, "the new shell active in the dock");
    await page.locator('[data-pane="terminal"]').waitFor();
    for (const k of Object.keys(added)) delete host.answers[k];
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the new session form: a role that may start helpers works in the project folder and is sent", async () => {
    const added = {
      "team.roles.list": () => ({ roles: [{ id: "lead", name: "Team lead", maySpawn: true, briefing: "" }, { id: "rev", name: "Reviewer", maySpawn: false, briefing: "" }] }),
      "sessions.preview": () => ({ command: "claude" }),
    };
    Object.assign(host.answers, added);
    const { context, page, errors } = await deskPage(host);
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "newSession" }));
    const form = page.getByRole("form", { name: "New session" });
    await form.waitFor();
    await form.getByText(/^Options: /).click();
    const roleField = form.getByRole("combobox", { name: "Role" });
    await roleField.waitFor();
    assert.ok(await form.getByRole("radio", { name: "New worktree" }).isChecked());
    await roleField.selectOption("lead");
    assert.ok(await form.getByRole("radio", { name: /\(shared\)$/ }).isChecked(), "the folder is the shared one");
    await form.getByText(/^This starts a team:/).waitFor();
    await form.getByText("Options: on Team lead").waitFor();
    await until(page, () => document.querySelector(".ns-command") !== null, undefined, "the command previewed");
    for (let i = 0; i < 100 && host.sent("sessions.preview").at(-1)?.params.roleId !== "lead"; i++) await new Promise((r) => setTimeout(r, 50));
    const sent = host.sent("sessions.preview").at(-1).params;
    assert.equal(sent.roleId, "lead");
    assert.equal(sent.newBranch, undefined, "no new branch for a team lead");
    await suite.lookAt(page, "new-session-role", [["desk", DESK], ["phone", PHONE]]);
    for (const k of Object.keys(added)) delete host.answers[k];
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("narrow windows: side areas lie over the work, close on a press outside but not on a menu, and on Escape", async () => {
    const { context, page, errors } = await deskPage(host, { viewport: SMALL_DESK });
    assert.deepEqual(await shown(page), [], "nothing starts shown");
    await page.locator('button.tool[data-tool="files"]').click();
    await page.locator(".dock-left.is-overlay").waitFor();
    await lookAt(page, "desk-narrow-overlay", [["desk-1024", SMALL_DESK]]);
    await page.getByRole("button", { name: "Options for Files" }).click();
    await page.getByRole("menu").waitFor();
    await page.getByRole("menuitem", { name: "Hide" }).hover();
    assert.deepEqual(await shown(page), ["files"], "a press on the menu keeps it");
    await page.keyboard.press("Escape");
    await page.locator(".empty-group").click({ position: { x: 5, y: 5 } });
    await until(page, () => !document.querySelector(".dock-left"), undefined, "closed by a press outside");
    await page.keyboard.press("Alt+1");
    await page.locator(".dock-left").waitFor();
    await page.keyboard.press("Escape");
    await until(page, () => !document.querySelector(".dock-left"), undefined, "closed by Escape");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

function defaultsOf(host) {
  return { accent: "#5b83ff", shortcuts: {}, macShortcuts: {}, updateCheck: true, terminal: { fontSize: 12.5, scrollback: 10000, cursor: "block", cursorBlink: true }, history: { keepDays: 30, maxMB: 256 }, editor: { foldGutter: true, inlayHints: false, stickyLines: true }, todo: ["TODO"], debug: { jsDebug: "" }, memoryAsk: true, ...(host.settings ?? {}) };
}

// ---- against the host ----

describe("the first-open page against a host without projects", { skip: noHost || noBrowser || noClient }, () => {
  let host;
  let base;
  let token;
  before(async () => {
    host = startHost();
    ({ base, token } = await host.ready);
    mkdirSync(join(host.home, "notes"), { recursive: true });
  });
  after(async () => {
    await host?.stop();
    host?.cleanup();
  });

  test("Choose this folder in the folder browser opens the folder shown; no link leads to a page that is not there", async () => {
    const { context, page, errors } = await newPage(suite.browser);
    await page.goto(`${base}#token=${token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    const first = page.locator(".first-open");
    await first.waitFor();
    assert.equal(await first.getByText("Use Quillmere from your phone").count(), 0);
    await lookAt(page, "first-open", [["desk", DESK], ["desk-1024", SMALL_DESK]]);
    await first.getByRole("button", { name: "Choose folder..." }).click();
    await first.locator(".folder-list").getByRole("button", { name: "notes", exact: true }).click();
    await until(page, () => /notes$/.test(document.querySelector(".folder-browser code")?.textContent ?? ""), undefined, "the notes folder shown");
    await first.getByRole("button", { name: "Choose this folder" }).click();
    await until(page, () => (globalThis.__quillmere.model.store.get().projects ?? []).some((p) => p.root.endsWith("/notes") && p.id === globalThis.__quillmere.model.store.get().projectId), undefined, "the folder opened");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the desk against the host", { skip: noHost || noBrowser || noClient }, () => {
  let host;
  let base;
  let token;
  let dir;
  before(async () => {
    host = startHost();
    ({ base, token } = await host.ready);
    dir = join(host.home, "work", "shop-api");
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "src/main.go"), "package main\n\nfunc main() {}\n");
    writeFile(join(dir, "src/config/parser.go"), "package config\n");
    writeFile(join(dir, "README.md"), "# shop-api\n");
    const git = (...a) => execFileSync("git", a, { cwd: dir, stdio: "ignore", env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@x", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@x" } });
    git("init", "-q", "-b", "main");
    git("add", "-A");
    git("commit", "-qm", "first");
  });
  after(async () => {
    await host?.stop();
    host?.cleanup();
  });

  test("the first render of the desk with a project stays within 300 KB on the wire", async () => {
    const seed = await newPage(suite.browser);
    await seed.page.goto(`${base}#token=${token}`);
    await seed.page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await seed.page.locator(".first-open").waitFor();
    await lookAt(seed.page, "desk-first-open");
    const p = await seed.page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
    await seed.context.close();
    const { context, page, errors } = await newPage(suite.browser);
    await page.addInitScript((id) => localStorage.setItem("quillmere.project", id), p.id);
    const got = [];
    page.on("requestfinished", (r) => got.push(r));
    await page.goto(`${base}#token=${token}`);
    await page.locator('[data-pane="files"] [role="treeitem"][aria-level="2"]').first().waitFor({ timeout: 30000 });
    let bytes = 0;
    for (const r of got) bytes += (await r.sizes()).responseBodySize;
    assert.ok(bytes <= 300 * 1024, `the first render took ${bytes} bytes`);
    const scripts = got.filter((r) => r.url().endsWith(".js"));
    assert.ok(scripts.length > 0);
    // a script too small for gzip to shrink has no twin and comes as it is
    for (const r of scripts) if ((await r.sizes()).responseBodySize > 512) assert.equal((await r.response()).headers()["content-encoding"], "gzip", `${r.url()} came compressed`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the views' own sheet comes with the first of them, never with the first render, and no view is drawn before it applies", async () => {
    const seed = await newPage(suite.browser);
    await seed.page.goto(`${base}#token=${token}`);
    await seed.page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    const p = await seed.page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
    await seed.context.close();
    const { context, page, errors } = await newPage(suite.browser);
    // how each view is laid out the moment it enters the page, before any paint
    await page.addInitScript((id) => {
      localStorage.setItem("quillmere.project", id);
      const drawn = (globalThis.__drawn = {});
      new MutationObserver(() => {
        for (const sel of [".cbox-float", ".settings"]) {
          const el = drawn[sel] === undefined ? document.querySelector(sel) : null;
          if (el !== null) drawn[sel] = getComputedStyle(el).display;
        }
      }).observe(document, { childList: true, subtree: true });
    }, p.id);
    const sheets = [];
    page.on("request", (r) => /^\/assets\/views-\w+\.css$/.test(new URL(r.url()).pathname) && sheets.push(r.url()));
    await page.goto(`${base}#token=${token}`);
    await page.locator('[data-pane="files"] [role="treeitem"][aria-level="2"]').first().waitFor({ timeout: 30000 });
    assert.deepEqual(sheets, [], "the first render fetches no view's sheet");
    await page.keyboard.press("Control+KeyP");
    await page.locator(".cbox-float").waitFor();
    assert.equal(await page.evaluate(() => globalThis.__drawn[".cbox-float"]), "flex", "the command box drawn with its style");
    await page.keyboard.press("Escape");
    await page.evaluate(() => globalThis.__quillmere.model.openSettings());
    await page.locator(".settings").waitFor();
    assert.equal(await page.evaluate(() => globalThis.__drawn[".settings"]), "grid", "settings drawn with their style");
    assert.equal(sheets.length, 1, "the sheet is fetched once");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a project opened on the host: the desk with its branch, a file found or the host's word that it cannot, kept across a reload", async () => {
    const { context, page, errors } = await newPage(suite.browser);
    await page.goto(`${base}#token=${token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    const p = await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, p.id, "the project entered");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("files")); // the narrow shots hid it
    await page.getByRole("button", { name: "Branch main" }).waitFor();
    await page.locator('[data-pane="files"]').waitFor();
    await page.keyboard.press("Control+KeyP");
    const box = page.getByRole("dialog", { name: "Search" });
    await box.getByRole("combobox").fill("parser");
    await until(
      page,
      () => [...document.querySelectorAll(".cbox-kind")].some((k) => k.textContent === "File") || /^File names are not available/.test(document.querySelector(".cbox-message")?.textContent ?? ""),
      undefined,
      "an answer about names",
    );
    const found = await rowWith(box, "parser.go").count();
    if (found === 0) assert.equal(await box.locator(".cbox-message").textContent(), "File names are not available: Not in this version");
    else await rowWith(box, "parser.go").click();
    if (found === 0) {
      await page.keyboard.press("Escape");
      await page.evaluate(() => globalThis.__quillmere.model.openFile("src/config/parser.go"));
    }
    await page.evaluate(() => globalThis.__quillmere.model.openFile("README.md"));
    await page.getByRole("tab", { name: "parser.go" }).waitFor();
    await lookAt(page, "desk-project", [["desk", DESK], ["desk-1024", SMALL_DESK], ["phone", PHONE]]);
    await page.setViewportSize(DESK);
    await page.reload();
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await page.getByRole("tab", { name: "README.md" }).waitFor();
    assert.deepEqual(await groupsOf(page), [["src/config/parser.go", "README.md"]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
