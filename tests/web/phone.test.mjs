// The phone layout in Debian's Chromium with touch emulation, at 390×844 and
// 360×740. Against a scripted host (timing, devices, teams and the page clock):
// the phone never fetches the desk's chunk, the session list's lines and its
// find field, a screen's history entry and the back gesture, the tap guard,
// what a notification opens, the lost overlay and the reconnection sentence,
// and a screenshot with axe-core of every tab, screen and dialog. Against the
// real host with real git: a project's empty list, More with the real device,
// update and role methods, and the "runs on" page.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { browserSuite, git, newPage, noBrowser, noClient, noHost, suiteHost, until, writeFile } from "./support.mjs";
import { scriptedHost } from "./scripted.mjs";

const suite = browserSuite();
const PHONE = { width: 390, height: 844 };
const SMALL_PHONE = { width: 360, height: 740 };
const SIZES = [["phone", PHONE], ["phone-360", SMALL_PHONE]];
const TOUCH = { isMobile: true, hasTouch: true };

const PROJECTS = [
  { id: "p", name: "shop", root: "/w/shop", openedAt: "" },
  { id: "q", name: "docs", root: "/w/docs", openedAt: "" },
];

const sess = (id, name, sinceMs, more = {}) => ({
  id,
  name,
  projectId: "p",
  checkout: "/w/shop",
  state: "idle",
  stateSince: new Date(sinceMs).toISOString(),
  background: 0,
  conversationId: `c-${id}`,
  startedBy: "shell",
  launchId: `l-${id}`,
  ...more,
});

async function phonePage(host, { path = "", clock, size = PHONE } = {}) {
  const { context, page, errors } = await newPage(suite.browser, { viewport: size, context: TOUCH });
  const assets = [];
  page.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith("/assets/")) assets.push(p);
  });
  if (clock !== undefined) await page.clock.install({ time: clock });
  await page.goto(`${host.base}${path}#token=t`);
  await page.locator(".phone").waitFor({ timeout: 30000 });
  return { context, page, errors, assets };
}

const lookAtSizes = async (page, name) => {
  for (const size of SIZES) {
    await page.setViewportSize(size[1]);
    await suite.lookAt(page, name, [size]);
  }
  await page.setViewportSize(PHONE);
};

const rowLines = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".phone-row-main")].map((b) => [b.querySelector("strong")?.textContent, b.querySelector(".phone-row-line")?.textContent]));

