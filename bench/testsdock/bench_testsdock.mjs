// The tests dock in Debian's Chromium against the built host: a real go test
// run of 5,000 nodes (a package, a test and its subtests), the dock opened on
// it and its tree scrolled from end to end, beside a plain list of 5,000 rows
// of the same texts built on the same page, measured in the same run. Each
// figure is the median of the runs; the ratio is the dock's time over the plain
// list's (the goal is at most 2).
//
//   node bench/testsdock/bench_testsdock.mjs [runs]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, startHost, writeFile } from "../../tests/web/support.mjs";
import { alternate, median } from "../common/alternate.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const NODES = 5000;
const GOAL = 2;

// One package with one test of NODES - 2 subtests, every seventh failing.
function makeProject(home) {
  const dir = join(home, "work", "many");
  mkdirSync(dir, { recursive: true });
  writeFile(join(dir, "go.mod"), "module example.com/many\n\ngo 1.19\n");
  writeFile(
    join(dir, "many_test.go"),
    `package many

import (
	"fmt"
	"testing"
)

func TestMany(t *testing.T) {
	for i := 0; i < ${NODES - 2}; i++ {
		i := i
		t.Run(fmt.Sprintf("case_%04d", i), func(t *testing.T) {
			if i%7 == 6 {
				t.Fail()
			}
		})
	}
}
`,
  );
  return dir;
}

// In the page: shows the tests dock (its code and the run already read) and
// waits for its rows, then scrolls the tree a screen at a time to the last row.
const DOCK = async (last) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const m = globalThis.__quillmere.model;
  const t0 = performance.now();
  m.desk().showPane("tests");
  for (;;) {
    await frame();
    if (document.querySelector(".tests-tree [role=treeitem]") !== null) break;
    if (performance.now() - t0 > 60000) throw new Error("the tree never showed");
  }
  await frame();
  const opened = performance.now() - t0;
  const el = document.querySelector(".tests-tree .windowed");
  const t1 = performance.now();
  while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) {
    el.scrollTop += el.clientHeight;
    await frame();
  }
  for (;;) {
    if ([...el.querySelectorAll(".tests-name")].some((n) => n.textContent === last)) break;
    await frame();
    if (performance.now() - t1 > 60000) throw new Error("the last row never showed");
  }
  return { opened, scrolled: performance.now() - t1 };
};

// The same rows as a plain list: a mark, a name and a duration each, in a
// scrolled box as tall as the dock's tree.
const PLAIN = async ({ rows, height }) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const t0 = performance.now();
  const box = document.createElement("div");
  box.style.cssText = `position:fixed;left:0;right:0;bottom:0;height:${height}px;overflow:auto;background:var(--bg);z-index:9`;
  for (const r of rows) {
    const row = document.createElement("div");
    row.style.cssText = `display:flex;gap:4px;min-height:24px;align-items:center;padding-left:${10 + 12 * r.level}px`;
    const mark = document.createElement("span");
    mark.textContent = r.mark;
    const name = document.createElement("span");
    name.textContent = r.name;
    name.style.flex = "1";
    const time = document.createElement("span");
    time.textContent = r.time;
    row.append(mark, name, time);
    box.appendChild(row);
  }
  document.body.appendChild(box);
  await frame();
  await frame();
  const opened = performance.now() - t0;
  const t1 = performance.now();
  while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
    box.scrollTop += box.clientHeight;
    await frame();
  }
  await frame();
  const scrolled = performance.now() - t1;
  box.remove();
  return { opened, scrolled };
};

const host = startHost();
const { base, token } = await host.ready;
const browser = await launch();
try {
  const dir = makeProject(host.home);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  let project;
  const page0 = await context.newPage();
  const enter = async (page) => {
    await page.goto(`${base}#token=${token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    project ??= (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await page.evaluate((p) => localStorage.setItem("quillmere.project", p), project);
    await page.waitForFunction((p) => globalThis.__quillmere.model.store.get().projectId === p, project, { timeout: 30000 });
  };
  await enter(page0);
  // The run, once.
  await page0.evaluate(async () => {
    const m = globalThis.__quillmere.model;
    const projectId = m.store.get().projectId;
    const run = await m.host.call("runs.save", { projectId, run: { id: "", name: "many", command: "go test ./..." } });
    await m.host.call("tests.start", { projectId, checkout: "", id: run.id, command: run.command });
  });
  for (let waited = 0; ; waited += 1000) {
    const state = await page0.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      return (await m.host.call("tests.status", { projectId: m.store.get().projectId })).summary.state;
    });
    if (state === "done") break;
    if (waited > 300000) throw new Error("the run never ended");
    await new Promise((r) => setTimeout(r, 1000));
  }
  await page0.close();

  let nodes = 0;
  const measure = async (which) => {
    const page = await context.newPage();
    await enter(page);
    // The dock's code and the run read beforehand: what is timed is drawing.
    const height = await page.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      m.desk().showPane("tests");
      for (;;) {
        await new Promise((r) => setTimeout(r, 50));
        const t = m.services.named("tests");
        if (t?.store.get().tree !== undefined && document.querySelector(".tests-tree [role=treeitem]") !== null) break;
      }
      const h = document.querySelector(".tests-tree .windowed").clientHeight;
      m.desk().hidePane("tests");
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return h;
    });
    let r;
    if (which === "dock") {
      const tree = await page.evaluate(() => globalThis.__quillmere.model.services.named("tests").store.get().tree);
      nodes = tree.nodes.length;
      r = await page.evaluate(DOCK, tree.nodes[tree.nodes.length - 1].name);
    }
    else {
      const list = await page.evaluate(() => {
        const t = globalThis.__quillmere.model.services.named("tests").store.get().tree;
        const depth = new Map();
        const marks = { pass: "✓", fail: "✗", skip: "–", running: "…", stopped: "■" };
        return t.nodes.map((n) => {
          const level = n.parent === undefined ? 0 : (depth.get(n.parent) ?? 0) + 1;
          depth.set(n.id, level);
          return { level, mark: marks[n.state] ?? "", name: n.name, time: `${n.elapsed ?? 0} ms` };
        });
      });
      r = await page.evaluate(PLAIN, { rows: list, height });
    }
    await page.close();
    return r;
  };
  const { dock, plain } = await alternate(RUNS, "dock", "plain", measure);
  await context.close();
  const row = (name, d, p) => {
    const ratio = d / Math.max(1, p);
    console.log(`  ${name.padEnd(22)} tests dock ${d.toFixed(0).padStart(6)} ms   plain list ${p.toFixed(0).padStart(6)} ms   ratio ${ratio.toFixed(2)}${ratio > GOAL ? "  OVER THE GOAL" : ""}`);
  };
  console.log(`a go test run of ${nodes} nodes in the tests dock (1440x900) against a plain list of as many rows on the same page, median of ${RUNS}:`);
  row("open to drawn", median(dock.opened), median(plain.opened));
  row("scroll end to end", median(dock.scrolled), median(plain.scrolled));
  row("both", median(dock.opened.map((o, i) => o + dock.scrolled[i])), median(plain.opened.map((o, i) => o + plain.scrolled[i])));
} finally {
  await browser.close();
  await host.stop();
  host.cleanup();
}
