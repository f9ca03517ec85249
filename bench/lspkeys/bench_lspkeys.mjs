// Key-to-paint in Debian's Chromium against the built host: a 5,000-line
// TypeScript file typed into while the server reports 2,000 errors (the host
// passes on at most 200 a file, so the rest come from nine more open files),
// with the
// language client on (marks, line notes, synced text, completion) and with it
// off, in the same run. A key's time runs from its event to the frame after
// the one that draws it, typed in a comment and in code (where completion
// pops up, which the editor without the client does not have). Each figure is
// the median over the keys of all runs; the ratio is on over off (the goal is
// at most 1.2).
//
//   node bench/lspkeys/bench_lspkeys.mjs [runs] [keys]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, repo, startHost, writeFile } from "../../tests/web/support.mjs";
import { median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 3);
const KEYS = Number(process.argv[3] ?? 60);
const LINES = 5000;
const ERRORS = 2000;
const GOAL = 1.2;
const FILES = 10;
const COMMENT_LINE = 2500;
const CODE_LINE = 2502;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
};

function makeProject(home) {
  const dir = join(home, "work", "keys");
  mkdirSync(dir, { recursive: true });
  writeFile(join(dir, "package.json"), '{ "name": "keys", "private": true }\n');
  writeFile(join(dir, "tsconfig.json"), '{ "compilerOptions": { "strict": true, "target": "es2020" }, "include": ["*.ts"] }\n');
  // Two lines in five hold a type error, so errors sit on every screen.
  const lines = Array.from({ length: LINES }, (_, i) => (i % 5 < 2 && i < ERRORS * 2.5 ? `export const v${i}: number = "${i}";` : `export const v${i}: number = ${i};`));
  // Where the comment scenario types: no completion pops up there.
  lines[COMMENT_LINE - 1] = "// notes on the values below";
  writeFile(join(dir, "big.ts"), lines.join("\n") + "\n");
  for (let f = 1; f < FILES; f++) writeFile(join(dir, `more${f}.ts`), Array.from({ length: 250 }, (_, i) => `export const w${i}: number = "${i}";`).join("\n") + "\n");
  return dir;
}

// In the page: keys typed from node are timed from their event to the frame
// after the one that paints them.
const LISTEN = () => {
  globalThis.__keyTimes = [];
  addEventListener(
    "keydown",
    (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => globalThis.__keyTimes.push(performance.now() - t0);
        ch.port2.postMessage(0);
      });
    },
    true,
  );
};

const host = startHost({ env: { PATH: `${join(repo, "tests/lsp/node_modules/.bin")}:/usr/bin:/bin` } });
const { base, token } = await host.ready;
const browser = await launch();
try {
  const dir = makeProject(host.home);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  let project;
  const measure = async (on, line) => {
    const page = await context.newPage();
    if (!on) await page.addInitScript(() => Object.defineProperty(globalThis, "__quillmereLanguageOff", { value: true }));
    await page.addInitScript(LISTEN);
    await page.goto(`${base}#token=${token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    project ??= (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await page.waitForFunction((p) => globalThis.__quillmere.model.store.get().projectId === p, project, { timeout: 30000 });
    // The other files open in buffers held outside tabs, so all stay open on the server.
    await page.evaluate(
      ([p, n]) => {
        const b = globalThis.__quillmere.model.buffers;
        for (let f = 1; f < n; f++) {
          const ref = { projectId: p, checkout: "", path: `more${f}.ts` };
          b.hold(ref);
          void b.open(ref);
        }
      },
      [project, FILES],
    );
    await page.evaluate(() => globalThis.__quillmere.model.openFile("big.ts"));
    const editor = page.getByRole("textbox", { name: "big.ts" });
    await editor.waitFor({ timeout: 30000 });
    await page.waitForSelector(".code-editor .cm-line span[class]", { timeout: 30000 });
    if (on)
      await page.waitForFunction(
        (n) => [...globalThis.__quillmere.model.desk().lsp.problems.values()].reduce((k, f) => k + f.list.length, 0) >= n,
        ERRORS,
        { timeout: 240000, polling: 500 },
      );
    // The middle of the file, where errors are on screen, at the end of a line.
    await page.evaluate((l) => globalThis.__quillmere.model.open({ kind: "file", checkout: "", path: "big.ts", line: l, col: 200 }), line);
    await page.waitForTimeout(500);
    await editor.focus();
    await page.keyboard.press("End");
    await page.evaluate(() => (globalThis.__keyTimes = []));
    for (let i = 0; i < KEYS; i++) {
      await page.keyboard.press(i % 8 === 7 ? "Backspace" : "KeyX");
      // A pause now and then lets the paced sync, the new diagnostics and completion land between keys.
      await page.waitForTimeout(i % 10 === 9 ? 400 : 40);
    }
    await page.waitForTimeout(200);
    const times = await page.evaluate(() => globalThis.__keyTimes);
    const problems = on ? await page.evaluate(() => [...globalThis.__quillmere.model.desk().lsp.problems.values()].reduce((k, f) => k + f.list.length, 0)) : 0;
    await page.close();
    return { times, problems };
  };
  // Once each unmeasured, so both find the client's code in the cache and the server has read the file.
  const warm = await measure(true, COMMENT_LINE);
  await measure(false, COMMENT_LINE);
  console.log(`key-to-paint in a ${LINES}-line TypeScript file with ${warm.problems} problems from the server over ${FILES} open files, client on against off, ${RUNS} runs of ${KEYS} keys (1440x900):`);
  for (const [name, line] of [["in a comment", COMMENT_LINE], ["in code (completion)", CODE_LINE]]) {
    const on = [];
    const off = [];
    for (let i = 0; i < RUNS; i++) {
      for (const which of i % 2 === 0 ? [true, false] : [false, true]) {
        const r = await measure(which, line);
        (which ? on : off).push(...r.times);
      }
    }
    const m = median(on) / Math.max(0.01, median(off));
    const p90 = pct(on, 0.9) / Math.max(0.01, pct(off, 0.9));
    console.log(`  ${name.padEnd(22)} median on ${median(on).toFixed(1).padStart(6)} ms  off ${median(off).toFixed(1).padStart(6)} ms  ratio ${m.toFixed(2)}${m > GOAL ? "  OVER THE GOAL" : ""}   90th on ${pct(on, 0.9).toFixed(1).padStart(6)} ms  off ${pct(off, 0.9).toFixed(1).padStart(6)} ms  ratio ${p90.toFixed(2)}`);
  }
  await context.close();
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
}