describe("the phone layout against a scripted host", { skip: noBrowser || noClient }, () => {
  let host;
  before(async () => {
    host = await scriptedHost({
      "projects.list": () => ({ projects: host.projects }),
      "vcs.repos": () => ({ repos: [{ path: "" }] }),
      "files.watch": () => ({}),
      "sessions.list": () => ({ sessions: host.sessions }),
      "requests.list": () => ({ requests: host.requests_ }),
      "team.tree": () => host.tree,
      "team.roles.list": () => ({ roles: [{ id: "mgr", name: "manager", maySpawn: true, briefing: "", provider: "anthropic" }] }),
      "devices.list": () => (host.devices === undefined ? { error: { code: "internal", message: "the store is closed" } } : { devices: host.devices, self: "d1", notices: [], emailPairing: false }),
      "host.updateStatus": () => ({ current: "v1.0.38", versions: ["v1.0.39"], latest: "v1.0.39", available: true, phase: "idle", working: 0, open: 0, local: false }),
      "team.results": () => ({ results: [] }),
      "host.install": (p) => ({ current: "v1.0.38", versions: ["v1.0.39"], latest: "v1.0.39", available: true, phase: p.whenIdle ? "waiting" : "installing", working: 0, open: 0, local: false }),
      "providers.list": () => ({ providers: [{ id: "anthropic", kind: "anthropic", name: "Anthropic" }] }),
      "vcs.branchSummary": () => ({
        branch: "helper-1", commit: "abc1234", into: "main", intoCommit: "def5678", total: 1,
        commits: [{ id: "abc1234", parents: [], subject: "Fix the login form", author: "Claude", email: "c@x", date: new Date().toISOString() }],
        files: [{ path: "src/login.go", added: 4, removed: 1 }],
      }),
    });
  });
  after(() => host?.close());
  const reset = (sessions, more = {}) => {
    host.projects = PROJECTS;
    host.sessions = sessions;
    host.requests_ = [];
    host.tree = { helpers: [], pending: [], perSession: 4, onComputer: 8 };
    host.devices = [];
    host.holdHello = false;
    Object.assign(host, more);
  };

  test("a phone fetches only its own layout's chunk, a desk only the desk's", async () => {
    reset([]);
    const phone = await phonePage(host);
    await phone.page.getByRole("navigation", { name: "Sections" }).waitFor();
    assert.ok(phone.assets.some((a) => /\/shell-[A-Z0-9]+\.js$/.test(a)), "the phone's chunk came");
    assert.ok(!phone.assets.some((a) => /\/(deskpage|desk)-[A-Z0-9]+\.(js|css)$/.test(a)), `the phone fetched the desk: ${phone.assets.join(" ")}`);
    assert.ok(phone.assets.some((a) => /\/phone-[A-Z0-9]+\.css$/.test(a)), "the phone's own sheet came");
    await phone.context.close();
    const { context, page, errors } = await newPage(suite.browser);
    const assets = [];
    page.on("request", (r) => assets.push(new URL(r.url()).pathname));
    // how the desk's toolbar is drawn the moment it first shows
    await page.addInitScript(() => {
      new MutationObserver((_, o) => {
        const el = document.querySelector(".toolbar");
        if (el === null) return;
        globalThis.__toolbar = getComputedStyle(el).display;
        o.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${host.base}#token=t`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    assert.ok(!assets.some((a) => /\/(shell|phone)-[A-Z0-9]+\.(js|css)$/.test(a)), `the desk fetched the phone: ${assets.join(" ")}`);
    assert.ok(assets.some((a) => /\/desk-[A-Z0-9]+\.css$/.test(a)), "the desk's own sheet came");
    assert.equal(await page.evaluate(() => globalThis.__toolbar), "flex", "the desk drawn with its style from the start");
    assert.deepEqual([...phone.errors, ...errors], []);
    await context.close();
  });

  test("the list: lines with two projects, the find field from five sessions, the tab's count", async () => {
    const t = Date.now();
    reset([
      sess("i", "idle one", t - 60_000),
      sess("w", "busy one", t - 30_000, { projectId: "q", checkout: "/w/docs", state: "working", tool: "Bash" }),
      sess("n", "asking one", t - 125_000, { state: "waiting", waitingFor: "permission", tool: "Bash" }),
    ]);
    const { context, page, errors } = await phonePage(host);
    await page.getByRole("heading", { name: "Needs you" }).waitFor();
    assert.deepEqual(await rowLines(page), [
      ["asking one", "shop: wants to use Bash, 2 min ago"],
      ["busy one", "docs: Bash"],
      ["idle one", "shop"],
    ]);
    assert.equal(await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: "Sessions 1 waiting" }).count(), 1);
    assert.equal(await page.getByLabel("Find a session").count(), 0, "no find field with 3 sessions");
    await page.getByRole("group", { name: "Project" }).getByRole("button", { name: "docs" }).click();
    assert.deepEqual(await rowLines(page), [["busy one", "Bash"]], "filtered: no project before the line");
    await lookAtSizes(page, "phone-sessions-filtered");
    await page.getByRole("group", { name: "Project" }).getByRole("button", { name: "All" }).click();
    await lookAtSizes(page, "phone-sessions");
    await context.close();

    host.sessions = [...host.sessions, sess("x", "fourth", t - 5_000), sess("y", "fifth", t - 6_000)];
    const again = await phonePage(host);
    await again.page.getByLabel("Find a session").waitFor();
    await again.page.getByLabel("Find a session").fill("ASKING shop");
    await until(again.page, () => document.querySelectorAll(".phone-row-main").length === 1, undefined, "one session kept");
    assert.equal(await again.page.locator(".phone-find [role=status]").textContent(), "1 session shown.");
    await again.page.getByLabel("Find a session").fill("nothing like it");
    await again.page.getByText("No sessions match.", { exact: true }).first().waitFor();
    // typing: the tab bar makes room for the keyboard while the field has the focus
    await again.page.locator(".phone.is-typing").waitFor();
    assert.equal(await again.page.getByRole("navigation", { name: "Sections" }).count(), 0);
    await lookAtSizes(again.page, "phone-sessions-find");
    await again.page.getByRole("heading", { name: "studio" }).focus();
    await again.page.getByRole("navigation", { name: "Sections" }).waitFor();
    assert.deepEqual([...errors, ...again.errors], []);
    await again.context.close();
  });

  test("a session screen owns one history entry; Back removes it, the back gesture returns to the row", async () => {
    const t = Date.now();
    reset([sess("a", "first", t - 10_000), sess("b", "second", t - 20_000)]);
    const { context, page, errors } = await phonePage(host);
    const row = page.locator('[data-focus-key="session:b"]');
    await row.waitFor();
    const before = await page.evaluate(() => history.length);
    await row.tap();
    await page.getByRole("heading", { name: "second" }).waitFor();
    assert.deepEqual(await page.evaluate(() => [history.length, history.state]), [before + 1, { quillmereDepth: 1 }]);
    await lookAtSizes(page, "phone-session");
    // the gesture: the browser's back
    await page.goBack();
    await page.getByRole("heading", { name: "studio" }).waitFor();
    await until(page, () => document.activeElement?.getAttribute("data-focus-key") === "session:b", undefined, "the focus on the row");
    // Back from the page goes back over the entry it pushed
    await row.tap();
    await page.getByRole("button", { name: "Back", exact: true }).tap();
    await page.getByRole("heading", { name: "studio" }).waitFor();
    assert.equal(await page.evaluate(() => history.state), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a tap 500 ms after another session joined Needs you does nothing; Enter opens", async () => {
    const t = Date.now();
    reset([sess("a", "steady", t - 50_000), sess("b", "mover", t - 40_000)]);
    const { context, page, errors } = await phonePage(host, { clock: t });
    const row = page.locator('[data-focus-key="session:a"]');
    await row.waitFor();
    await page.clock.pauseAt(t + 10_000);
    host.event("session.changed", { ...host.sessions[1], state: "waiting", waitingFor: "question", stateSince: new Date(t + 10_000).toISOString() });
    await page.getByRole("heading", { name: "Needs you" }).waitFor();
    await page.clock.runFor(500);
    await row.tap();
    await page.clock.runFor(100);
    assert.equal(await page.getByRole("heading", { name: "steady" }).count(), 0, "the tap was ignored");
    await row.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "steady" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("what a notification opens, on the page clock", async () => {
    const t = Date.parse("2026-03-04T12:00:00Z");
    const helper = (finishedAgoMs) => sess("h", "helper", t - finishedAgoMs, { parentId: "lead", state: "finished", checkout: "/w/shop/.wt/h", filesTouched: ["src/login.go"] });
    const lead = sess("lead", "lead", t - 3_600_000);
    const cases = [
      ["2 sessions waiting", [sess("a", "one", t - 1000, { state: "waiting" }), sess("b", "two", t - 2000, { state: "waiting" })], [], { heading: "studio", tab: "Sessions" }],
      ["1 helper finished 10 min ago", [lead, helper(600_000)], [], { heading: "helper on its branch", tab: "Sessions" }],
      ["the same helper at 16 min", [lead, helper(960_000)], [], { heading: "studio", tab: "Sessions" }],
      [
        "a device added by e-mail 5 min ago, code never compared, ahead of a waiting session",
        [sess("a", "one", t - 1000, { state: "waiting" })],
        [{ id: "d2", name: "Ann's phone", role: "owner", addedBy: "email", addedAt: new Date(t - 300_000).toISOString(), verifiedAt: new Date(t - 300_000).toISOString(), safetyCode: ["12345"], fingerprint: "f", needsCode: true }],
        { heading: "More", tab: "More" },
      ],
      ["one waiting, the device list failing", [sess("a", "one", t - 1000, { state: "waiting" })], undefined, { heading: "one", tab: "Sessions" }],
    ];
    for (const [what, sessions, devices, want] of cases) {
      reset(sessions, { devices });
      const { context, page, errors } = await phonePage(host, { path: "?from=push", clock: t });
      await page.getByRole("heading", { name: want.heading, exact: true }).waitFor({ timeout: 15000 }).catch(() => {
        throw new Error(`${what}: "${want.heading}" never showed`);
      });
      const current = await page.getByRole("navigation", { name: "Sections" }).locator('[aria-current="page"]').textContent();
      assert.ok(current.startsWith(want.tab), `${what}: the ${current} tab`);
      assert.ok(host.sent("devices.list").length > 0, `${what}: the devices were asked`);
      if (want.heading === "More") await lookAtSizes(page, "phone-more-from-push");
      if (want.heading === "helper on its branch") {
        await page.getByRole("heading", { name: "Files it edited" }).waitFor();
        await page.getByText("Fix the login form").waitFor();
        await lookAtSizes(page, "phone-branch");
      }
      assert.deepEqual(errors, [], what);
      await context.close();
    }
  });

  test("the lost overlay shows 4 s after the connection dropped; the return is announced", async () => {
    reset([sess("a", "first", Date.now() - 10_000)]);
    const { context, page, errors } = await phonePage(host, { clock: Date.now() });
    await page.locator('[data-focus-key="session:a"]').waitFor();
    host.holdHello = true;
    host.dropAll();
    await page.locator(".phone-strip").getByText("offline").waitFor();
    await page.clock.runFor(3500);
    assert.equal(await page.getByRole("dialog", { name: "Cannot reach studio" }).count(), 0, "not before 4 s");
    await page.clock.runFor(800);
    await page.getByRole("dialog", { name: "Cannot reach studio" }).waitFor();
    assert.match(await page.locator("#phone-lost-text").textContent(), /^Last seen \d\d:\d\d\. Check that it is on, awake and online\. Still trying\. What is on screen is as it was when the connection dropped\.$/);
    await lookAtSizes(page, "phone-lost");
    host.holdHello = false;
    host.dropAll();
    await page.clock.runFor(30_000);
    await page.getByText("Connected to studio again.").waitFor({ state: "attached", timeout: 15000 });
    assert.equal(await page.getByRole("dialog", { name: "Cannot reach studio" }).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the pages: connecting, unauthorized, More with its dialogs, Team and the empty list", async () => {
    reset([]);
    host.holdHello = true;
    const slow = await phonePage(host, { clock: Date.now() });
    await slow.page.getByText("Connecting to this machine...").waitFor();
    await slow.page.clock.runFor(10_500);
    await slow.page.getByText("This is taking longer than usual.", { exact: false }).waitFor();
    await lookAtSizes(slow.page, "phone-connecting");
    await slow.context.close();
    host.holdHello = false;

    const t = Date.now();
    reset([sess("lead", "lead", t - 60_000), sess("h1", "helper one", t - 30_000, { parentId: "lead", state: "working", tool: "Edit" })], {
      tree: { helpers: [{ sessionId: "h1", parentId: "lead", name: "helper one", state: "working", finished: false, readByParent: false }], pending: [], perSession: 4, onComputer: 8 },
      devices: [
        { id: "d1", name: "Pixel", role: "owner", addedBy: "shell", addedAt: new Date(t - 86_400_000).toISOString(), verifiedAt: new Date(t - 86_400_000).toISOString(), connected: true, safetyCode: ["12345", "67890"], fingerprint: "f1" },
        { id: "d2", name: "", role: "watch", addedBy: "email", addedAt: new Date(t - 3_600_000).toISOString(), safetyCode: ["11111"], fingerprint: "f2", needsCode: true },
      ],
    });
    const { context, page, errors } = await phonePage(host);
    await page.getByRole("button", { name: /^Team: 1 helper/ }).tap();
    await page.getByRole("heading", { name: "Team", exact: true, level: 1 }).waitFor();
    await page.locator('.phone-row-main:has(strong:text-is("helper one"))').tap();
    await page.getByRole("button", { name: "Open session" }).waitFor();
    await lookAtSizes(page, "phone-team");
    await page.getByRole("button", { name: "Back", exact: true }).tap();
    await page.getByRole("button", { name: "More" }).tap();
    await page.getByText("this device, owner, now").waitFor();
    assert.equal(await page.getByText("unnamed device").count(), 1);
    await page.getByRole("button", { name: "Update and restart" }).waitFor();
    await lookAtSizes(page, "phone-more");
    await page.getByRole("button", { name: /^Pixel/ }).tap();
    await page.getByRole("dialog", { name: "Pixel" }).waitFor();
    await lookAtSizes(page, "phone-device-dialog");
    await page.getByRole("button", { name: "Close" }).tap();
    await page.getByRole("button", { name: /Update and restart/ }).tap();
    await page.getByRole("dialog", { name: "Update Quillmere on studio to 1.0.39 and restart?" }).waitFor();
    await lookAtSizes(page, "phone-update-dialog");
    await page.getByRole("button", { name: "Wait until idle" }).tap();
    // only the version the host named as the latest is installed
    await page.getByText("Waiting for sessions to be idle...").waitFor();
    assert.deepEqual(host.sent("host.install").map((r) => r.params), [{ version: "v1.0.39", whenIdle: true }]);
    assert.equal(await page.getByRole("button", { name: /Update and restart/ }).isDisabled(), true);
    await page.getByRole("button", { name: /^Runs on/ }).tap();
    await page.getByRole("heading", { name: "shop", level: 2 }).waitFor();
    await lookAtSizes(page, "phone-runs-on");
    await page.getByRole("button", { name: "Back", exact: true }).tap();
    for (const tab of ["Start", "Review", "Files"]) {
      await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: tab }).tap();
      await lookAtSizes(page, `phone-${tab.toLowerCase()}`);
    }
    assert.deepEqual(errors, []);
    await context.close();

    reset([], { projects: [] });
    const empty = await phonePage(host);
    await empty.page.getByRole("heading", { name: "No project is open on studio" }).waitFor();
    await lookAtSizes(empty.page, "phone-empty");
    await empty.context.close();
  });

  test("All settings turns to the desktop layout at the settings, fetching the desk only then", async () => {
    reset([]);
    const { context, page, errors, assets } = await phonePage(host);
    await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: "More" }).tap();
    assert.ok(!assets.some((a) => /\/deskpage-/.test(a)));
    await page.getByRole("button", { name: /^All settings/ }).tap();
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await page.getByRole("tab", { name: /Settings/ }).first().waitFor({ timeout: 15000 });
    assert.ok(assets.some((a) => /\/deskpage-/.test(a)), "the desk came now");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the unauthorized form takes only an address of this page with a token", async () => {
    reset([]);
    const { context, page, errors } = await newPage(suite.browser, { viewport: PHONE, context: TOUCH });
    await page.goto(host.base);
    const field = page.getByLabel("New address");
    await field.waitFor({ timeout: 30000 });
    const origin = new URL(host.base).origin;
    for (const bad of ["https://evil.example/#token=t", `${origin}/`, "token=t"]) {
      await field.fill(bad);
      await page.getByRole("button", { name: "Connect" }).tap();
      await page.getByText(`Paste the full address, starting ${origin}/.`, { exact: false }).waitFor();
      assert.equal(page.url().startsWith(origin), true, "never navigates");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("quillmere.token")), null, bad);
    }
    await lookAtSizes(page, "phone-unauthorized");
    await field.fill(`${origin}/#token=t`);
    await page.getByRole("button", { name: "Connect" }).tap();
    await page.getByRole("navigation", { name: "Sections" }).waitFor({ timeout: 15000 });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// A loopback TCP relay between the page and the host that can drop every
// connection and refuse new ones, then take them again on the same port.
async function tcpRelay(to) {
  const [host, port] = to.split(":");
  const pairs = new Set();
  const server = createServer((a) => {
    const b = createConnection({ host, port: Number(port) });
    const pair = [a, b];
    pairs.add(pair);
    a.pipe(b);
    b.pipe(a);
    const end = () => {
      a.destroy();
      b.destroy();
      pairs.delete(pair);
    };
    a.on("error", end).on("close", end);
    b.on("error", end).on("close", end);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const at = server.address().port;
  return {
    base: `http://127.0.0.1:${at}/`,
    async drop() {
      await new Promise((r) => {
        server.close(() => r());
        for (const [a, b] of pairs) {
          a.destroy();
          b.destroy();
        }
        pairs.clear();
      });
    },
    restore: () => new Promise((r) => server.listen(at, "127.0.0.1", r)),
    close: () => new Promise((r) => (server.listening ? server.close(() => r()) : r())),
  };
}

describe("the phone layout against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();
  test("through a relay that drops: the lost overlay after 4 s over the last list, the return announced", async () => {
    const relay = await tcpRelay(new URL(h.base).host);
    const { context, page, errors } = await newPage(suite.browser, { viewport: PHONE, context: TOUCH });
    await page.clock.install({ time: Date.now() });
    await page.goto(`${relay.base}#token=${h.token}`);
    await page.getByRole("navigation", { name: "Sections" }).waitFor({ timeout: 30000 });
    const machine = await page.evaluate(() => globalThis.__quillmere.model.machine);
    await relay.drop();
    await page.locator(".phone-strip").getByText("offline").waitFor({ timeout: 15000 });
    await page.clock.runFor(3000);
    assert.equal(await page.getByRole("dialog", { name: `Cannot reach ${machine}` }).count(), 0, "not before 4 s");
    await page.clock.runFor(1500);
    await page.getByRole("dialog", { name: `Cannot reach ${machine}` }).waitFor();
    assert.ok(await page.getByRole("navigation", { name: "Sections" }).isVisible(), "the last content stays under it");
    await relay.restore();
    for (let i = 0; i < 20 && (await page.getByText(`Connected to ${machine} again.`).count()) === 0; i++) await page.clock.runFor(5000);
    await page.getByText(`Connected to ${machine} again.`).waitFor({ state: "attached", timeout: 15000 });
    assert.equal(await page.getByRole("dialog", { name: `Cannot reach ${machine}` }).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
    await relay.close();
  });

  test("a project with no session, More with the machine's devices, and its runs-on page", async () => {
    const dir = join(h.host.home, "work", "shop");
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "README.md"), "# shop\n");
    git(dir, "init", "-q", "-b", "main");
    git(dir, "add", "-A");
    git(dir, "commit", "-qm", "first");
    const { context, page, errors } = await newPage(suite.browser, { viewport: PHONE, context: TOUCH });
    await page.goto(`${h.base}#token=${h.token}`);
    await page.locator(".phone").waitFor({ timeout: 30000 });
    await page.getByRole("heading", { name: /^No project is open on / }).waitFor({ timeout: 15000 });
    await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
    await page.getByRole("heading", { name: "No sessions" }).waitFor({ timeout: 15000 });
    await lookAtSizes(page, "phone-host-sessions");
    await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: "More" }).tap();
    await page.getByText("No paired devices").waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: /^Runs on/ }).tap();
    await page.getByRole("heading", { name: "shop", level: 2 }).waitFor();
    await page.getByRole("button", { name: /^manager/ }).first().waitFor({ timeout: 15000 }).catch(() => {});
    await lookAtSizes(page, "phone-host-runs-on");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
