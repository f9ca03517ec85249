// The folders' import rules: what breaks them fails unless listed, a listed
// import that is gone fails too (the list only shrinks), and so does a new circle.
import assert from "node:assert/strict";
import { test } from "node:test";
// @ts-expect-error a plain script of the tools folder, without types
import { check } from "../tools/imports.mjs";

type Graph = Map<string, string[]>;
const run = (g: Graph, allowed: object): string[] => (check as (g: Graph, a: object) => { problems: string[] })(g, allowed).problems;

test("import rules and their allowed list", () => {
  const g: Graph = new Map([
    ["desk/views.tsx", ["git/log.tsx", "ui/button.tsx"]],
    ["git/log.tsx", ["ui/button.tsx", "app/model.ts"]],
    ["ui/button.tsx", []],
    ["app/model.ts", ["link/link.ts"]],
    ["link/link.ts", ["proto.gen.ts", "link/frame.ts"]],
    ["link/frame.ts", []],
    ["proto.gen.ts", ["proto.read.ts"]],
    ["proto.read.ts", []],
  ]);
  const listed = { imports: ["desk/views.tsx -> git/log.tsx"] };
  const cases: { what: string; graph: Graph; allowed: object; fails: RegExp[] }[] = [
    { what: "the desk's listed import passes", graph: g, allowed: listed, fails: [] },
    { what: "unlisted, it fails", graph: g, allowed: {}, fails: [/desk\/views.tsx -> git\/log.tsx: desk\/ imports no feature folder/] },
    { what: "a listed import no longer made fails", graph: new Map([...g, ["desk/views.tsx", []]]), allowed: listed, fails: [/no longer made/] },
    { what: "ui/ reaching app/ fails", graph: new Map([...g, ["ui/button.tsx", ["app/model.ts"]]]), allowed: listed, fails: [/ui\/button.tsx -> app\/model.ts/] },
    { what: "link/ reaching above it fails", graph: new Map([...g, ["link/frame.ts", ["ui/button.tsx"]]]), allowed: listed, fails: [/link\/frame.ts -> ui\/button.tsx: link\/ imports nothing above it/] },
    { what: "a new circle fails", graph: new Map([...g, ["app/model.ts", ["link/link.ts", "git/log.tsx"]]]), allowed: listed, fails: [/a new import circle of 2 files: app\/model.ts, git\/log.tsx/] },
    { what: "a listed circle passes", graph: new Map([...g, ["app/model.ts", ["git/log.tsx"]]]), allowed: { ...listed, circles: [["app/model.ts", "git/log.tsx", "ui/x.ts"]] }, fails: [/ui\/x.ts: listed in an allowed circle but in none now/] },
  ];
  for (const c of cases) {
    const got = run(c.graph, c.allowed);
    assert.equal(got.length, c.fails.length, `${c.what}: ${got.join("; ")}`);
    c.fails.forEach((re, i) => assert.match(got[i]!, re, c.what));
  }
});
