import assert from "node:assert/strict";
import { test } from "node:test";
import type { AppModel } from "../src/app/model";
import type { TestHistoryEntry, TestNode, TestSummary, TestTree } from "../src/proto.gen";
import { findMarkers, finderFor, goPrograms, goTests, pythonTests, scriptTests, testAt } from "../src/tests/finders";
import { goRunConfig, markerRunner, nearestConfig } from "../src/tests/markers";
import { CONFIG_GONE, NONE_FAILED, PICK_ONE, RERUN_DELAY_MS, Tests, type TestsService, failedLeaves, pickOf } from "../src/tests/model";
import { compareRuns, coverageSentence, duration, namesText, outputParts, percent, summaryText } from "../src/tests/texts";
import { treeRows } from "../src/tests/dock";
import { EditorState } from "@codemirror/state";
import { LONG_FILE, markerField } from "../src/tests/gutter";
import { Runs } from "../src/runs/model";
import { AppHost } from "./apphost";

const counts = (passed: number, failed = 0, skipped = 0, running = 0) => ({ passed, failed, skipped, running });
const summary = (more: Partial<TestSummary>): TestSummary => ({ projectId: "p", run: "r1", state: "done", counts: counts(0), ...more });

test("durations, summaries and coverage texts", () => {
  const durations: [number, string][] = [[0, "0 ms"], [999, "999 ms"], [1000, "1.00 s"], [9994, "9.99 s"], [10_000, "10.0 s"], [83_460, "83.5 s"]];
  for (const [ms, want] of durations) assert.equal(duration(ms), want);
  const cases: [TestSummary | undefined, string][] = [
    [undefined, "No tests have run. Run a go test, node --test, vitest or pytest configuration from Run configurations, or a Go test from its func."],
    [summary({ counts: counts(3, 1, 2) }), "3 passed, 1 failed, 2 skipped"],
    [summary({ counts: counts(1) }), "1 passed"],
    [summary({ counts: counts(0) }), "No tests"],
    [summary({ state: "stopped", counts: counts(2, 0, 0, 1) }), "Stopped. 2 passed, 1 running"],
    [summary({ kind: "go", exitCode: 2, counts: counts(4) }), "4 passed. go test ended with exit code 2"],
    [summary({ kind: "go", exitCode: 1, counts: counts(4, 1) }), "4 passed, 1 failed"],
    [summary({ exitCode: 3, counts: counts(0) }), "No tests. The tests ended with exit code 3"],
    [summary({ kind: "vitest", exitCode: null, counts: counts(1) }), "1 passed"],
  ];
  for (const [s, want] of cases) assert.equal(summaryText(s), want);
  assert.equal(percent(1, 3), "33.3%");
  assert.equal(percent(0, 0), "No statements");
  const file = (covered: number, total: number) => ({ path: "a.go", package: "m", covered, total, spans: [] });
  assert.equal(coverageSentence({ files: [file(1, 4), file(2, 4)] }), "Coverage 37.5% of statements.");
  assert.equal(coverageSentence({ files: [] }), "No coverage.");
});

test("output links resolve in the package's or the run's folder and never above the top", () => {
  const links = (text: string, pkg: string, run: string) => outputParts(text, pkg, run).flatMap((p) => ("path" in p ? [[p.text, p.path, p.line]] : []));
  assert.deepEqual(links("    calc_test.go:12: want 3", "pkg/calc", "pkg"), [["calc_test.go:12", "pkg/calc/calc_test.go", 12]]);
  assert.deepEqual(links("at ./calc/calc.go:7:3 and ../cmd/main.go:2", "x", "pkg"), [["./calc/calc.go:7:3", "pkg/calc/calc.go", 7], ["../cmd/main.go:2", "cmd/main.go", 2]]);
  assert.deepEqual(links("../../etc/x.go:1 and ../x.go:3", "a", ""), [], "nothing above the top");
  assert.deepEqual(links("/usr/lib/go/src/testing/testing.go:1934", "a", ""), [], "absolute paths stay text");
  assert.deepEqual(links("main.go:0 main.go", "", ""), []);
  const parts = outputParts("x a.go:1 y", "", "");
  assert.deepEqual(parts.map((p) => p.text).join(""), "x a.go:1 y", "the text is kept whole");
});

