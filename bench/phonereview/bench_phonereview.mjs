// The phone's Review tab in Debian's Chromium against the built host, on a
// project with 300 changed files: the time from showing the tab to its first
// row, and to every diff read in the background, beside a bare client on the
// same page making the same 300 "vcs.diff" calls 8 at a time, measured in the
// same run. Each figure is the median of the runs; the goals are the first row
// within 1 s and all diffs within 1.5 times the bare client's time.
//
//   node bench/phonereview/bench_phonereview.mjs [runs]
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { clientFrom, distBrowser, launch, serveDist, startHost, writeFile } from "../../tests/web/support.mjs";
import { alternate, median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const FILES = 300;
const FIRST_ROW_MS = 1000;
const GOAL = 1.5;

// 300 committed files of 40 lines in 10 folders, then a line of each changed.
function makeProject(home) {
  const dir = join(home, "work", "many");
  mkdirSync(dir, { recursive: true });
  const text = (i, v) => Array.from({ length: 40 }, (_, l) => `line ${l} of ${i}${l === 20 ? v : ""}`).join("\n") + "\n";
  const path = (i) => `pkg${i % 10}/file${i}.go`;
  for (let i = 0; i < FILES; i++) writeFile(join(dir, path(i)), text(i, ""));
  const env = { ...process.env, GIT_AUTHOR_NAME: "b", GIT_AUTHOR_EMAIL: "b@x", GIT_COMMITTER_NAME: "b", GIT_COMMITTER_EMAIL: "b@x" };
  for (const a of [["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-qm", "first"]]) execFileSync("git", a, { cwd: dir, env, stdio: "ignore" });
  for (let i = 0; i < FILES; i++) writeFile(join(dir, path(i)), text(i, " changed"));
  return { dir, paths: Array.from({ length: FILES }, (_, i) => path(i)) };
}

// In the page: shows the Review tab, then waits for the first row and for
// every diff to be answered; the diffs' time runs from the first asked for
// (after the status read the tab starts with) to the last answer.
const PHONE = async ({ files }) => {
  const m = globalThis.__quillmere.model;
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  let answered = 0;
  let firstAsked;
  let lastAnswer = 0;
  const call = m.host.call.bind(m.host);
  m.host.call = (method, params) => {
    const p = call(method, params);
    if (method === "vcs.diff") {
      firstAsked ??= performance.now();
      const done = () => {
        answered++;
        lastAnswer = performance.now();
      };
      p.then(done, done);
    }
    return p;
  };
  const t0 = performance.now();
  [...document.querySelectorAll(".phone-tab")].find((b) => b.textContent.startsWith("Review")).click();
  let opened;
  for (;;) {
    await frame();
    if (opened === undefined && document.querySelector(".phone-change") !== null) opened = performance.now() - t0;
    if (opened !== undefined && answered >= files) break;
    if (performance.now() - t0 > 120000) throw new Error(`only ${answered} diffs were read`);
  }
  // from the first diff asked for (the status comes first) to the last answer
  return { opened, scrolled: lastAnswer - firstAsked };
};

const BARE = async ({ projectId, paths }) => {
  const m = globalThis.__quillmere.model;
  const t0 = performance.now();
  let next = 0;
  const worker = async () => {
    while (next < paths.length) {
      const path = paths[next++];
      await m.host.call("vcs.diff", { projectId, checkout: "", path, staged: false });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  return { opened: 0, scrolled: performance.now() - t0 };
};

const host = startHost();
const { base, token } = await host.ready;
const browser = serveDist ? await distBrowser() : await launch();
try {
  const { dir, paths } = makeProject(host.home);
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await clientFrom(context, base, token);
  let project;
  const measure = async (which) => {
    const page = await context.newPage();
    await page.goto(`${base}#token=${token}`);
    await page.locator(".phone").waitFor({ timeout: 30000 });
    await page.waitForFunction(() => globalThis.__quillmere?.model.store.get().everConnected === true, undefined, { timeout: 30000 });
    project ??= (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await page.waitForFunction((p) => globalThis.__quillmere.model.store.get().projectId === p, project, { timeout: 30000 });
    const r = which === "phone" ? await page.evaluate(PHONE, { files: FILES }) : await page.evaluate(BARE, { projectId: project, paths });
    await page.close();
    return r;
  };
  const { phone, bare } = await alternate(RUNS, "phone", "bare", measure);
  await context.close();
  const first = median(phone.opened);
  const all = median(phone.scrolled);
  const plain = median(bare.scrolled);
  const ratio = all / Math.max(1, plain);
  console.log(`the phone's Review tab on ${FILES} changed files (390x844), median of ${RUNS}:`);
  console.log(`  first row              ${first.toFixed(0).padStart(6)} ms   goal ${FIRST_ROW_MS} ms${first > FIRST_ROW_MS ? "  OVER THE GOAL" : ""}`);
  console.log(`  every diff read        ${all.toFixed(0).padStart(6)} ms   bare client's ${FILES} calls 8 at a time ${plain.toFixed(0).padStart(6)} ms   ratio ${ratio.toFixed(2)}${ratio > GOAL ? "  OVER THE GOAL" : ""}`);
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
}
