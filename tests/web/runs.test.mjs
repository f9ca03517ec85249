// The run configurations page in Debian's Chromium against the real host: the
// commands found in a yarn project's package.json, its Makefile and a Go
// program, one added; a configuration written in the editor (its variables'
// errors first), run in a terminal of the dock and run again by key into the
// same place; then deleted. Screenshotted at desk and phone widths; axe-core
// finds nothing serious or critical.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { announced, browserSuite, lookAtBoth, noBrowser, noClient, noHost, projectPage as openProject, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();

describe("run configurations against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();

  test("found commands, the editor, a run and a rerun, a delete", async () => {
    const { context, page, errors } = await openProject(suite, h, "runs", (d) => {
      writeFile(join(d, "package.json"), JSON.stringify({ scripts: { test: "vitest run", check: "tsc && vitest run", precheck: "echo before", postinstall: "x" } }));
      writeFile(join(d, "yarn.lock"), "");
      writeFile(join(d, "Makefile"), "VERSION := 1\nall::\n\techo all\nbuild: deps\n\tgo build ./...\n");
      mkdirSync(join(d, "cmd", "hello"), { recursive: true });
      writeFile(join(d, "cmd", "hello", "main.go"), "package main\n\nfunc main() {}\n");
      writeFile(join(d, "go.mod"), "module example.com/x\n\ngo 1.19\n");
    });
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("runs"));
    const pageEl = page.locator(".runs-page");
    await pageEl.getByRole("heading", { name: "Run configurations" }).waitFor({ timeout: 8000 }).catch(async (e) => { await page.screenshot({ path: "/tmp/shots-webdocks/fail.png" }); console.log(errors, await page.locator("body").innerText()); throw e; });
    await pageEl.getByText("No run configurations yet.", { exact: false }).waitFor();

    const scripts = pageEl.getByRole("region", { name: "From package.json" });
    await scripts.waitFor();
    const esc = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const rowOf = (where, name) => where.getByRole("row").filter({ has: page.locator("th.runs-name", { hasText: new RegExp(`^${esc(name)}( \\(last run\\))?$`) }) });
    assert.equal(await rowOf(scripts, "test").locator("td").nth(1).textContent(), "npx vitest run");
    assert.equal(await rowOf(scripts, "check").locator("td").nth(1).textContent(), "yarn run check");
    await rowOf(scripts, "check").getByText("With precheck: echo before").waitFor();
    assert.equal(await scripts.getByRole("rowheader", { name: "postinstall" }).count(), 0);
    const targets = pageEl.getByRole("region", { name: "From the Makefile" });
    assert.deepEqual(await targets.getByRole("rowheader").allTextContents(), ["build"]);
    const programs = pageEl.getByRole("region", { name: "Go programs" });
    assert.deepEqual(await programs.getByRole("rowheader").allTextContents(), ["hello (cmd/hello)"]);
    await lookAtBoth(suite, page, "runs-found");

    await programs.getByRole("button", { name: "Add hello (cmd/hello)" }).click();
    await announced(page, "Added hello (cmd/hello).");
    const list = pageEl.locator("table").first();
    await rowOf(list, "hello (cmd/hello)").waitFor();
    assert.equal(await pageEl.getByRole("region", { name: "Go programs" }).count(), 0, "what a configuration runs is no longer offered");

    // The editor: a bad variables line, then a name set twice, then a good one.
    await pageEl.getByRole("button", { name: "New run configuration" }).click();
    const ed = page.locator(".runs-editor");
    await ed.getByRole("textbox", { name: "Name", exact: true }).fill("greet");
    await ed.getByRole("textbox", { name: "Command", exact: true }).fill("echo hi-$GREETING; sleep 30");
    await ed.getByText("It runs in a terminal. Only go run", { exact: false }).waitFor();
    const vars = ed.getByRole("textbox", { name: "Environment variables, one NAME=value a line" });
    await vars.fill("GREETING=there\nnot a pair");
    await ed.getByText("Line 2 is not NAME=value").waitFor();
    await vars.fill("GREETING=there\nGREETING=again");
    await ed.getByText("GREETING is set twice").waitFor();
    assert.equal(await ed.getByRole("button", { name: "Save", exact: true }).isDisabled(), true);
    await vars.fill("GREETING=there");
    await lookAtBoth(suite, page, "runs-editor");
    await ed.getByRole("button", { name: "Save", exact: true }).click();
    const greet = rowOf(list, "greet");
    await greet.waitFor();
    await greet.getByText("1 variable").waitFor();

    // Run: a terminal in the dock; the rerun key puts the new one in its place.
    assert.equal(await greet.getByRole("button", { name: "Debug greet" }).isDisabled(), true);
    await greet.getByRole("button", { name: "Run greet", exact: true }).click();
    await until(page, () => globalThis.__quillmere.model.store.get().dockTerms.length === 1, undefined, "a terminal in the dock");
    const first = await page.evaluate(() => globalThis.__quillmere.model.store.get().dockTerms[0]);
    await page.locator(".xterm-rows", { hasText: "hi-there" }).first().waitFor({ timeout: 20000 });
    await greet.getByText("(last run)").waitFor();
    await lookAtBoth(suite, page, "runs-list");
    await page.evaluate(() => globalThis.__quillmere.model.desk().run("rerun"));
    await until(page, (f) => { const t = globalThis.__quillmere.model.store.get().dockTerms; return t.length === 1 && t[0] !== f; }, first, "the rerun in the same place");

    // Delete asks first.
    await greet.getByRole("button", { name: "Edit greet" }).click();
    await ed.getByRole("button", { name: "Delete..." }).click();
    const dialog = page.getByRole("dialog", { name: "Delete greet?" });
    await dialog.getByText("Its shell stays open if it is running.").waitFor();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await until(page, () => ![...document.querySelectorAll(".runs-table th")].some((e) => e.textContent === "greet"), undefined, "greet gone");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
