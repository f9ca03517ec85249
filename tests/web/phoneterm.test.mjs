// The phone terminal in Debian's Chromium with touch emulation, at 390×844 and
// 360×740, against the real host: a session whose program is a stand-in that
// records every byte it reads (the key row, the Ctrl latch, Send with and
// without bracketed paste, a text typed during a send, the text size), the
// pinned Claude Code on the stand-in model asking to run Bash (its choices as
// buttons, a stale tap, a tap that runs the command), and the service worker
// (pushes delivered over CDP, taps dispatched in the worker, the address a
// tap with no window opens). Every state is screenshotted at both sizes and at
// a short viewport for the keyboard; axe-core finds nothing serious or critical.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model, claudeEnv, claudeHome, noClaude, text, toolUse } from "./claudekit.mjs";
import { browserSuite, git, newPage, noBrowser, noClient, noHost, suiteHost, until, writeFile } from "./support.mjs";
import { standIn } from "./standin.mjs";

const suite = browserSuite();
const PHONE = { width: 390, height: 844 };
const SIZES = [["phone", PHONE], ["phone-360", { width: 360, height: 740 }]];
// a phone with its on-screen keyboard up
const SHORT = ["phone-keyboard", { width: 390, height: 430 }];
const TOUCH = { isMobile: true, hasTouch: true };

async function phonePage(h, size = PHONE) {
  const { context, page, errors } = await newPage(suite.browser, { viewport: size, context: TOUCH });
  await page.goto(`${h.base}#token=${h.token}`);
  await page.locator(".phone").waitFor({ timeout: 30000 });
  return { context, page, errors };
}

// Screenshots at both phone sizes, once the terminal has refitted.
async function lookAtSizes(page, name, sizes = SIZES) {
  for (const size of sizes) {
    await page.setViewportSize(size[1]);
    await page.waitForTimeout(400);
    await suite.lookAt(page, name, [size]);
  }
  await page.setViewportSize(PHONE);
}

const openSession = async (page, name) => {
  // the keyboard: a tap is held off while a new session enters the list
  await page.locator(".phone-row-main", { hasText: name }).first().press("Enter");
  await page.locator(".pt .xterm-rows").waitFor({ timeout: 30000 }).catch(async (e) => {
    console.log("page:", await page.evaluate(() => document.querySelector(".phone")?.innerText));
    throw e;
  });
};
const shows = (page, what) => until(page, (w) => (document.querySelector(".pt .xterm-rows")?.textContent ?? "").includes(w), what, `the terminal showing ${what}`);