test("history: newly failing and fixed against the previous run of the same configuration", () => {
  const run = (config: string | undefined, title: string, failed: string[], more = false): TestHistoryEntry => ({
    summary: summary({ title }),
    ...(config !== undefined ? { config } : {}),
    started: "2026-12-28T10:00:00Z",
    elapsed: 1200,
    failed: failed.map((test) => ({ package: "m", test })),
    ...(more ? { moreFailed: true } : {}),
    slowest: [],
  });
  const runs = [run("c", "unit", ["TestA", "TestC"]), run(undefined, "TestB", ["TestB"]), run("d", "other", ["TestX"]), run("c", "unit", ["TestA", "TestB"])];
  assert.deepEqual(compareRuns(runs, 0), { newly: ["TestC"], fixed: ["TestB"], still: ["TestA"] });
  assert.deepEqual(compareRuns(runs, 3), { newly: [], fixed: [], still: ["TestA", "TestB"] }, "no earlier run to compare with");
  const single = [run(undefined, "TestB", []), run("c", "TestB", ["TestB"]), run(undefined, "TestB", ["TestB"])];
  assert.deepEqual(compareRuns(single, 0).fixed, ["TestB"], "a single test compares by title, with runs of no configuration");
  assert.equal(namesText(["a", "b", "c", "d", "e", "f", "g"]), "a, b, c, d, e and 2 more");
  assert.equal(namesText(["a", "b"], true), "a, b and more");
});

test("finders by path", () => {
  const cases: [string, string | undefined][] = [
    ["calc_test.go", "goTest"],
    ["cmd/x/main.go", "goProgram"],
    ["src/a.test.ts", "script"],
    ["src/a.spec.JSX", "script"],
    ["src/a-test.mjs", "script"],
    ["src/a_spec.cjs", "script"],
    ["test/helpers.js", "script"],
    ["src/__tests__/x.tsx", "script"],
    ["src/latest.ts", undefined],
    ["tests/test_calc.py", "python"],
    ["calc_test.py", "python"],
    ["calc.py", undefined],
    ["README.md", undefined],
  ];
  for (const [path, want] of cases) assert.equal(finderFor(path), want, path);
});

test("Go finders: test functions by name, func main only in a program that builds", () => {
  const t = goTests("package calc\n\nfunc TestMain(m *testing.M) {}\nfunc TestAdd(t *testing.T) {\n}\nfunc helper() {}\nfunc FuzzParse(f *testing.F) {}\nfunc ExampleAdd() {}\n  func TestIndented(t *testing.T) {}\n");
  assert.deepEqual(t, [
    { line: 3, name: null },
    { line: 4, name: ["TestAdd"] },
    { line: 6, name: null },
    { line: 7, name: ["FuzzParse"] },
    { line: 8, name: ["ExampleAdd"] },
  ]);
  assert.equal(testAt(t, 5)?.name?.[0], "TestAdd");
  assert.equal(testAt(t, 6)?.name, null, "a line in a helper runs nothing");
  assert.equal(testAt(t, 1), undefined);
  assert.deepEqual(goPrograms("package main\n\nfunc init() {}\nfunc main() {\n}\n"), [{ line: 3, name: null }, { line: 4, name: ["main"] }]);
  assert.deepEqual(goPrograms("//go:build ignore\n\npackage main\nfunc main() {}\n"), [{ line: 4, name: null }]);
  assert.deepEqual(goPrograms("// +build linux,ignore\npackage main\nfunc main() {}\n"), [{ line: 3, name: null }]);
  assert.deepEqual(goPrograms("//go:build linux\npackage main\nfunc main() {}\n"), [{ line: 3, name: ["main"] }]);
  assert.deepEqual(goPrograms("package lib\nfunc main() {}\n"), [{ line: 2, name: null }]);
});

