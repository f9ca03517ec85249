// The diff view in Debian's Chromium against the built host: a 5,000-line
// file's diff opened and scrolled from end to end, side by side, beside the
// same text in a plain editor tab on the same page, measured in the same run.
// Each figure is the median of the runs; the ratio is the diff's time over the
// plain editor's (the goal is at most 1.5).
//
//   node bench/diffview/bench_diffview.mjs [runs]
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, startHost, writeFile } from "../../tests/web/support.mjs";
import { alternate, median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const LINES = 5000;
const GOAL = 1.5;

// A TypeScript file of LINES lines, committed, then every sixth line changed:
// the changes are close enough to make one hunk of the whole file, so the diff
// shows every line on each side.
function makeProject(home) {
  const dir = join(home, "work", "big");
  mkdirSync(dir, { recursive: true });
  // Short lines, so the whole diff stays under the host's cap on a diff's size.
  const text = (v) => Array.from({ length: LINES }, (_, i) => `let v${i} = ${i % 6 === 5 ? v : "mk"}(${i}, "${i}");`).join("\n") + "\n";
  writeFile(join(dir, "big.ts"), text("mk"));
  const env = { ...process.env, GIT_AUTHOR_NAME: "b", GIT_AUTHOR_EMAIL: "b@x", GIT_COMMITTER_NAME: "b", GIT_COMMITTER_EMAIL: "b@x" };
  for (const a of [["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-qm", "first"]]) execFileSync("git", a, { cwd: dir, env, stdio: "ignore" });
  writeFile(join(dir, "big.ts"), text("bd"));
  return dir;
}

// In the page: opens a tab and waits for its first highlighted lines, then
// scrolls its scroller a screen at a time, a frame each, to the end. Answers
// the milliseconds of each.
const MEASURE = async ({ tab, ready, scroller, last }) => {
  const m = globalThis.__quillmere.model;
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const t0 = performance.now();
  m.open(tab);
  for (;;) {
    await frame();
    if (document.querySelector(ready) !== null) break;
    if (performance.now() - t0 > 60000) throw new Error(`${ready} never showed`);
  }
  const opened = performance.now() - t0;
  const el = document.querySelector(scroller);
  const t1 = performance.now();
  while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) {
    el.scrollTop += el.clientHeight;
    await frame();
  }
  // The last line drawn once the end is reached.
  for (;;) {
    if ([...document.querySelectorAll(`${scroller} .cm-line`)].some((l) => l.textContent.includes(last))) break;
    await frame();
    if (performance.now() - t1 > 60000) throw new Error("the last line never showed");
  }
  const scrolled = performance.now() - t1;
  return { opened, scrolled };
};

const host = startHost();
const { base, token } = await host.ready;
const browser = await launch();
try {
  const dir = makeProject(host.home);
  const last = `v${LINES - 1} = `;
  const tabs = {
    diff: { tab: { kind: "diff", checkout: "", path: "big.ts" }, ready: ".diff-view .cm-line span[class]", scroller: ".diff-tab", last },
    plain: { tab: { kind: "file", checkout: "", path: "big.ts" }, ready: ".code-editor .cm-line span[class]", scroller: ".code-editor .cm-scroller", last },
  };
  // One browser context, so every page after the first finds the client's code in the cache.
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  let project;
  const measure = async (which) => {
    const page = await context.newPage();
    await page.goto(`${base}#token=${token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    project ??= (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await page.evaluate((p) => localStorage.setItem("quillmere.project", p), project);
    await page.waitForFunction((p) => globalThis.__quillmere.model.store.get().projectId === p, project, { timeout: 30000 });
    const r = await page.evaluate(MEASURE, tabs[which]);
    await page.close();
    return r;
  };
  const { diff, plain } = await alternate(RUNS, "diff", "plain", measure);
  await context.close();
  const row = (name, d, p) => {
    const ratio = d / Math.max(1, p);
    console.log(`  ${name.padEnd(22)} diff ${d.toFixed(0).padStart(6)} ms   plain editor ${p.toFixed(0).padStart(6)} ms   ratio ${ratio.toFixed(2)}${ratio > GOAL ? "  OVER THE GOAL" : ""}`);
  };
  console.log(`a ${LINES}-line file's diff (every sixth line changed, one hunk, side by side, 1440x900) against the same file in a plain editor, median of ${RUNS}:`);
  row("open to highlighted", median(diff.opened), median(plain.opened));
  row("scroll end to end", median(diff.scrolled), median(plain.scrolled));
  row("both", median(diff.opened.map((o, i) => o + diff.scrolled[i])), median(plain.opened.map((o, i) => o + plain.scrolled[i])));
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
}
