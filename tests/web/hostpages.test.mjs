// The Notifications, Audit log and Updates settings pages in Debian's Chromium.
// Against the real host: the audit log prefilled in the test home with its
// devices (lines, who, the filter, the event choice, the download, revoking
// from an entry); the updates page on the v1.0.38 test flavour with the stand-in
// download site, and sessions of the real Claude Code against the stand-in
// model; the notification switches and the browser's permission. Against a
// scripted host (this host build has no push methods yet): the push table for a
// window at the machine and for a watch device, and "Push to this device" with
// a test worker at "/sw.js" and a stand-in push service in the page. Every page
// and the dialog are screenshotted at desk and phone widths; axe-core finds
// nothing serious or critical.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model, claudeEnv, claudeHome, noClaude, text, toolUse } from "./claudekit.mjs";
import { scriptedHost } from "./scripted.mjs";
import { DESK, PHONE, browserSuite, newPage, noBrowser, noClient, noHost, repo, startHost, until } from "./support.mjs";

const suite = browserSuite();
const hostDir = process.env.QM_HOST_BIN ? join(process.env.QM_HOST_BIN, "../../../..") : join(repo, "build/asan");
const flavour = join(hostDir, "tests/release/v1.0.38/quillmere");
const noFlavour = existsSync(flavour) ? false : `the v1.0.38 test flavour is not built (${flavour})`;

// Screenshots at both widths; at the phone's the desk layout is kept, as the
// phone's More opens these pages in it.
// `show` names an element scrolled into view at each width.
async function lookAtBoth(page, name, show) {
  await page.evaluate(() => globalThis.__quillmere.model.store.set({ fullIde: true }));
  for (const size of [["desk", DESK], ["phone", PHONE]]) {
    await page.setViewportSize(size[1]);
    if (show !== undefined) await page.locator(show).first().scrollIntoViewIfNeeded();
    await suite.lookAt(page, name, [size]);
  }
}

