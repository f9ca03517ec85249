// The Devices page's first render with 64 paired devices, in Debian's Chromium
// against the built host, beside the General page's on the same kind of page,
// measured in the same run: each from opening the page in Settings (its code
// already loaded) to the frame that shows what it read from the host (the 64
// rows; the start-at-sign-in row). Each figure is the median of the runs; the
// ratio is the Devices page's time over the General page's (the goal is at
// most 1.5).
//
//   node bench/devicespage/bench_devicespage.mjs [runs]
import crypto from "node:crypto";
import { join } from "node:path";
import { launch, startHost, writeFile } from "../../tests/web/support.mjs";
import { alternate, median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 9);
const DEVICES = 64;
const GOAL = 1.5;

// The host's own device list: 64 verified devices, a few added by others.
function deviceFile(dir) {
  const stamp = (s) => new Date(Date.now() - s * 1000).toISOString().replace(/\.\d+Z$/, "Z");
  const ids = Array.from({ length: DEVICES }, () => crypto.randomBytes(8).toString("hex"));
  const devices = ids.map((id, i) => ({
    id,
    name: `Device ${i + 1}`,
    role: i % 5 === 0 ? "owner" : "watch",
    mldsa: crypto.randomBytes(2592).toString("base64"),
    ed25519: crypto.randomBytes(32).toString("base64"),
    addedAt: stamp(86400),
    verifiedAt: stamp(86000),
    lastSeen: stamp(60 * i),
    addedBy: i > 0 && i % 7 === 0 ? ids[0] : i % 9 === 0 ? "email" : "shell",
    routeId: crypto.randomBytes(16).toString("base64url"),
    routeHash: crypto.randomBytes(48).toString("base64url"),
  }));
  writeFile(join(dir, "devices.json"), JSON.stringify({ devices }));
}

// In the page: opens the page and waits for the frame that shows its data.
const OPEN = async (which) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const m = globalThis.__quillmere.model;
  const drawn =
    which === "devices"
      ? () => document.querySelectorAll(".device-table tbody tr").length === 64
      : () => [...document.querySelectorAll(".setting-label")].some((e) => e.textContent === "Start Quillmere when you sign in");
  const t0 = performance.now();
  m.openSettings(which);
  for (;;) {
    await frame();
    if (drawn()) break;
    if (performance.now() - t0 > 30000) throw new Error(`the ${which} page never showed`);
  }
  return { opened: performance.now() - t0, scrolled: 0 };
};

const host = startHost({ prepare: deviceFile });
const { base, token } = await host.ready;
const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const measure = async (which) => {
    const page = await context.newPage();
    await page.goto(`${base}#token=${token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    // Settings open on another page first: its code and the settings are loaded.
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("help"));
    await page.getByRole("searchbox", { name: "Search settings" }).waitFor({ timeout: 30000 });
    await page.waitForTimeout(200);
    const r = await page.evaluate(OPEN, which);
    await page.close();
    return r;
  };
  const { devices, general } = await alternate(RUNS, "devices", "general", measure);
  await context.close();
  const d = median(devices.opened);
  const g = median(general.opened);
  const ratio = d / Math.max(1, g);
  console.log(`the first render of a settings page with its data (1440x900), median of ${RUNS}:`);
  console.log(`  Devices, ${DEVICES} devices ${d.toFixed(0).padStart(6)} ms   General ${g.toFixed(0).padStart(6)} ms   ratio ${ratio.toFixed(2)}${ratio > GOAL ? "  OVER THE GOAL" : ""}`);
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
}
