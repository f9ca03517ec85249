// The code editor in Debian's Chromium against the real host and real git: C
// and C++ highlighted, code drawn at the size editors use, Ctrl+G going to a
// line rather than finding, and the find panel in the desk's own look. The
// views are screenshotted at both desk sizes; axe-core finds nothing serious
// or critical.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import { DESK, SMALL_DESK, browserSuite, git, noBrowser, noClient, noHost, projectPage, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const SIZES = [["desk", DESK], ["desk-1024", SMALL_DESK]];

describe("the code editor against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();

  const openFile = async (page, path) => {
    await page.evaluate((p) => globalThis.__quillmere.model.openFile(p), path);
    const editor = page.getByRole("textbox", { name: path });
    await editor.waitFor({ timeout: 15000 });
    return editor;
  };
  // The classes the highlighter gave the tokens of a file's first lines.
  const tokenClasses = (page, path) =>
    page.evaluate((p) => [...document.querySelectorAll(`.cm-content[aria-label="${p}"] .cm-line span[class]`)].map((s) => s.className).length, path);

  test("C and C++ highlighted, code at 13 px, Ctrl+G goes to a line, the find panel in the desk's look", async () => {
    const { context, page, errors } = await projectPage(suite, h, "engine", (dir) => {
      writeFile(`${dir}/src/engine.cpp`, '#include <vector>\n\nnamespace engine {\n// Sums the parts.\nint total(const std::vector<int>& xs) {\n  int n = 0;\n  for (int x : xs) n += x;\n  return n;\n}\n}  // namespace engine\n');
      writeFile(`${dir}/src/engine.h`, "#pragma once\nstruct Part { int size; };\n");
      writeFile(`${dir}/tools/check.c`, '#include <stdio.h>\nint main(void) {\n  printf("ok\\n");\n  return 0;\n}\n');
      git(dir, "init", "-q", "-b", "main");
      git(dir, "add", "-A");
      git(dir, "commit", "-qm", "first");
      // local edits, as a working copy has them
      writeFile(`${dir}/src/engine.h`, "#pragma once\nstruct Part { int size; int weight; };\n");
    });

    for (const path of ["src/engine.cpp", "src/engine.h", "tools/check.c"]) {
      await openFile(page, path);
      await until(page, (p) => document.querySelectorAll(`.cm-content[aria-label="${p}"] .cm-line span[class]`).length > 0, path, `${path} highlighted`);
      assert.ok((await tokenClasses(page, path)) >= 3, `${path}: its keywords, strings and comments are told apart`);
    }

    const editor = await openFile(page, "src/engine.cpp");
    const size = await page.evaluate(() => getComputedStyle(document.querySelector('.cm-content[aria-label="src/engine.cpp"]')).fontSize);
    assert.equal(size, "13px", "code is drawn at 13 px");

    // Ctrl+G in the editor: the command box on a line number, no find panel.
    await editor.click();
    await page.keyboard.press("Control+KeyG");
    const box = page.getByRole("dialog", { name: "Search" });
    await box.waitFor();
    assert.equal(await box.getByRole("combobox").inputValue(), ":");
    assert.equal(await page.locator(".cm-search").count(), 0, "Ctrl+G opens no find panel");
    await page.keyboard.type("8");
    await page.keyboard.press("Enter");
    await until(page, () => document.activeElement?.closest(".cm-editor") != null, undefined, "the editor focused again");
    await until(page, () => document.querySelector('.cm-content[aria-label="src/engine.cpp"] .cm-activeLine')?.textContent === "  return n;", undefined, "the caret on line 8");

    // Ctrl+F: the find panel, drawn with the desk's fields and buttons.
    await page.keyboard.press("Control+KeyF");
    const panel = page.locator(".cm-panel.cm-search");
    await panel.waitFor();
    await page.keyboard.type("n");
    const look = await page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      const root = getComputedStyle(document.documentElement);
      const rgb = (v) => {
        const el = document.createElement("i");
        el.style.color = root.getPropertyValue(v);
        document.body.append(el);
        const c = getComputedStyle(el).color;
        el.remove();
        return c;
      };
      const field = css(".cm-search .cm-textfield");
      const button = css(".cm-search .cm-button");
      return {
        panel: css(".cm-panels").backgroundColor,
        wantPanel: rgb("--bg-panel"),
        fieldBg: field.backgroundColor,
        wantField: rgb("--bg-sunk"),
        fieldSize: field.fontSize,
        fieldHeight: field.height,
        buttonImage: button.backgroundImage,
        buttonBg: button.backgroundColor,
        wantButton: rgb("--bg-raised"),
        buttonRadius: button.borderTopLeftRadius,
        buttonFont: button.fontFamily,
        labelSize: css(".cm-search label").fontSize,
      };
    });
    assert.equal(look.panel, look.wantPanel, "the panel on the panel surface");
    assert.equal(look.fieldBg, look.wantField, "the field on the sunk surface");
    assert.equal(look.fieldSize, "12px");
    assert.equal(look.fieldHeight, "22px");
    assert.equal(look.buttonImage, "none", "no gradient on the buttons");
    assert.equal(look.buttonBg, look.wantButton);
    assert.equal(look.buttonRadius, "6px");
    assert.match(look.buttonFont, /Archivo/);
    assert.equal(look.labelSize, "12px");
    await until(page, () => document.querySelectorAll(".cm-searchMatch").length > 0, undefined, "the matches marked");

    await suite.lookAt(page, "editor-find", SIZES);
    await page.setViewportSize(DESK);

    // Escape closes the panel and the editor keeps the focus.
    await page.keyboard.press("Escape");
    await until(page, () => document.querySelector(".cm-search") === null, undefined, "the panel closed");
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The search module comes after the file is drawn: the first selection marks
  // the other occurrences, and the next-occurrence key as the very first one
  // still selects. Each starts on a page of its own, before anything loaded it.
  test("the selection's other occurrences marked, and Alt+G adding the next one, before anything was searched", async () => {
    const make = (dir) => {
      writeFile(`${dir}/main.go`, "package main\n\nfunc total(parts []int) int {\n\tsum := 0\n\tfor _, p := range parts {\n\t\tsum += p\n\t}\n\treturn sum\n}\n");
      git(dir, "init", "-q", "-b", "main");
    };
    const ranges = (page) => page.evaluate(() => document.querySelectorAll(".cm-selectionLayer .cm-selectionBackground").length);
    {
      const { context, page, errors } = await projectPage(suite, h, "occurrences", make);
      const editor = await openFile(page, "main.go");
      await editor.locator(".cm-line", { hasText: "return sum" }).click();
      await page.keyboard.press("End");
      assert.equal(await ranges(page), 0);
      await page.keyboard.press("Alt+KeyG");
      await until(page, () => document.querySelectorAll(".cm-selectionLayer .cm-selectionBackground").length === 1, undefined, "Alt+G took the word at the caret");
      await page.keyboard.press("Alt+KeyG");
      await until(page, () => document.querySelectorAll(".cm-selectionLayer .cm-selectionBackground").length === 2, undefined, "the next occurrence added");
      assert.deepEqual(errors, []);
      await context.close();
    }
    {
      const { context, page, errors } = await projectPage(suite, h, "occurrences", make);
      const editor = await openFile(page, "main.go");
      await editor.locator(".cm-line", { hasText: "return sum" }).click();
      await page.keyboard.press("End");
      await page.keyboard.press("Control+Shift+ArrowLeft");
      await until(page, () => document.querySelectorAll(".cm-selectionMatch").length === 2, undefined, "the two other occurrences of the word marked");
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
  // The editing half (history, bindings, the editor shortcuts) comes after the
  // file is drawn. Its script is held back here until the keys are in: they
  // wait, untouched by the browser, and then land in order as if it had been
  // there, undo included.
  test("keys pressed before the editing keys are there land in order once they are", async () => {
    const { context, page, errors } = await projectPage(suite, h, "typing", (dir) => {
      writeFile(`${dir}/main.go`, "package main\n\nfunc total(parts []int) int {\n\tsum := 0\n\treturn sum\n}\n");
      git(dir, "init", "-q", "-b", "main");
    });
    let release;
    const gate = new Promise((r) => (release = r));
    let asked = 0;
    await page.route(/\/assets\/editing-[^/]*\.js$/, async (route) => {
      asked++;
      await gate;
      await route.continue();
    });
    const editor = await openFile(page, "main.go");
    await until(page, () => document.querySelectorAll('.cm-content[aria-label="main.go"] .cm-line span[class]').length > 0, undefined, "main.go highlighted");
    const text = () => page.evaluate(() => [...document.querySelectorAll('.cm-content[aria-label="main.go"] .cm-line')].map((l) => l.textContent).join("\n"));
    const before = await text();
    await editor.locator(".cm-line", { hasText: "sum := 0" }).click();
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("sum++");
    await page.keyboard.press("Control+Slash");
    await page.keyboard.press("Tab");
    assert.ok(asked >= 1, "the editing keys were asked for");
    assert.equal(await text(), before, "nothing typed while they load");
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".cm-editor") != null), true, "Tab kept the focus in the editor");
    release();
    await until(page, () => document.querySelector('.cm-content[aria-label="main.go"]')?.textContent.includes("// sum++"), undefined, "the held keys typed, the line commented");
    const after = await text();
    assert.equal(after, before.replace("\tsum := 0\n", "\tsum := 0\n\t\t// sum++\n"), "Enter kept the indent, Ctrl+/ commented the new line, Tab indented it");
    // The history has the held edits: undoing them all gives the file back.
    for (let i = 0; i < 6 && (await text()) !== before; i++) await page.keyboard.press("Control+KeyZ");
    assert.equal(await text(), before, "undo takes the held edits back");
    assert.deepEqual(errors, []);
    await context.close();
  });

  // Ctrl+S reaches the desk before the editor: pressed while the editing half
  // loads, it waits for the keys held before it and saves them.
  test("a save pressed while the editing keys load saves the keys typed before it", async () => {
    const { context, page, errors, dir } = await projectPage(suite, h, "typing-save", (d) => {
      writeFile(`${d}/notes.txt`, "one\n");
      git(d, "init", "-q", "-b", "main");
    });
    let release;
    const gate = new Promise((r) => (release = r));
    await page.route(/\/assets\/editing-[^/]*\.js$/, async (route) => {
      await gate;
      await route.continue();
    });
    const editor = await openFile(page, "notes.txt");
    await editor.locator(".cm-line", { hasText: "one" }).click();
    await page.keyboard.press("End");
    await page.keyboard.type(" two");
    await page.keyboard.press("Control+KeyS");
    release();
    const end = Date.now() + 15000;
    while (readFileSync(`${dir}/notes.txt`, "utf8") !== "one two\n" && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    assert.equal(readFileSync(`${dir}/notes.txt`, "utf8"), "one two\n", "the held keys saved");
    await until(page, () => globalThis.__quillmere.model.buffers.dirty().length === 0, undefined, "nothing left unsaved");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
