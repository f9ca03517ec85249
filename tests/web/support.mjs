// What the browser tests share: Debian's Chromium through playwright-core, the
// host program started in a data folder of its own, axe-core on a page, and
// screenshots at the desk and phone widths.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

export const repo = process.env.QM_REPO ?? resolve(fileURLToPath(import.meta.url), "../../..");
export const hostBin = process.env.QM_HOST_BIN ?? join(repo, "build/asan/src/cmd/quillmere/quillmere");
export const dist = process.env.QM_WEB_DIST ?? join(repo, "web/dist");
export const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
export const shotsDir = process.env.QM_SHOTS ?? join(tmpdir(), "quillmere-shots");

const req = createRequire(join(repo, "web/package.json"));
export const { chromium } = req("playwright-core");
const axeSource = readFileSync(req.resolve("axe-core/axe.min.js"), "utf8");

export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; " +
  "img-src 'self' data: blob:; manifest-src 'self'; connect-src 'self'; base-uri 'none'; " +
  "form-action 'none'; frame-ancestors 'none'";

export const noHost = existsSync(hostBin) ? false : `the host program is not built yet (${hostBin})`;
export const noClient = existsSync(join(dist, "index.html")) ? false : `the web client is not built (${dist})`;
export const noBrowser = existsSync(chromiumPath) ? false : `Chromium is not installed (${chromiumPath})`;

export const DESK = { width: 1440, height: 900 };
export const SMALL_DESK = { width: 1024, height: 768 };
export const PHONE = { width: 390, height: 844 };

// QM_SERVE_DIST=1 serves the page from QM_WEB_DIST in place of the host's own
// copy (a client built apart from the host); "/ws" always reaches the host. A
// page the browser did not fetch itself counts as from afar, so its browser is
// told to let it reach the loopback, and the token is handed over before it loads.
export const serveDist = process.env.QM_SERVE_DIST === "1";

export function distBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox", "--disable-features=LocalNetworkAccessChecks"] });
}

const DIST_TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png", ".webmanifest": "application/manifest+json" };

export async function clientFrom(context, base, token) {
  if (!serveDist) return;
  await context.addInitScript((t) => sessionStorage.setItem("quillmere.token", t), token);
  await context.route(`${base}**`, async (route) => {
    const url = new URL(route.request().url());
    const name = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const path = join(dist, name);
    if (name.includes("..") || !existsSync(path)) return route.continue();
    await route.fulfill({ status: 200, headers: { "Content-Type": DIST_TYPES[extname(name)] ?? "application/octet-stream", "Content-Security-Policy": CSP }, body: readFileSync(path) });
  });
}

export async function launch() {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// A page that records page errors and content-policy refusals.
export async function newPage(browser, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport ?? DESK, ...(opts.context ?? {}) });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/.test(m.text())) errors.push(m.text());
  });
  return { context, page, errors };
}

// Runs axe-core on the page; returns the serious and critical findings.
export async function axe(page) {
  await page.evaluate(axeSource);
  const r = await page.evaluate(async () => {
    const res = await globalThis.axe.run(document, { resultTypes: ["violations"] });
    return res.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 5) }));
  });
  return r.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// A screenshot of the page at the desk widths and the phone's, with axe-core run
// at each; returns the findings.
export async function look(page, name, sizes = [["desk", DESK], ["desk-1024", SMALL_DESK], ["phone", PHONE]]) {
  mkdirSync(shotsDir, { recursive: true });
  const found = [];
  const was = page.viewportSize();
  for (const [tag, size] of sizes) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: join(shotsDir, `${name}-${tag}.png`) });
    for (const v of await axe(page)) found.push({ view: `${name} at ${tag} width`, ...v });
  }
  if (was) await page.setViewportSize(was);
  return found;
}

// One browser for a test file and the axe-core findings of every view it looked
// at: launched before the file's tests, closed after them, when the findings
// must be none.
export function browserSuite() {
  const s = {
    browser: undefined,
    findings: [],
    async lookAt(page, name, sizes) {
      s.findings.push(...(await look(page, name, sizes)));
    },
  };
  before(async () => {
    if (noBrowser || noClient) return;
    s.browser = await launch();
  });
  after(async () => {
    await s.browser?.close();
    assert.deepEqual(s.findings, [], "axe-core found serious or critical problems");
  });
  return s;
}

// Screenshots of a view at the desk and phone widths, each through the suite;
// `pane` is shown again at each width, as a narrow window hides tool windows.
export async function lookAtBoth(suite, page, name, pane) {
  const show = () => pane && page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
  for (const [tag, size] of [["desk", DESK], ["phone", PHONE]]) {
    await page.setViewportSize(size);
    await show();
    await suite.lookAt(page, name, [[tag, size]]);
  }
  await page.setViewportSize(DESK);
  await show();
}