describe("the phone terminal on a stand-in program", { skip: noHost || noBrowser || noClient }, () => {
  const home = mkdtempSync(join(tmpdir(), "qm-web-phoneterm-"));
  const dir = join(home, "work", "app");
  const { env, record, read } = standIn(home);
  const h = suiteHost({ home, env });
  let projectId;
  const readBecomes = async (prompt, want, what) => {
    for (let i = 0; i < 100 && read(prompt) !== want; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(JSON.stringify(read(prompt)), JSON.stringify(want), what);
  };
  before(async () => {
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "README.md"), "# app\n");
    git(dir, "init", "-q", "-b", "main");
    git(dir, "add", "-A");
    git(dir, "commit", "-qm", "first");
  });

  const start = async (page, prompt) => {
    if (projectId === undefined) projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await page.evaluate(([p, n]) => globalThis.__quillmere.model.host.call("sessions.start", { projectId: p, checkout: "", name: n, prompt: n }), [projectId, prompt]);
    await openSession(page, prompt);
    await shows(page, "stand-in ready");
    // the stand-in reads from here on
    for (let i = 0; i < 100 && !existsSync(join(record, `${prompt}.bin`)); i++) await new Promise((r) => setTimeout(r, 50));
  };

  test("keys, the Ctrl latch and Send: the bytes the program reads", async () => {
    const { context, page, errors } = await phonePage(h);
    await start(page, "plain");
    const field = page.getByRole("textbox", { name: "Type to Claude" });
    const key = (name) => page.getByRole("toolbar", { name: "Terminal keys" }).getByRole("button", { name, exact: true });

    // Each key its bytes, the focus kept in the composer.
    await field.focus();
    await key("Escape").click();
    await key("Shift Tab").tap();
    await key("Up").tap();
    await key("Control C").tap();
    await readBecomes("plain", "\x1b\x1b[Z\x1b[A\x03", "the keys' bytes");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Type to Claude", "the focus stays in the composer");

    // The latch: "c" sends ETX and leaves the draft; two characters pasted are kept.
    await field.fill("draft");
    const ctrl = page.getByRole("button", { name: "Ctrl" });
    await ctrl.tap();
    assert.equal(await ctrl.getAttribute("aria-pressed"), "true");
    await field.press("End");
    await page.keyboard.type("c");
    await readBecomes("plain", "\x1b\x1b[Z\x1b[A\x03\x03", "Ctrl then c");
    assert.equal(await field.inputValue(), "draft");
    assert.equal(await ctrl.getAttribute("aria-pressed"), "false", "the latch turned off");
    await ctrl.tap();
    await page.keyboard.insertText("xy");
    assert.equal(await field.inputValue(), "draftxy", "a paste of two is kept");
    assert.equal(await ctrl.getAttribute("aria-pressed"), "false");
    const base = read("plain");

    // Send with bracketed paste off: the text, then CR; the draft empties and
    // is kept on the device meanwhile.
    await field.fill("hello\nthere");
    const stored = await page.evaluate(() => Object.keys(localStorage).find((k) => k.startsWith("quillmere.draft.") && k.includes(".session.")));
    assert.ok(stored, "the draft kept in device storage");
    await page.locator(".phone-title").focus();
    await lookAtSizes(page, "phone-terminal");
    await page.getByRole("button", { name: "Send" }).tap();
    await readBecomes("plain", `${base}hello\rthere\r`, "plain text, then CR");
    // emptied once both answers are in, which may be after the program read them
    await until(page, () => document.querySelector("#pt-composer")?.value === "", null, "the draft emptied");
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), stored), null, "an empty draft is removed");

    // Typed during a long send: stays in the draft.
    const long = "z".repeat(200_000);
    await field.fill(long);
    await page.evaluate(() => {
      const ta = document.querySelector("#pt-composer");
      [...document.querySelectorAll(".pt-compose button")].find((b) => b.textContent === "Send").click();
      ta.value += " more";
      ta.dispatchEvent(new InputEvent("input", { bubbles: true }));
    });
    await until(page, () => document.querySelector("#pt-composer")?.value === " more", null, "the text typed meanwhile left in the draft");
    await readBecomes("plain", `${base}hello\rthere\r${long}\r`, "the long text whole, then CR");

    // Queue, while the program is not at rest: the queued prompt shown, the draft emptied.
    const queue = page.getByRole("button", { name: "Queue", exact: true });
    await field.fill("");
    assert.equal(await queue.getAttribute("title"), "Type what to queue");
    await field.fill("after this, the tests");
    await page.locator(".phone-title").focus();
    await queue.tap();
    await page.locator(".pt .queued-prompt", { hasText: "after this, the tests" }).waitFor({ timeout: 15000 });
    assert.equal(await field.inputValue(), "");
    await page.getByRole("button", { name: "Replace queued" }).waitFor();
    await lookAtSizes(page, "phone-terminal-queued");

    // The keyboard up: the tab bar and the tools hidden, the composer in view.
    await page.setViewportSize(SHORT[1]);
    await field.focus();
    await until(page, () => document.querySelector(".phone.is-typing") !== null && document.querySelector(".phone-tabs") === null, null, "the typing frame");
    const box = await field.boundingBox();
    assert.ok(box !== null && box.y + box.height <= SHORT[1].height, "the composer in view");
    assert.equal(await page.locator(".pt-tools").first().isVisible(), false, "the tools hidden while typing");
    await suite.lookAt(page, "phone-terminal-typing", [SHORT]);
    await page.setViewportSize(PHONE);
    await page.locator(".phone-title").focus();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("bracketed paste and application cursor keys as the program asked; text size kept; find and select", async () => {
    const { context, page, errors } = await phonePage(h);
    await start(page, "bracketed-appcursor");
    const p = "bracketed-appcursor";
    const field = page.getByRole("textbox", { name: "Type to Claude" });
    await page.getByRole("button", { name: "Up", exact: true }).tap();
    await readBecomes(p, "\x1bOA", "↑ in application cursor mode");
    // a pasted end marker loses its ESC, so it cannot close the bracket
    await field.fill("one\x1b[201~two");
    await field.press("Enter");
    await readBecomes(p, "\x1bOA\x1b[200~one[201~two\x1b[201~\r", "the text inside the markers, then CR");

    // Text size cycles and is kept; a stored 13 reads as 12. (The tools show once the keyboard is down.)
    await page.locator(".phone-title").focus();
    const size = page.getByRole("button", { name: /^Text size/ });
    assert.equal(await size.getAttribute("aria-label"), "Text size, 12 px");
    await size.tap();
    assert.equal(await page.evaluate(() => localStorage.getItem("quillmere.phone.textSize")), "14");
    await until(page, () => getComputedStyle(document.querySelector(".pt .xterm-rows")).fontSize === "14px", null, "the terminal drawn at 14 px");
    await page.evaluate(() => localStorage.setItem("quillmere.phone.textSize", "13"));
    await page.reload();
    await page.locator(".phone").waitFor({ timeout: 30000 });
    await openSession(page, p);
    await page.locator(".phone-title").focus();
    assert.equal(await page.getByRole("button", { name: /^Text size/ }).getAttribute("aria-label"), "Text size, 12 px");

    // Find: the bar with its field focused, a match counted.
    await shows(page, "stand-in ready");
    await page.getByRole("button", { name: "Find", exact: true }).tap();
    const find = page.getByRole("searchbox", { name: "Find in terminal" });
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Find in terminal", null, "the find field focused");
    await find.fill("ready");
    await until(page, () => /^\d+ of \d+$/.test(document.querySelector(".pt-matches")?.textContent ?? ""), null, "a match counted");
    await lookAtSizes(page, "phone-terminal-find");
    // with the keyboard down the tools are back, and Find closes the bar
    await page.locator(".phone-title").focus();
    await page.getByRole("button", { name: "Find", exact: true }).tap();
    await find.waitFor({ state: "detached" });

    // Select: Copy waits for a selection.
    await page.getByRole("button", { name: "Select", exact: true }).tap();
    const copy = page.getByRole("button", { name: "Copy", exact: true });
    assert.equal(await copy.getAttribute("title"), "Drag over the text to select it");
    await lookAtSizes(page, "phone-terminal-select");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the program ends: the exited text with Resume, the session tools still there", async () => {
    const { context, page, errors } = await phonePage(h);
    await start(page, "ending");
    // Ctrl, then "d": EOT, which ends the stand-in
    await page.getByRole("button", { name: "Ctrl" }).tap();
    await page.getByRole("textbox", { name: "Type to Claude" }).focus();
    await page.keyboard.type("d");
    await readBecomes("ending", "\x04", "Ctrl then d");
    await page.getByText("Claude exited. The conversation is saved.").waitFor({ timeout: 30000 });
    await page.locator(".phone-title").focus();
    await page.getByRole("button", { name: "Resume" }).waitFor();
    await page.getByRole("button", { name: /^(Remove from list|End session)\.\.\.$/ }).waitFor();
    await lookAtSizes(page, "phone-terminal-exited");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the phone terminal on the real Claude Code", { skip: noHost || noBrowser || noClient || noClaude }, () => {
  const model = new Model();
  const home = mkdtempSync(join(tmpdir(), "qm-web-phoneclaude-"));
  const dir = join(home, "work", "app");
  const opts = { home, env: {} };
  before(async () => {
    await model.start();
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "README.md"), "# app\n");
    git(dir, "init", "-q", "-b", "main");
    git(dir, "add", "-A");
    git(dir, "commit", "-qm", "first");
    Object.assign(opts.env, claudeEnv(model, claudeHome(home, [dir])));
  });
  const h = suiteHost(opts);
  after(() => model.stop());

  test("Claude asks to run Bash: Yes … No as buttons, a stale tap sends nothing, Yes runs it", async () => {
    model.script = [toolUse("Bash", { command: "echo from-phone > made.txt", description: "Make a file" }), text("Made the file.")];
    const { context, page, errors } = await phonePage(h);
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    const s = await page.evaluate((p) => globalThis.__quillmere.model.host.call("sessions.start", { projectId: p, checkout: "", name: "maker", prompt: "make a file please", permissionMode: "default" }), projectId);
    await openSession(page, "maker");
    await page.locator(".pt-choices").waitFor({ timeout: 60000 }).catch(async (e) => {
      console.log("screen:", await page.evaluate(() => document.querySelector(".pt .xterm-rows")?.textContent));
      // what Claude Code asked the stand-in model, to tell a stalled request from a screen that lost output
      console.log("model:", JSON.stringify(model.asked.map((a) => `${a.method} ${a.path}`)), "aborted:", model.aborted);
      console.log("requests:", JSON.stringify(model.seen.map((b) => ({ tools: b?.tools?.length ?? 0, max: b?.max_tokens, stream: b?.stream }))));
      throw e;
    });
    const buttons = page.locator(".pt-choices button");
    const labels = await buttons.allTextContents();
    assert.equal(labels[0], "Yes");
    // the pinned version's refusal reads "No"; the longer one is shortened to "No (esc)" (unit tests)
    assert.equal(labels.at(-1), "No");
    assert.ok(labels.length >= 3, `${labels.length} choices`);
    assert.match((await buttons.first().getAttribute("class")) ?? "", /btn-primary/);
    await lookAtSizes(page, "phone-terminal-choices");

    // The screen moves on in this window before the tap lands: nothing is sent.
    const termId = await page.evaluate((id) => globalThis.__quillmere.model.services.named("sessions").store.get().sessions.find((x) => x.id === id).termId, s.id);
    await page.evaluate(async (t) => {
      const pool = await globalThis.__quillmere.terminals();
      const v = pool.views.get(t);
      const yes = document.querySelector(".pt-choices button");
      await new Promise((r) => v.term.write("\x1b[2J\x1b[H", () => (yes.click(), r())));
    }, termId);
    await page.waitForTimeout(1500);
    assert.equal(existsSync(join(dir, "made.txt")), false, "a stale tap ran nothing");
    // Drawn again from the host: the buttons come back, and Yes runs the command.
    await page.evaluate(async (t) => (await globalThis.__quillmere.terminals()).views.get(t).reattach(), termId);
    await page.locator(".pt-choices button", { hasText: /^Yes$/ }).tap({ timeout: 30000 });
    for (let i = 0; i < 150 && !existsSync(join(dir, "made.txt")); i++) await new Promise((r) => setTimeout(r, 200));
    assert.equal(readFileSync(join(dir, "made.txt"), "utf8"), "from-phone\n");
    await shows(page, "Made the file.");
    await until(page, () => document.querySelector(".pt-choices") === null, null, "the buttons gone");
    await lookAtSizes(page, "phone-terminal-claude");

    // Send: Enter goes right behind the text, and Claude Code takes the two as
    // a message it sends, not as one pasted text.
    model.script = [text("Heard the note.")];
    const asks = model.conversation().length;
    const note = "now please write a short note about the file you made, and keep it to one line of text only";
    await page.getByRole("textbox", { name: "Type to Claude" }).fill(note);
    await page.getByRole("button", { name: "Send" }).tap();
    await shows(page, "Heard the note.");
    const asked = JSON.stringify(model.conversation().slice(asks));
    assert.ok(asked.includes(note), "the message reached the model as sent");
    await page.evaluate((id) => globalThis.__quillmere.model.host.call("sessions.end", { id }), s.id);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the service worker and the page side", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();

  // A context whose pages record what the worker tells them.
  async function workerContext() {
    const context = await suite.browser.newContext({ viewport: PHONE, ...TOUCH });
    await context.grantPermissions(["notifications"]);
    await context.addInitScript(() => {
      globalThis.__told = [];
      navigator.serviceWorker?.addEventListener("message", (e) => globalThis.__told.push([e.data, Date.now()]));
    });
    return context;
  }
  async function register(context, scope) {
    const page = await context.newPage();
    await page.goto(`${h.base}#token=${h.token}`);
    await page.locator(".phone").waitFor({ timeout: 30000 });
    const cdp = await context.newCDPSession(page);
    const regs = new Map();
    cdp.on("ServiceWorker.workerRegistrationUpdated", (e) => {
      for (const r of e.registrations) regs.set(r.scopeURL, r.registrationId);
    });
    await cdp.send("ServiceWorker.enable");
    await page.evaluate((s) => navigator.serviceWorker.register("/sw.js", { scope: s, updateViaCache: "none" }), scope);
    await page.evaluate(async (s) => {
      const r = await navigator.serviceWorker.getRegistration(s);
      if (r.active === null) await new Promise((ok) => (r.installing ?? r.waiting).addEventListener("statechange", (e) => e.target.state === "activated" && ok()));
    }, scope);
    const url = new URL(scope, h.base).href;
    for (let i = 0; i < 100 && !regs.has(url); i++) await new Promise((r) => setTimeout(r, 50));
    const worker = context.serviceWorkers().find((w) => w.url().endsWith("/sw.js")) ?? (await context.waitForEvent("serviceworker"));
    return { page, cdp, id: regs.get(url), worker, scope };
  }
  const tap = (worker, scope) =>
    worker.evaluate(async () => {
      const [n] = await self.registration.getNotifications();
      const at = Date.now();
      self.dispatchEvent(new NotificationEvent("notificationclick", { notification: n }));
      return at;
    }, scope);

  test("pushes: one fixed notification; a tap goes to the phone window, or after 300 ms to a silent one", async () => {
    const context = await workerContext();
    const { page, cdp, id, worker } = await register(context, "/push/m1/");
    assert.ok(id, "the registration is known");
    const origin = new URL(h.base).origin;
    await cdp.send("ServiceWorker.deliverPushMessage", { origin, registrationId: id, data: "" });
    await cdp.send("ServiceWorker.deliverPushMessage", { origin, registrationId: id, data: "" });
    const shown = async () => page.evaluate(async () => (await (await navigator.serviceWorker.getRegistration("/push/m1/")).getNotifications()).map((n) => [n.title, n.body, n.tag, n.icon.replace(location.origin, "")]));
    for (let i = 0; i < 100 && (await shown()).length === 0; i++) await page.waitForTimeout(50);
    await page.waitForTimeout(200);
    assert.deepEqual(await shown(), [["Quillmere", "Something needs you", "quillmere-waiting", "/icon-waiting-192.png"]], "two pushes, one notification");

    // A desk window first, the phone window second: the phone takes the tap.
    const desk = await context.newPage();
    await desk.setViewportSize({ width: 1440, height: 900 });
    await desk.goto(`${h.base}#token=${h.token}`);
    await desk.waitForSelector("main.work", { timeout: 30000 });
    await tap(worker);
    const taps = (p) => p.evaluate(() => globalThis.__told.filter(([m]) => String(m).startsWith("quillmere-push-tap")).map(([m]) => m));
    await until(page, () => globalThis.__told.some(([m]) => String(m).startsWith("quillmere-push-tap")), null, "the phone told of the tap");
    assert.deepEqual(await taps(page), ["quillmere-push-tap:m1"]);
    assert.deepEqual(await taps(desk), [], "the desk is not told");
    await desk.close();
    await page.close();

    // A window that never answers gets it once 300 ms have passed.
    const silent = await context.newPage();
    await silent.goto(`${h.base}icon.svg`);
    await cdp.detach().catch(() => {});
    await worker.evaluate(() => self.registration.showNotification("Quillmere", { body: "Something needs you", tag: "quillmere-waiting" }));
    const at = await tap(worker);
    await until(silent, () => globalThis.__told?.some(([m]) => m === "quillmere-push-tap:m1"), null, "the silent window told of the tap");
    const [[, when]] = await silent.evaluate(() => globalThis.__told.filter(([m]) => m === "quillmere-push-tap:m1"));
    assert.ok(when - at >= 290, `told after ${when - at} ms`);
    await context.close();
  });

  test("a worker at another scope still notifies, and its tap names no machine; the tap's address is cleaned", async () => {
    const context = await workerContext();
    const { page, cdp, id, worker } = await register(context, "/push/not%20an%20id/");
    await cdp.send("ServiceWorker.deliverPushMessage", { origin: new URL(h.base).origin, registrationId: id, data: "" });
    await until(page, () => true, null, "");
    for (let i = 0; i < 100; i++) {
      const n = await worker.evaluate(async () => (await self.registration.getNotifications()).length);
      if (n > 0) break;
      await page.waitForTimeout(50);
    }
    await tap(worker);
    await until(page, () => globalThis.__told.some(([m]) => String(m).startsWith("quillmere-push-tap")), null, "the tap told");
    assert.deepEqual(await page.evaluate(() => globalThis.__told.filter(([m]) => String(m).startsWith("quillmere-push-tap")).map(([m]) => m)), ["quillmere-push-tap"]);

    // The address a tap with no window opens: "from" and "machine" go, no entry is added.
    const fresh = await context.newPage();
    await fresh.addInitScript(() => (globalThis.__entries = history.length));
    await fresh.goto(`${h.base}?from=push&machine=m1&x=1#token=${h.token}`);
    await fresh.locator(".phone").waitFor({ timeout: 30000 });
    assert.equal(await fresh.evaluate(() => location.pathname + location.search), "/?x=1");
    assert.equal(await fresh.evaluate(() => history.length - globalThis.__entries), 0, "no new history entry");
    await suite.lookAt(fresh, "phone-from-push", SIZES);
    await context.close();
  });
});
