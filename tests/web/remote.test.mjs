// The Remote and account page and the Devices page with their dialogs in
// Debian's Chromium against the real host and the stand-in relay: the relay
// changed and remote access turned on and off, a join code, the account's
// desktops and its deletion; a device on Node 24 that pairs through the relay
// while the link dialog is open, the link's countdown on a page clock, and the
// list's actions on a device list the host loads from its own file. A window
// on a paired device (not at the machine, or watch-only) is played by the
// scripted host, and so is one whose grants its passkey confirms in Chromium's
// virtual authenticator. Every page and dialog is screenshotted at desk and phone
// widths; axe-core finds nothing serious or critical.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { scriptedHost } from "./scripted.mjs";
import { DESK, PHONE, browserSuite, newPage, noBrowser, noClient, noHost, pauseSoon, repo, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const both = [["desk", DESK], ["phone", PHONE]];
const node24 = process.env.QM_NODE24 ?? join(repo, "tests/oracle/node_modules/.bin/node");
const labels = process.env.QM_LABELS ?? join(repo, "build/asan/tests/secure/labels.json");
const noDevice = existsSync(node24) && existsSync(labels) ? false : `the Node 24 device needs ${node24} and ${labels}`;

// ---- the stand-in relay and the device ----

async function startRelay() {
  const proc = spawn(node24, [join(repo, "tests/relay/relay.mjs")], {
    env: { ...process.env, RELAY_CREDENTIAL: "cred-1", NODE_PATH: join(repo, "web/node_modules") },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise((res, rej) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const i = out.indexOf("\n");
      if (i >= 0) res(JSON.parse(out.slice(0, i)).port);
    });
    proc.on("exit", (c) => rej(new Error(`the relay ended (${c})`)));
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async set(what, body) {
      const r = await fetch(`${url}/_test/${what}`, { method: "POST", body: JSON.stringify(body) });
      assert.ok(r.ok, `the relay took ${what}`);
    },
    journal: async () => (await fetch(`${url}/_test/journal`)).json(),
    stop: () => proc.stdin.end(),
  };
}

// tests/secure/device.mjs with its command line on a socket of its own.
async function startDevice() {
  const dir = mkdtempSync(join(tmpdir(), "qm-device-"));
  const path = join(dir, "control");
  const server = net.createServer();
  await new Promise((r) => server.listen(path, r));
  const accepted = new Promise((r) => server.once("connection", r));
  const child = net.connect(path);
  await new Promise((r) => child.once("connect", r));
  const ours = await accepted;
  const proc = spawn(node24, [join(repo, "tests/secure/device.mjs"), labels], {
    env: { ...process.env, NODE_PATH: join(repo, "web/node_modules") },
    stdio: ["ignore", child, "inherit"],
  });
  child.destroy();
  let buf = "";
  const waiting = [];
  ours.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  return {
    do: (cmd) =>
      new Promise((res) => {
        waiting.push(res);
        ours.write(JSON.stringify(cmd) + "\n");
      }),
    stop() {
      ours.destroy();
      server.close();
      proc.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The device's next message from the host, past keepalives.
async function nextMessage(dev) {
  for (;;) {
    const r = await dev.do({ op: "read" });
    assert.ok(r.record !== undefined, JSON.stringify(r));
    if (r.record !== "") return JSON.parse(Buffer.from(r.record, "base64").toString());
  }
}

// Pairs a device through the link's rendezvous on the relay: it answers once
// the host has listed it as pending.
async function pairDevice(relay, link, name) {
  const m = /#1\.([\w-]{22})\.([\w-]{22})\.([\w-]{64})$/.exec(link);
  assert.ok(m, `a pairing link: ${link}`);
  const dev = await startDevice();
  await dev.do({ op: "keys" });
  const c = await dev.do({ op: "connect", url: `${relay.url}/_device/rendezvous?id=${m[1]}`, alpn: ["quillmere-pair/1"] });
  assert.equal(c.connected, true, JSON.stringify(c));
  // The channel's first records are the two bindings; the host ends a channel that skips its own.
  await dev.do({ op: "bind", withKey: true });
  const binding = await dev.do({ op: "host" });
  assert.equal(binding.verified, true, JSON.stringify(binding));
  await dev.do({ op: "send", json: { pair: { secret: m[2], name } } });
  assert.ok((await nextMessage(dev)).pending, "listed as pending");
  return dev;
}

// ---- a device list in the host's own file ----

const b64 = (n) => crypto.randomBytes(n).toString("base64");
const hexId = () => crypto.randomBytes(8).toString("hex");
const ago = (s) => new Date(Date.now() - s * 1000).toISOString().replace(/\.\d+Z$/, "Z");
function deviceRecord(id, name, more = {}) {
  return {
    id,
    name,
    role: "watch",
    mldsa: b64(2592),
    ed25519: b64(32),
    addedAt: ago(3600),
    verifiedAt: ago(3500),
    lastSeen: ago(300),
    addedBy: "shell",
    routeId: crypto.randomBytes(16).toString("base64url"),
    routeHash: crypto.randomBytes(48).toString("base64url"),
    ...more,
  };
}

const ids = { owner: hexId(), mail: hexId(), child: hexId(), blank: hexId(), long: hexId() };
const LONG = "L".repeat(65);
function deviceFile(dir) {
  const devices = [
    deviceRecord(ids.owner, "Ann's laptop", { role: "owner" }),
    deviceRecord(ids.mail, "Mail phone", { addedBy: "email" }),
    deviceRecord(ids.child, "Tablet", { addedBy: ids.owner, verifiedBy: ids.owner }),
    deviceRecord(ids.blank, "", {}),
    deviceRecord(ids.long, LONG, { lastSeen: ago(3 * 86400) }),
  ];
  writeFile(join(dir, "devices.json"), JSON.stringify({ devices, notices: [{ id: "n1", kind: "email", deviceId: ids.mail, device: "Mail phone", by: "email", at: ago(60) }] }, null, 2));
}

// ---- pages ----

async function settingsAt(base, token, pageId, init) {
  const { context, page, errors } = await newPage(suite.browser);
  if (init) await init(page);
  await page.goto(`${base}#token=${token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await page.evaluate((p) => globalThis.__quillmere.model.openSettings(p), pageId);
  await page.getByRole("searchbox", { name: "Search settings" }).waitFor({ timeout: 15000 });
  return { context, page, errors };
}

// Counts the page's calls of each method, and keeps their answers.
const COUNT = () => {
  const h = globalThis.__quillmere.model.host;
  const call = h.call.bind(h);
  globalThis.__calls = {};
  globalThis.__answers = {};
  h.call = async (method, params) => {
    globalThis.__calls[method] = (globalThis.__calls[method] ?? 0) + 1;
    const r = await call(method, params);
    globalThis.__answers[method] = r;
    return r;
  };
};
const calls = (page, method) => page.evaluate((m) => globalThis.__calls?.[m] ?? 0, method);
const dialog = (page, name) => page.getByRole("dialog", { name });
const switchOf = (page) => page.getByRole("switch", { name: "Remote access" });

// Whether the host serves remote access: a host without its wiring answers
// "remote.get" with "not in this version".
async function lacksRemote(h) {
  const { context, page } = await newPage(suite.browser);
  await page.goto(`${h.base}#token=${h.token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  const ok = await page.evaluate(() => globalThis.__quillmere.model.host.call("remote.get", {}).then(() => true, (e) => e.code !== "unavailable"));
  await context.close();
  return ok ? false : "this host does not serve remote access yet";
}

describe("remote access and devices against the host and the relay", { skip: noHost || noBrowser || noClient || noDevice }, () => {
  const h = suiteHost({ prepare: deviceFile });
  let relay;
  let noRemote = false;
  const devices = [];
  before(async () => {
    relay = await startRelay();
    noRemote = await lacksRemote(h);
  });
  after(() => {
    for (const d of devices) d.stop();
    relay?.stop();
  });

  test("the relay changed and back, remote access on, a join code that goes with it, off after the warning", async (t) => {
    if (noRemote) return t.skip(noRemote);
    const { context, page, errors } = await settingsAt(h.base, h.token, "remote");
    const machine = await page.evaluate(() => globalThis.__quillmere.model.machine);
    await page.getByText(`Off: no device can reach ${machine} from outside.`).waitFor();
    const create = page.getByRole("button", { name: "Create code" });
    assert.equal(await create.getAttribute("title"), "Turn remote access on first");
    await page.getByLabel("Join code from another desktop (optional)").waitFor();
    await page.getByLabel("Invite (optional)").waitFor();
    await suite.lookAt(page, "remote-off", both);

    const field = page.getByRole("textbox", { name: "Relay" });
    const was = await field.inputValue();
    await field.fill(relay.url);
    const change = page.getByRole("button", { name: "Change relay..." });
    await change.waitFor();
    await page.getByRole("button", { name: `Keep ${was}` }).waitFor();
    await field.fill(`  ${was} `);
    assert.equal(await change.count(), 0, "edited back, nothing to change");
    assert.equal(await page.getByRole("button", { name: `Keep ${was}` }).count(), 0);
    await field.fill(relay.url);
    await change.click();
    const ask = dialog(page, "Change relay?");
    await ask.getByText("Every device has to pair again.").waitFor();
    await suite.lookAt(page, "remote-relay-confirm", both);
    await ask.getByRole("button", { name: "Change relay" }).click();
    await page.getByText("Connected to the relay.").waitFor({ timeout: 20000 });
    assert.equal(await switchOf(page).getAttribute("aria-checked"), "true");
    assert.equal(await page.getByLabel("Join code from another desktop (optional)").count(), 0, "the fields go once it is on");

    await create.click();
    await page.getByText(/^Join code made\. It works once, until /).waitFor();
    await page.getByText("QUILLMERE_REMOTE_JOIN=JOIN-7Q2K quillmere remote enable").waitFor();
    await page.getByRole("img", { name: "QR code of the join code" }).waitFor();
    // One rectangle per run of dark modules, inside a square of N+8 units.
    const qr = await page.getByRole("img", { name: "QR code of the join code" }).evaluate((svg) => ({ box: svg.getAttribute("viewBox"), rects: svg.querySelectorAll("rect").length }));
    const rows = await page.evaluate(() => globalThis.__quillmere.model.host.call("remote.joinCode", {}).then((j) => j.qr));
    const runs = rows.reduce((n, r) => n + (r.match(/1+/g) ?? []).length, 0);
    assert.deepEqual(qr, { box: `0 0 ${rows.length + 8} ${rows.length + 8}`, rects: runs + 1 });
    await suite.lookAt(page, "remote-on", both);

    await switchOf(page).click();
    const off = dialog(page, "Turn remote access off?");
    await off.getByText("All remote devices disconnect.").waitFor();
    assert.equal(await off.getByText(/lose this connection/).count(), 0, "a window at the machine loses nothing");
    await suite.lookAt(page, "remote-off-confirm", both);
    await off.getByRole("button", { name: "Turn off" }).click();
    await page.getByText(`Off: no device can reach ${machine} from outside.`).waitFor();
    assert.equal(await page.getByText(/^Join code made/).count(), 0, "the join code goes with remote access");
    assert.equal(await page.getByText(/QUILLMERE_REMOTE_JOIN=/).count(), 0);
    await switchOf(page).click();
    await page.getByText("Connected to the relay.").waitFor({ timeout: 20000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a device that pairs while the link dialog is open turns it into its verify dialog, one pending before does not", async (t) => {
    if (noRemote) return t.skip(noRemote);
    // Remote access on again after the account went.
    const { context, page, errors } = await settingsAt(h.base, h.token, "devices");
    await page.evaluate((url) => globalThis.__quillmere.model.host.call("remote.set", { enabled: true, relay: url }), relay.url);
    // A pairing link is of use once the host holds its connection to the relay again.
    await until(page, () => globalThis.__quillmere.model.host.call("remote.get", {}).then((r) => r.connected), undefined, "the host connected to the relay");
    // One device pending before the dialog opens.
    const first = await page.evaluate(() => globalThis.__quillmere.model.host.call("devices.startPairing", {}));
    devices.push(await pairDevice(relay, first.url, "Early phone"));
    const table = page.locator(".device-table");
    await table.getByText("Early phone").waitFor();
    await page.getByRole("button", { name: "Pair a device" }).click();
    const pair = dialog(page, "Pair a new device?");
    await pair.getByText(/^A one-time link, and a QR code/).waitFor();
    await page.waitForTimeout(500);
    assert.equal(await pair.count(), 1, "the device pending before is not the one this link is for");
    await suite.lookAt(page, "devices-link-ask", both);
    await pair.getByRole("button", { name: "Make link" }).click();
    await pair.getByRole("img", { name: "QR code of the pairing link" }).waitFor();
    await pair.getByText(/^Works once\. Expires in (10:00|9:5\d)\.$/).waitFor();
    await suite.lookAt(page, "devices-link", both);
    const url = await pair.locator(".pair-url code").textContent();
    const late = await pairDevice(relay, url, "Ann's phone");
    devices.push(late);
    const verify = dialog(page, 'Verify "Ann\'s phone"?');
    await verify.getByText("That device must show this safety code:").waitFor({ timeout: 15000 });
    await verify.locator(".safety-group").first().waitFor();
    assert.equal(await verify.locator(".safety-group").count(), 8);
    assert.equal(await verify.getByRole("button", { name: "Verify" }).getAttribute("title"), "Tick the box first");
    await suite.lookAt(page, "devices-verify", both);
    await verify.getByLabel("The codes match").check();
    await verify.getByRole("button", { name: "Verify" }).click();
    const owner = dialog(page, 'Make "Ann\'s phone" an Owner?');
    await owner.getByText("You compared its safety code when you verified it.").waitFor();
    assert.deepEqual(await nextMessage(late), { verified: { role: "watch" } });
    await suite.lookAt(page, "devices-owner", both);
    await owner.getByRole("button", { name: "Cancel" }).click();
    // The early device went when the new link was made.
    await until(page, () => ![...document.querySelectorAll(".device-name")].some((e) => e.textContent.startsWith("Early phone")), undefined, "the early device gone");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the list's texts and actions: an e-mail device confirmed, names cut, revoking takes what it added, the notice dismissed", async () => {
    const { context, page, errors } = await settingsAt(h.base, h.token, "devices");
    const row = (name) => page.locator(".device-table tr", { has: page.locator(".device-name", { hasText: name }) });
    await row("Mail phone").waitFor();
    await row("unnamed device").waitFor();
    // The host keeps names of up to 64 characters; longer ones never show.
    assert.equal((await row("LLLL").locator(".device-name").textContent()).length <= 64, true);
    assert.equal(await row("LLLL").locator("td").nth(4).textContent(), "3 d");
    assert.match(await row("Mail phone").locator(".device-name").textContent(), /^Mail phone \(added by email\)$/);
    assert.equal(await row("Tablet").locator("td").nth(3).textContent(), "Ann's laptop");
    await suite.lookAt(page, "devices-page", both);

    const mail = row("Mail phone");
    await mail.getByRole("button", { name: "Compare codes, then make Owner Mail phone" }).waitFor();
    await mail.getByRole("button", { name: "Confirm Mail phone" }).click();
    const confirm = dialog(page, 'Confirm "Mail phone"?');
    assert.equal(await confirm.getByRole("button", { name: "Confirm" }).getAttribute("title"), "Tick the box first");
    await suite.lookAt(page, "devices-confirm", both);
    await confirm.getByLabel("The codes match").check();
    await confirm.getByRole("button", { name: "Confirm" }).click();
    // exact: "Compare codes, then make Owner Mail phone", there before the confirmation, holds this name too
    await mail.getByRole("button", { name: "Make Owner Mail phone", exact: true }).waitFor();
    assert.equal(await mail.getByRole("button", { name: "Confirm Mail phone" }).count(), 0);
    assert.equal(await mail.locator(".device-name").textContent(), "Mail phone");

    for (const [button, title, shot] of [
      ["Safety code of Tablet", "Safety code for Tablet", "devices-code"],
      ["Rename Tablet", "Rename device", "devices-rename"],
      ["Make Watch Ann's laptop", 'Make "Ann\'s laptop" a Watch device?', "devices-lower"],
    ]) {
      await page.getByRole("button", { name: button }).click();
      await dialog(page, title).waitFor();
      await suite.lookAt(page, shot, both);
      await dialog(page, title).getByRole("button", { name: /^(Cancel|Close)$/ }).click();
    }

    await page.getByRole("button", { name: "Revoke Ann's laptop" }).click();
    const revoke = dialog(page, 'Revoke "Ann\'s laptop"?');
    await revoke.getByText(/These devices it added are revoked too:/).waitFor();
    await revoke.getByRole("listitem").filter({ hasText: "Tablet" }).waitFor();
    assert.equal(await revoke.getByText("You will lose this connection.").count(), 0, "a window at the machine keeps its connection");
    await suite.lookAt(page, "devices-revoke", both);
    await revoke.getByRole("button", { name: "Revoke" }).click();
    await until(page, () => ![...document.querySelectorAll(".device-name")].some((e) => /^(Ann's laptop|Tablet)/.test(e.textContent)), undefined, "both revoked");

    // The status bar shows the newest notice; each dismissed one, for good on
    // this device, uncovers the one before (the devices paired above came later).
    const notice = page.locator(".status-notice");
    const mailNotice = "Mail phone was added by email.";
    await notice.waitFor();
    const shown = () => notice.locator("button").first().textContent();
    for (let i = 0; i < 8 && (await shown()) !== mailNotice; i++) {
      const was = await shown();
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await until(page, (t) => document.querySelector(".status-notice button")?.textContent !== t, was, "the next notice");
    }
    await notice.getByText(mailNotice).waitFor();
    await notice.getByRole("button", { name: "Dismiss" }).click();
    assert.equal(await notice.count(), 0);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("quillmere.notices.dismissed"))).at(-1), "n1");
    await page.reload();
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await page.locator(".statusbar").getByRole("button", { name: "Devices" }).click();
    const all = dialog(page, "Devices");
    await all.getByText("Mail phone").waitFor();
    assert.equal(await page.locator(".status-notice").count(), 0, "a dismissed notice stays dismissed");
    await suite.lookAt(page, "devices-dialog", both);
    await all.getByRole("button", { name: "Close" }).last().click();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// ---- windows on a paired device ----

const STATE = { enabled: true, connected: true, relay: "https://relay.example.com", local: false, account: { email: "ann@example.com", desktops: 1 } };
const dev = (id, name, more = {}) => ({ id, name, role: "watch", addedBy: "shell", addedAt: "2026-12-01T10:00:00Z", verifiedAt: "2026-12-01T10:01:00Z", safetyCode: ["11111", "22222", "33333", "44444", "55555", "66666", "77777", "88888"], fingerprint: `fp-${id}`, ...more });

describe("the pages in a window on a paired device", { skip: noBrowser || noClient }, () => {
  let host;
  let remote = STATE;
  before(async () => {
    host = await scriptedHost({
      "remote.get": () => remote,
      "remote.set": (p) => (remote = { ...remote, enabled: p.enabled }),
      "remote.desktops": () => ({ desktops: [{ id: "h1", name: "studio", online: true, self: true }] }),
      "devices.list": () => ({
        devices: [dev("aa01", "Ann's phone", { role: "owner" }), dev("aa02", "Pad", { addedBy: "aa01" }), dev("aa03", "Watch", { verifiedBy: "aa02" })],
        self: "aa03",
        notices: [],
        emailPairing: false,
      }),
    });
  });
  after(async () => {
    await host?.close();
  });

  test("with remote access on, turning it off warns of the lost connection; with it off, the switch cannot turn it on", async () => {
    remote = STATE;
    const { context, page, errors } = await settingsAt(host.base, "t", "remote");
    await page.getByText("You are connected to this one").waitFor();
    await switchOf(page).click();
    const off = dialog(page, "Turn remote access off?");
    await off.getByText("All remote devices disconnect. You are on one of them, so you will lose this connection. Only someone at studio can turn it on again.").waitFor();
    await suite.lookAt(page, "remote-device-off-confirm", both);
    await off.getByRole("button", { name: "Turn off" }).click();
    await page.getByText("Off: no device can reach studio until someone turns it on there.").waitFor();
    const sets = host.sent("remote.set").length;
    assert.equal(await switchOf(page).getAttribute("aria-disabled"), "true");
    await switchOf(page).click({ force: true });
    await page.waitForTimeout(300);
    assert.equal(host.sent("remote.set").length, sets, "a device cannot turn it on from outside");
    assert.equal(await page.getByRole("textbox", { name: "Relay" }).isDisabled(), true);
    await page.getByText("Only studio itself can change it.").waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("during a verification a hidden page makes no call; shown, it calls at once, then every 2 s", async () => {
    remote = { ...STATE, enabled: true, connected: false, local: true, account: null, verify: { url: "https://relay.example.com/verify", matchCode: "ABCD1234", expires: new Date(Date.now() + 600e3).toISOString() } };
    const { context, page, errors } = await settingsAt(host.base, "t", "remote", async (p) => {
      await p.clock.install();
      await p.addInitScript(() => {
        let shown = "visible";
        Object.defineProperty(document, "visibilityState", { get: () => shown, configurable: true });
        globalThis.__show = (v) => {
          shown = v;
          document.dispatchEvent(new Event("visibilitychange"));
        };
      });
    });
    await page.getByText("Waiting for your email to be verified.").waitFor();
    const link = page.getByRole("link", { name: "the relay's page" });
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.match(await link.getAttribute("rel"), /noopener/);
    await page.getByText("ABCD1234").waitFor();
    await suite.lookAt(page, "remote-verify", both);
    await page.evaluate(() => globalThis.__show("hidden"));
    const before = host.sent("remote.get").length;
    await page.clock.runFor(7000);
    assert.equal(host.sent("remote.get").length, before, "no call while hidden");
    await page.evaluate(() => globalThis.__show("visible"));
    await until(page, () => true);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(host.sent("remote.get").length, before + 1, "one call at once");
    await page.clock.runFor(2000);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(host.sent("remote.get").length, before + 2, "then one every 2 s");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("revoking this window's device, or the one that brought it in, warns of the lost connection", async () => {
    remote = STATE;
    const { context, page, errors } = await settingsAt(host.base, "t", "devices");
    await page.locator(".device-name", { hasText: "Watch (this device)" }).waitFor();
    for (const name of ["Watch", "Ann's phone"]) {
      await page.getByRole("button", { name: `Revoke ${name}` }).click();
      const d = dialog(page, `Revoke "${name}"?`);
      await d.getByText("You will lose this connection.").waitFor();
      await d.getByRole("button", { name: "Cancel" }).click();
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a watch-only window sees the list and the codes, but no action and no pair button", async () => {
    host.hello = { ...host.hello, role: "watch" };
    const asked = host.sent("remote.get").length;
    try {
      const { context, page, errors } = await settingsAt(host.base, "t", "devices");
      await page.locator(".device-name", { hasText: "Pad" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Pair a device" }).count(), 0);
      assert.equal(await page.getByRole("button", { name: /^(Revoke|Rename|Make|Verify|Confirm) / }).count(), 0);
      assert.equal(await page.getByRole("switch", { name: "Allow pairing by email" }).getAttribute("aria-disabled"), "true");
      assert.equal(host.sent("remote.get").length, asked, "a watch-only window asks nothing of remote access");
      await suite.lookAt(page, "devices-watch", both);
      await page.getByRole("button", { name: "Safety code of Pad" }).click();
      await dialog(page, "Safety code for Pad").getByText("11111").waitFor();
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      host.hello = { ...host.hello, role: "owner" };
    }
  });
});

// ---- the page's own rules, at the machine, against the scripted host ----

const QR = ["1110111", "1000001", "1011101", "0000000", "1111111", "0101010", "1100011"];

describe("the pages' rules at the machine", { skip: noBrowser || noClient }, () => {
  let host;
  let remote;
  let desktops;
  let list;
  let linkTTL = 600e3;
  before(async () => {
    host = await scriptedHost({
      "remote.get": () => remote,
      "remote.set": (p) => {
        if (p.relay) remote = { ...remote, relay: p.relay };
        remote = { ...remote, enabled: p.enabled, connected: p.enabled, account: p.enabled ? { email: "ann\u202e@example.com", desktops: desktops.length } : remote.account };
        return remote;
      },
      "remote.joinCode": () => ({ code: "JOIN-7Q2K", expiresAt: new Date(Date.now() + 600e3).toISOString(), qr: QR }),
      "remote.desktops": () => ({ desktops }),
      "remote.removeDesktop": (p) => {
        desktops = desktops.filter((d) => d.id !== p.id);
        return { left: false };
      },
      "remote.deleteAccount": () => ({ desktops: desktops.length }),
      "devices.list": () => list,
      "devices.startPairing": () => ({ url: "https://app.example.com/pair#1.x", expiresAt: new Date(Date.now() + linkTTL).toISOString(), qr: QR }),
      "devices.verify": () => ({}),
    });
  });
  after(async () => {
    await host?.close();
  });
  const fresh = () => {
    remote = { enabled: false, connected: false, relay: "https://relay.example.com", local: true, account: null };
    desktops = [
      { id: "h1", name: "studio", online: true, self: true },
      { id: "h2", name: "laptop", online: true, self: false },
      { id: "h3", name: "old box", online: false, self: false, lastSeen: "2026-12-01T10:00:00Z" },
      { id: "h4", name: "new box", online: false, self: false },
    ];
    list = { devices: [dev("bb01", "Old pending", { verifiedAt: undefined, pending: true })], self: "", notices: [], emailPairing: false };
  };

  test("an edited relay offers the change and the way back; on, a join code with its QR image goes when remote access goes", async () => {
    fresh();
    const { context, page, errors } = await settingsAt(host.base, "t", "remote");
    await page.getByText("Off: no device can reach studio from outside.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Create code" }).getAttribute("title"), "Turn remote access on first");
    await page.getByLabel("Join code from another desktop (optional)").fill("  JOIN-1 ");
    await suite.lookAt(page, "remote-off", both);
    const field = page.getByRole("textbox", { name: "Relay" });
    await field.fill("https://mine.example.com");
    const change = page.getByRole("button", { name: "Change relay..." });
    const keep = page.getByRole("button", { name: "Keep https://relay.example.com" });
    await change.waitFor();
    await keep.waitFor();
    await field.fill(" https://relay.example.com ");
    assert.equal(await change.count() + (await keep.count()), 0, "edited back, both go");
    await field.fill("https://mine.example.com");
    await keep.click();
    assert.equal(await field.inputValue(), "https://relay.example.com");
    await field.fill("https://mine.example.com ");
    await change.click();
    const ask = dialog(page, "Change relay?");
    await ask.getByText("Every device has to pair again.").waitFor();
    await suite.lookAt(page, "remote-relay-confirm", both);
    await ask.getByRole("button", { name: "Change relay" }).click();
    await page.getByText("Connected to the relay.").waitFor();
    assert.deepEqual(host.sent("remote.set").at(-1).params, { enabled: true, relay: "https://mine.example.com", join: "JOIN-1" });

    await page.getByRole("button", { name: "Create code" }).click();
    await page.getByText(/^Join code made\. It works once, until /).waitFor();
    await page.getByText("QUILLMERE_REMOTE_JOIN=JOIN-7Q2K quillmere remote enable").waitFor();
    const qr = await page.getByRole("img", { name: "QR code of the join code" }).evaluate((svg) => ({ box: svg.getAttribute("viewBox"), rects: [...svg.querySelectorAll("rect")].map((r) => [r.getAttribute("x"), r.getAttribute("y"), r.getAttribute("width")].join()) }));
    assert.equal(qr.box, "0 0 15 15");
    assert.deepEqual(qr.rects.slice(0, 4), ["0,0,15", "4,4,3", "8,4,3", "4,5,1"]);
    assert.equal(qr.rects.length, 1 + QR.reduce((n, r) => n + (r.match(/1+/g) ?? []).length, 0));
    await suite.lookAt(page, "remote-on", both);

    await switchOf(page).click();
    const off = dialog(page, "Turn remote access off?");
    await off.getByText("All remote devices disconnect.").waitFor();
    assert.equal(await off.getByText(/lose this connection/).count(), 0, "a window at the machine loses nothing");
    await suite.lookAt(page, "remote-off-confirm", both);
    await off.getByRole("button", { name: "Turn off" }).click();
    await page.getByText("Off: no device can reach studio from outside.").waitFor();
    assert.equal(await page.getByText(/Join code made|QUILLMERE_REMOTE_JOIN=/).count(), 0, "the join code goes with remote access");
    assert.deepEqual(host.sent("remote.set").at(-1).params, { enabled: false });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the desktops: reach texts, a removal moves the focus on; the account goes only on a trimmed delete", async () => {
    fresh();
    remote = { ...remote, enabled: true, connected: true, account: { email: "ann\u202e@example.com", desktops: 4 } };
    const { context, page, errors } = await settingsAt(host.base, "t", "remote");
    const lines = page.getByRole("list", { name: "Desktops on the account" });
    await lines.getByText("This desktop").waitFor();
    await lines.getByText("Online").waitFor();
    await lines.getByText("Not seen yet").waitFor();
    await lines.getByText(/^Last seen /).waitFor();
    await page.getByText("ann\\u{202e}@example.com").waitFor();
    await page.getByRole("button", { name: "Remove laptop" }).click();
    const rm = dialog(page, "Remove laptop from the account?");
    await rm.getByText("It can no longer be reached through the relay. The desktops and devices it added stay.").waitFor();
    await suite.lookAt(page, "remote-remove-desktop", both);
    await rm.getByRole("button", { name: "Remove" }).click();
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Remove old box", undefined, "the focus on the next line's remove button");
    await page.getByRole("button", { name: "Remove new box" }).click();
    await dialog(page, "Remove new box from the account?").getByRole("button", { name: "Remove" }).click();
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Remove old box", undefined, "the focus on the line before, the last one gone");

    await page.getByRole("button", { name: "Delete account" }).click();
    const del = dialog(page, "Delete the relay account?");
    await del.getByText("The relay account for ann\\u{202e}@example.com is deleted, with its 4 desktops, studio included.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
    const go = del.getByRole("button", { name: "Delete account" });
    const typed = del.getByLabel("Type delete to confirm");
    for (const t of ["", "Delete", "delete."]) {
      await typed.fill(t);
      assert.equal(await go.getAttribute("title"), "Type delete first", JSON.stringify(t));
      await typed.press("Enter");
    }
    assert.equal(host.sent("remote.deleteAccount").length, 0);
    await typed.fill(" delete ");
    assert.equal(await go.getAttribute("title") ?? "", "", "no reason left");
    await suite.lookAt(page, "remote-delete-account", both);
    await go.click();
    await until(page, () => document.activeElement?.getAttribute("role") === "switch", undefined, "the focus back on the switch");
    assert.deepEqual(host.sent("remote.deleteAccount").map((r) => r.params), [{ confirm: "delete" }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a device that pairs while the link dialog is open turns it into its verify dialog; one pending before does not", async () => {
    fresh();
    remote = { ...remote, enabled: true, connected: true };
    const { context, page, errors } = await settingsAt(host.base, "t", "devices");
    await page.locator(".device-name", { hasText: "Old pending" }).waitFor();
    await page.getByRole("button", { name: "Pair a device" }).click();
    const pair = dialog(page, "Pair a new device?");
    await pair.getByText(/^A one-time link, and a QR code/).waitFor();
    host.event("device.changed", dev("", ""));
    await page.waitForTimeout(400);
    assert.equal(await pair.count(), 1, "the device pending before is not the one");
    await suite.lookAt(page, "devices-link-ask", both);
    await pair.getByRole("button", { name: "Make link" }).click();
    await pair.getByRole("img", { name: "QR code of the pairing link" }).waitFor();
    await pair.getByText(/^Works once\. Expires in (10:00|9:5\d)\.$/).waitFor();
    await suite.lookAt(page, "devices-link", both);
    list = { ...list, devices: [...list.devices, dev("bb02", "Ann's phone", { verifiedAt: undefined, pending: true })] };
    host.event("device.changed", dev("", ""));
    const verify = dialog(page, 'Verify "Ann\'s phone"?');
    await verify.getByText("That device must show this safety code:").waitFor();
    assert.equal(await verify.locator(".safety-group").count(), 8);
    assert.equal(await verify.getByRole("button", { name: "Verify" }).getAttribute("title"), "Tick the box first");
    await suite.lookAt(page, "devices-verify", both);
    await verify.getByLabel("The codes match").check();
    await verify.getByRole("button", { name: "Verify" }).click();
    const owner = dialog(page, 'Make "Ann\'s phone" an Owner?');
    await owner.getByText("You compared its safety code when you verified it.").waitFor();
    assert.deepEqual(host.sent("devices.verify").at(-1).params, { fingerprint: "fp-bb02", yes: true });
    assert.equal(host.sent("devices.grantChallenge").length, 0, "a window at the machine confirms without a passkey");
    assert.equal(await owner.getByRole("button", { name: "Grant access" }).getAttribute("title") ?? "", "", "compared already");
    await suite.lookAt(page, "devices-owner", both);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the link counts down to 0:01, then it has expired and offers a new one", async () => {
    fresh();
    remote = { ...remote, enabled: true, connected: true };
    linkTTL = 3500;
    const { context, page, errors } = await settingsAt(host.base, "t", "devices", (p) => p.clock.install());
    await page.getByRole("button", { name: "Pair a device" }).click();
    const pair = dialog(page, "Pair a new device?");
    await pair.getByRole("button", { name: "Make link" }).click();
    const timer = pair.getByText(/^Works once\. Expires in /);
    await timer.waitFor();
    await pauseSoon(page);
    // Ticks a second at a time down to 0:01, then the link has expired.
    const seen = [];
    for (let i = 0; i < 6 && (await timer.count()) > 0; i++) {
      seen.push(/in (\d:\d\d)/.exec(await timer.textContent())[1]);
      await page.clock.runFor(1000);
    }
    assert.equal(seen.at(-1), "0:01", seen.join(" "));
    assert.ok(seen.length >= 3, seen.join(" "));
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] < seen[i - 1], seen.join(" "));
    await pair.getByText("This link has expired.").waitFor();
    await pair.getByRole("button", { name: "New link" }).waitFor();
    assert.equal(await pair.getByRole("img", { name: "QR code of the pairing link" }).count(), 0);
    // Frames are drawn only while the clock runs.
    await page.clock.resume();
    await suite.lookAt(page, "devices-link-expired", both);
    linkTTL = 600e3;
    await pair.getByRole("button", { name: "New link" }).click();
    await pair.getByText(/^Works once\. Expires in /).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// ---- grants of a remote Owner device, confirmed with its passkey ----

// Chromium's virtual authenticator holds the passkey (its WebAuthn domain
// over CDP); the device's identity signs in Node (Ed25519, and ML-DSA-87 from
// the oracle's module). The scripted host checks each proof as the machine
// does: the assertion over the SHA-384 of the grant message it rebuilds, the
// relying party, user verification, the passkey's signature, both identity
// signatures; and it uses the challenge up.
const mlDsaModule = join(repo, "tests/oracle/node_modules/@noble/post-quantum/ml-dsa.js");
const noMlDsa = existsSync(mlDsaModule) ? false : `the grants need ${mlDsaModule}`;
const fp = () => crypto.randomBytes(48).toString("base64url");
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};
const grantBytes = (fields) => Buffer.concat(fields.flatMap((f) => [u32(f.length), f]));

describe("grants of a remote Owner device, confirmed with its passkey", { skip: noBrowser || noClient || noMlDsa }, () => {
  let host;
  let ml;
  const machineFp = fp();
  const selfFp = fp();
  const ed = crypto.generateKeyPairSync("ed25519");
  let mlKeys;
  const passkey = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const passkeyId = crypto.randomBytes(16);
  const challenges = new Map(); // nonce -> {method, id, role}
  const seen = []; // [method, reason] for each granted call
  let origin;
  let list;

  // The first failing check, or "" when the proof holds.
  function checkProof(method, targetFp, role, g) {
    if (!g) return "no_proof";
    const c = challenges.get(g.nonce);
    challenges.delete(g.nonce);
    if (!c || c.method !== method) return "nonce";
    const message = grantBytes([Buffer.from("quillmere/granting/v1"), Buffer.from(machineFp, "base64url"), Buffer.from(selfFp, "base64url"),
      Buffer.from(method), targetFp ? Buffer.from(targetFp, "base64url") : Buffer.alloc(0), Buffer.from(role), Buffer.from(g.nonce, "base64url")]);
    const client = JSON.parse(Buffer.from(g.clientDataJSON, "base64url").toString());
    if (client.type !== "webauthn.get") return "type";
    if (client.challenge !== crypto.createHash("sha384").update(message).digest("base64url")) return "challenge";
    if (client.origin !== origin || client.crossOrigin === true) return "origin";
    const auth = Buffer.from(g.authenticatorData, "base64url");
    if (!auth.subarray(0, 32).equals(crypto.createHash("sha256").update(new URL(origin).hostname).digest())) return "relying_party";
    if ((auth[32] & 0x05) !== 0x05) return "user_not_verified";
    const signed = Buffer.concat([auth, crypto.createHash("sha256").update(Buffer.from(g.clientDataJSON, "base64url")).digest()]);
    if (!crypto.verify("sha256", signed, passkey.publicKey, Buffer.from(g.signature, "base64url"))) return "passkey_signature";
    const edOk = crypto.verify(null, message, ed.publicKey, Buffer.from(g.ed25519Signature, "base64url"));
    const mlOk = ml.ml_dsa87.verify(Buffer.from(g.mldsaSignature, "base64url"), message, mlKeys.publicKey);
    return edOk && mlOk ? "" : "identity_signature";
  }
  const granted = (method, targetFp, role, answer) => (p) => {
    const why = checkProof(method, targetFp(p), role, p.grant);
    seen.push([method, why]);
    return why === "" ? answer(p) : { error: { code: "forbidden", message: "the confirmation was not accepted; nothing was changed" } };
  };
  const fpOf = (id) => list.devices.find((d) => d.id === id)?.fingerprint;

  before(async () => {
    ml = await import(mlDsaModule);
    mlKeys = ml.ml_dsa87.keygen(crypto.randomBytes(32));
    host = await scriptedHost({
      "remote.get": () => STATE,
      "devices.list": () => list,
      "devices.grantChallenge": (p) => {
        const nonce = crypto.randomBytes(32).toString("base64url");
        challenges.set(nonce, p);
        return { nonce, passkeyId: passkeyId.toString("base64url") };
      },
      "devices.startPairing": granted("devices.startPairing", () => undefined, "", () => ({ url: "https://app.example.com/pair#1.x", expiresAt: new Date(Date.now() + 600e3).toISOString(), qr: QR })),
      "devices.verify": granted("devices.verify", (p) => p.fingerprint, "watch", (p) => {
        const d = list.devices.find((x) => x.fingerprint === p.fingerprint);
        d.pending = false;
        d.verifiedAt = "2026-12-01T10:05:00Z";
        return {};
      }),
      "devices.setRole": granted("devices.setRole", (p) => fpOf(p.id), "owner", (p) => {
        list.devices.find((x) => x.id === p.id).role = p.role;
        return {};
      }),
    });
  });
  after(async () => {
    await host?.close();
  });

  // A page on the device at "localhost" (a relying party id must be a host
  // name), with a virtual authenticator holding the passkey and the identity.
  async function devicePage() {
    list = {
      devices: [dev("cc01", "Ann's phone", { role: "owner", fingerprint: selfFp }), dev("cc02", "New tablet", { pending: true, verifiedAt: undefined, fingerprint: fp() })],
      self: "cc01",
      notices: [],
      emailPairing: false,
    };
    const base = host.base.replace("127.0.0.1", "localhost");
    origin = new URL(base).origin;
    const { context, page, errors } = await settingsAt(base, "t", "devices");
    const cdp = await context.newCDPSession(page);
    await cdp.send("WebAuthn.enable");
    const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
      options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
    });
    await cdp.send("WebAuthn.addCredential", {
      authenticatorId,
      credential: { credentialId: passkeyId.toString("base64"), isResidentCredential: false, rpId: "localhost", signCount: 0, privateKey: passkey.privateKey.export({ format: "der", type: "pkcs8" }).toString("base64") },
    });
    await page.exposeFunction("__deviceSign", (b64) => {
      const m = Buffer.from(b64, "base64");
      return { mldsa: Buffer.from(ml.ml_dsa87.sign(m, mlKeys.secretKey)).toString("base64"), ed25519: crypto.sign(null, m, ed.privateKey).toString("base64") };
    });
    await page.evaluate(({ machine, device }) => {
      const bytes = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
      globalThis.__quillmere.model.identity = {
        machine,
        device,
        async sign(message) {
          const r = await globalThis.__deviceSign(btoa(String.fromCharCode(...message)));
          return { mldsa: bytes(r.mldsa), ed25519: bytes(r.ed25519) };
        },
      };
    }, { machine: machineFp, device: selfFp });
    return { context, page, errors, cdp, authenticatorId };
  }

  test("a link, a verification and a raise each carry a proof the machine accepts", async () => {
    const { context, page, errors } = await devicePage();
    await page.getByRole("button", { name: "Pair a device" }).click();
    const pair = dialog(page, "Pair a new device?");
    await pair.getByRole("button", { name: "Make link" }).click();
    await pair.getByRole("img", { name: "QR code of the pairing link" }).waitFor();
    await pair.getByRole("button", { name: "Close" }).last().click();

    await page.getByRole("button", { name: "Verify New tablet" }).click();
    const verify = dialog(page, 'Verify "New tablet"?');
    await verify.getByLabel("The codes match").check();
    await verify.getByRole("button", { name: "Verify" }).click();
    const owner = dialog(page, 'Make "New tablet" an Owner?');
    await owner.getByText("You compared its safety code when you verified it.").waitFor();
    await owner.getByRole("button", { name: "Grant access" }).click();
    await owner.waitFor({ state: "detached" });
    assert.deepEqual(seen.splice(0), [["devices.startPairing", ""], ["devices.verify", ""], ["devices.setRole", ""]]);
    assert.deepEqual(host.sent("devices.grantChallenge").map((r) => r.params), [
      { method: "devices.startPairing", id: "", role: "" },
      { method: "devices.verify", id: "cc02", role: "watch" },
      { method: "devices.setRole", id: "cc02", role: "owner" },
    ]);
    assert.equal(challenges.size, 0, "every challenge used once");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a passkey that does not verify the user sends nothing, and says so in the dialog", async () => {
    const { context, page, errors, cdp, authenticatorId } = await devicePage();
    await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: false });
    const asked = host.sent("devices.grantChallenge").length;
    const verified = host.sent("devices.verify").length;
    await page.getByRole("button", { name: "Verify New tablet" }).click();
    const verify = dialog(page, 'Verify "New tablet"?');
    await verify.getByLabel("The codes match").check();
    await verify.getByRole("button", { name: "Verify" }).click();
    await verify.getByText("The passkey did not confirm it, so nothing was changed").waitFor({ timeout: 20000 });
    assert.equal(host.sent("devices.grantChallenge").length, asked + 1);
    assert.equal(host.sent("devices.verify").length, verified, "no call without the passkey");
    await suite.lookAt(page, "devices-grant-refused", both);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