// Stops the page's clock a moment ahead. The clock runs on while the call travels
// (far, on a loaded machine), so a moment already past is tried again later.
export async function pauseSoon(page) {
  for (;;) {
    const at = await page.evaluate(() => Date.now() + 50);
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (!String(e).includes("to the past")) throw e;
    }
  }
}

// Waits for a condition in the page, naming it when it never comes true. The
// condition must answer at once: a promise counts as true without waiting.
export async function until(page, fn, arg, what = "the condition") {
  if (typeof fn === "function" && fn.constructor.name === "AsyncFunction") throw new Error(`${what}: until takes a condition that answers at once`);
  await page.waitForFunction(fn, arg, { timeout: 15000 }).catch(() => {
    throw new Error(`${what} never came true`);
  });
}

// Waits for a locator's text to be `want` (what the page loads later may still
// change it), then checks it, so a failure shows the last text seen.
export async function textIs(locator, want, what) {
  const end = Date.now() + 15000;
  while (Date.now() < end && (await locator.textContent()) !== want) await new Promise((r) => setTimeout(r, 50));
  assert.equal(await locator.textContent(), want, what);
}

// The host program in a data folder of its own. `prepare(configDir)` may put files there first;
// `wrap` is a command the host runs under (its arguments, then the host's); `program` another
// build of the host (a test flavour).
export function startHost({ addr = "127.0.0.1:0", home, prepare, env: more = {}, wrap = [], program = hostBin } = {}) {
  home ??= mkdtempSync(join(tmpdir(), "qm-web-"));
  const config = join(home, "config");
  if (prepare) {
    mkdirSync(join(config, "quillmere-ide"), { recursive: true, mode: 0o700 });
    prepare(join(config, "quillmere-ide"));
  }
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: config, QUILLMERE_NO_OPEN: "1", ...more };
  const [bin, ...args] = [...wrap, program, "serve", "--addr", addr];
  // A wrapped host is stopped through its process group: the wrapper may not pass signals on.
  const proc = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: wrap.length > 0 });
  let out = "";
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const ready = new Promise((res, rej) => {
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /Quillmere is at (http:\/\/(127\.0\.0\.1:\d+)\/)#token=(\S+)/.exec(out);
      if (m) res({ base: m[1], addr: m[2], token: m[3] });
    });
    proc.on("exit", (code) => rej(new Error(`the host ended (${code}) before it was ready: ${err}`)));
  });
  return {
    proc,
    ready,
    home,
    stop() {
      return new Promise((res) => {
        if (proc.exitCode !== null || proc.signalCode !== null) return res();
        proc.once("exit", () => res());
        if (wrap.length > 0) process.kill(-proc.pid, "SIGTERM");
        else proc.kill("SIGTERM");
      });
    },
    cleanup() {
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A host for the tests of one suite, started before them and removed after:
// `base` and `token` are set once it is ready; `restart()` starts it again on
// the same data folder.
export function suiteHost(opts = {}) {
  const h = {
    host: undefined,
    base: undefined,
    token: undefined,
    async start(more = {}) {
      h.host = startHost({ ...opts, ...more });
      ({ base: h.base, token: h.token } = await h.host.ready);
    },
    async restart() {
      await h.host.stop();
      await h.start({ home: h.host.home });
    },
  };
  before(() => h.start());
  after(async () => {
    await h.host?.stop();
    h.host?.cleanup();
  });
  return h;
}

export function writeFile(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// git as the tests' author, in a folder.
export const GIT_ENV = { ...process.env, GIT_AUTHOR_NAME: "Ann", GIT_AUTHOR_EMAIL: "ann@x", GIT_COMMITTER_NAME: "Ann", GIT_COMMITTER_EMAIL: "ann@x" };
export const git = (dir, ...a) => execFileSync("git", a, { cwd: dir, env: GIT_ENV, encoding: "utf8" });

// Waits until the announcer says exactly this.
export const announced = (page, text) => until(page, (t) => document.querySelector("[data-announcer]")?.textContent === t, text, `"${text}" announced`);

// A project folder that `make` fills in the suite host's home, opened in a new page.
export async function projectPage(suite, h, name, make) {
  const dir = join(h.host.home, "work", name);
  mkdirSync(dir, { recursive: true });
  make(dir);
  const { context, page, errors } = await newPage(suite.browser);
  await page.goto(`${h.base}#token=${h.token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  const id = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
  await until(page, (i) => globalThis.__quillmere.model.store.get().projectId === i, id, "the project entered");
  await page.evaluate(() => globalThis.__quillmere.model.services.named("status").now());
  return { context, page, errors, dir };
}
