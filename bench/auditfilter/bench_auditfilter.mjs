// The audit log page in Debian's Chromium against the built host, its log
// prefilled with 200 entries: one filter keystroke on the whole table (a
// character that keeps about half the entries) against the same table
// drawn unfiltered from nothing (a filter that matched none, cleared), measured
// in turn in the same page. Each figure is the median of the runs, from the
// input event to the frame after the table shows the rows; the ratio is the
// keystroke's time over the unfiltered table's (the goal is at most 1.5).
//
//   node bench/auditfilter/bench_auditfilter.mjs [runs]
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, startHost } from "../../tests/web/support.mjs";
import { median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 21);
const ENTRIES = 200;
const GOAL = 1.5;

// Entries of many kinds, from the machine and from devices, some repeated.
function auditLines() {
  const kinds = [
    ["verify", "Pixel", "ok"], ["connect", "Pixel", "ok"], ["role", "Tablet", "owner"], ["refused", "an unknown key", "bad_signature"],
    ["run start", "go test ./...", "ok"], ["key_set", "ANTHROPIC_API_KEY", "ok"], ["merge", "0123456789abcdef into main", "ok"], ["update", "v1.0.39", "ok"],
    ["delete branch", "feature/login", "ok"], ["debug start", "server", "ok"],
  ];
  const start = Date.now() - ENTRIES * 60_000;
  return Array.from({ length: ENTRIES }, (_, i) => {
    const [action, target, outcome] = kinds[i % kinds.length];
    const e = { time: new Date(start + i * 60_000).toISOString(), deviceId: i % 3 === 0 ? "shell" : "a1a1a1a1a1a1a1a1", action, target: `${target} ${i}`, outcome };
    if (i % 7 === 0) e.count = 3;
    return JSON.stringify(e);
  }).join("\n") + "\n";
}

// In the page: sets the filter as a keystroke does, then waits for the rows
// and the next frame; answers the milliseconds.
const MEASURE = async ({ value, rows }) => {
  const input = document.querySelector(".audit-filter");
  const count = () => document.querySelectorAll(".audit-table tbody tr").length;
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const t0 = performance.now();
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  for (;;) {
    await frame();
    if (rows === 0 ? document.querySelector(".audit-table") === null : count() === rows) break;
    if (performance.now() - t0 > 10000) throw new Error(`the table never showed ${rows} rows`);
  }
  return performance.now() - t0;
};

const host = startHost({ prepare: (dir) => writeFileSync(join(dir, "audit.jsonl"), auditLines()) });
const { base, token } = await host.ready;
const browser = await launch();
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${base}#token=${token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await page.evaluate(() => globalThis.__quillmere.model.openSettings("audit"));
  await page.waitForFunction((n) => document.querySelectorAll(".audit-table tbody tr").length === n, ENTRIES, { timeout: 30000 });
  // The keystroke: the character whose filter keeps nearest half the rows.
  const { key, kept } = await page.evaluate((n) => {
    const texts = [...document.querySelectorAll(".audit-table tbody tr")].map((tr) => `${tr.querySelector(".audit-who").textContent} ${tr.querySelector(".audit-what").textContent}`.toLowerCase());
    let best = { key: "e", kept: n };
    for (const c of "abcdefghijklmnopqrstuvwxyz0123456789") {
      const kept = texts.filter((t) => t.includes(c)).length;
      if (Math.abs(kept - n / 2) < Math.abs(best.kept - n / 2)) best = { key: c, kept };
    }
    return best;
  }, ENTRIES);
  const keystroke = [];
  const unfiltered = [];
  const round = async (keep) => {
    const k = await page.evaluate(MEASURE, { value: key, rows: kept });
    await page.evaluate(MEASURE, { value: "no such entry at all", rows: 0 });
    const u = await page.evaluate(MEASURE, { value: "", rows: ENTRIES });
    if (keep) {
      keystroke.push(k);
      unfiltered.push(u);
    }
  };
  await round(false);
  for (let i = 0; i < RUNS; i++) await round(true);
  const k = median(keystroke);
  const u = median(unfiltered);
  const ratio = k / Math.max(0.001, u);
  console.log(`the audit log page with ${ENTRIES} entries (1440x900), median of ${RUNS}:`);
  console.log(`  a filter keystroke ("${key}", ${kept} rows kept) ${k.toFixed(1).padStart(7)} ms   the table drawn unfiltered ${u.toFixed(1).padStart(7)} ms   ratio ${ratio.toFixed(2)}${ratio > GOAL ? "  OVER THE GOAL" : ""}`);
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
}
