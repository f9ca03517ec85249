import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { linesSnippet, pairSnippet, surroundForms } from "../src/editor/surround";

describe("surround with", () => {
  test("the forms of each language, then the pairs", () => {
    const labels = (p: string) => surroundForms(p).map((f) => f.label);
    const pairs = ["( )", "[ ]", "Quotes", "Single quotes", "Backquotes"];
    assert.deepEqual(labels("a.go"), ["if", "for", "{ }", ...pairs]);
    assert.deepEqual(labels("a.tsx"), ["if", "for", "try / catch", "{ }", ...pairs]);
    assert.deepEqual(labels("a.py"), ["if", "for", "try / except", "with", ...pairs]);
    assert.deepEqual(labels("notes.txt"), pairs);
  });

  test("lines keep the base indentation and go one level in; braces of the text stay text", () => {
    const form = surroundForms("a.go").find((f) => f.label === "if")!.lines!;
    assert.equal(linesSnippet(form, ["\tx := f()", "", "\t\tg(x)"], "\t"), "if ${1:condition} {\n\tx := f()\n\n\t\tg(x)\n}${0}");
    assert.equal(linesSnippet("{\n<lines>\n}${0}", ["  m := map[string]int{}"], "  "), "{\n\tm := map[string]int\\{\\}\n}${0}");
    assert.equal(pairSnippet(["(", ")"], "a ${b}"), "(a $\\{b\\})${0}");
  });
});
