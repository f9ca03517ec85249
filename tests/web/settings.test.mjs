// The settings frame and its pages, the keyboard help, the log and the release
// notes in Debian's Chromium against the real host: finding a setting by an
// alias, changes that reach a second window and outlive a restart of the host,
// values the host refuses, page defaults with an undo, shortcut changes that
// swap keys, API keys whose values never come back, and live templates. Each page is screenshotted; axe-core
// finds nothing serious or critical on any of them.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { scriptedHost } from "./scripted.mjs";
import { DESK, PHONE, SMALL_DESK, browserSuite, newPage, noBrowser, noClient, noHost, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const lookAt = suite.lookAt;
const hostSettings = (page) => page.evaluate(() => globalThis.__quillmere.model.host.call("settings.get", {}));
const stored = (page) => page.evaluate(() => JSON.parse(JSON.stringify(globalThis.__quillmere.model.services.named("settings").store.get().settings)));
const focused = (page) => page.evaluate(() => `${document.activeElement?.getAttribute("role") ?? document.activeElement?.tagName}: ${document.activeElement?.closest(".setting-row")?.querySelector(".setting-label")?.textContent ?? document.activeElement?.textContent}`);

async function settingsPage({ base, token }, pageId = "general") {
  const { context, page, errors } = await newPage(suite.browser);
  await page.goto(`${base}#token=${token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await until(page, () => document.querySelector(".first-open, .empty-group, .group-body") !== null, undefined, "the desk drawn");
  // The page starts from the client's defaults, and a change made before the
  // host's settings are read is not saved: on a loaded machine the desk can be
  // drawn first. Reading them here waits for that (a watch-only page reads none).
  if (!(await page.evaluate(() => globalThis.__quillmere.model.watchOnly))) {
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.services.named("settings").readNow()), true, "the settings read");
  }
  await page.evaluate((p) => globalThis.__quillmere.model.openSettings(p), pageId);
  await page.getByRole("searchbox", { name: "Search settings" }).waitFor({ timeout: 15000 });
  return { context, page, errors };
}

describe("settings against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();

  test('searching "ram" finds the memory setting on General by its alias and focuses it; no match keeps the page in the picker', async () => {
    const { context, page, errors } = await settingsPage(h, "keys");
    const search = page.getByRole("searchbox", { name: "Search settings" });
    await search.fill("ram");
    const nav = page.getByRole("navigation", { name: "Settings" });
    // "RAM" on General; "parameter names" of the editor's inlay hints also holds the letters.
    assert.deepEqual(await nav.locator(".settings-page-link").allTextContents(), ["General", "Editor"]);
    assert.deepEqual(await nav.locator(".settings-name-link").allTextContents(), ["Ask before starting a session when memory is low", "Inlay hints"]);
    assert.equal(await page.locator('.settings-side [role="status"]').textContent(), "2 pages, 2 settings. Enter opens the first.");
    await search.press("Enter");
    await until(page, () => document.activeElement?.getAttribute("role") === "switch", undefined, "the switch focused");
    assert.equal(await focused(page), "switch: Ask before starting a session when memory is low");
    assert.equal(await page.locator(".is-found .setting-label").textContent(), "Ask before starting a session when memory is low");
    await lookAt(page, "settings-found", [["desk", DESK]]);

    // Many names: four shown, then how many more.
    await search.fill("l");
    const general = nav.locator("li", { has: page.locator(".settings-page-link", { hasText: /^General$/ }) });
    assert.equal(await general.locator(".settings-name-link").count(), 4);
    assert.match(await general.locator(".settings-more").textContent(), /^and \d+ more$/);

    await search.fill("zebra");
    assert.equal(await nav.textContent(), 'No settings match "zebra".');
    // The picker (shown on narrow windows) keeps the current page.
    assert.deepEqual(await page.locator('select[aria-label="Settings page"] option').allTextContents(), ["General"]);
    await lookAt(page, "settings-no-match", [["desk", DESK], ["phone", PHONE]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a terminal change reaches a second window and outlives a restart of the host", async () => {
    const one = await settingsPage(h, "terminal");
    const two = await settingsPage(h, "general");
    await one.page.getByRole("combobox", { name: "Font size" }).selectOption({ label: "14" });
    await until(one.page, () => globalThis.__quillmere.model.services.named("settings").store.get().settings.terminal.fontSize === 14, undefined, "the size saved");
    await one.page.getByRole("combobox", { name: "Cursor" }).selectOption({ label: "Bar, steady" });
    await until(two.page, () => globalThis.__quillmere.model.services.named("settings").store.get().settings.terminal.cursor === "bar", undefined, "settings.changed in the second window");
    assert.deepEqual((await stored(two.page)).terminal, { fontSize: 14, scrollback: 10000, cursor: "bar", cursorBlink: false });
    await lookAt(one.page, "settings-terminal", [["desk", DESK], ["phone", PHONE]]);
    assert.deepEqual([...one.errors, ...two.errors], []);
    await one.context.close();
    await two.context.close();

    await h.restart();
    const again = await settingsPage(h, "terminal");
    await until(again.page, () => globalThis.__quillmere.model.services.named("settings").store.get().settings.terminal.fontSize === 14, undefined, "the saved size read back");
    assert.equal(await again.page.getByRole("combobox", { name: "Font size" }).locator("option:checked").textContent(), "14");
    assert.equal(await again.page.getByRole("combobox", { name: "Cursor" }).locator("option:checked").textContent(), "Bar, steady");
    assert.deepEqual(again.errors, []);
    await again.context.close();
  });

  test("a value the host refuses shows its sentence and changes nothing; TODO words are split at blanks and commas", async () => {
    const { context, page, errors } = await settingsPage(h, "editor");
    const before = await hostSettings(page);
    const field = page.getByRole("textbox", { name: "TODO words" });
    await field.fill("TODO, TODO");
    await page.getByRole("button", { name: "Save words" }).click();
    await until(page, () => /listed twice/.test(document.querySelector(".toast .toast-text")?.textContent ?? ""), undefined, "the host's sentence");
    assert.deepEqual(await hostSettings(page), before, "the host kept what it had");
    assert.deepEqual((await stored(page)).todo, before.todo, "the page put the old words back");

    await field.fill("TODO,FIXME  HACK");
    await page.getByRole("button", { name: "Save words" }).click();
    await page.getByText("Saved. The TODO view lists these words.").waitFor();
    assert.deepEqual((await hostSettings(page)).todo, ["TODO", "FIXME", "HACK"]);
    assert.equal(await field.inputValue(), "TODO, FIXME, HACK");
    assert.equal(await page.getByRole("button", { name: "Save words" }).getAttribute("title"), "Nothing changed");
    await lookAt(page, "settings-editor", [["desk", DESK]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("General: an accent and a history choice, the page's defaults restored, and Undo puts them back", async () => {
    const { context, page, errors } = await settingsPage(h, "general");
    await page.getByRole("button", { name: "Teal" }).click();
    await page.getByRole("combobox", { name: "Keep versions for" }).selectOption({ label: "90 days" });
    await until(page, () => globalThis.__quillmere.model.services.named("settings").store.get().settings.history.keepDays === 90);
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--bl")), "#56c2a8");
    await page.getByRole("switch", { name: "Ask before starting a session when memory is low" }).click();
    await until(page, () => globalThis.__quillmere.model.services.named("settings").store.get().settings.memoryAsk === false);
    await page.getByRole("button", { name: "Restore this page's defaults" }).click();
    await page.getByText(/^Defaults restored, on every device that reaches /).waitFor();
    let s = await hostSettings(page);
    assert.deepEqual([s.accent, s.history, s.memoryAsk], ["#5b83ff", { keepDays: 30, maxMB: 256 }, true]);
    assert.equal(await page.getByRole("button", { name: "Restore this page's defaults" }).getAttribute("title"), "These are the defaults");
    await lookAt(page, "settings-general", [["desk", DESK], ["desk-1024", SMALL_DESK], ["phone", PHONE]]);
    await page.getByRole("button", { name: "Undo" }).click();
    await until(page, () => globalThis.__quillmere.model.services.named("settings").store.get().settings.accent === "#56c2a8", undefined, "the undo");
    // The page shows the undo before its save is answered; the note goes once
    // the host has answered it. (A condition that returns a promise is truthy
    // at once, so it cannot be what `until` waits for.)
    await page.getByText(/^Defaults restored, on every device that reaches /).waitFor({ state: "detached" });
    s = await hostSettings(page);
    assert.deepEqual([s.accent, s.history, s.memoryAsk], ["#56c2a8", { keepDays: 90, maxMB: 256 }, false]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Keys: the keys of another command swap on saving, and a command back at its default keys leaves the record", async () => {
    const { context, page, errors } = await settingsPage(h, "keys");
    const change = async (label, press, note) => {
      await page.getByRole("button", { name: `Change ${label}` }).click();
      const dialog = page.getByRole("dialog", { name: `Change "${label}"` });
      await dialog.waitFor();
      assert.equal(await dialog.getByRole("button", { name: "Save" }).getAttribute("title"), "Press a shortcut first");
      await page.keyboard.press(press);
      if (note !== undefined) await dialog.getByText(note).waitFor();
      return dialog;
    };
    let dialog = await change("Files", "Control+KeyT");
    assert.equal(await dialog.locator(".field-error").textContent(), "The browser uses that one.");
    await page.keyboard.press("Alt+Digit2");
    await dialog.getByText("Used by Sessions. Saving swaps the two.").waitFor();
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.store.get().dialog === undefined), false, "the dispatcher held back Alt+2");
    await lookAt(page, "settings-keys-change", [["desk", DESK]]);
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual((await hostSettings(page)).shortcuts, { files: "Alt+Digit2", sessions: "Alt+Digit1" });
    const row = (label) => page.locator(".keys-entry", { has: page.locator(".keys-label", { hasText: new RegExp(`^${label}$`) }) }).locator("kbd");
    assert.deepEqual([await row("Files").textContent(), await row("Sessions").textContent()], ["Alt+2", "Alt+1"]);
    await lookAt(page, "settings-keys", [["desk", DESK], ["phone", PHONE]]);

    dialog = await change("Files", "Alt+Digit1", "Used by Sessions. Saving swaps the two.");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual((await hostSettings(page)).shortcuts, {});
    assert.equal(await page.getByRole("button", { name: "Restore default keys" }).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Every file under the folder whose name ends in ".log", read whole.
function logsUnder(dir) {
  let text = "";
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && e.name.endsWith(".log")) text += readFileSync(join(e.parentPath ?? e.path, e.name), "utf8");
  }
  return text;
}

describe("keys, templates and help against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  const SECRET = "sk-ant-api03-QuillmereTestSecret-0123456789abcdef";

  async function withProject() {
    const dir = join(h.host.home, "work", "shop-api");
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "README.md"), "# shop-api\n");
    const { context, page, errors } = await settingsPage(h, "general");
    const p = await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, p.id, "the project entered");
    return { context, page, errors, project: p };
  }

  test("the project's switches answered by the host; an API key set and removed on the Claude page, its value in neither the page nor the host's log", async () => {
    const { context, page, errors } = await withProject();
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("project"));
    await page.getByText(/^Kept for shop-api on .*, for every device\. Other projects have their own\.$/).waitFor();
    const format = page.getByRole("switch", { name: "Reformat files with the language server when they are saved" });
    assert.equal(await format.getAttribute("aria-checked"), "false");
    await format.click();
    await until(page, () => globalThis.__quillmere.model.project?.formatOnSave === true, undefined, "the project record put in place");
    assert.equal(await format.getAttribute("aria-checked"), "true");
    await lookAt(page, "settings-project", [["desk", DESK], ["phone", PHONE]]);

    await page.evaluate(() => globalThis.__quillmere.model.openSettings("claude"));
    await page.getByRole("heading", { name: "API keys", exact: true }).waitFor();
    await page.getByText("No API keys. Claude uses its own sign-in.").waitFor();
    await page.getByRole("button", { name: "Add key" }).click();
    const dialog = page.getByRole("dialog", { name: "Add API key" });
    const name = dialog.getByRole("textbox", { name: "Name" });
    assert.equal(await name.inputValue(), "ANTHROPIC_API_KEY");
    assert.equal(await dialog.getByRole("button", { name: "Save" }).getAttribute("title"), "Fill in the name and the key");
    await dialog.getByLabel("Key", { exact: true }).fill(SECRET);
    for (const bad of ["anthropic_api_key", "OPENAI_API_KEY", "ANTHROPIC_"]) {
      await name.fill(bad);
      assert.equal(await dialog.getByRole("button", { name: "Save" }).getAttribute("title"), "Start with ANTHROPIC_ or CLAUDE_CODE_, in capitals", bad);
    }
    await name.fill("ANTHROPIC_API_KEY");
    await lookAt(page, "settings-claude-key", [["desk", DESK]]);
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    const row = page.locator(".setting-table tbody tr");
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    assert.deepEqual((await row.locator("td").allTextContents()).slice(0, 3).map((t) => t.length > 0), [true, true, true]);
    assert.equal(await row.locator("td").nth(2).textContent(), "shop-api");
    const inPage = () => page.evaluate((s) => document.documentElement.outerHTML.includes(s) || [...document.querySelectorAll("input")].some((i) => i.value.includes(s)), SECRET);
    assert.equal(await inPage(), false, "the value left the page once saved");
    await lookAt(page, "settings-claude", [["desk", DESK], ["phone", PHONE]]);

    await page.getByRole("button", { name: "Remove ANTHROPIC_API_KEY of shop-api" }).click();
    const confirm = page.getByRole("dialog", { name: "Remove ANTHROPIC_API_KEY?" });
    await confirm.getByText("Used by shop-api. Its next session uses the Claude sign-in.", { exact: false }).waitFor();
    await confirm.getByRole("button", { name: "Remove" }).click();
    await page.getByText("No API keys. Claude uses its own sign-in.").waitFor();
    assert.deepEqual(await page.evaluate(() => globalThis.__quillmere.model.host.call("keys.list", {})), { keys: [] });
    assert.equal(await inPage(), false);
    assert.ok(!logsUnder(h.host.home).includes(SECRET), "the host's log never holds the value");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a template added, edited and deleted, with the focus where the next step is", async () => {
    const { context, page, errors } = await settingsPage(h, "templates");
    await page.getByRole("heading", { name: "The editor's own" }).waitFor();
    await page.getByRole("button", { name: "New template" }).click();
    const form = page.getByRole("form", { name: "New template" });
    assert.equal(await page.evaluate(() => document.activeElement?.closest("label")?.textContent), "Abbreviation");
    await form.getByRole("textbox", { name: "Abbreviation" }).fill(" log ");
    await form.getByRole("textbox", { name: "Template" }).fill("   ");
    assert.equal(await form.getByRole("button", { name: "Save template" }).getAttribute("title"), "Give it an abbreviation and a template");
    await form.getByRole("textbox", { name: "Template" }).fill("console.log(${1:value})${}");
    await form.getByRole("combobox", { name: "Language" }).selectOption({ label: "TypeScript and JavaScript" });
    await form.getByRole("button", { name: "Save template" }).click();
    await page.getByRole("button", { name: "Edit log" }).waitFor();
    assert.deepEqual(await page.evaluate(() => globalThis.__quillmere.model.host.call("templates.list", {})), { templates: [{ abbr: "log", language: "typescript", body: "console.log(${1:value})${}" }] });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Edit log");
    await lookAt(page, "settings-templates", [["desk", DESK], ["phone", PHONE]]);

    await page.getByRole("button", { name: "Edit log" }).click();
    const edit = page.getByRole("form", { name: "Edit log" });
    await edit.getByRole("textbox", { name: "Description" }).fill("  Log a value ");
    await edit.getByRole("textbox", { name: "Description" }).press("Enter");
    await page.getByRole("button", { name: "Edit log" }).waitFor();
    assert.equal((await page.evaluate(() => globalThis.__quillmere.model.host.call("templates.list", {}))).templates[0].description, "Log a value");

    await page.getByRole("button", { name: "Delete log" }).click();
    await page.getByText("Deleted log.").waitFor();
    assert.deepEqual((await page.evaluate(() => globalThis.__quillmere.model.host.call("templates.list", {}))).templates, []);
    await until(page, () => document.activeElement?.textContent === "New template", undefined, "the focus on New template");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("F1 lists every application shortcut with its current keys; the help page, the log and the release notes", async () => {
    const { context, page, errors } = await settingsPage(h, "help");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("settings").save({ shortcuts: { files: "Alt+Digit9" } }));
    await page.keyboard.press("F1");
    const dialog = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await dialog.waitFor();
    const entries = await dialog.locator(".keyboard-help-entry").evaluateAll((es) => es.map((e) => [e.querySelector("dt").textContent, e.querySelector("dd").textContent]));
    assert.deepEqual(entries.slice(0, 2), [["F1", "Keyboard shortcuts"], ["Shift twice", "Files, sessions and actions"]]);
    assert.ok(entries.some(([k, w]) => k === "Alt+9" && w === "Files"), "the user's keys for Files");
    assert.ok(!entries.some(([k, w]) => k === "Alt+1" && w === "Files"), "not the default");
    assert.ok(entries.some(([k, w]) => k === "Ctrl P" && w === "Search"));
    assert.ok(entries.some(([, w]) => w === "Next or previous part of the window"));
    await lookAt(page, "keyboard-help", [["desk", DESK], ["phone", PHONE]]);
    await dialog.getByRole("button", { name: "Close" }).click();

    await page.getByText(/^Quillmere .* on /).waitFor();
    await page.locator("summary", { hasText: "Last lines of the Quillmere log" }).click();
    await until(page, () => /./.test(document.querySelector(".setting-details .setting-intro, .setting-details .log-lines")?.textContent ?? "") && document.querySelector(".setting-details")?.textContent?.includes("Loading...") === false, undefined, "the log's last lines or why not");
    await lookAt(page, "settings-help", [["desk", DESK], ["phone", PHONE]]);

    await page.getByRole("button", { name: "Open the Quillmere log" }).click();
    await page.getByText(/^host\.log on .*, read only$/).waitFor();
    await until(page, () => !document.querySelector(".log-tab")?.textContent?.includes("Loading..."), undefined, "the log read");
    await lookAt(page, "log-tab", [["desk", DESK], ["phone", PHONE]]);

    await page.evaluate(() => globalThis.__quillmere.model.showWhatsNew());
    await until(page, () => /^What's new in Quillmere |^This version of Quillmere has no release notes$/.test(document.querySelector(".whats-new h2, p.whats-new")?.textContent ?? ""), undefined, "the notes");
    await lookAt(page, "whats-new", [["desk", DESK], ["phone", PHONE]]);

    // The offer after an update, and notes whose only plain-http link stays text.
    const notes = "# 1.2.3\n\n## Fixes\n\n- Faster **start**, see [the page](http://example.com/a) or [this](https://example.com/b)\n  and more\n";
    await page.evaluate((n) => globalThis.__quillmere.model.store.set({ whatsNew: { version: "1.2.3", notes: n, offered: true } }), notes);
    const offer = page.getByRole("status", { name: "What's new" });
    await offer.getByText("Quillmere is updated to 1.2.3").waitFor();
    await lookAt(page, "whats-new-offer", [["desk", DESK], ["phone", PHONE]]);
    await offer.getByRole("button", { name: "Read" }).click();
    await page.getByRole("heading", { name: "What's new in Quillmere 1.2.3" }).waitFor();
    assert.equal(await offer.count(), 0);
    const article = page.locator("article.whats-new");
    assert.deepEqual(await article.locator("h1").count(), 0, "the first-level heading repeats the title");
    assert.deepEqual(await article.locator("a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])), [["this", "https://example.com/b"]]);
    assert.match(await article.textContent(), /see the page or this/);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("settings in a watch-only window", { skip: noBrowser || noClient }, () => {
  let host;
  before(async () => {
    host = await scriptedHost({ "projects.list": () => ({ projects: [] }) });
    host.hello = { ...host.hello, role: "watch" };
  });
  after(async () => {
    await host?.close();
  });

  test("the pages say whose settings they are, every control is disabled, and no key can be changed", async () => {
    const { context, page, errors } = await settingsPage({ base: host.base, token: "t" }, "general");
    const banner = page.getByRole("status", { name: "You can see these settings for studio." });
    await banner.getByText("Only an Owner device can change them.").waitFor();
    for (const el of await page.getByRole("switch").all()) assert.equal(await el.getAttribute("aria-disabled"), "true");
    for (const el of await page.locator(".settings-body select").all()) assert.equal(await el.isDisabled(), true);
    for (const el of await page.locator(".swatch").all()) assert.equal(await el.getAttribute("aria-disabled"), "true");
    await lookAt(page, "settings-watch", [["desk", DESK], ["phone", PHONE]]);
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("keys"));
    await page.getByRole("heading", { name: "Keyboard shortcuts" }).waitFor();
    assert.equal(await page.getByRole("button", { name: /^Change / }).count(), 0);
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("claude"));
    await page.getByText("Only an Owner device can do this.").waitFor();
    assert.equal(host.requests.filter((r) => r.method === "keys.list" || r.method === "claude.status").length, 0, "nothing an owner reads is asked for");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
