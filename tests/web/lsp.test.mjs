// The language client in Debian's Chromium against the real host and real
// language servers: gopls marks a Go syntax error and the problems dock lists
// it, the hover card shows a function's documentation as text, and
// typescript-language-server renames a function over three files, previewed
// and saved. The hover card, the results dock and the Structure tool are
// screenshotted at desk and phone widths; axe-core finds nothing serious.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, PHONE, browserSuite, noBrowser, noClient, noHost, projectPage, repo, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const servers = join(repo, "tests/lsp/node_modules/.bin");

describe("language features against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost({ env: { PATH: `${servers}:/usr/bin:/bin` } });

  const openFile = async (page, path) => {
    await page.evaluate((p) => globalThis.__quillmere.model.openFile(p), path);
    const editor = page.getByRole("textbox", { name: path });
    await editor.waitFor({ timeout: 15000 });
    return editor;
  };
  const shoot = async (page, name, pane) => {
    for (const [tag, size] of [["desk", DESK], ["phone", PHONE]]) {
      await page.setViewportSize(size);
      if (pane) await page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
      await suite.lookAt(page, name, [[tag, size]]);
    }
    await page.setViewportSize(DESK);
  };

  test("a Go syntax error is marked with its note, counted and listed; the hover card is text", async () => {
    const { context, page, errors, dir } = await projectPage(suite, h, "gosrc", (dir) => {
      const w = (p, t) => writeFile(join(dir, p), t);
      w("go.mod", "module example.com/gosrc\n\ngo 1.19\n");
      w("messy.go", "package main\n\nfunc  messy( ) {\nx:=1\n_ = x\n}\n");
      w("tidy.go", 'package main\n\nimport (\n\t"os"\n\t"strings"\n)\n\nfunc shout(s string) string { return strings.ToUpper(s) }\n');
      w("main.go", 'package main\n\nimport "fmt"\n\n// Greet says hello to <b>name</b>.\nfunc Greet(name string) string {\n\treturn "hi " + name\n}\n\nfunc main() {\n\t// TODO: greet everyone\n\tfmt.Println(Greet("a"))\n\tx := \n}\n');
    });
    await openFile(page, "main.go");
    // The server's first look at a module takes a while.
    await page.waitForFunction(() => document.querySelector(".cm-problem.is-error") !== null, undefined, { timeout: 90000 });
    const note = await page.locator(".cm-problem-note").first().textContent();
    assert.match(note, /for quick fixes$/);
    await until(page, () => [...document.querySelectorAll(".status-item")].some((b) => /^Go: \d+ errors?$/.test(b.textContent ?? "")), undefined, "the status bar counts Go's errors");

    // The problems dock lists the file and its error.
    await page.evaluate(() => globalThis.__quillmere.model.desk().showDock("problems"));
    const tree = page.getByRole("tree", { name: "Problems" });
    await tree.waitFor();
    assert.match(await tree.textContent(), /main\.go/);
    await shoot(page, "lsp-results", "results");

    // Hover over Greet in main: the documentation as text, HTML shown as written.
    const pos = await page.evaluate(() => {
      const line = [...document.querySelectorAll(".cm-line")].find((l) => l.textContent.includes("fmt.Println(Greet"));
      const r = document.createRange();
      const text = line.firstChild;
      const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      let n;
      while ((n = walker.nextNode())) if (n.textContent.includes("Greet")) break;
      r.setStart(n ?? text, (n?.textContent ?? "").indexOf("Greet") + 2);
      r.setEnd(n ?? text, (n?.textContent ?? "").indexOf("Greet") + 3);
      const b = r.getBoundingClientRect();
      return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    });
    await page.mouse.move(pos.x, pos.y);
    const card = page.locator(".cm-lsp-card");
    await card.waitFor({ timeout: 30000 });
    const text = await card.locator(".cm-lsp-doc").textContent();
    assert.match(text, /Greet says hello to <b>name<\/b>/);
    assert.equal(await card.locator("b").count(), 0, "markup is never HTML");
    assert.ok(await card.getByRole("button", { name: /^Go to definition/ }).isVisible());
    await shoot(page, "lsp-hover");
    await page.keyboard.press("Escape");

    // The TODO tab finds the comment.
    await page.evaluate(() => globalThis.__quillmere.model.desk().showDock("problems"));
    await page.getByRole("tab", { name: "TODO" }).click();
    await until(page, () => document.querySelector(".results-panel")?.textContent?.includes("1 item in 1 file") === true, undefined, "the TODO item listed");
    assert.match(await page.getByRole("tree", { name: "TODO items" }).textContent(), /TODO: greet everyone/);
    await suite.lookAt(page, "lsp-todo", [["desk", DESK]]);

    // Find usages of Greet: listed in the dock, each row opening its line.
    await page.mouse.click(pos.x, pos.y);
    await page.keyboard.press("Alt+F7");
    const usages = page.locator(".results-panel .results-head");
    await until(page, () => /^Greet \d+ usages? in 1 file$/.test(document.querySelector(".results-panel .results-head")?.textContent ?? ""), undefined, "the usages listed");
    assert.equal(await page.locator(".pane-title", { hasText: "Find usages" }).count(), 1);
    void usages;
    await suite.lookAt(page, "lsp-usages", [["desk", DESK]]);

    // Ctrl and click on Greet's call goes to its definition.
    await page.keyboard.press("Escape");
    await page.keyboard.down("Control");
    await page.mouse.click(pos.x, pos.y);
    await page.keyboard.up("Control");
    await until(page, () => globalThis.__quillmere.model.store.get().cursor?.line === 6, undefined, "the caret on Greet's definition");

    // The quick fixes of the syntax error's line: a menu, empty or not.
    await page.keyboard.press("Control+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Alt+Enter");
    const menu = page.getByRole("menu", { name: "Quick fixes" });
    await menu.waitFor({ timeout: 30000 });
    await page.keyboard.press("Escape");

    // Callers of Greet: main, in the dock's hierarchy view.
    await page.keyboard.press("Escape");
    await openFile(page, "main.go");
    await page.mouse.click(pos.x, pos.y);
    await page.keyboard.press("Control+Alt+KeyH");
    await until(page, () => document.querySelector(".results-panel .results-head")?.textContent === "Callers of Greet", undefined, "the callers shown");
    assert.match(await page.getByRole("tree", { name: "Callers of Greet" }).textContent(), /main/);
    await suite.lookAt(page, "lsp-hierarchy", [["desk", DESK]]);

    // A bookmark on the caret's line lists with the line's text.
    await page.keyboard.press("Escape");
    await page.mouse.click(pos.x, pos.y);
    await page.keyboard.press("Control+F2");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showDock("bookmarks"));
    const marks = page.getByRole("tree", { name: "Bookmarks" });
    await marks.waitFor();
    assert.match(await marks.textContent(), /line 12.*fmt\.Println\(Greet\("a"\)\)/);
    await suite.lookAt(page, "lsp-bookmarks", [["desk", DESK]]);

    // Organize imports drops an unused import and saves the file, which had no unsaved edits.
    const tidy = await openFile(page, "tidy.go");
    await tidy.click();
    let organized = false;
    for (let i = 0; i < 30 && !organized; i++) {
      await page.keyboard.press("Control+Alt+KeyO");
      await page.waitForTimeout(1000);
      organized = !readFileSync(join(dir, "tidy.go"), "utf8").includes('"os"');
    }
    assert.ok(organized, "the unused import is gone from the file on disk");

    // Format on save: the project's switch on, a save writes the server's formatting.
    await page.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      m.replaceProject(await m.host.call("projects.setFormatOnSave", { projectId: m.store.get().projectId, on: true }));
    });
    const messy = await openFile(page, "messy.go");
    await messy.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("\n");
    await page.keyboard.press("Control+KeyS");
    let formatted = "";
    for (let i = 0; i < 60 && !formatted.includes("func messy() {"); i++) {
      await page.waitForTimeout(250);
      formatted = readFileSync(join(dir, "messy.go"), "utf8");
    }
    assert.match(formatted, /func messy\(\) \{\n\tx := 1\n/, "saved as the server formats it");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a Python type error from basedpyright is marked and counted", async () => {
    const { context, page, errors } = await projectPage(suite, h, "pysrc", (dir) => {
      writeFile(join(dir, "pyproject.toml"), '[project]\nname = "pysrc"\nversion = "0.1.0"\n');
      writeFile(join(dir, "app.py"), 'def twice(n: int) -> int:\n    return n * 2\n\n\nvalue: int = twice("two")\n');
    });
    await openFile(page, "app.py");
    await page.waitForFunction(() => document.querySelector(".cm-problem.is-error") !== null, undefined, { timeout: 90000 });
    assert.match(await page.locator(".cm-problem.is-error").first().getAttribute("title"), /"int"/);
    await until(page, () => [...document.querySelectorAll(".status-item")].some((b) => /^Python: \d+ errors?$/.test(b.textContent ?? "")), undefined, "the status bar counts Python's errors");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a TypeScript rename over three files is previewed, applied and saved", async () => {
    let root;
    const { context, page, errors } = await projectPage(suite, h, "tsrc", (dir) => {
      root = dir;
      writeFile(join(dir, "package.json"), '{ "name": "tsrc", "private": true }\n');
      writeFile(join(dir, "tsconfig.json"), '{ "compilerOptions": { "strict": true, "module": "esnext", "target": "es2020" }, "include": ["*.ts"] }\n');
      writeFile(join(dir, "a.ts"), "export function greet(n: string): string {\n  return `hi ${n}`;\n}\n");
      writeFile(join(dir, "b.ts"), 'import { greet } from "./a";\nexport const b = greet("b");\n');
      writeFile(join(dir, "c.ts"), 'import { greet } from "./a";\nexport const c = greet("c");\n');
      writeFile(join(dir, "box.ts"), "interface Box {\n  a: number;\n}\ninterface Box {\n  b: number;\n}\nexport const box: Box = { a: 1, b: 2 };\n");
    });
    for (const f of ["b.ts", "c.ts"]) await openFile(page, f);
    const editor = await openFile(page, "a.ts");
    // The caret on greet's definition, then Shift+F6.
    await editor.click();
    await page.keyboard.press("Control+Home");
    for (let i = 0; i < 18; i++) await page.keyboard.press("ArrowRight");
    const dialog = page.getByRole("dialog", { name: "Rename greet" });
    for (let i = 0; i < 20 && !(await dialog.isVisible()); i++) {
      await page.keyboard.press("Shift+F6");
      await dialog.waitFor({ timeout: 3000 }).catch(() => {});
    }
    await dialog.waitFor();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("welcome");
    await page.keyboard.press("Enter");
    const preview = page.locator('[role="dialog"]:has(#edits-summary)');
    await preview.waitFor({ timeout: 30000 });

    // c.ts changes while the preview is shown: nothing is changed, and the dialog says why.
    const cText = readFileSync(join(root, "c.ts"), "utf8");
    await page.evaluate(
      ([p, t]) => globalThis.__quillmere.model.buffers.replace({ projectId: globalThis.__quillmere.model.store.get().projectId, checkout: "", path: p }, t),
      ["c.ts", cText + "// more\n"],
    );
    await preview.getByRole("button", { name: "Rename" }).click();
    await until(page, () => document.querySelector('[role="dialog"]')?.textContent?.includes("c.ts changed since this was offered. Ask again") === true, undefined, "the refusal");
    for (const f of ["a.ts", "b.ts"]) assert.doesNotMatch(readFileSync(join(root, f), "utf8"), /welcome/, `${f} unchanged`);
    const aNow = await page.evaluate(() => globalThis.__quillmere.model.buffers.get({ projectId: globalThis.__quillmere.model.store.get().projectId, checkout: "", path: "a.ts" })?.text);
    assert.doesNotMatch(aNow, /welcome/, "nor a.ts's buffer");
    await preview.getByRole("button", { name: "Cancel" }).click();
    await page.evaluate(([p, t]) => globalThis.__quillmere.model.buffers.replace({ projectId: globalThis.__quillmere.model.store.get().projectId, checkout: "", path: p }, t), ["c.ts", cText]);

    // Asked again: previewed, applied and saved.
    await openFile(page, "a.ts");
    await page.keyboard.press("Control+Home");
    for (let i = 0; i < 18; i++) await page.keyboard.press("ArrowRight");
    for (let i = 0; i < 20 && !(await dialog.isVisible()); i++) {
      await page.keyboard.press("Shift+F6");
      await dialog.waitFor({ timeout: 3000 }).catch(() => {});
    }
    await page.keyboard.press("Control+A");
    await page.keyboard.type("welcome");
    await page.keyboard.press("Enter");
    await preview.waitFor({ timeout: 30000 });
    assert.match(await preview.textContent(), /changes? in 3 files/);
    await suite.lookAt(page, "lsp-edits", [["desk", DESK]]);
    await preview.getByRole("button", { name: "Rename" }).click();
    await until(page, () => document.body.textContent.includes("Renamed in 3 files and saved."), undefined, "the rename's message");
    for (const f of ["a.ts", "b.ts", "c.ts"]) assert.match(readFileSync(join(root, f), "utf8"), /welcome/, f);

    // Completion offers the new name with its detail; the signature card bolds the parameter.
    const cEd = await openFile(page, "c.ts");
    await cEd.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("welc");
    const option = page.locator(".cm-tooltip-autocomplete li", { hasText: "welcome" }).first();
    await option.waitFor({ timeout: 30000 });
    // The editor takes no Enter for a list shown or changed within the last
    // 75 ms (so a key meant for the text does not pick what just appeared).
    await page.waitForTimeout(300);
    await page.keyboard.press("Enter");
    await page.keyboard.type("(");
    const sig = page.locator(".cm-lsp-signature");
    await sig.waitFor({ timeout: 30000 });
    assert.match(await sig.textContent(), /welcome\(n: string\): string/);
    assert.equal(await sig.locator("strong").textContent(), "n: string");
    await page.keyboard.press("Escape");

    // A definition with two places lists them in the dock instead of jumping.
    const boxes = await openFile(page, "box.ts");
    await boxes.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Home");
    for (let i = 0; i < 19; i++) await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Control+KeyB");
    await until(page, () => document.querySelector(".results-panel .results-head")?.textContent === "Box 2 definitions in 1 file", undefined, "the two definitions listed");
    assert.equal(await page.locator(".pane-title", { hasText: "Definitions" }).count(), 1);

    // The Structure tool on a.ts.
    await openFile(page, "a.ts");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("structure"));
    await page.getByRole("tree", { name: "Structure" }).waitFor({ timeout: 30000 });
    assert.match(await page.getByRole("tree", { name: "Structure" }).textContent(), /welcome/);
    await shoot(page, "lsp-structure", "structure");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

