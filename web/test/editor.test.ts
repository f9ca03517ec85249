import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { indentUnitOf, joinedLines, lineSeparatorOf, toggledCase } from "../src/editor/text";
import { abbreviationBefore, bodyWithoutFields, findTemplate, snippetOf, templateLanguage } from "../src/editor/templates";
import { languageOf } from "../src/editor/languages";

describe("a file's text as the editor takes it", () => {
  test("line separator and indentation unit", () => {
    assert.equal(lineSeparatorOf("a\r\nb\n"), "\r\n");
    assert.equal(lineSeparatorOf("a\nb"), "\n");
    const cases: [string, string, string][] = [
      ["a.ts", "x\n  y\n    z\n", "  "],
      ["a.ts", "x\n\ty\n", "\t"],
      ["a.go", "package x\n\nfunc f() {}\n", "\t"],
      ["Makefile", "all:\n", "\t"],
      ["rules.mk", "", "\t"],
      ["a.py", "x = 1\n", "    "],
      // a comment's star and a lone space say nothing
      ["a.ts", "/**\n * doc\n */\n x\n", "    "],
      ["a.ts", "a\r\n   b\r\n      c\r\n", "   "],
    ];
    for (const [path, text, unit] of cases) assert.equal(JSON.stringify(indentUnitOf(text, path)), JSON.stringify(unit), `${path}: ${JSON.stringify(text)}`);
  });

  test("join lines and toggle case", () => {
    const joins: [string, string, string | undefined, string][] = [
      ["// a", "// b", "//", "// a b"],
      ["  foo(  ", "   bar)", undefined, "  foo(bar)"],
      ["x = 1   ", "  + 2", undefined, "x = 1 + 2"],
      ["call()", "  .then()", undefined, "call().then()"],
      ["", "  y", undefined, "y"],
      ["a;", "}", undefined, "a;}"],
      ["# a", "# b", "#", "# a b"],
      ["code // a", "// b", "//", "code // a // b"],
    ];
    for (const [a, b, c, want] of joins) assert.equal(joinedLines(a, b, c), want, `${a} + ${b}`);
    assert.equal(toggledCase("Hello"), "HELLO");
    assert.equal(toggledCase("HELLO"), "hello");
    assert.equal(toggledCase("42"), "42");
  });

  test("languages by extension", () => {
    const cases: [string, string | undefined][] = [
      ["a.ts", "typescript"],
      ["a.TSX", "tsx"],
      ["a.mjs", "javascript"],
      ["a.go", "go"],
      ["README.markdown", "markdown"],
      ["x.pyi", "python"],
      ["a.htm", "html"],
      ["src/lib/x.cpp", "cpp"],
      ["main.c", "cpp"],
      ["include/x.h", "cpp"],
      ["x.HPP", "cpp"],
      ["x.cc", "cpp"],
      ["x.c++", "cpp"],
      ["Makefile", undefined],
      ["a.rs", undefined],
    ];
    for (const [p, want] of cases) assert.equal(languageOf(p), want, p);
  });
});

describe("live templates", () => {
  test("the abbreviation before the caret", () => {
    const cases: [string, string | undefined][] = [
      ["iferr", "iferr"],
      ["\tx := iferr", "iferr"],
      ["x.test", undefined],
      ["$test", undefined],
      ["9lives", undefined],
      ["a_b1", "a_b1"],
      ["foo(", undefined],
      ["", undefined],
    ];
    for (const [line, want] of cases) assert.equal(abbreviationBefore(line), want, line);
  });

  test("lookup: the user's own by language, then for every language, then the built-in ones", () => {
    const anyTest = { abbr: "test", body: "any" };
    const goTest = { abbr: "test", language: "go", body: "go" };
    const pyTest = { abbr: "test", language: "python", body: "py" };
    assert.equal(findTemplate("iferr", "main.go", [])?.language, "go");
    assert.equal(findTemplate("iferr", "main.ts", []), undefined);
    assert.equal(findTemplate("test", "a_test.go", [anyTest])?.body, "any");
    assert.equal(findTemplate("test", "a_test.go", [anyTest, goTest])?.body, "go");
    assert.equal(findTemplate("test", "a_test.go", [pyTest])?.body.startsWith("func Test"), true);
    assert.equal(findTemplate("test", "A.JS", [])?.language, "typescript");
    assert.equal(findTemplate("test", "notes.txt", [anyTest])?.body, "any");
    assert.equal(findTemplate("test", "notes.txt", []), undefined);
    assert.equal(templateLanguage("x.PYI"), "python");
  });

  test("bodies: without fields for new files, and in the editor's snippet form", () => {
    const body = "for ${1:i}, ${2:v} := range ${3:list} {\n\t${}\n}${4}";
    assert.equal(bodyWithoutFields(body), "for i, v := range list {\n\t\n}");
    assert.equal(snippetOf(body), "for ${1:i}, ${2:v} := range ${3:list} {\n\t${0}\n}${4}");
  });
});