async function openPage(base, token, pageId, opts = {}) {
  const { context, page, errors } = await newPage(suite.browser, opts);
  await page.goto(`${base}#token=${token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await page.evaluate((p) => globalThis.__quillmere.model.openSettings(p), pageId);
  await page.getByRole("searchbox", { name: "Search settings" }).waitFor({ timeout: 15000 });
  return { context, page, errors };
}

const cells = (page) => page.evaluate(() => [...document.querySelectorAll(".audit-table tbody tr")].map((tr) => [...tr.querySelectorAll("td")].slice(1).map((td) => td.textContent)));

// ---- the audit log ----

const b64 = (n) => randomBytes(n).toString("base64");
const device = (id, name, more = {}) => ({
  id, name, role: "watch", mldsa: b64(2592), ed25519: b64(32), addedAt: "2026-12-01T10:00:00Z", verifiedAt: "2026-12-01T10:05:00Z",
  addedBy: "shell", routeId: "", routeHash: "", ...more,
});
const PIXEL = "a1a1a1a1a1a1a1a1";
const line = (action, target, outcome, more = {}) => JSON.stringify({ time: new Date(Date.now() - 60_000).toISOString(), action, ...(target ? { target } : {}), outcome, ...more });

describe("the audit log against the host", { skip: noHost || noBrowser || noClient }, () => {
  let host;
  let base;
  let token;
  let data;
  before(async () => {
    host = startHost({
      prepare(dir) {
        data = dir;
        writeFileSync(join(dir, "devices.json"), JSON.stringify({ devices: [device(PIXEL, "Pixel"), device("b2b2b2b2b2b2b2b2", "Twin"), device("c3c3c3c3c3c3c3c3", "Twin")] }));
        writeFileSync(join(dir, "audit.jsonl.1"), JSON.stringify({ time: "2026-11-02T09:00:00Z", deviceId: "shell", action: "pair_link", outcome: "ok" }) + "\n");
        writeFileSync(
          join(dir, "audit.jsonl"),
          [
            line("verify", "Pixel", "ok", { deviceId: "shell" }),
            line("verify", "Pixel", "refused", { deviceId: "shell" }),
            line("role", "Pixel", "owner", { deviceId: "e1e1e1e1e1e1e1e1" }),
            line("connect", "Pixel", "ok", { deviceId: PIXEL, count: 3 }),
            line("verify", "Twin", "ok", { deviceId: "shell" }),
          ].join("\n") + "\n",
        );
      },
    });
    ({ base, token } = await host.ready);
  });
  after(async () => {
    await host?.stop();
    host?.cleanup();
  });

  test("entries read as who did what; the filter, the event choice, the download and a revoke from an entry", async () => {
    const { context, page, errors } = await openPage(base, token, "audit");
    await page.locator(".audit-table").waitFor({ timeout: 15000 });
    const machine = await page.evaluate(() => globalThis.__quillmere.model.machine);
    const shell = `${machine} shell`;
    const all = [
      [shell, "Made a pairing link", ""],
      [shell, "Verified Pixel", "Revoke..."],
      [shell, "Verified Pixel (refused)", ""],
      ["a removed device", "Set Pixel to Owner", "Revoke..."],
      ["Pixel", "Pixel connected, 3 times", ""],
      [shell, "Verified Twin", ""],
    ];
    const sorted = (rows) => [...rows].sort((a, b) => a[1].localeCompare(b[1]));
    assert.deepEqual(sorted(await cells(page)), sorted(all));
    await lookAtBoth(page, "settings-audit");
    await page.setViewportSize(DESK);

    // A filter that matches only the "Who" keeps the entry.
    const filter = page.getByRole("searchbox", { name: "Filter" });
    await filter.fill(`  ${machine.toUpperCase()} `);
    assert.deepEqual(sorted(await cells(page)), sorted(all.filter((r) => r[0] === shell)));
    await filter.fill("no such thing");
    await page.getByText("No events match.").waitFor();
    await lookAtBoth(page, "settings-audit-none");
    await page.setViewportSize(DESK);
    await page.getByRole("button", { name: "Clear filters" }).click();
    await until(page, (n) => document.querySelectorAll(".audit-table tbody tr").length === n, all.length, "every entry back");
    assert.equal(await filter.inputValue(), "");

    // One kind of event: the host reads only those.
    await page.getByRole("combobox", { name: "Events" }).selectOption({ label: "Role changes" });
    await until(page, () => document.querySelectorAll(".audit-table tbody tr").length === 1, undefined, "only the role change");
    assert.deepEqual(await cells(page), [["a removed device", "Set Pixel to Owner", "Revoke..."]]);
    await page.getByRole("combobox", { name: "Events" }).selectOption({ label: "Account deleted" });
    await page.getByText("No events match.").waitFor();
    await page.getByRole("combobox", { name: "Events" }).selectOption({ label: "All events" });
    await until(page, (n) => document.querySelectorAll(".audit-table tbody tr").length === n, all.length, "every entry back");

    // The download holds both files' bytes.
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download the audit log" }).click()]);
    assert.equal(download.suggestedFilename(), "audit.jsonl");
    const got = readFileSync(await download.path());
    assert.deepEqual(got, Buffer.concat([readFileSync(join(data, "audit.jsonl.1")), readFileSync(join(data, "audit.jsonl"))]));

    // Revoking from an entry: the device goes, and the log is read again.
    await page.getByRole("button", { name: "Revoke Pixel" }).first().click();
    const dialog = page.getByRole("dialog", { name: 'Revoke "Pixel"?' });
    await dialog.getByText("It disconnects at once, and can come back only by pairing again.").waitFor();
    await lookAtBoth(page, "settings-audit-revoke");
    await page.setViewportSize(DESK);
    await dialog.getByRole("button", { name: "Revoke", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await until(page, () => [...document.querySelectorAll(".audit-what")].some((td) => td.textContent === "Revoked Pixel"), undefined, "the revoke logged and read");
    assert.equal(await page.getByRole("button", { name: "Revoke Pixel" }).count(), 0, "no device of that name is listed now");
    const who = (await cells(page)).find((r) => r[1] === "Pixel connected, 3 times")?.[0];
    assert.equal(who, "a removed device");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// ---- the updates page and notification switches ----

function startSite() {
  const dir = mkdtempSync(join(tmpdir(), "qm-site-"));
  mkdirSync(join(dir, "www/site"), { recursive: true });
  writeFileSync(join(dir, "www/site/latest.json"), JSON.stringify({ version: "v1.0.39" }));
  // No signed manifest on the site, so the release list names the release; it has no files.
  mkdirSync(join(dir, "www/api/repos/quillmere/quillmere"), { recursive: true });
  writeFileSync(join(dir, "www/api/repos/quillmere/quillmere/releases"), JSON.stringify([{ tag_name: "v1.0.39", draft: false, body: "", html_url: "https://example.invalid/v1.0.39", assets: [] }]));
  const proc = spawn("node", [join(repo, "tests/release/site.mjs"), dir], { stdio: "ignore" });
  return {
    dir,
    async url() {
      const end = Date.now() + 15000;
      while (!existsSync(join(dir, "port")) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      return `http://127.0.0.1:${readFileSync(join(dir, "port"), "utf8").trim()}`;
    },
    stop() {
      proc.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe("the updates page on the test flavour, with sessions of Claude Code", { skip: noHost || noBrowser || noClient || noFlavour || noClaude }, () => {
  let host;
  let base;
  let token;
  let site;
  const model = new Model();
  let work;
  before(async () => {
    site = startSite();
    const url = await site.url();
    await model.start();
    const home = mkdtempSync(join(tmpdir(), "qm-web-updates-"));
    work = join(home, "work", "app");
    mkdirSync(work, { recursive: true });
    const env = { ...claudeEnv(model, claudeHome(home, [work])), QUILLMERE_TEST_SITE: `${url}/site`, QUILLMERE_TEST_MIRROR: `${url}/mirror`, QUILLMERE_TEST_API: `${url}/api` };
    // A copy of the flavour in the home: an install may replace it.
    mkdirSync(join(home, "bin"));
    writeFileSync(join(home, "bin/quillmere"), readFileSync(flavour), { mode: 0o755 });
    host = startHost({ home, env, program: join(home, "bin/quillmere") });
    ({ base, token } = await host.ready);
  });
  after(async () => {
    await host?.stop();
    host?.cleanup();
    await model.stop();
    site?.stop();
  });

  test("the summary after a check, a failed install, a restart that waits for busy sessions, and the quit confirmation", async () => {
    // A new host has logged nothing yet.
    const { context, page, errors } = await openPage(base, token, "audit");
    await page.getByText("Nothing logged yet.").waitFor();
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("updates"));
    const version = page.locator(".update-version");
    await version.waitFor({ timeout: 15000 });
    assert.equal(await version.textContent(), "1.0.38");
    assert.equal(await page.getByRole("heading", { name: "This machine" }).count(), 1, "a window at the machine");
    await page.getByRole("button", { name: "Check now" }).click();
    await until(page, () => document.querySelector(".update-version")?.textContent === "1.0.38, 1.0.39 available", undefined, "the release found").catch(async (e) => {
      throw new Error(`${e.message}: ${await page.locator(".settings-body").textContent()}; the site saw ${readFileSync(join(site.dir, "seen.jsonl"), "utf8")}`);
    });
    await lookAtBoth(page, "settings-updates");
    await page.setViewportSize(DESK);

    // Sessions: one working on a slow reply, one waiting for a permission.
    model.respond = (body) => {
      const said = JSON.stringify(body.messages ?? []);
      if (said.includes("SLOW")) return text("Working on it, slowly. ".repeat(20), 1500);
      if (said.includes("ASK") && !said.includes("tool_result")) return toolUse("Bash", { command: "echo hi > made.txt", description: "Make a file" });
      return text("Done.");
    };
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), work)).id;
    for (const [name, prompt] of [["slow", "SLOW please"], ["asker", "ASK please"]])
      await page.evaluate(([p, n, t]) => globalThis.__quillmere.model.host.call("sessions.start", { projectId: p, checkout: "", name: n, prompt: t }), [projectId, name, prompt]);
    const states = () => page.evaluate(() => (globalThis.__quillmere.model.services.named("sessions").store.get().sessions ?? []).map((s) => s.state).sort());
    const end = Date.now() + 90_000;
    let seen = await states();
    while (Date.now() < end && JSON.stringify(seen) !== JSON.stringify(["waiting", "working"])) {
      await new Promise((r) => setTimeout(r, 200));
      seen = await states();
    }
    assert.deepEqual(seen, ["waiting", "working"], "one session working, one waiting");
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("updates"));

    await page.getByRole("button", { name: "Restart Quillmere" }).click();
    const restart = page.getByRole("dialog", { name: `Restart Quillmere on ${await page.evaluate(() => globalThis.__quillmere.model.machine)}?` });
    await restart.getByText("1 session is working and 1 is waiting on you. Their current turns will be lost. Open sessions start again once Quillmere is back.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel", "Cancel has the focus");
    await lookAtBoth(page, "settings-updates-restart");
    await page.setViewportSize(DESK);
    await restart.getByRole("button", { name: "Wait until idle" }).click();
    await restart.waitFor({ state: "detached" });
    const waiting = page.getByRole("status", { name: "Will restart when idle" });
    await waiting.waitFor();
    const disabled = await page.getByRole("button", { name: "Check now" }).getAttribute("title");
    assert.equal(disabled, "Wait for the current step to finish");
    await waiting.getByRole("button", { name: "Cancel the restart" }).click();
    await waiting.waitFor({ state: "detached" });

    // Installing a release whose files the site does not have fails and says nothing changed.
    await page.getByRole("button", { name: "Install and restart" }).click();
    const update = page.getByRole("dialog", { name: /^Update Quillmere on .* to 1\.0\.39 and restart\?$/ });
    await update.getByRole("button", { name: "Update and restart" }).click();
    // The host answers with the failure, which stays in the dialog, and tells the failed state.
    const failed = page.getByRole("alert", { name: "Update failed" });
    await failed.waitFor({ timeout: 60000 });
    assert.match(await failed.textContent(), /^Update failed.+\. Nothing was changed\.$/);
    await update.locator(".field-error").waitFor();
    await update.getByRole("button", { name: "Cancel" }).click();
    await update.waitFor({ state: "detached" });
    await lookAtBoth(page, "settings-updates-failed");
    await page.setViewportSize(DESK);

    // The desktop window's quit command opens the quit confirmation at once.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("quillmere:command", { detail: { kind: "quit" } })));
    const quit = page.getByRole("dialog", { name: "Quit Quillmere on this machine?" });
    await quit.getByText("1 session is working and 1 is waiting on you. Their current turns will be lost. The sessions running now start again the next time Quillmere starts.").waitFor();
    await quit.getByRole("button", { name: "Cancel" }).click();

    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the notification switches keep their choices on the device; the browser's permission decides the browser switch", async () => {
    const granted = await openPage(base, token, "notifications");
    const { page } = granted;
    await granted.context.grantPermissions(["notifications"], { origin: base });
    const sw = (name) => page.getByRole("switch", { name });
    await sw("Notice in this window when a session is waiting").waitFor();
    await page.getByRole("heading", { name: "Push to devices" }).waitFor();
    assert.equal(await sw("Browser notification").getAttribute("aria-checked"), "false");
    await sw("Also when a session finishes its turn").click();
    await sw("Browser notification").click();
    await until(page, () => document.querySelector('[role="switch"][aria-checked="true"]') !== null && JSON.parse(localStorage.getItem("quillmere.notify") ?? "{}").browser === true, undefined, "browser notifications on");
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("quillmere.notify"))), { inApp: true, browser: true, finished: true, helpers: true, names: false });
    await page.getByRole("button", { name: "Send test notification" }).click();
    await page.getByText("Sent.", { exact: true }).waitFor();
    await lookAtBoth(granted.page, "settings-notifications");
    await granted.context.close();

    // Blocked in the browser: the switch is off and says why.
    const denied = await openPage(base, token, "notifications", { context: { permissions: [] } });
    await denied.page.evaluate(() => Object.defineProperty(Notification, "permission", { get: () => "denied" }));
    await denied.page.evaluate(() => globalThis.__quillmere.model.openSettings("general"));
    await denied.page.evaluate(() => globalThis.__quillmere.model.openSettings("notifications"));
    const blocked = denied.page.getByRole("switch", { name: "Browser notification" });
    await blocked.waitFor();
    assert.equal(await blocked.getAttribute("aria-disabled"), "true");
    assert.equal(await blocked.getAttribute("title"), "Notifications are blocked. Allow them in your browser settings.");
    assert.equal(await denied.page.getByRole("button", { name: "Send test notification" }).count(), 0);
    assert.deepEqual([...granted.errors, ...denied.errors], []);
    await denied.context.close();
  });
});

