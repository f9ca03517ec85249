import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { indentUnitOf, joinedLines, lineSeparatorOf, toggledCase } from "../src/editor/text";
import { abbreviationBefore, bodyWithoutFields, findTemplate, snippetOf, templateLanguage } from "../src/editor/templates";
import { languageOf } from "../src/editor/languages";
import { go } from "../src/editor/go";
import { EditorState, type Extension } from "@codemirror/state";
import { ensureSyntaxTree, foldable, getIndentation, indentUnit } from "@codemirror/language";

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

describe("Go as the editor takes it", () => {
  // The indentation a new line gets after each text (the caret at its end), and
  // what a typed line such as "}" or "case" is put back to.
  // A state whose syntax tree is whole: creating one parses only for a few
  // milliseconds, and the tree parsed further is the state's only after an update.
  const parsed = (doc: string, ...extensions: Extension[]) => {
    const s = EditorState.create({ doc, extensions: [go, ...extensions] });
    ensureSyntaxTree(s, s.doc.length, 5000);
    return s.update({}).state;
  };
  const at = (doc: string, pos = doc.length) => getIndentation(parsed(doc, indentUnit.of("\t")), pos);

  test("a new line's indentation", () => {
    const cases: [string, number][] = [
      ["package a\n\nfunc f() {\n", 4],
      ["package a\n\nfunc f() {\n\tif x {\n", 8],
      // a line left empty in a switch goes in a step; typing "case" puts it back
      ["package a\n\nfunc f() {\n\tswitch x {\n", 8],
      ["package a\n\nfunc f() {\n\tswitch x {\n\tcase 1:\n", 8],
      ["package a\n\nfunc f() {\n\tselect {\n", 8],
      ["package a\n\nfunc f() {\n\tx := 1 +\n", 8],
      ["package a\n\ntype T struct {\n", 4],
    ];
    for (const [doc, want] of cases) assert.equal(at(doc), want, JSON.stringify(doc));
  });

  test("a closing brace, a case label and an else stand where their block began", () => {
    const cases: [string, number][] = [
      ["package a\n\nfunc f() {\n\tif x {\n\t\ty()\n\t}", 4],
      ["package a\n\nfunc f() {\n\tswitch x {\n\tcase 1:\n\t\ty()\n\tcase", 4],
      ["package a\n\nfunc f() {\n\tswitch x {\n\tdefault:\n\t}", 4],
      ["package a\n\nfunc f() {\n}", 0],
    ];
    for (const [doc, want] of cases) assert.equal(at(doc, doc.lastIndexOf("\n") + 1), want, JSON.stringify(doc));
  });

  test("blocks, literals and comments fold inside their delimiters", () => {
    const doc = "package a\n\n/* one\ntwo */\nfunc f() {\n\tx := T{\n\t\t1,\n\t}\n}\n";
    const state = parsed(doc);
    const fold = (line: number) => {
      const l = state.doc.line(line);
      const r = foldable(state, l.from, l.to);
      return r === null ? null : state.sliceDoc(r.from, r.to);
    };
    assert.equal(fold(3), " one\ntwo ");
    assert.equal(fold(5), "\n\tx := T{\n\t\t1,\n\t}\n");
    assert.equal(fold(6), "\n\t\t1,\n\t");
    assert.equal(fold(1), null);
  });
});
