// The app model, notices and shared widgets in Debian's Chromium.
//
// Against a scripted host (timing and ordering, with the page's clock): bursts of
// waiting sessions, system notifications (captured), quiet mode, a session event
// racing the session list, the window bridge, banners, dialogs and their focus,
// busy buttons, menus; the widget page (tree keys, tab strip, windowed list, lazy
// view). Against the real host: entering and keeping a project, saving settings,
// a damaged state file's banner, the lost-connection dialog and a new address.
// Every view is screenshotted at desk and phone widths, and axe-core finds
// nothing serious or critical on any of them.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { scriptedHost } from "./scripted.mjs";
import { launch, look, newPage, noBrowser, noClient, noHost, pauseSoon, repo, startHost } from "./support.mjs";

let browser;
const findings = [];
before(async () => {
  if (noBrowser || noClient) return;
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const state = (page) => page.evaluate(() => {
  const s = globalThis.__quillmere.model.store.get();
  return JSON.parse(JSON.stringify({ ...s, collapsedRepos: [], unchecked: [] }));
});
const connected = (page) => page.waitForSelector('main[data-state="connected"]', { timeout: 30000 });
const toastText = (page) => page.locator(".toast .toast-text").textContent({ timeout: 10000 });
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent ?? document.activeElement?.tagName);
const push = (page) => page.evaluate(() => 0); // a round trip, so pushed events have arrived

// Captures browser notifications: permission granted, each one recorded.
const NOTIFICATIONS = () => {
  globalThis.__notes = [];
  class N {
    static permission = "granted";
    static requestPermission = async () => "granted";
    constructor(title, opts) {
      this.title = title;
      this.opts = opts;
      this.closed = false;
      globalThis.__notes.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  globalThis.Notification = N;
};

async function lookAt(page, name) {
  findings.push(...(await look(page, name)));
}

const sess = (id, st, more = {}) => ({ id, name: id, projectId: "", checkout: "", state: st, stateSince: new Date().toISOString(), ...more });

describe("against a scripted host", { skip: noBrowser || noClient }, () => {
  let host;
  before(async () => {
    host = await scriptedHost();
  });
  after(async () => {
    await host?.close();
    assert.deepEqual(findings, [], "axe-core found serious or critical problems");
  });

  test("before the first connect the start screen says Connecting..., never the lost-connection dialog", async () => {
    host.holdHello = true;
    const { context, page, errors } = await newPage(browser);
    await page.goto(`${host.base}#token=t`);
    await page.waitForSelector('main[data-state="connecting"]');
    assert.equal(await page.locator(".link-title").textContent(), "Connecting...");
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    await lookAt(page, "start");
    host.holdHello = false;
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("waiting sessions within 8 s share a toast; notifications are captured, one per 8 s", async () => {
    const { context, page, errors } = await newPage(browser);
    await page.addInitScript(NOTIFICATIONS);
    await page.addInitScript(() => localStorage.setItem("quillmere.notify", JSON.stringify({ browser: true })));
    await page.clock.install();
    await page.goto(`${host.base}#token=t`);
    await connected(page);
    for (const id of ["Docs", "Tests", "Lint"]) host.event("session.changed", sess(id, "working"));
    host.event("session.changed", sess("Docs", "waiting"));
    await page.waitForFunction(() => document.querySelector(".toast"));
    await page.clock.fastForward(3000);
    host.event("session.changed", sess("Tests", "waiting", { waitingFor: "question" }));
    await page.clock.fastForward(3000);
    host.event("session.changed", sess("Lint", "waiting"));
    await page.waitForFunction(() => document.querySelector(".toast-text")?.textContent?.startsWith("3 sessions"));
    assert.equal(await toastText(page), "3 sessions are waiting: Docs, Tests and Lint");
    assert.equal(await page.title(), "(3) Quillmere");
    assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "/icon-waiting.svg");
    let notes = await page.evaluate(() => globalThis.__notes.map((n) => ({ title: n.title, ...n.opts })));
    assert.deepEqual(notes, [{ title: "Quillmere", body: "Something needs you", icon: "/icon-waiting-192.png", tag: "quillmere-waiting" }]);
    await lookAt(page, "toast-burst");
    await page.clock.fastForward(9000);
    host.event("session.changed", sess("Build", "waiting"));
    await page.waitForFunction(() => document.querySelector(".toast-text")?.textContent === "Build is waiting");
    notes = await page.evaluate(() => globalThis.__notes.length);
    assert.equal(notes, 2);
    // A waiting toast stays until acted on; "Open" closes it.
    await page.clock.fastForward(20_000);
    assert.equal(await toastText(page), "Build is waiting");
    await page.getByRole("group", { name: "Notice" }).getByRole("button", { name: "Open" }).click();
    assert.equal(await page.locator(".toast").count(), 0);
    // A plain toast goes after 8 s, not while the pointer is over it.
    await page.evaluate(() => globalThis.__quillmere.model.say("Saved."));
    await page.locator(".toast").hover();
    await page.clock.fastForward(9000);
    assert.equal(await toastText(page), "Saved.");
    await page.mouse.move(5, 5);
    await page.clock.fastForward(9000);
    await page.waitForFunction(() => !document.querySelector(".toast"));
    const st = await state(page);
    assert.deepEqual(st.notices.map((n) => n.text), ["Saved.", "Build is waiting", "3 sessions are waiting: Docs, Tests and Lint"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("hidden 9 s changes nothing; hidden 11 s narrows the events, and showing again reloads", async () => {
    const { context, page } = await newPage(browser);
    await page.clock.install();
    await page.goto(`${host.base}#token=t`);
    await connected(page);
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    const lists = () => host.sent("projects.list").length;
    const wants = () => host.sent("events.want").map((r) => r.params.events);
    const before = lists();
    await setHidden(true);
    await page.clock.fastForward(9000);
    await setHidden(false);
    await push(page);
    assert.equal(lists(), before, "no reload after 9 s");
    assert.ok(!wants().some((w) => w.length === 5));
    await setHidden(true);
    await page.clock.fastForward(11_000);
    await page.waitForFunction(() => globalThis.__quillmere.model.quiet.quiet);
    for (let i = 0; i < 100 && wants().at(-1)?.length !== 5; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual([...wants().at(-1)].sort(), ["host.notice", "request.changed", "request.opened", "session.changed", "session.exited"]);
    await setHidden(false);
    await page.waitForFunction(() => !globalThis.__quillmere.model.quiet.quiet);
    for (let i = 0; i < 50 && lists() === before; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(lists() > before, "reloaded when shown again");
    await context.close();
  });

  test("a session event that arrives while the session list is in flight survives the list", async () => {
    let release;
    let calls = 0;
    host.answers["sessions.list"] = () => (++calls === 2 ? new Promise((r) => (release = r)) : { sessions: [sess("A", "idle")] });
    const { context, page } = await newPage(browser);
    await page.goto(`${host.base}#token=t`);
    await connected(page);
    await page.waitForFunction(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.length === 1);
    await page.evaluate(() => void globalThis.__quillmere.model.services.named("sessions").load());
    for (let i = 0; i < 100 && release === undefined; i++) await new Promise((r) => setTimeout(r, 20));
    host.event("session.changed", sess("A", "working"));
    host.event("session.changed", sess("B", "waiting"));
    await page.waitForFunction(() => document.querySelector(".toast"));
    release({ sessions: [sess("A", "idle")] });
    await page.waitForFunction(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.length === 2);
    const got = (await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions)).map((s) => [s.id, s.state]);
    assert.deepEqual(got, [["A", "working"], ["B", "waiting"]]);
    host.answers["sessions.list"] = () => ({ sessions: [] });
    await context.close();
  });

  test("in the desktop window the page reports its choices, its readiness and outside links, and obeys commands", async () => {
    const { context, page } = await newPage(browser);
    await page.addInitScript(() => {
      globalThis.__posted = [];
      globalThis.chrome = { webview: { postMessage: (m) => globalThis.__posted.push(m) } };
    });
    await page.goto(`${host.base}?window=app#token=t`);
    await connected(page);
    await page.waitForFunction(() => globalThis.__posted.includes("quillmere:ready"));
    const posted = await page.evaluate(() => globalThis.__posted);
    assert.equal(posted[0], 'quillmere:notify:{"notify":true,"finished":false,"helpers":true,"names":false}');
    await page.evaluate(() => globalThis.__quillmere.model.setNotify({ names: true }));
    await page.evaluate(() => {
      const a = document.createElement("a");
      a.href = "https://example.org/docs?a=1";
      a.textContent = "docs";
      a.id = "outside";
      document.body.append(a);
    });
    await page.click("#outside");
    const later = await page.evaluate(() => globalThis.__posted.slice(-2));
    assert.deepEqual(later, ['quillmere:notify:{"notify":true,"finished":false,"helpers":true,"names":true}', 'quillmere:open:"https://example.org/docs?a=1"']);
    assert.equal(page.url().startsWith(host.base), true, "the page stayed");
    await page.evaluate(() => {
      for (const detail of [{ kind: "nonsense" }, { kind: "session" }, { kind: "quit" }])
        window.dispatchEvent(new CustomEvent("quillmere:command", { detail }));
    });
    assert.equal((await state(page)).settingsPage, "updates");
    await context.close();
  });

  test("disk full and state notices stand as banners; dismissing one asks the host", async () => {
    host.answers["state.notices"] = () => ({ notices: [{ path: "/home/u/.config/quillmere-ide/keys.json.damaged-20260101-000000.000", message: "The API keys file was damaged, so it was set aside" }] });
    let dismissed;
    host.answers["state.dismiss"] = (p) => ((dismissed = p), {});
    const { context, page } = await newPage(browser);
    await page.goto(`${host.base}#token=t`);
    await connected(page);
    host.event("host.notice", { kind: "diskFull", message: "The disk holding /home/u is full: free some space." });
    await page.waitForSelector(".banner-error");
    await page.waitForSelector(".banner-warning");
    assert.equal(await page.locator(".banner-error .banner-title").textContent(), "Quillmere cannot save");
    assert.match(await page.locator(".banner-warning").textContent(), /The old file is kept at \/home\/u\/\.config\/quillmere-ide\/keys\.json\.damaged/);
    await lookAt(page, "banners");
    await page.locator(".banner-warning").getByRole("button", { name: "Dismiss" }).click();
    await page.waitForFunction(() => !document.querySelector(".banner-warning"));
    assert.deepEqual(dismissed, { path: "/home/u/.config/quillmere-ide/keys.json.damaged-20260101-000000.000" });
    host.event("host.notice", { kind: "diskFull", message: "" });
    await page.waitForFunction(() => !document.querySelector(".banner-error"));
    host.answers["state.notices"] = () => ({ notices: [] });
    await context.close();
  });

  test("dialogs: visible escapes, initial focus, Tab cycling, Escape, and focus back where it was", async () => {
    const { context, page } = await newPage(browser);
    await page.clock.install();
    await page.goto(`${host.base}#token=t`);
    await connected(page);
    // An opener to return to, and one that goes away while the dialog is open.
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.id = "openers";
      box.innerHTML = '<button id="b1">One</button><button id="b2">Two</button><button id="b3">Three</button>';
      document.querySelector("main").append(box);
    });
    const open = (extra) =>
      page.evaluate((x) => {
        globalThis.__runs = [];
        globalThis.__quillmere.model.openDialog({
          kind: "confirm",
          title: "Delete the branch fix\u200dit?",
          text: "Its 3 commits are not merged anywhere.",
          code: "git branch -D fix\u202eit",
          facts: [["Branch", "fix\u200dit"], ["Commits", "3"]],
          note: "This cannot be undone.",
          check: { label: "Also delete it on origin", on: false },
          action: "Delete",
          busy: "Deleting...",
          danger: true,
          run: (c) => (globalThis.__runs.push(c), x === "hang" ? new Promise(() => {}) : x === "fail" ? Promise.reject(new Error("the branch is checked out in /wt/x")) : undefined),
        });
      }, extra);
    await page.focus("#b2");
    await open("fail");
    await page.waitForSelector('[role="dialog"]');
    assert.equal(await page.locator(".dialog-title").textContent(), "Delete the branch fix\\u{200d}it?");
    assert.equal(await page.locator(".dialog-code").textContent(), "git branch -D fix\\u{202e}it");
    assert.equal(await focusedText(page), "Cancel", "Cancel takes the focus");
    await lookAt(page, "confirm");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.closest('[role="dialog"]') !== null), true, "Tab stays inside");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.closest('[role="dialog"]') !== null), true);
    // The background does nothing.
    await page.mouse.click(3, 3);
    assert.equal(await page.locator('[role="dialog"]').count(), 1);
    await page.getByRole("checkbox").check();
    await page.getByRole("button", { name: "Delete" }).click();
    assert.equal(await page.locator(".field-error").textContent(), "The branch is checked out in /wt/x");
    assert.deepEqual(await page.evaluate(() => globalThis.__runs), [true]);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    assert.equal(await page.evaluate(() => document.activeElement.id), "b2", "the focus went back");

    // A busy action counts seconds after 5 s.
    await page.focus("#b2");
    await open("hang");
    await page.getByRole("button", { name: "Delete" }).click();
    await page.clock.runFor(4000);
    assert.equal(await page.locator(".dialog .btn-primary-danger").textContent(), "Deleting...");
    await page.clock.runFor(3100); // the count starts with the render that shows it busy
    assert.equal(await page.locator(".dialog .btn-primary-danger").textContent(), "Deleting... 7 s");
    assert.equal(await page.getByRole("button", { name: "Cancel" }).getAttribute("aria-disabled"), "true");
    // The opener goes while the dialog is open: the focus lands nearby, not on the page.
    await page.evaluate(() => document.getElementById("b2").remove());
    await page.evaluate(() => globalThis.__quillmere.model.closeDialog());
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    assert.match(await page.evaluate(() => document.activeElement.id), /^b[13]$/);

    // Rename: blank text cannot be submitted; a failure shows under the field.
    await page.evaluate(() =>
      globalThis.__quillmere.model.openDialog({
        kind: "rename",
        title: "Rename the project",
        value: "quillmere",
        run: (name) => (globalThis.__renamed = name) === "taken" ? Promise.reject(new Error("a project is already called taken")) : undefined,
      }),
    );
    const field = page.getByRole("textbox", { name: "Name" });
    assert.equal(await page.evaluate(() => document.activeElement.tagName), "INPUT");
    await field.fill("   ");
    const rename = page.getByRole("button", { name: "Rename" });
    assert.equal(await rename.getAttribute("title"), "Enter a name");
    await rename.click({ force: true }); // it stays focusable and says why, but does nothing
    assert.equal(await page.evaluate(() => globalThis.__renamed), undefined);
    await field.fill("  taken ");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".field-error");
    assert.equal(await page.evaluate(() => globalThis.__renamed), "taken");
    await lookAt(page, "rename");
    await field.fill("Docs site");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    assert.equal(await page.evaluate(() => globalThis.__renamed), "Docs site");
    await context.close();
  });

  test("context menus replace the browser's: text fields, selected text, keys, and focus back", async () => {
    const { context, page } = await newPage(browser);
    await page.clock.install();
    await page.goto(`${host.base}#token=t`);
    await connected(page);
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.innerHTML = '<label>Search <input id="q" value="hello world"></label><p id="para">Some plain words here</p><input id="ro" readonly value="fixed" aria-label="Fixed">';
      document.querySelector("main").append(box);
    });
    const items = async () => (await page.locator('[role="menu"]').waitFor(), page.locator('[role="menuitem"]').evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute("aria-disabled") === "true"])));
    await page.click("#q", { button: "right" });
    assert.deepEqual(await items(), [["Cut", true], ["Copy", true], ["Paste", false], ["Select all", false]]);
    await page.keyboard.press("Escape");
    await page.evaluate(() => document.getElementById("q").setSelectionRange(0, 5));
    await page.keyboard.press("Shift+F10");
    assert.deepEqual(await items(), [["Cut", false], ["Copy", false], ["Paste", false], ["Select all", false]]);
    assert.equal(await focusedText(page), "Cut", "the first enabled item takes the focus");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focusedText(page), "Select all", "Up wraps");
    await lookAt(page, "menu");
    // A pointer's menu within 1 s of one opened by keys is taken for the native echo of the
    // key (the page's clock stands still here, so the second stays within it).
    await pauseSoon(page);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Shift+F10");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator('[role="menu"]').count(), 0);
    await page.click("#ro", { button: "right" });
    assert.equal(await page.locator('[role="menu"]').count(), 0);
    await page.clock.fastForward(1100);
    await page.clock.resume();
    await page.click("#ro", { button: "right" });
    assert.deepEqual(await items(), [["Cut", true], ["Copy", true], ["Paste", true], ["Select all", false]]);
    await page.keyboard.press("Escape");
    // Plain text: only with a selection; Shift+F10 opens the focused element's menu.
    await page.click("#para", { button: "right" });
    assert.equal(await page.locator('[role="menu"]').count(), 0, "nothing applies, so no menu");
    await page.evaluate(() => {
      const r = document.createRange();
      r.selectNodeContents(document.getElementById("para"));
      getSelection().removeAllRanges();
      getSelection().addRange(r);
    });
    await page.click("#para", { button: "right" });
    assert.deepEqual(await items(), [["Copy", false]]);
    await page.keyboard.press("Tab");
    assert.equal(await page.locator('[role="menu"]').count(), 0, "Tab closes");
    await page.focus("#q");
    await page.keyboard.press("Shift+F10");
    assert.equal(await page.locator('[role="menu"]').count(), 1);
    await page.getByRole("menuitem", { name: "Select all" }).click();
    assert.equal(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]).then(JSON.stringify), JSON.stringify(["q", 0, 11]));
    await context.close();
  });
});