test("script tests: groups by brackets, and calls inside comments, strings, templates and regular expressions are not tests", () => {
  const text = [
    "import { describe, it } from 'vitest';", // 1
    "describe('calc', () => {", // 2
    "  it('adds', () => {", // 3
    "    const re = /it\\('no'\\)[)(]/;", // 4
    "    const s = \"it('no')\";", // 5
    "  });", // 6
    "  /*", // 7
    "  it('in a comment', () => {});", // 8
    "  */", // 9
    "  const t = `", // 10
    "it('in a template', () => {})", // 11
    "${ fn({ a: `", // 12
    "test('nested template', () => {})", // 13
    "` }) }`;", // 14
    "  test.only('only this', () => {});", // 15
    "  describe.skip(\"deeper\", () => {", // 16
    "    it(`plain ${1}`, () => {});", // 17
    "    it('with \\'escape\\'', () => {});", // 18
    "    it(\"named\", () => {});", // 19
    "  });", // 20
    "  it('after the group', () => {});", // 21
    "});", // 22
    "// it('line comment')", // 23
    "it('top', () => {});", // 24
    "const x = a / b; it('not at a line start')", // 25
  ].join("\n");
  assert.deepEqual(scriptTests(text), [
    { line: 2, name: ["calc"] },
    { line: 3, name: ["calc", "adds"] },
    { line: 15, name: ["calc", "only this"] },
    { line: 16, name: ["calc", "deeper"] },
    { line: 17, name: null },
    { line: 18, name: null },
    { line: 19, name: ["calc", "deeper", "named"] },
    { line: 21, name: ["calc", "after the group"] },
    { line: 24, name: ["top"] },
  ]);
  const deep = Array.from({ length: 21 }, (_, i) => `${"  ".repeat(i)}describe('g${i}', () => {`).join("\n");
  const found = scriptTests(deep);
  assert.equal(found[19]!.name?.length, 20);
  assert.equal(found[20]!.name, null, "at most 20 names");
});

test("Python tests: test classes and functions, by indentation", () => {
  const text = ["import pytest", "def test_top():", "    pass", "class TestCalc:", "    def test_add(self):", "        def test_inner():", "            pass", "    async def test_async(self):", "        pass", "    def helper(self):", "        pass", "class Helper:", "    def test_not(self):", "        pass", "def test_after():", "    pass"].join("\n");
  assert.deepEqual(pythonTests(text), [
    { line: 2, name: ["test_top"] },
    { line: 4, name: ["TestCalc"] },
    { line: 5, name: ["TestCalc", "test_add"] },
    { line: 6, name: null },
    { line: 8, name: ["TestCalc", "test_async"] },
    { line: 10, name: null },
    { line: 12, name: null },
    { line: 13, name: null },
    { line: 15, name: ["test_after"] },
  ]);
  assert.deepEqual(findMarkers("x.py", text), [], "not a test file");
});

const node = (id: number, state: string, more: Partial<TestNode> = {}): TestNode => ({ id, package: "m", name: `n${id}`, test: `T${id}`, state, ...more });

test("picks and the failed nodes that have no failed child", () => {
  const nodes = [node(1, "fail", { test: "", name: "m" }), node(2, "fail", { parent: 1, test: "TestA", name: "TestA" }), node(3, "fail", { parent: 2, test: "TestA/sub", name: "sub" }), node(4, "pass", { parent: 1 }), node(5, "fail", { parent: 1, test: "TestB", name: "TestB" })];
  const go: TestTree = { summary: summary({ kind: "go" }), folder: "", nodes };
  assert.deepEqual(failedLeaves(go).map((n) => n.id), [3, 5]);
  assert.deepEqual(pickOf(go, nodes[2]!), { package: "m", test: "TestA/sub" });
  assert.deepEqual(pickOf(go, nodes[0]!), { package: "m" });
  const js: TestTree = { ...go, summary: summary({ kind: "vitest" }), nodes: [node(1, "fail", { package: "a.test.ts", test: "", name: "a.test.ts" }), node(2, "fail", { parent: 1, package: "a.test.ts", test: "calc", name: "calc" }), node(3, "fail", { parent: 2, package: "a.test.ts", test: "calc > adds", name: "adds" })] };
  assert.deepEqual(pickOf(js, js.nodes[2]!), { package: "a.test.ts", test: "calc > adds", name: ["calc", "adds"] });
  const rows = treeRows(go, false, true);
  assert.deepEqual(
    rows.map((r) => [r.id, r.level, r.pos, r.size]),
    [["all", 0, 1, 3], ["cov", 0, 2, 3], ["n1", 0, 3, 3], ["n2", 1, 1, 2], ["n3", 2, 1, 1], ["n5", 1, 2, 2]],
    "depth first, passed ones hidden, counted among the shown siblings",
  );
});

