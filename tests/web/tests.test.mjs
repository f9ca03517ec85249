// The tests dock in Debian's Chromium against the real host: a go test run with
// coverage and a failure, its tree, output with a link to the failing line and
// the coverage table; the tests changed and run again, the history showing what
// newly fails and what was fixed; rerun on save; a Go test and a vitest test run
// from their "▶" markers. Screenshotted at desk and phone widths; axe-core finds
// nothing serious or critical.
import assert from "node:assert/strict";
import { symlinkSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { announced, browserSuite, lookAtBoth, noBrowser, noClient, noHost, projectPage as openProject, repo, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();

const CALC = `package calc

func Add(a, b int) int { return a + b }

func Sub(a, b int) int { return a - b }

func Mul(a, b int) int {
	if a == 0 {
		return 0
	}
	return a * b
}
`;

const calcTest = (addWant, subWant) => `package calc

import "testing"

func TestAdd(t *testing.T) {
	if got := Add(2, 2); got != ${addWant} {
		t.Errorf("Add(2, 2) = %d, want ${addWant}", got)
	}
}

func TestSub(t *testing.T) {
	if got := Sub(5, 3); got != ${subWant} {
		t.Errorf("Sub(5, 3) = %d, want ${subWant}", got)
	}
}

func TestTable(t *testing.T) {
	for _, c := range []struct{ name string; a, b int }{{"one", 1, 1}, {"two", 2, 2}} {
		t.Run(c.name, func(t *testing.T) {
			if Mul(c.a, c.b) != c.a*c.b {
				t.Fatal("wrong")
			}
		})
	}
}
`;

const q = (page, fn, arg) => page.evaluate(fn, arg);
const tests = (page) => q(page, () => globalThis.__quillmere.model.services.named("tests").store.get());
const runOf = async (page) => (await tests(page)).summary?.run;
const finished = (page, before, what) =>
  until(page, (b) => {
    const s = globalThis.__quillmere.model.services.named("tests")?.store.get().summary;
    return s !== undefined && s.run !== "" && s.run !== b && s.state === "done";
  }, before, what);

describe("the tests dock against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost({ env: { GOFLAGS: "-mod=mod" } });

  test("a go test run: tree, output link, coverage, history, rerun on save and a marker", async () => {
    const { context, page, errors, dir } = await openProject(suite, h, "tested", (d) => {
      writeFile(join(d, "go.mod"), "module example.com/tested\n\ngo 1.19\n");
      writeFile(join(d, "calc", "calc.go"), CALC);
      writeFile(join(d, "calc", "calc_test.go"), calcTest(4, 3));
    });
    await q(page, async () => {
      const m = globalThis.__quillmere.model;
      await m.host.call("runs.save", { projectId: m.store.get().projectId, run: { id: "", name: "unit", command: "go test ./..." } });
    });
    await q(page, () => globalThis.__quillmere.model.desk().showPane("tests"));
    const dock = page.locator(".tests-dock");
    await dock.getByText("No tests have run.", { exact: false }).waitFor();
    assert.equal(await dock.getByRole("button", { name: "Rerun", exact: true }).isDisabled(), true);

    // With coverage, from the run configurations page.
    await q(page, () => globalThis.__quillmere.model.desk().showPane("runs"));
    await page.getByRole("button", { name: "Run unit with coverage" }).click();
    await finished(page, undefined, "the first run ended");
    const status = dock.getByRole("status");
    await status.filter({ hasText: /^4 passed, 1 failed\. Coverage \d+\.\d% of statements\.$/ }).waitFor({ timeout: 60000 });
    await page.locator(".status-button", { hasText: /^4 passed, 1 failed$/ }).waitFor();
    const tree = dock.getByRole("tree", { name: "Test run" });
    const row = (name) => tree.getByRole("treeitem").filter({ has: page.locator(".tests-name", { hasText: new RegExp(`^${name}$`) }) });
    await row("TestSub").locator(".tests-mark.is-fail").waitFor();
    assert.match(await row("TestSub").textContent(), /^✗failed TestSub\d+ ms$/);
    await row("one").waitFor();
    assert.equal(await row("one").getAttribute("aria-level"), "3", "subtests nest under their test and package");

    // Arrow keys move between rows; Enter chooses one.
    await row("TestAdd").focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.querySelector(".tests-name")?.textContent), "TestSub");
    await page.keyboard.press("Enter");
    // The failure's output links to the line, inside the project.
    const link = dock.locator(".tests-output .tests-link", { hasText: "calc_test.go:13" });
    await link.waitFor();
    assert.equal(await link.getAttribute("title"), "calc/calc_test.go");
    assert.equal(await dock.getByRole("button", { name: "Rerun this" }).getAttribute("title"), "Run TestSub again");
    await link.click();
    await until(page, () => { const t = globalThis.__quillmere.model.store.get().layout; return JSON.stringify(t).includes("calc/calc_test.go"); }, undefined, "the test file opened");
    await q(page, () => globalThis.__quillmere.model.desk().showPane("tests"));

    // The coverage table.
    await row("Coverage").click();
    const table = dock.getByRole("table");
    await table.getByRole("rowheader", { name: "example.com/tested/calc" }).waitFor();
    await table.getByRole("button", { name: "calc/calc.go" }).waitFor();
    assert.match(await table.locator("tr", { hasText: "calc/calc.go" }).locator("td").textContent(), /^\d+\.\d% \(\d+ of \d+\)$/);
    await lookAtBoth(suite, page, "tests-coverage", "tests");
    // The editor shows it too: Mul's early return was never taken.
    await q(page, () => globalThis.__quillmere.model.open({ kind: "file", checkout: "", path: "calc/calc.go" }));
    await page.locator(".cm-cov-gutter .cm-cov-missed").first().waitFor();
    assert.ok((await page.locator(".cm-cov-gutter .cm-cov-covered").count()) > 0);
    await dock.getByRole("checkbox", { name: "Show coverage in the editor" }).uncheck();
    await until(page, () => document.querySelector(".cm-cov-gutter .cm-cov") === null, undefined, "the coverage marks gone");
    await dock.getByRole("checkbox", { name: "Show coverage in the editor" }).check();

    // Fix TestSub, break TestAdd, run again: the history tells which is which.
    writeFile(join(dir, "calc", "calc_test.go"), calcTest(5, 2));
    let before = await runOf(page);
    await dock.getByRole("button", { name: "Rerun", exact: true }).click();
    await finished(page, before, "the second run ended");
    await dock.getByRole("button", { name: "History" }).click();
    const history = dock.getByRole("list", { name: "Earlier runs" });
    await history.getByText("Newly failing: TestAdd").first().waitFor();
    await history.getByText("Fixed: TestSub").first().waitFor();
    assert.equal(await dock.getByRole("button", { name: "History" }).getAttribute("aria-pressed"), "true");
    await row("TestSub").click();
    await lookAtBoth(suite, page, "tests-history", "tests");
    await dock.getByRole("button", { name: "History" }).click();

    // Rerun failed runs only TestAdd.
    before = await runOf(page);
    await dock.getByRole("button", { name: "Rerun failed" }).click();
    await finished(page, before, "the failed test ran again");
    const only = await tests(page);
    assert.deepEqual(only.tree.nodes.filter((n) => n.test).map((n) => n.test), ["TestAdd"]);
    await lookAtBoth(suite, page, "tests-failures", "tests");

    // Rerun on save: two saves within 400 ms start one run.
    writeFile(join(dir, "calc", "calc_test.go"), calcTest(4, 2));
    await dock.getByRole("checkbox", { name: "Rerun on save" }).check();
    await announced(page, "Saving a file runs the tests again.");
    await q(page, () => globalThis.__quillmere.model.open({ kind: "file", checkout: "", path: "calc/calc.go" }));
    const editor = page.locator(".cm-content").first();
    await editor.waitFor();
    const runsBefore = (await q(page, async () => { const m = globalThis.__quillmere.model; return (await m.host.call("tests.history", { projectId: m.store.get().projectId })).runs.length; }));
    before = await runOf(page);
    await editor.click();
    for (const text of ["// one\n", "// two\n"]) {
      await page.keyboard.press("Control+Home");
      await page.keyboard.type(text);
      await page.keyboard.press("Control+s");
      await page.waitForTimeout(100);
    }
    await finished(page, before, "the rerun on save ended");
    await page.waitForTimeout(1500);
    const runsAfter = (await q(page, async () => { const m = globalThis.__quillmere.model; return (await m.host.call("tests.history", { projectId: m.store.get().projectId })).runs.length; }));
    assert.equal(runsAfter, runsBefore + 1, "two saves, one run");
    await dock.getByRole("checkbox", { name: "Rerun on save" }).uncheck();

    // A marker runs one Go test.
    await q(page, () => globalThis.__quillmere.model.open({ kind: "file", checkout: "", path: "calc/calc_test.go" }));
    const play = page.locator(".cm-test-gutter .cm-test-play[title='Run or debug TestSub']");
    await play.waitFor();
    before = await runOf(page);
    await play.click();
    await page.getByRole("menuitem", { name: "Run TestSub" }).click();
    await finished(page, before, "the marker's test ended");
    await dock.locator(".dock-head", { hasText: "Tests: TestSub" }).waitFor();
    await status.filter({ hasText: "1 passed" }).waitFor();
    // The shared head: the placement menu, and the hide button.
    await dock.getByRole("button", { name: "Options for Tests" }).click();
    await page.getByRole("menuitem", { name: /^Move to / }).first().waitFor();
    await page.keyboard.press("Escape");
    await dock.getByRole("button", { name: "Hide tests" }).click();
    await until(page, () => !globalThis.__quillmere.model.desk().paneShown("tests"), undefined, "the tests dock hidden");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a vitest test from its marker runs through the configuration that holds it", async () => {
    const { context, page, errors } = await openProject(suite, h, "scripted", (d) => {
      writeFile(join(d, "package.json"), JSON.stringify({ name: "scripted", private: true, type: "module" }));
      symlinkSync(join(repo, "tests", "vitest", "node_modules"), join(d, "node_modules"));
      writeFile(join(d, "test", "calc.test.js"), [
        "import { describe, it, expect } from 'vitest';",
        "// it('not a test', () => {})",
        "describe('calc', () => {",
        "  it('adds', () => { expect(1 + 1).toBe(2); });",
        "  it('fails', () => { expect(1 + 1).toBe(3); });",
        "});",
        "",
      ].join("\n"));
    });
    await q(page, () => globalThis.__quillmere.model.open({ kind: "file", checkout: "", path: "test/calc.test.js" }));
    const play = page.locator(".cm-test-gutter .cm-test-play[title^='Run']");
    await play.first().waitFor();
    assert.deepEqual(await play.evaluateAll((els) => els.map((e) => e.title)), ["Run or debug calc", "Run or debug calc > adds", "Run or debug calc > fails"]);
    // Without a configuration, the page says what to add.
    await play.nth(1).click();
    await page.getByRole("menuitem", { name: "Run calc > adds" }).click();
    await announced(page, "To run this test, add a node --test or vitest run configuration.");
    await q(page, async () => {
      const m = globalThis.__quillmere.model;
      await m.host.call("runs.save", { projectId: m.store.get().projectId, run: { id: "", name: "vitest", command: "npx vitest run", env: [{ name: "CI", value: "1" }] } });
      await m.services.named("runs").load();
      m.open({ kind: "file", checkout: "", path: "test/calc.test.js" });
    });
    await play.nth(1).click();
    await page.getByRole("menuitem", { name: "Run calc > adds" }).click();
    await finished(page, undefined, "the vitest test ended");
    const dock = page.locator(".tests-dock");
    await dock.getByRole("status").filter({ hasText: /passed, 1 skipped$/ }).waitFor({ timeout: 60000 });
    const t = await tests(page);
    assert.deepEqual(t.tree.nodes.filter((n) => n.test !== undefined && n.test.includes(" > ")).map((n) => [n.test, n.state]), [["calc > adds", "pass"], ["calc > fails", "skip"]], "only the picked test ran");
    await dock.locator(".dock-head", { hasText: "Tests: calc > adds" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});
