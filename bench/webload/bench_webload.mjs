// The web client's load in Debian's Chromium against the built host: what the
// first render of the desk fetches (bytes on the wire, gzip where the host has
// it), how soon the shell with a project open is drawn and answers a key, and
// the bundle's size by view; and the phone layout's first render with three
// sessions of the real Claude Code listed (on the stand-in model): its bytes and
// how soon the list is drawn, as is and with the CPU four times slower. The
// baseline is a bare page of the same host, loaded the same way in the same run.
//
//   node bench/webload/bench_webload.mjs [runs]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { dist, launch, startHost, writeFile } from "../../tests/web/support.mjs";
import { Model, claudeEnv, claudeHome, noClaude } from "../../tests/web/claudekit.mjs";
import { median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 7);
const BUDGET_BYTES = 200 * 1024;
const BUDGET_FILE_BYTES = 250 * 1024;
const BUDGET_MS = 1000;
const PHONE_BUDGET_BYTES = 120 * 1024;
const PHONE_BUDGET_MS = 1000;
const PHONE_SLOW_BUDGET_MS = 2500;

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

// A project worth opening: a git repository with a few files.
function makeProject(home) {
  const dir = join(home, "work", "shop-api");
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 40; i++) writeFile(join(dir, `src/pkg${i % 5}/file${i}.go`), `package pkg${i % 5}\n\nfunc F${i}() int { return ${i} }\n`);
  writeFile(join(dir, "README.md"), "# shop-api\n");
  const env = { ...process.env, GIT_AUTHOR_NAME: "b", GIT_AUTHOR_EMAIL: "b@x", GIT_COMMITTER_NAME: "b", GIT_COMMITTER_EMAIL: "b@x" };
  for (const a of [["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-qm", "first"]]) execFileSync("git", a, { cwd: dir, env, stdio: "ignore" });
  return dir;
}

// Records, inside the page, when the desk shows the project and when a Ctrl+P
// pressed at that moment has drawn the command box.
const WATCH = (name) => {
  const t = {};
  globalThis.__load = t;
  const check = () => {
    if (t.shown === undefined) {
      const chip = document.querySelector(".toolbar .chip-button .chip-text");
      if (chip?.textContent === name && document.querySelector('[data-pane="files"]') && document.querySelector(".empty-group, .group-body")) {
        t.shown = performance.now();
        document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "p", code: "KeyP", ctrlKey: true, bubbles: true, cancelable: true }));
      }
    }
    if (t.shown !== undefined && t.interactive === undefined && document.querySelector(".cbox-float")) {
      t.interactive = performance.now();
      obs.disconnect();
    }
  };
  const obs = new MutationObserver(check);
  document.addEventListener("DOMContentLoaded", () => {
    obs.observe(document.body, { childList: true, subtree: true, characterData: true });
    check();
  });
};

// Records, inside the page, when the phone's list shows n session rows.
const PHONE_WATCH = (n) => {
  const t = {};
  globalThis.__phone = t;
  const check = () => {
    if (t.shown === undefined && document.querySelectorAll(".phone-row-main").length >= n) {
      t.shown = performance.now();
      obs.disconnect();
    }
  };
  const obs = new MutationObserver(check);
  document.addEventListener("DOMContentLoaded", () => {
    obs.observe(document.body, { childList: true, subtree: true });
    check();
  });
};

// Records, inside the page, the files fetched by the moment the file's text is
// first drawn highlighted; what the page fetches after that is not the first
// render's, however soon it comes.
const HIGHLIGHTED = () => {
  const check = () => {
    if (globalThis.__highlighted !== undefined) return;
    if (!/func F0/.test(document.querySelector(".cm-content")?.textContent ?? "") || !document.querySelector(".cm-content span[class]")) return;
    globalThis.__highlighted = [location.href.split("#")[0], ...performance.getEntriesByType("resource").map((e) => e.name)];
    obs.disconnect();
  };
  const obs = new MutationObserver(check);
  document.addEventListener("DOMContentLoaded", () => {
    obs.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
    check();
  });
};

async function phoneLoad(browser, url, projectId, rate) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  const requests = [];
  page.on("requestfinished", (r) => requests.push(r));
  if (rate > 1) await (await context.newCDPSession(page)).send("Emulation.setCPUThrottlingRate", { rate });
  await page.addInitScript({ content: `localStorage.setItem("quillmere.project", ${JSON.stringify(projectId)}); (${PHONE_WATCH})(3);` });
  await page.goto(url);
  await page.waitForFunction(() => globalThis.__phone?.shown !== undefined, undefined, { timeout: 60000 });
  const shown = await page.evaluate(() => globalThis.__phone.shown);
  const bytes = await bodyBytes(requests.filter((q) => !q.url().includes("/ws")));
  await context.close();
  return { shown, bytes };
}