// ---- the widget page ----

async function buildWidgets() {
  const esbuild = createRequire(join(repo, "web/package.json"))("esbuild");
  const out = mkdtempSync(join(tmpdir(), "qm-widgets-"));
  await esbuild.build({
    entryPoints: [join(repo, "tests/web/fixtures/widgets.tsx")],
    bundle: true,
    format: "esm",
    outdir: out,
    jsx: "automatic",
    jsxImportSource: "preact",
    nodePaths: [join(repo, "web/node_modules")],
    loader: { ".woff2": "file" },
    logLevel: "warning",
  });
  writeFileSync(
    join(out, "widgets.html"),
    '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Widgets</title><link rel="stylesheet" href="/widgets.css"><script type="module" src="/widgets.js"></script></head><body><div id="app"></div></body></html>',
  );
  return out;
}

describe("the shared widgets", { skip: noBrowser || noClient }, () => {
  let host;
  let out;
  before(async () => {
    out = await buildWidgets();
    host = await scriptedHost({}, { "widgets.html": join(out, "widgets.html"), "widgets.js": join(out, "widgets.js"), "widgets.css": join(out, "widgets.css") });
  });
  after(async () => {
    await host?.close();
    rmSync(out, { recursive: true, force: true });
  });

  test("trees, tab strips, windowed lists and lazy views by keyboard", async () => {
    const { context, page, errors } = await newPage(browser);
    await page.goto(`${host.base}widgets.html`);
    const tree = page.getByRole("tree");
    await tree.waitFor();
    const stops = () => page.locator('[role="treeitem"][tabindex="0"]').evaluateAll((e) => e.map((x) => x.textContent));
    assert.deepEqual(await stops(), ["src"], "one tab stop: the first row");
    const row = (name) => page.getByRole("treeitem", { name, exact: true });
    assert.equal(await row("app").getAttribute("style"), "padding-left: 22px;");
    assert.deepEqual([await row("link.ts").getAttribute("aria-level"), await row("link.ts").getAttribute("aria-posinset"), await row("link.ts").getAttribute("aria-setsize")], ["2", "2", "2"]);
    await row("src").focus();
    const keys = [
      ["ArrowDown", "app"],
      ["ArrowRight", "app"], // opens the folder
      ["ArrowRight", "main.ts"], // into it
      ["ArrowLeft", "app"], // to the parent
      ["ArrowLeft", "app"], // closes it
      ["End", "package.json"],
      ["Home", "src"],
      ["r", "README.md"], // type-ahead
      ["p", "package.json"],
    ];
    for (const [key, want] of keys) {
      if (key.length === 1) await new Promise((r) => setTimeout(r, 600)); // each its own prefix
      await page.keyboard.press(key);
      assert.equal(await focusedText(page), want, `after ${key}`);
    }
    await page.keyboard.press("F2");
    await page.keyboard.press("Delete");
    await page.keyboard.press("Enter");
    assert.deepEqual(await page.evaluate(() => globalThis.__events), ["rename package", "delete package", "open package"]);
    assert.deepEqual(await stops(), ["package.json"], "the tab stop follows the focus");

    // Tab strip: arrows wrap, Delete closes, the focus moves to the new selection.
    await page.getByRole("tab", { name: "one" }).focus();
    await page.keyboard.press("ArrowLeft");
    assert.equal(await focusedText(page), "three");
    await page.keyboard.press("Delete");
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]').length === 2);
    assert.equal(await focusedText(page), "two");
    assert.equal(await page.getByRole("tab", { name: "two" }).getAttribute("aria-selected"), "true");

    // The lazy view: its first load fails, "Try again" loads it.
    await page.getByText("This view did not load. Check the connection and try again.").waitFor();
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator("#lazy-loaded").waitFor();

    // 1,000 rows: only a window of them is built; a row far down can be revealed.
    const built = () => page.locator('[role="listitem"]').count();
    assert.ok((await built()) < 120, `built ${await built()} rows`);
    await page.evaluate(() => globalThis.__reveal(700));
    await page.getByText("Row 700", { exact: true }).waitFor();
    const box = await page.getByText("Row 700", { exact: true }).boundingBox();
    const list = await page.getByRole("list", { name: "Long list" }).boundingBox();
    assert.ok(box.y > list.y && box.y < list.y + list.height, "revealed inside the view");
    findings.push(...(await look(page, "widgets")));
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// ---- against the host ----

describe("against the host", { skip: noHost || noBrowser || noClient }, () => {
  let host;
  let base;
  let token;
  let projectDir;
  before(async () => {
    host = startHost({ prepare: (dir) => writeFileSync(join(dir, "config.json"), "{ this is not json") });
    ({ base, token } = await host.ready);
    projectDir = join(host.home, "work", "docs-site");
    mkdirSync(projectDir, { recursive: true });
  });
  after(async () => {
    await host?.stop();
    host?.cleanup();
    assert.deepEqual(findings, [], "axe-core found serious or critical problems");
  });

  test("a damaged state file shows its banner until dismissed", async () => {
    const { context, page, errors } = await newPage(browser);
    await page.goto(`${base}#token=${token}`);
    await connected(page);
    // the host's banners (the first-open page may warn about Claude Code as well)
    const banner = page.locator(".banners .banner-warning");
    await banner.waitFor();
    assert.match(await banner.textContent(), /The old file is kept at .*config\.json\.damaged-/);
    await lookAt(page, "state-notice");
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await page.waitForFunction(() => !document.querySelector(".banners .banner-warning"));
    await page.reload();
    await connected(page);
    await page.waitForFunction(() => globalThis.__quillmere.model.services.named("settings").store.get().settings !== undefined);
    assert.equal(await page.locator(".banners .banner-warning").count(), 0, "dismissed for good");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("an opened project is entered, kept across a reload, and what this host lacks says nothing", async () => {
    const { context, page, errors } = await newPage(browser);
    await page.goto(`${base}#token=${token}`);
    await connected(page);
    const p = await page.evaluate((dir) => globalThis.__quillmere.model.openProject(dir), projectDir);
    assert.equal(p.name, "docs-site");
    await page.waitForFunction((id) => globalThis.__quillmere.model.store.get().projectId === id, p.id);
    assert.equal(await page.evaluate(() => localStorage.getItem("quillmere.project")), p.id);
    await page.reload();
    await connected(page);
    await page.waitForFunction((id) => globalThis.__quillmere.model.store.get().projectId === id, p.id);
    await page.locator(".toolbar .chip-button .chip-text").first().waitFor();
    assert.equal(await page.locator(".toolbar .chip-button .chip-text").first().textContent(), "docs-site");
    // A whole reload, every answer in: none of them says anything.
    await page.evaluate(() => globalThis.__quillmere.model.reload());
    assert.equal(await page.locator(".toast").count(), 0, "no notice for methods this host does not have");
    await lookAt(page, "connected");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("settings are saved on the host and the accent follows them", async () => {
    const { context, page } = await newPage(browser);
    await page.goto(`${base}#token=${token}`);
    await connected(page);
    await page.waitForFunction(() => globalThis.__quillmere.model.services.named("settings").store.get().settings.todo !== undefined);
    await page.waitForFunction(() => globalThis.__quillmere.model.services.named("settings").readNow());
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.services.named("settings").save({ accent: "#56c2a8" })), true);
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--bl")), "#56c2a8");
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.services.named("settings").save({ accent: "#e0609a" })), false);
    assert.equal(await toastText(page), "That accent colour is not available");
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.services.named("settings").store.get().settings.accent), "#56c2a8", "the refused change was put back");
    await page.reload();
    await connected(page);
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--bl") === "#56c2a8");
    await page.evaluate(() => globalThis.__quillmere.model.services.named("settings").save({ accent: "#5b83ff" }));
    await context.close();
  });

  test("a lost host shows the lost-connection dialog; a restarted one asks for its new address", async () => {
    const { context, page, errors } = await newPage(browser);
    await page.goto(`${base}#token=${token}`);
    await connected(page);
    const addr = new URL(base).host;
    await host.stop();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.match(await dialog.locator(".dialog-title").textContent(), /^Lost connection to /);
    await page.waitForFunction(() => /Your sessions are still running there\. Reconnecting, attempt \d+\./.test(document.querySelector("#lost-text")?.textContent ?? ""));
    await lookAt(page, "lost");
    // The same address, a new token.
    host = startHost({ addr, home: host.home });
    const again = await host.ready;
    assert.notEqual(again.token, token);
    await page.evaluate(() => globalThis.__quillmereLink.retryNow());
    await page.getByRole("textbox", { name: "New address" }).waitFor({ timeout: 30000 });
    assert.match(await page.locator("#lost-text").textContent(), /^Quillmere was restarted on that machine/);
    await page.getByRole("textbox", { name: "New address" }).fill("http://example.org/#token=x");
    await page.getByRole("button", { name: "Connect" }).click();
    assert.equal(await page.locator("#address-error").textContent(), `Paste the full address, starting ${new URL(base).origin}/. If the address has changed, copy your unsaved text first.`);
    await lookAt(page, "lost-token");
    await page.getByRole("textbox", { name: "New address" }).fill(`${again.base}#token=${again.token}`);
    await page.getByRole("button", { name: "Connect" }).click();
    await connected(page);
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quillmere.token")), again.token);
    ({ base, token } = again);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
