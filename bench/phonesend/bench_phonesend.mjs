// The phone terminal's Send of a 4,000-character message in Debian's Chromium
// against the built host, beside the desk terminal's paste of the same text
// (with its CR), measured in the same run, in turn, each window on a session of
// its own (so neither takes the other's terminal size): each figure is the time
// from the tap (or the paste) in the page until the session's program, a
// stand-in that records what it reads, has read the final CR, both on the
// machine's clock. The median of the runs; the ratio is Send's time over the
// paste's (the goal is at most 1.2).
//
//   node bench/phonesend/bench_phonesend.mjs [runs]
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { git, launch, startHost, writeFile } from "../../tests/web/support.mjs";
import { standIn } from "../../tests/web/standin.mjs";
import { median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 10);
const GOAL = 1.2;
const TEXT = Array.from({ length: 4000 }, (_, i) => "the quick brown fox jumps over a lazy dog. "[i % 43]).join("");

const home = mkdtempSync(join(tmpdir(), "qm-bench-phonesend-"));
const stand = standIn(home);
const host = startHost({ home, env: stand.env });
const { base, token } = await host.ready;
const browser = await launch();
try {
  const dir = join(home, "work", "app");
  mkdirSync(dir, { recursive: true });
  writeFile(join(dir, "README.md"), "# app\n");
  git(dir, "init", "-q", "-b", "main");

  const open = async (viewport, touch) => {
    const context = await browser.newContext({ viewport, ...(touch ? { isMobile: true, hasTouch: true } : {}) });
    const page = await context.newPage();
    await page.goto(`${base}#token=${token}`);
    await page.waitForFunction(() => globalThis.__quillmere?.model.store.get().conn.kind === "connected", null, { timeout: 30000 });
    return { context, page };
  };
  const desk = await open({ width: 1440, height: 900 }, false);
  const projectId = (await desk.page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
  const started = {};
  for (const name of ["send", "paste"]) {
    started[name] = await desk.page.evaluate(([p, n]) => globalThis.__quillmere.model.host.call("sessions.start", { projectId: p, checkout: "", name: n, prompt: n }), [projectId, name]);
    for (let i = 0; i < 600 && !existsSync(stand.file(name)); i++) await new Promise((r) => setTimeout(r, 50));
  }
  // The desk: the "paste" session's tab, its terminal shown.
  await desk.page.evaluate((id) => globalThis.__quillmere.model.openSession(id), started.paste.id);
  await desk.page.locator(".session-view .xterm-rows").waitFor({ timeout: 30000 });
  // The phone: the "send" session's screen.
  const phone = await open({ width: 390, height: 844 }, true);
  await phone.page.locator(".phone-row-main", { hasText: "send" }).first().press("Enter");
  await phone.page.locator(".pt .xterm-rows").waitFor({ timeout: 30000 });
  await phone.page.locator(".phone-title").focus();
  const termId = await desk.page.evaluate((id) => globalThis.__quillmere.model.services.named("sessions").store.get().sessions.find((x) => x.id === id).termId, started.paste.id);

  // The desk's view at hand, so the paste is not behind a module's loading.
  await desk.page.evaluate(async () => {
    const pool = await globalThis.__quillmere.terminals();
    globalThis.__benchView = (id) => pool.views.get(id);
  });
  // Until the stand-in of a session has read `bytes` more than it had, and its CR.
  const readAll = async (which, from, bytes, crs) => {
    while (stand.size(which) < from + bytes || stand.crs(which).length <= crs) await new Promise((r) => setTimeout(r, 2));
    return stand.crs(which).at(-1);
  };
  const measure = async (which) => {
    const from = stand.size(which);
    const crs = stand.crs(which).length;
    // the page measured is the one in front, as a user's would be
    await (which === "send" ? phone : desk).page.bringToFront();
    let t0;
    if (which === "send") {
      await phone.page.getByRole("textbox", { name: "Type to Claude" }).fill(TEXT);
      await phone.page.locator(".phone-title").focus();
      t0 = await phone.page.evaluate(() => {
        // found first: the figure starts at the tap
        const send = [...document.querySelectorAll(".pt-compose button")].find((b) => b.textContent === "Send");
        const t = performance.timeOrigin + performance.now();
        send.click();
        return t;
      });
    } else {
      t0 = await desk.page.evaluate(([v, text]) => {
        const t = performance.timeOrigin + performance.now();
        globalThis.__benchView(v).paste(`${text}\r`);
        return t;
      }, [termId, TEXT]);
    }
    return (await readAll(which, from, TEXT.length + 1, crs)) - t0;
  };
  // One unmeasured run of each, then in turn, each round starting with the other.
  await measure("send");
  await measure("paste");
  const times = { send: [], paste: [] };
  for (let i = 0; i < RUNS; i++) for (const which of i % 2 === 0 ? ["send", "paste"] : ["paste", "send"]) times[which].push(await measure(which));
  // One answered term.input, measured alone: what Send would add if its Enter
  // waited for the text's answer (it goes right behind the text instead).
  const sendTerm = await phone.page.evaluate((id) => globalThis.__quillmere.model.services.named("sessions").store.get().sessions.find((x) => x.id === id).termId, started.send.id);
  const trips = await phone.page.evaluate(async (t) => {
    const out = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      await globalThis.__quillmere.model.host.call("term.input", { id: t, data: " " });
      out.push(performance.now() - t0);
    }
    return out;
  }, sendTerm);
  const send = median(times.send);
  const paste = median(times.paste);
  const ratio = send / Math.max(0.001, paste);
  console.log(`Send of ${TEXT.length} characters on the phone (390x844) against the desk terminal's paste of the same text, until the program read its CR, median of ${RUNS}:`);
  console.log(`  phone Send ${send.toFixed(1).padStart(7)} ms   desk paste ${paste.toFixed(1).padStart(7)} ms   ratio ${ratio.toFixed(2)}${ratio > GOAL ? "  OVER THE GOAL" : ""}`);
  console.log(`  one term.input answered ${median(trips).toFixed(1)} ms (Send's Enter does not wait for it)`);
  await phone.context.close();
  await desk.context.close();
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
}
