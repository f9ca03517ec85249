// The settings frame and its pages in Debian's Chromium against the real host:
// finding a setting by an alias, changes that reach a second window and outlive
// a restart of the host, values the host refuses, page defaults with an undo,
// and shortcut changes that swap keys. Each page is screenshotted; axe-core
// finds nothing serious or critical on any of them.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { DESK, PHONE, launch, look, newPage, noBrowser, noClient, noHost, suiteHost } from "./support.mjs";

let browser;
const findings = [];
before(async () => {
  if (noBrowser || noClient || noHost) return;
  browser = await launch();
});
after(async () => {
  await browser?.close();
  assert.deepEqual(findings, [], "axe-core found serious or critical problems");
});

const lookAt = async (page, name, sizes) => findings.push(...(await look(page, name, sizes)));
const until = async (page, fn, arg, what = "the condition") => {
  await page.waitForFunction(fn, arg, { timeout: 15000 }).catch(() => {
    throw new Error(`${what} never came true`);
  });
};
const hostSettings = (page) => page.evaluate(() => globalThis.__quillmere.model.host.call("settings.get", {}));
const stored = (page) => page.evaluate(() => JSON.parse(JSON.stringify(globalThis.__quillmere.model.store.get().settings)));
const focused = (page) => page.evaluate(() => `${document.activeElement?.getAttribute("role") ?? document.activeElement?.tagName}: ${document.activeElement?.closest(".setting-row")?.querySelector(".setting-label")?.textContent ?? document.activeElement?.textContent}`);

async function settingsPage({ base, token }, pageId = "general") {
  const { context, page, errors } = await newPage(browser);
  await page.goto(`${base}#token=${token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await until(page, () => globalThis.__quillmere.model.store.get().settings.accent !== undefined && document.querySelector(".first-open, .empty-group, .group-body") !== null, undefined, "the desk drawn");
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
    await until(one.page, () => globalThis.__quillmere.model.store.get().settings.terminal.fontSize === 14, undefined, "the size saved");
    await one.page.getByRole("combobox", { name: "Cursor" }).selectOption({ label: "Bar, steady" });
    await until(two.page, () => globalThis.__quillmere.model.store.get().settings.terminal.cursor === "bar", undefined, "settings.changed in the second window");
    assert.deepEqual((await stored(two.page)).terminal, { fontSize: 14, scrollback: 10000, cursor: "bar", cursorBlink: false });
    await lookAt(one.page, "settings-terminal", [["desk", DESK], ["phone", PHONE]]);
    assert.deepEqual([...one.errors, ...two.errors], []);
    await one.context.close();
    await two.context.close();

    await h.restart();
    const again = await settingsPage(h, "terminal");
    await until(again.page, () => globalThis.__quillmere.model.store.get().settings.terminal.fontSize === 14, undefined, "the saved size read back");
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
    await until(page, () => globalThis.__quillmere.model.store.get().settings.history.keepDays === 90);
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--bl")), "#56c2a8");
    await page.getByRole("switch", { name: "Ask before starting a session when memory is low" }).click();
    await until(page, () => globalThis.__quillmere.model.store.get().settings.memoryAsk === false);
    await page.getByRole("button", { name: "Restore this page's defaults" }).click();
    await page.getByText(/^Defaults restored, on every device that reaches /).waitFor();
    let s = await hostSettings(page);
    assert.deepEqual([s.accent, s.history, s.memoryAsk], ["#5b83ff", { keepDays: 30, maxMB: 256 }, true]);
    assert.equal(await page.getByRole("button", { name: "Restore this page's defaults" }).getAttribute("title"), "These are the defaults");
    await lookAt(page, "settings-general", [["desk", DESK], ["phone", PHONE]]);
    await page.getByRole("button", { name: "Undo" }).click();
    await until(page, () => globalThis.__quillmere.model.store.get().settings.accent === "#56c2a8", undefined, "the undo");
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
