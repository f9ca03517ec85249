import assert from "node:assert/strict";
import { test } from "node:test";
import { HostError } from "../src/link/errors";
import { ASK_PASTE_OVER, CHUNK_UNITS, InputSender, chunks, normalisePaste, pasteQuestion } from "../src/term/input";
import { fileLinks, resolveFile, shrunkFont, webLinks } from "../src/term/links";
import { dockAfterList, shellTitles } from "../src/term/shells";
import { FakeTimers } from "./helpers";

test("pasted text: line breaks become CR, controls that could type keys go", () => {
  const cases: [string, string][] = [
    ["a\r\nb\nc\rd", "a\rb\rc\rd"],
    ["tab\there", "tab\there"],
    ["esc\x1b[201~out", "esc[201~out"],
    ["bell\x07 del\x7f c1\x9b", "bell del c1"],
    ["ünï🙂", "ünï🙂"],
  ];
  for (const [raw, want] of cases) assert.equal(normalisePaste(raw), want, JSON.stringify(raw));
});

test("a large paste asks first from one character over the limit", () => {
  assert.equal(pasteQuestion("x".repeat(ASK_PASTE_OVER)), undefined);
  assert.equal(
    pasteQuestion(`${"x".repeat(ASK_PASTE_OVER)}\r`),
    "The paste is 100,001 characters on 2 lines. It goes to the terminal as if typed, all of it, and a program reading it takes it as one input.",
  );
});

test("chunks never split a surrogate pair", () => {
  const text = `${"a".repeat(CHUNK_UNITS - 1)}🙂b`;
  const c = chunks(text);
  assert.deepEqual(
    c.map((x) => x.length),
    [CHUNK_UNITS - 1, 3],
  );
  assert.equal(c.join(""), text);
  assert.deepEqual(chunks("x".repeat(70_000)).map((x) => x.length), [32768, 32768, 4464]);
});

test("input goes in order; a full buffer is retried, another failure empties the queue", async () => {
  const timers = new FakeTimers();
  const sent: string[] = [];
  let refuse = 2;
  const failures: unknown[] = [];
  const s = new InputSender(
    async (d) => {
      if (d.startsWith("b") && refuse-- > 0) throw new HostError("too_large", "full");
      sent.push(d[0]!);
    },
    timers,
    (e) => failures.push(e),
  );
  s.type(`${"a".repeat(32768)}${"b".repeat(32768)}${"c".repeat(10)}`);
  s.type("d");
  await timers.advance(1000);
  assert.deepEqual(sent, ["a", "b", "c", "d"]);
  assert.equal(failures.length, 0);

  // Still full after 30 s: the rest is dropped and the failure told once.
  const sent2: string[] = [];
  const s2 = new InputSender(
    async (d) => {
      if (d === "x") throw new HostError("too_large", "full");
      sent2.push(d);
    },
    timers,
    (e) => failures.push(e),
  );
  s2.type("x");
  s2.type("y");
  await timers.advance(31_000);
  assert.deepEqual(sent2, []);
  assert.equal(failures.length, 1);
  s2.type("z");
  await timers.advance(10);
  assert.deepEqual(sent2, ["z"]);
});

test("web links: trailing punctuation trimmed, balanced brackets kept", () => {
  const cases: [string, string[]][] = [
    ["see https://example.com/a.", ["https://example.com/a"]],
    ["(https://example.com/a)", ["https://example.com/a"]],
    ["https://en.example.org/wiki/Foo_(bar)", ["https://en.example.org/wiki/Foo_(bar)"]],
    ["https://x.io/q?a=1&b=2!?", ["https://x.io/q?a=1&b=2"]],
    ['"http://a.b/c" and <https://d.e>', ["http://a.b/c", "https://d.e"]],
    ["ftp://nope and https://", []],
  ];
  for (const [line, want] of cases)
    assert.deepEqual(
      webLinks(line).map((l) => l.text),
      want,
      line,
    );
});

test("file links: every line form, never inside a web link", () => {
  const cases: [string, { path: string; line: number; col?: number }[]][] = [
    ["src/app.ts:12:3 error", [{ path: "src/app.ts", line: 12, col: 3 }]],
    ["at ./lib/x.go:7", [{ path: "./lib/x.go", line: 7 }]],
    ["main.c(40)", [{ path: "main.c", line: 40 }]],
    ["main.c(40, 2)", [{ path: "main.c", line: 40, col: 2 }]],
    ['File "/srv/app/run.py", line 9', [{ path: "/srv/app/run.py", line: 9 }]],
    ["C:\\work\\a.ts:3", [{ path: "C:\\work\\a.ts", line: 3 }]],
    ["https://h.io/a.ts:3", []],
    ["noext:3", []],
  ];
  for (const [line, want] of cases)
    assert.deepEqual(
      fileLinks(line).map(({ path, line, col }) => ({ path, line, ...(col !== undefined ? { col } : {}) })),
      want,
      line,
    );
});

test("file links resolve against the checkouts in order, never climbing out", () => {
  const names: Record<string, Set<string>> = { "": new Set(["src/app.ts", "README.md"]), "/w/tree": new Set(["src/app.ts", "only.ts"]) };
  const cands = [
    { checkout: "/w/tree", folder: "/w/tree" },
    { checkout: "", folder: "/w/app" },
    { checkout: "", folder: "/w/app" },
  ];
  const r = (p: string) => resolveFile(p, cands, (c) => names[c]);
  assert.deepEqual(r("src/app.ts"), { checkout: "/w/tree", path: "src/app.ts" });
  assert.deepEqual(r("./README.md"), { checkout: "", path: "README.md" });
  assert.deepEqual(r("/w/app/README.md"), { checkout: "", path: "README.md" });
  assert.deepEqual(r("/w/tree/only.ts"), { checkout: "/w/tree", path: "only.ts" });
  assert.equal(r("../app/README.md"), undefined);
  assert.equal(r("/w/apple/README.md"), undefined);
  assert.equal(r("gone.ts"), undefined);
  assert.equal(resolveFile("a.ts", cands, () => undefined), undefined, "names not read yet");
});

test("a narrower window shrinks the font by half pixels, not below 10 px", () => {
  const cases: [number, number, number, number][] = [
    [14, 100, 100, 14],
    [14, 90, 100, 12.5],
    [14, 50, 100, 10],
    [9, 50, 100, 9],
    [13, 120, 100, 13],
  ];
  for (const [size, proposed, host, want] of cases) assert.equal(shrunkFont(size, proposed, host), want, `${size} ${proposed}/${host}`);
});

test("shell tabs: repeated titles numbered, the sign-in terminal left out, the active one kept", () => {
  assert.deepEqual(shellTitles([{ title: "bash" }, { title: "zsh" }, { title: "bash" }, { title: "bash" }, { title: "" }]), ["bash", "zsh", "bash (2)", "bash (3)", "Shell"]);
  const t = (id: string) => ({ id, title: "bash", cols: 80, rows: 8 });
  assert.deepEqual(dockAfterList([t("a"), t("s"), t("b")], "a", "s"), { terms: ["a", "b"], active: "a" });
  assert.deepEqual(dockAfterList([t("a"), t("b")], "gone", undefined), { terms: ["a", "b"], active: "b" });
  assert.deepEqual(dockAfterList([], "gone", undefined), { terms: [], active: undefined });
});