const count = (calls: Record<string, unknown[]>, m: string): number => calls[m]?.length ?? 0;

interface Harness {
  h: AppHost;
  t: TestsService;
  calls: Record<string, unknown[]>;
  shown: string[];
  setTree(tree: TestTree): void;
}

async function harness(tree0: TestTree, more: Record<string, (p: unknown) => unknown> = {}): Promise<Harness> {
  let tree = tree0;
  const calls: Record<string, unknown[]> = {};
  const log = (m: string, p: unknown) => (calls[m] ??= []).push(p);
  const h = new AppHost({
    "projects.list": () => ({ projects: [{ id: "p", name: "p", root: "/w/p", openedAt: "", rerunOnSave: true }] }),
    "tests.status": (p) => (log("tests.status", p), tree),
    "tests.output": (p) => (log("tests.output", p), { text: `out of ${(p as { node: number }).node}` }),
    "tests.coverage": (p) => (log("tests.coverage", p), { files: [{ path: "a.go", package: "m", covered: 1, total: 2, spans: [] }] }),
    "tests.start": (p) => (log("tests.start", p), { run: "r2" }),
    "tests.startOne": (p) => (log("tests.startOne", p), { run: "r2" }),
    "runs.list": () => ({ runs: [{ id: "c1", name: "unit", command: "go test ./..." }] }),
    "files.tree": () => ({ entries: [], truncated: false }),
    "files.names": () => ({ paths: [], truncated: false }),
    ...more,
  });
  await h.connect();
  h.model.store.set({ projectId: "p" });
  const shown: string[] = [];
  h.model.desk = () => ({ showPane: (p: string) => shown.push(p) }) as unknown as ReturnType<AppModel["desk"]>;
  const t = h.model.services.get(Tests);
  void t.load();
  await h.pump();
  return { h, t, calls, shown, setTree: (x) => (tree = x) };
}

const tree = (more: Partial<TestTree> = {}, s: Partial<TestSummary> = {}): TestTree => ({ summary: summary({ kind: "go", ...s }), config: "c1", folder: "", nodes: [node(1, "pass", { test: "", name: "m" }), node(2, "fail", { parent: 1, test: "TestA" })], ...more });

test("tests.changed: one status read at a time, and exactly one more for changes during it", async () => {
  let release: (() => void) | undefined;
  const { h, t, calls } = await harness(tree({}, { state: "running" }), {});
  const n0 = count(calls, "tests.status");
  // Hold the next reads until released.
  const held = tree({}, { state: "running" });
  h.handlers["tests.status"] = (p) => {
    (calls["tests.status"] ??= []).push(p);
    return new Promise((done) => (release = () => done(held)));
  };
  for (let i = 0; i < 4; i++) h.event("tests.changed", summary({ kind: "go", state: "running" }));
  await h.pump();
  assert.equal(count(calls, "tests.status"), n0 + 1, "one read while one is under way");
  release!();
  await h.pump();
  assert.equal(count(calls, "tests.status"), n0 + 2, "the changes during it cause exactly one more");
  release!();
  await h.pump();
  assert.equal(count(calls, "tests.status"), n0 + 2);
  assert.equal(t.store.get().summary?.state, "running");
});

test("coverage is read once after the run ends; output of a node no longer chosen is dropped", async () => {
  const { h, t, calls, setTree } = await harness(tree({ coverage: true }, { state: "running" }));
  assert.equal(calls["tests.coverage"], undefined, "not while running");
  setTree(tree({ coverage: true }));
  h.event("tests.changed", summary({ kind: "go" }));
  await h.pump();
  h.event("tests.changed", summary({ kind: "go" }));
  await h.pump();
  assert.equal(count(calls, "tests.coverage"), 1);
  assert.equal(t.store.get().coverage?.files.length, 1);
  let answer: ((v: unknown) => void) | undefined;
  h.handlers["tests.output"] = () => new Promise((done) => (answer = done));
  t.choose(2);
  await h.pump();
  const late = answer!;
  h.handlers["tests.output"] = (p) => ({ text: `out of ${(p as { node: number }).node}` });
  t.choose(1);
  await h.pump();
  late({ text: "late answer for node 2" });
  await h.pump();
  assert.equal(t.store.get().output?.text, "out of 1");
});