async function loadOnce(browser, url, init) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const requests = [];
  page.on("requestfinished", (r) => requests.push(r));
  if (init !== undefined) await page.addInitScript({ content: init });
  await page.goto(url);
  return { context, page, requests };
}

async function bodyBytes(requests) {
  let total = 0;
  const byFile = [];
  for (const r of requests) {
    const s = await r.sizes();
    total += s.responseBodySize;
    byFile.push({ url: new URL(r.url()).pathname, bytes: s.responseBodySize });
  }
  return { total, byFile };
}

// The bundle as built: each script and style file with its raw and gzip size.
function bundle() {
  const dir = join(dist, "assets");
  const out = [];
  for (const n of readdirSync(dir).sort()) {
    if (n.endsWith(".gz")) continue;
    const raw = statSync(join(dir, n)).size;
    // the twin the host serves, where the build made one
    const gz = existsSync(join(dir, `${n}.gz`)) ? statSync(join(dir, `${n}.gz`)).size : n.endsWith(".woff2") ? raw : gzipSync(readFileSync(join(dir, n)), { level: 9 }).length;
    out.push({ name: n, raw, gz });
  }
  return out;
}

if (noClaude) throw new Error(noClaude);
const claude = new Model();
await claude.start();
const home = mkdtempSync(join(tmpdir(), "qm-bench-webload-"));
const host = startHost({ home, env: claudeEnv(claude, claudeHome(home, [join(home, "work", "shop-api")])) });
const { base, token } = await host.ready;
const browser = await launch();
let fileOpen;
let fileLater;
try {
  const dir = makeProject(host.home);
  // Open the project once, as a user would; later loads re-enter it.
  const first = await loadOnce(browser, `${base}#token=${token}`);
  await first.page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  const project = await first.page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
  await first.page.evaluate(() => globalThis.__quillmere.model.openFile("src/pkg0/file0.go"));
  await first.page.waitForSelector(".cm-content", { timeout: 30000 });
  const layoutKey = `quillmere.layout.${project.id}`;
  const layout = await first.page.evaluate((k) => localStorage.getItem(k), layoutKey);
  await first.context.close();

  // The desk reloaded with that file's tab open: what is on the wire by the
  // time its text is first drawn highlighted.
  const f = await loadOnce(
    browser,
    `${base}#token=${token}`,
    `localStorage.setItem("quillmere.project", ${JSON.stringify(project.id)});
     localStorage.setItem("quillmere.panes", ${JSON.stringify(JSON.stringify({ shown: ["files"] }))});
     localStorage.setItem(${JSON.stringify(layoutKey)}, ${JSON.stringify(layout)});
     (${HIGHLIGHTED})();`,
  );
  const drawn = new Set(await (await f.page.waitForFunction(() => globalThis.__highlighted, undefined, { timeout: 30000 })).jsonValue());
  // what the page fetches once the file is shown, told apart below
  await f.page.waitForTimeout(1500);
  const files = f.requests.filter((q) => !q.url().includes("/ws"));
  fileOpen = await bodyBytes(files.filter((q) => drawn.has(q.url())));
  fileLater = await bodyBytes(files.filter((q) => !drawn.has(q.url())));
  await f.context.close();

  const shown = [];
  const interactive = [];
  const baseline = [];
  let firstRender;
  for (let i = 0; i < RUNS; i++) {
    // the baseline: a bare page of the same host
    const b = await loadOnce(browser, `${base}icon.svg`);
    baseline.push(await b.page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
    await b.context.close();
    const r = await loadOnce(
      browser,
      `${base}#token=${token}`,
      `localStorage.setItem("quillmere.project", ${JSON.stringify(project.id)});
       localStorage.setItem("quillmere.panes", ${JSON.stringify(JSON.stringify({ shown: ["files"] }))});
       (${WATCH})(${JSON.stringify(project.name)});`,
    );
    await r.page.waitForFunction(() => globalThis.__load?.interactive !== undefined, undefined, { timeout: 30000 });
    const t = await r.page.evaluate(() => globalThis.__load);
    shown.push(t.shown);
    interactive.push(t.interactive);
    if (i === 0) firstRender = await bodyBytes(r.requests.filter((q) => !q.url().includes("/ws")));
    await r.context.close();
  }
  const base0 = median(baseline);
  console.log(`first render of the desk: ${kb(firstRender.total)} on the wire over ${firstRender.byFile.length} requests (budget ${kb(BUDGET_BYTES)})${firstRender.total > BUDGET_BYTES ? "  OVER BUDGET" : ""}`);
  for (const f of firstRender.byFile) console.log(`  ${f.url.padEnd(48)} ${kb(f.bytes).padStart(9)}`);
  console.log(`first render of the desk with a file open: ${kb(fileOpen.total)} on the wire over ${fileOpen.byFile.length} requests (budget ${kb(BUDGET_FILE_BYTES)})${fileOpen.total > BUDGET_FILE_BYTES ? "  OVER BUDGET" : ""}`);
  const before = new Set(firstRender.byFile.map((x) => x.url));
  for (const x of fileOpen.byFile) if (!before.has(x.url)) console.log(`  + ${x.url.padEnd(46)} ${kb(x.bytes).padStart(9)}`);
  console.log(`then, once the file is drawn: ${kb(fileLater.total)} over ${fileLater.byFile.length} requests`);
  for (const x of fileLater.byFile) console.log(`  + ${x.url.padEnd(46)} ${kb(x.bytes).padStart(9)}`);
  const i0 = median(interactive);
  console.log(
    `shell with a project open, median of ${RUNS}: drawn ${median(shown).toFixed(0)} ms, answering a key ${i0.toFixed(0)} ms after navigation (budget ${BUDGET_MS} ms)${i0 > BUDGET_MS ? "  OVER BUDGET" : ""}`,
  );
  console.log(`baseline, a bare page of the same host: ${base0.toFixed(0)} ms; the shell takes ${(i0 / Math.max(1, base0)).toFixed(1)} times as long`);
  // The phone with three sessions listed.
  const starter = await loadOnce(browser, `${base}#token=${token}`, `localStorage.setItem("quillmere.project", ${JSON.stringify(project.id)});`);
  await starter.page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  for (const name of ["login", "checkout", "search"])
    await starter.page.evaluate(([p, n]) => globalThis.__quillmere.model.host.call("sessions.start", { projectId: p, checkout: "", name: n, cols: 80, rows: 24, startAnyway: true }), [project.id, name]);
  await starter.context.close();
  const phone = [];
  const slow = [];
  const phoneBase = [];
  let phoneFirst;
  for (let i = 0; i < RUNS; i++) {
    const b = await loadOnce(browser, `${base}icon.svg`);
    phoneBase.push(await b.page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
    await b.context.close();
    const r = await phoneLoad(browser, `${base}#token=${token}`, project.id, 1);
    if (i === 0) phoneFirst = r.bytes;
    phone.push(r.shown);
    slow.push((await phoneLoad(browser, `${base}#token=${token}`, project.id, 4)).shown);
  }
  console.log(`first render of the phone, 3 sessions listed: ${kb(phoneFirst.total)} on the wire over ${phoneFirst.byFile.length} requests (budget ${kb(PHONE_BUDGET_BYTES)})${phoneFirst.total > PHONE_BUDGET_BYTES ? "  OVER BUDGET" : ""}`);
  for (const f of phoneFirst.byFile) console.log(`  ${f.url.padEnd(48)} ${kb(f.bytes).padStart(9)}`);
  const p0 = median(phone);
  const s0 = median(slow);
  console.log(`phone list drawn, median of ${RUNS}: ${p0.toFixed(0)} ms (budget ${PHONE_BUDGET_MS} ms)${p0 > PHONE_BUDGET_MS ? "  OVER BUDGET" : ""}; with the CPU 4x slower ${s0.toFixed(0)} ms (budget ${PHONE_SLOW_BUDGET_MS} ms)${s0 > PHONE_SLOW_BUDGET_MS ? "  OVER BUDGET" : ""}`);
  console.log(`baseline, a bare page of the same host: ${median(phoneBase).toFixed(0)} ms; the phone takes ${(p0 / Math.max(1, median(phoneBase))).toFixed(1)} times as long`);
  console.log("bundle by view (raw, gzip):");
  const loaded = new Set(firstRender.byFile.map((f) => f.url.replace(/^\//, "")));
  const what = (n) => {
    if (loaded.has(`assets/${n}`)) return "first render";
    if (n.startsWith("later-")) return "on first use: the views not in this build yet";
    if (n.startsWith("signin-")) return "on first use: the sign-in tabs";
    if (n.endsWith(".woff2") && n.includes("-rest-")) return "when a page shows a character beyond the interface's own";
    if (n.endsWith(".woff2")) return "on first use of that weight";
    return "on first use";
  };
  for (const f of bundle()) console.log(`  ${f.name.padEnd(44)} ${kb(f.raw).padStart(9)} ${kb(f.gz).padStart(9)}  ${what(f.name)}`);
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
  claude.stop();
}
