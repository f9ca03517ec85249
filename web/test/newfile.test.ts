import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { fileTemplates, goPackage, scratchName, templatePath, withEnding } from "../src/files/newfile";

describe("new files", () => {
  test("scratch names: the language's extension once, a number until free, case ignored", () => {
    assert.equal(scratchName("", "txt", []), "scratch.txt");
    assert.equal(scratchName("notes.md", "md", ["notes.md"]), "notes 2.md");
    assert.equal(scratchName("notes", "md", ["NOTES.md", "notes 2.md"]), "notes 3.md");
    assert.equal(scratchName("notes.txt", "md", []), "notes.txt.md");
  });

  test("templates: package names, the test function's name, endings", () => {
    const cases: [string, string][] = [
      ["src/Config-Parser", "configparser"],
      ["", "main"],
      ["cmd/2fa", "main"],
      ["pkg/_x", "_x"],
    ];
    for (const [folder, want] of cases) assert.equal(goPackage(folder), want, folder);
    const [go, gotest, ts] = fileTemplates([]);
    assert.equal(withEnding("parser.go", gotest!.ending), "parser_test.go");
    assert.equal(withEnding("parser", gotest!.ending), "parser_test.go");
    assert.equal(withEnding("main.go", go!.ending), "main.go");
    assert.equal(gotest!.text("internal/parse", "parser_test.go"), 'package parse\n\nimport "testing"\n\nfunc TestParser(t *testing.T) {\n}\n');
    assert.equal(gotest!.text("x", "my-file.go"), 'package x\n\nimport "testing"\n\nfunc TestMy_file(t *testing.T) {\n}\n');
    assert.equal(ts!.text("", "a.ts"), "export {};\n");
    assert.deepEqual(templatePath("src", "main", ".go", ["main.go"]), { refusal: "That name is already used" });
    assert.deepEqual(templatePath("src", "cart", ".go", ["main.go"]), { path: "src/cart.go" });
  });

  test("live templates as files: fields as their text, a package line for Go bodies without one", () => {
    const mine = fileTemplates([
      { abbr: "h", language: "go", description: "A handler", body: "func ${1:Handle}() {\n\t${}\n}\n" },
      { abbr: "p", language: "go", body: "package ${1:x}\n" },
      { abbr: "any", body: "${1:hello}" },
    ]).slice(3);
    assert.deepEqual(mine.map((t) => [t.label, t.ending]), [["Live template h: A handler", ".go"], ["Live template p", ".go"], ["Live template any", ""]]);
    assert.equal(mine[0]!.text("srv", "a.go"), "package srv\n\nfunc Handle() {\n\t\n}\n");
    assert.equal(mine[1]!.text("srv", "a.go"), "package x\n");
    assert.equal(mine[2]!.text("", "a"), "hello");
  });
});