// ---- push, against a scripted host ----

// A P-256 public key as the relay gives it, and another one.
const KEY = "BClOc5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wn-kye4TOF2Cp8zxFjtgharP9Bk-Y4it0vccQWaLsNX6H0QA";
const OTHER_KEY = "BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM";
const kinds = (more = {}) => ({ waiting: true, finished: false, error: true, helpers: true, limited: true, ...more });

// The test worker at "/sw.js": shows the fixed notification for every push.
const WORKER = `self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("push", (e) => e.waitUntil(self.registration.showNotification("Quillmere", { body: "Something needs you", tag: "quillmere-waiting" })));
`;

// A stand-in push service in the page: the real worker registration, with a
// push manager that keeps subscriptions per scope and logs what was asked.
function standInPush() {
  const state = (globalThis.__push = { byScope: {}, log: [], n: 0 });
  const make = (scope, key, endpoint) => ({
    endpoint,
    options: { userVisibleOnly: true, applicationServerKey: key },
    async unsubscribe() {
      state.log.push(["unsubscribe", endpoint]);
      delete state.byScope[scope];
      return true;
    },
  });
  state.seed = (scope, keyText) => {
    const bytes = Uint8Array.from(atob(keyText.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
    state.byScope[new URL(scope, location.href).href] = make(new URL(scope, location.href).href, bytes.buffer, "https://fcm.googleapis.com/fcm/send/earlier");
  };
  Object.defineProperty(ServiceWorkerRegistration.prototype, "pushManager", {
    configurable: true,
    get() {
      const scope = this.scope;
      return {
        getSubscription: async () => state.byScope[scope] ?? null,
        subscribe: async (o) => {
          const endpoint = `https://fcm.googleapis.com/fcm/send/standin-${++state.n}`;
          state.log.push(["subscribe", endpoint, o.userVisibleOnly === true]);
          const s = make(scope, new Uint8Array(o.applicationServerKey).slice().buffer, endpoint);
          state.byScope[scope] = s;
          return s;
        },
      };
    },
  });
}

describe("push to devices against a scripted host", { skip: noBrowser || noClient }, () => {
  let host;
  let worker;
  before(async () => {
    worker = mkdtempSync(join(tmpdir(), "qm-sw-"));
    writeFileSync(join(worker, "sw.js"), WORKER);
    host = await scriptedHost(
      {
        "push.status": () => host.push,
        "push.set": (p) => {
          if (host.failSet) return { error: { code: "unavailable", message: "the relay is not reachable" } };
          const d = host.push.devices.find((x) => x.id === p.id);
          if (d) d.kinds = p.kinds;
          return {};
        },
        "push.test": () => ({}),
        "host.updateStatus": () => ({ current: "v1.0.38", versions: ["v1.0.39", "v1.0.38"], latest: "v1.0.39", available: true, staged: "v1.0.38", phase: "idle", working: 0, open: 0, local: false }),
        "push.subscribe": (p) => {
          host.push.devices.push({ id: host.push.self, name: "This phone", kinds: p.kinds });
          return {};
        },
        "push.unsubscribe": () => {
          host.push.devices = host.push.devices.filter((d) => d.id !== host.push.self);
          return {};
        },
      },
      { "sw.js": join(worker, "sw.js") },
    );
  });
  after(() => {
    host?.close();
    rmSync(worker, { recursive: true, force: true });
  });
  const reset = (role, self, key = KEY) => {
    host.hello = { ...host.hello, role };
    host.failSet = false;
    host.requests.length = 0;
    host.push = {
      key,
      self,
      devices: [
        { id: "d1", name: "Phone", kinds: kinds() },
        { id: "d2", name: "Tablet", kinds: kinds({ helpers: false }) },
      ],
    };
  };
  const pushPage = async (opts = {}, machineId) => {
    const { context, page, errors } = await newPage(suite.browser, opts);
    await page.addInitScript(standInPush);
    await page.goto(`${host.base}#token=t`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    if (machineId !== undefined) await page.evaluate((m) => (globalThis.__quillmere.model.machineId = m), machineId);
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("notifications"));
    await page.getByRole("heading", { name: "Push to devices" }).waitFor({ timeout: 15000 });
    return { context, page, errors };
  };
  // "Push to this device" checked or not, once the status is read again.
  const selfSwitch = (page, want) =>
    until(page, (w) => [...document.querySelectorAll('[role="switch"]')].some((s) => s.closest(".setting-row")?.querySelector(".setting-label")?.textContent === "Push to this device" && s.getAttribute("aria-checked") === w), want, `"Push to this device" ${want === "true" ? "on" : "off"}`);
  const switchState = (page, name) => page.getByRole("switch", { name }).evaluate((b) => [b.getAttribute("aria-checked"), b.getAttribute("aria-disabled") === "true"]);

  test("a window at the machine sets and tests every row and shows no switch of its own; a failure is shown under the table", async () => {
    reset("owner", "");
    const { context, page, errors } = await pushPage();
    assert.equal(await page.getByRole("switch", { name: "Push to this device" }).count(), 0);
    assert.deepEqual(await page.locator(".push-table thead th").allTextContents(), ["Device", "Waiting", "Finished", "Helper done", "Error", "Out of Claude usage", "Actions"]);
    for (const name of ["Phone", "Tablet"])
      for (const k of ["Waiting", "Finished", "Helper done", "Error", "Out of Claude usage"]) assert.equal((await switchState(page, `${k} on ${name}`))[1], false, `${k} on ${name} can change`);
    assert.deepEqual(await switchState(page, "Helper done on Tablet"), ["false", false]);
    await page.getByRole("switch", { name: "Finished on Phone" }).click();
    await until(page, () => document.querySelector('[aria-label="Finished on Phone"]')?.getAttribute("aria-checked") === "true", undefined, "the change read back");
    assert.deepEqual(host.sent("push.set").map((r) => r.params), [{ id: "d1", kinds: kinds({ finished: true }) }]);
    await page.getByRole("button", { name: "Send test to Tablet" }).click();
    await page.getByText("Test sent.").waitFor();
    assert.deepEqual(host.sent("push.test").map((r) => r.params), [{ id: "d2" }]);
    await lookAtBoth(page, "settings-notifications-push", ".push-table");
    await page.setViewportSize(DESK);

    host.failSet = true;
    const reads = host.sent("push.status").length;
    await page.getByRole("switch", { name: "Error on Tablet" }).click();
    await page.getByRole("alert").filter({ hasText: "The relay is not reachable" }).waitFor();
    await until(page, () => document.querySelector('[aria-label="Error on Tablet"]')?.getAttribute("aria-checked") === "true", undefined, "the table as the host has it");
    // the read again may come after the table shows the host's value
    for (const end = Date.now() + 10_000; host.sent("push.status").length <= reads && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
    assert.ok(host.sent("push.status").length > reads, "the status read again after the failure");

    // The toast's "Notification settings" opens the dialog with the recent notices.
    await page.evaluate(() => globalThis.__quillmere.model.say("Docs is waiting"));
    await page.getByRole("group", { name: "Notice" }).getByRole("button", { name: "Notification settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Notifications" });
    await dialog.getByText("Docs is waiting", { exact: true }).waitFor();
    assert.equal(await dialog.getByRole("heading", { name: "Recent" }).count(), 1);
    assert.equal(await dialog.getByRole("switch", { name: "Notice in this window when a session is waiting" }).count(), 1);
    await lookAtBoth(page, "notifications-dialog");
    await page.setViewportSize(DESK);
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a paired device's window: no This machine on the updates page; a staged copy of the running version is not news; a watch device reads no audit log", async () => {
    reset("owner", "d1");
    const { context, page, errors } = await pushPage();
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("updates"));
    const version = page.locator(".update-version");
    await version.waitFor();
    assert.equal(await version.textContent(), "1.0.38, 1.0.39 available");
    assert.equal(await page.getByRole("heading", { name: "This machine" }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Quit Quillmere" }).count(), 0);
    await page.getByRole("combobox", { name: "Install a version" }).selectOption("v1.0.38");
    assert.equal(await page.getByRole("button", { name: "Install and restart" }).getAttribute("title"), "That version is running");
    await context.close();

    reset("watch", "d1");
    const watch = await pushPage();
    // The status bar's device notice reads the list once; the audit page reads nothing of its own.
    for (const end = Date.now() + 10_000; host.sent("devices.list").length === 0 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
    const listed = host.sent("devices.list").length;
    await watch.page.evaluate(() => globalThis.__quillmere.model.openSettings("audit"));
    await watch.page.getByText("Only an Owner device can do this.", { exact: true }).waitFor();
    assert.equal(host.sent("devices.audit").length, 0, "no audit read");
    assert.equal(host.sent("devices.list").length, listed, "no device list read by the audit page");
    assert.deepEqual([...errors, ...watch.errors], []);
    await watch.context.close();
  });

  test("a watch device sees every row but changes and tests only its own", async () => {
    reset("watch", "d2");
    const { context, page, errors } = await pushPage();
    assert.deepEqual(await switchState(page, "Push to this device"), ["true", false]);
    for (const k of ["Waiting", "Finished", "Helper done", "Error"]) {
      assert.equal((await switchState(page, `${k} on Phone`))[1], true, `${k} on Phone`);
      assert.equal((await switchState(page, `${k} on Tablet`))[1], false, `${k} on Tablet`);
    }
    assert.equal(await page.getByRole("switch", { name: "Waiting on Phone" }).getAttribute("title"), "Only an Owner device can do this");
    assert.deepEqual(await page.getByRole("button", { name: /^Send test to / }).evaluateAll((l) => l.map((b) => b.getAttribute("aria-label"))), ["Send test to Tablet"]);
    await page.getByRole("switch", { name: "Waiting on Phone" }).click({ force: true });
    assert.equal(host.sent("push.set").length, 0, "a disabled switch asks nothing");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("turning push on ends a subscription made with another key, subscribes with the relay's and tells the host; off undoes it", async () => {
    reset("owner", "d3");
    const { context, page, errors } = await pushPage({ context: { permissions: ["notifications"] } }, "m1");
    const origin = new URL(host.base).origin;
    await page.evaluate((k) => globalThis.__push.seed("/push/m1/", k), OTHER_KEY);
    await page.getByRole("switch", { name: "Push to this device" }).click();
    await selfSwitch(page, "true");
    const log = await page.evaluate(() => globalThis.__push.log);
    assert.deepEqual(log, [
      ["unsubscribe", "https://fcm.googleapis.com/fcm/send/earlier"],
      ["subscribe", "https://fcm.googleapis.com/fcm/send/standin-1", true],
    ]);
    assert.deepEqual(host.sent("push.subscribe").map((r) => r.params), [{ endpoint: "https://fcm.googleapis.com/fcm/send/standin-1", kinds: kinds({ finished: false }) }]);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("quillmere.push"))), ["m1"]);
    const reg = await page.evaluate(async () => {
      const r = await navigator.serviceWorker.getRegistration("/push/m1/");
      return r && { scope: r.scope, script: r.active?.scriptURL, cache: r.updateViaCache };
    });
    assert.deepEqual(reg, { scope: `${origin}/push/m1/`, script: `${origin}/sw.js`, cache: "none" });

    // A push delivered to the registration through Chromium's push emulation shows the worker's notification.
    const cdp = await context.newCDPSession(page);
    // The registration made with the earlier key may still be listed until it is deleted: push to the newest live one.
    const ids = new Set();
    cdp.on("ServiceWorker.workerRegistrationUpdated", (e) => {
      for (const r of e.registrations.filter((r) => r.scopeURL === `${origin}/push/m1/`)) {
        ids.delete(r.registrationId);
        if (!r.isDeleted) ids.add(r.registrationId);
      }
    });
    await cdp.send("ServiceWorker.enable");
    const end = Date.now() + 10000;
    while (ids.size === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    const shown = async () => page.evaluate(async () => (await (await navigator.serviceWorker.getRegistration("/push/m1/")).getNotifications()).map((n) => [n.title, n.body, n.tag]));
    const until2 = Date.now() + 10000;
    let notes = [];
    let sentAt = 0;
    while (notes.length === 0 && Date.now() < until2) {
      if (Date.now() - sentAt > 2000) {
        await cdp.send("ServiceWorker.deliverPushMessage", { origin, registrationId: [...ids].at(-1), data: "" });
        sentAt = Date.now();
      }
      await new Promise((r) => setTimeout(r, 100));
      notes = await shown();
    }
    assert.deepEqual(notes, [["Quillmere", "Something needs you", "quillmere-waiting"]]);

    await page.getByRole("switch", { name: "Push to this device" }).click();
    await until(page, () => localStorage.getItem("quillmere.push") === "[]", undefined, "the host forgotten here");
    await selfSwitch(page, "false");
    assert.equal(host.sent("push.unsubscribe").length, 1);
    assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistration("/push/m1/")) === undefined), true, "the worker unregistered");
    assert.deepEqual((await page.evaluate(() => globalThis.__push.log)).at(-1), ["unsubscribe", "https://fcm.googleapis.com/fcm/send/standin-1"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("no push with a damaged key or without the permission", async () => {
    reset("owner", "d3", KEY.replace("-", "+"));
    const bad = await pushPage({}, "m1");
    await bad.page.getByText("Push needs remote access and a relay that supports it.", { exact: true }).waitFor();
    const sw = bad.page.getByRole("switch", { name: "Push to this device" });
    assert.equal(await sw.getAttribute("aria-disabled"), "true");
    await sw.click({ force: true });
    assert.deepEqual(await bad.page.evaluate(() => globalThis.__push.log), []);
    await bad.context.close();

    reset("owner", "d3");
    const denied = await pushPage({}, "m1");
    await denied.page.evaluate(() => (Notification.requestPermission = async () => "denied"));
    await denied.page.getByRole("switch", { name: "Push to this device" }).click();
    await denied.page.getByRole("alert").filter({ hasText: /^Notifications are blocked\. Allow them in your browser settings\.$/ }).waitFor();
    assert.equal(host.sent("push.subscribe").length, 0, "the host is told nothing");
    assert.deepEqual(await denied.page.evaluate(() => globalThis.__push.log), []);
    assert.deepEqual([...bad.errors, ...denied.errors], []);
    await denied.context.close();
  });
});