test("rerun: the configuration with its nodes, a single test by name, and the reasons it cannot", async () => {
  const { h, t, calls } = await harness(tree({ coverage: true }));
  await Promise.all([t.rerunFailed(), h.pump()]);
  assert.deepEqual(calls["tests.start"]!.at(-1), { projectId: "p", checkout: "", id: "c1", command: "go test ./...", only: [{ package: "m", test: "TestA" }], coverage: true });
  // A single test's run.
  const one = await harness({ summary: summary({ kind: "go", title: "TestA" }), dir: "pkg", folder: "", nodes: [node(1, "pass")] });
  await Promise.all([one.t.rerun(), one.h.pump()]);
  assert.deepEqual(one.calls["tests.startOne"]!.at(-1), { projectId: "p", checkout: "", dir: "pkg", test: "TestA" });
  await Promise.all([one.t.rerun([node(1, "pass"), node(2, "pass")]), one.h.pump()]);
  await one.h.timers.advance(200);
  assert.equal(one.h.model.announcer.current, PICK_ONE);
  // A configuration gone, and nothing failed.
  const gone = await harness(tree({ config: "c9" }, { counts: counts(1) }), { "runs.list": () => ({ runs: [] }) });
  await Promise.all([gone.t.rerun(), gone.h.pump()]);
  await gone.h.timers.advance(200);
  assert.equal(gone.h.model.announcer.current, CONFIG_GONE);
  const passing = await harness(tree({ nodes: [node(1, "pass")] }));
  await Promise.all([passing.t.rerunFailed(), passing.h.pump()]);
  await passing.h.timers.advance(200);
  assert.equal(passing.h.model.announcer.current, NONE_FAILED);
});

test("rerun on save: two saves within 400 ms start one rerun; none after a run started meanwhile", async () => {
  const { h, t, calls, setTree } = await harness(tree());
  await h.pump();
  void t.saved("p");
  await h.timers.advance(RERUN_DELAY_MS - 100);
  void t.saved("p");
  await h.timers.advance(RERUN_DELAY_MS - 1);
  assert.equal(calls["tests.start"], undefined, "not before 400 ms after the last save");
  await h.timers.advance(1);
  await h.pump();
  assert.equal(count(calls, "tests.start"), 1);
  // A save, then a new run before the delay ends.
  void t.saved("p");
  setTree(tree({}, { run: "r3" }));
  h.event("tests.changed", summary({ kind: "go", run: "r3" }));
  await h.pump();
  await h.timers.advance(RERUN_DELAY_MS);
  await h.pump();
  assert.equal(count(calls, "tests.start"), 1);
  // While running, nothing.
  setTree(tree({}, { run: "r4", state: "running" }));
  h.event("tests.changed", summary({ kind: "go", run: "r4", state: "running" }));
  await h.pump();
  void t.saved("p");
  await h.timers.advance(RERUN_DELAY_MS);
  await h.pump();
  assert.equal(count(calls, "tests.start"), 1);
  // A save before the tests were ever read reads them first.
  const fresh = await harness(tree());
  fresh.t.store.set({ projectId: undefined, tree: undefined, summary: undefined });
  await Promise.all([fresh.t.saved("p"), fresh.h.pump()]);
  await fresh.h.timers.advance(RERUN_DELAY_MS);
  await fresh.h.pump();
  assert.equal(count(fresh.calls, "tests.start"), 1);
});

test("markers run through the right configuration; a Go program's is saved once", async () => {
  const runs = [
    { id: "a", name: "all", command: "npx vitest run", folder: "" },
    { id: "b", name: "web", command: "vitest run", folder: "web" },
    { id: "c", name: "serve", command: "go run ./cmd/serve", folder: "" },
    { id: "d", name: "py", command: "python3 -m pytest -q", folder: "py" },
  ];
  assert.equal(nearestConfig(runs, "web/src/a.test.ts", ["node", "vitest"])?.id, "b", "the longest folder that holds the file");
  assert.equal(nearestConfig(runs, "api/a.test.ts", ["node", "vitest"])?.id, "a");
  assert.equal(nearestConfig(runs, "webx/a.test.ts", ["pytest"]), undefined);
  assert.equal(goRunConfig(runs, "cmd/serve")?.id, "c");
  assert.equal(goRunConfig([{ id: "e", name: "x", command: "go run .", folder: "./cmd/x/" }], "cmd/x")?.id, "e");
  assert.equal(goRunConfig(runs, "cmd"), undefined);

  let saves = 0;
  let list: unknown[] = [];
  let answerSave: ((v: unknown) => void) | undefined;
  const { h, calls } = await harness(tree(), {
    "runs.list": () => ({ runs: list }),
    "runs.save": (p) => {
      saves++;
      return new Promise((done) => (answerSave = () => {
        list = [{ ...(p as { run: object }).run, id: "new" }];
        done(list[0]);
      }));
    },
    "runs.start": (p) => ((calls["runs.start"] ??= []).push(p), { id: "t1", title: "go run", cols: 80, rows: 8 }),
  });
  const r = markerRunner(h.model);
  const items = await Promise.all([r.items("cmd/hello/main.go", { line: 3, name: ["main"] }), h.pump()]).then(([x]) => x);
  assert.deepEqual(items.map((i) => i.label), ["Run go run cmd/hello", "Debug go run cmd/hello"]);
  const first = r.run("cmd/hello/main.go", ["main"], false);
  const second = r.run("cmd/hello/main.go", ["main"], false);
  await h.pump();
  answerSave!(undefined);
  await h.pump();
  await Promise.all([first, second]);
  await h.pump();
  assert.equal(saves, 1, "a second click waits for the same save");
  assert.equal(calls["runs.start"]!.length, 2);
  assert.equal((calls["runs.start"]![0] as { id: string }).id, "new");
  // Script tests without a configuration point to the page.
  await Promise.all([r.run("src/a.test.ts", ["calc", "adds"], false), h.pump()]);
  await h.timers.advance(200);
  assert.equal(h.model.announcer.current, "To run this test, add a node --test or vitest run configuration.");
  await Promise.all([r.run("test_x.py", ["test_a"], true), h.pump()]);
  await h.timers.advance(200);
  assert.equal(h.model.announcer.current, "The debugger runs Go and Node.js programs and tests. Use Run for this one.");
  // With one, a script test is debugged through it by file and name path.
  list = [{ id: "v", name: "vitest", command: "npx vitest run", folder: "src" }];
  await Promise.all([h.model.services.get(Runs).load(), h.pump()]);
  h.handlers["debug.startTest"] = (p) => ((calls["debug.startTest"] ??= []).push(p), { session: "s", terminal: { id: "t9", title: "debug", cols: 80, rows: 8 } });
  await Promise.all([r.run("src/a.test.ts", ["calc", "adds"], true), h.pump()]);
  assert.deepEqual(calls["debug.startTest"], [{ projectId: "p", checkout: "", id: "v", file: "src/a.test.ts", name: ["calc", "adds"], cols: 80, rows: 8 }]);
  await Promise.all([r.run("src/a.test.ts", ["calc", "adds"], false), h.pump()]);
  assert.deepEqual(calls["tests.start"]!.at(-1), { projectId: "p", checkout: "", id: "v", command: "npx vitest run", only: [{ package: "src/a.test.ts", test: "calc > adds", name: ["calc", "adds"] }] });
});

test("markers in the editor: found again on each edit, in a long file moved with the text until found again", () => {
  const lines = (st: EditorState, f: ReturnType<typeof markerField>) => st.field(f).markers.filter((m) => m.name !== null).map((m) => [m.line, m.name![0]]);
  const body = "package calc\n\nfunc TestAdd(t *testing.T) {}\n";
  const f = markerField("calc_test.go");
  let st = EditorState.create({ doc: body, extensions: [f] });
  assert.deepEqual(lines(st, f), [[3, "TestAdd"]]);
  st = st.update({ changes: { from: body.indexOf("func"), insert: "func TestNew(t *testing.T) {}\n" } }).state;
  assert.deepEqual(lines(st, f), [[3, "TestNew"], [4, "TestAdd"]]);
  const long = body + "// filler\n".repeat(LONG_FILE);
  const g = markerField("calc_test.go");
  let ls = EditorState.create({ doc: long, extensions: [g] });
  ls = ls.update({ changes: { from: long.indexOf("func"), insert: "func TestNew(t *testing.T) {}\n" } }).state;
  assert.deepEqual(lines(ls, g), [[4, "TestAdd"]], "moved, not yet found again");
});
