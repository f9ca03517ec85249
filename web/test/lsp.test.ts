// The language client: its store, the synced texts and workspace edits, against
// a hand-driven host and clock.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { LspWatch, type FileProblems } from "../src/desk/lsp";
import { problemGroups } from "../src/lsp/problems";
import type { Host } from "../src/link/host";
import type { LSPDiagnostic } from "../src/proto.gen";
import { applyEdits, planEdit, previewChanges, renamedSentence, type EditTarget } from "../src/lsp/edits";
import { flattenMarkup } from "../src/lsp/markup";
import { NOT_CAUGHT_UP, SYNC_LIMIT, Syncer, type SyncedBuffer } from "../src/lsp/sync";
import { type TodoHit, TodoSearch, shownTodos, todoGroups, todoHeading } from "../src/lsp/todos";
import { FakeTimers, settle } from "./helpers";

class FakeHost {
  calls: { method: string; params: Record<string, unknown> }[] = [];
  handlers = new Map<string, (d: unknown) => void>();
  answers: Record<string, unknown> = {};
  on(event: string, fn: (d: unknown) => void) {
    this.handlers.set(event, fn);
    return () => this.handlers.delete(event);
  }
  async call(method: string, params: Record<string, unknown>) {
    this.calls.push({ method, params });
    const a = this.answers[method];
    if (a instanceof Error) throw a;
    return a ?? {};
  }
  emit(event: string, d: unknown) {
    this.handlers.get(event)?.(d);
  }
  asHost(): Host {
    return this as unknown as Host;
  }
}

const diag = (line: number, severity: number, message = `m${line}`): LSPDiagnostic => ({ range: { start: { line, character: 0 }, end: { line, character: 1 } }, severity, message });

describe("the store", () => {
  test("diagnostics arriving within a frame are taken in together; an empty list removes the file", async () => {
    const host = new FakeHost();
    host.answers["lsp.status"] = { servers: [{ projectId: "p", checkout: "", language: "go", server: "gopls", state: "running" }], files: [] };
    const t = new FakeTimers();
    const lsp = new LspWatch(host.asHost(), t);
    await lsp.load("p", "");
    let told = 0;
    lsp.watch(() => told++);
    for (let i = 0; i < 5; i++) host.emit("lsp.diagnostics", { projectId: "p", checkout: "", path: `f${i}.go`, language: "go", diagnostics: [diag(i, 1)] });
    host.emit("lsp.diagnostics", { projectId: "other", checkout: "", path: "x.go", language: "go", diagnostics: [diag(0, 1)] });
    assert.equal(told, 0, "nothing before the frame ends");
    await t.advance(16);
    assert.equal(told, 1);
    assert.equal(lsp.problems.size, 5, "another project's diagnostics are not kept");
    assert.deepEqual(lsp.errorCounts(), [{ language: "Go", count: 5 }]);
    host.emit("lsp.diagnostics", { projectId: "p", checkout: "", path: "f0.go", language: "go", diagnostics: [] });
    host.emit("lsp.status", { projectId: "p", checkout: "", language: "go", server: "gopls", state: "failed", message: "crashed" });
    await t.advance(16);
    assert.equal(lsp.problems.size, 4);
    assert.deepEqual(lsp.failed().map((s) => s.server), ["gopls"]);
  });

  test("problems list by path and position, filtered by kind, at most the limit", () => {
    const file = (path: string, list: LSPDiagnostic[]): FileProblems => ({ ref: { projectId: "p", checkout: "", path }, language: "go", list });
    const all = [file("b.go", [diag(9, 1), diag(2, 2), diag(4, 3)]), file("a.go", [diag(1, 2)]), file("c.go", Array.from({ length: 1200 }, (_x, i) => diag(i, 1)))];
    const both = problemGroups(all, new Set(["errors", "warnings"]));
    assert.deepEqual(both.groups.map((g) => g.ref.path), ["a.go", "b.go", "c.go"]);
    assert.deepEqual(both.groups[1]!.problems.map((p) => p.range.start.line), [2, 9], "sorted, information left out");
    assert.equal(both.groups.reduce((n, g) => n + g.problems.length, 0), 1000);
    assert.equal(both.cut, true);
    assert.equal(both.groups[2]!.problems.at(-1)!.range.start.line, 996, "the cut keeps the first in order");
    const onlyErrors = problemGroups([file("a.go", [diag(1, 2)])], new Set(["errors"]));
    assert.deepEqual(onlyErrors, { groups: [], cut: false });
  });
});

function syncer(texts: Map<string, string>, host: FakeHost, t: FakeTimers, canAct = () => true) {
  const buffers = (): SyncedBuffer[] => [...texts].map(([path, text]) => ({ ref: { projectId: "p", checkout: "", path }, status: "ready", text }));
  return new Syncer({ call: (m, p) => host.call(m, p), buffers, canAct, timers: t });
}

describe("synced texts", () => {
  test("the first text at once, then one sync 300 ms after the last change", async () => {
    const host = new FakeHost();
    const t = new FakeTimers();
    const texts = new Map([["a.go", "package a"], ["notes.txt", "x"]]);
    const s = syncer(texts, host, t);
    s.changed();
    assert.deepEqual(host.calls.map((c) => [c.method, c.params.path]), [["lsp.sync", "a.go"]], "only language files, the first time at once");
    for (let i = 0; i < 10; i++) {
      texts.set("a.go", `package a${i}`);
      s.changed();
      await t.advance(100);
    }
    assert.equal(host.calls.length, 1, "nothing while typing");
    await t.advance(300);
    assert.deepEqual(host.calls.map((c) => c.params.text), ["package a", "package a9"]);
    texts.delete("a.go");
    s.changed();
    assert.deepEqual(host.calls.at(-1), { method: "lsp.close", params: { projectId: "p", checkout: "", path: "a.go" } });
  });

  test("a request sends the pending text first; a text too large is never sent and exact requests fail", async () => {
    const host = new FakeHost();
    const t = new FakeTimers();
    const texts = new Map([["a.ts", "let a"]]);
    const s = syncer(texts, host, t);
    s.changed();
    texts.set("a.ts", "let ab");
    s.changed();
    assert.equal(await s.flush({ projectId: "p", checkout: "", path: "a.ts" }), true);
    assert.deepEqual(host.calls.map((c) => c.params.text), ["let a", "let ab"]);
    await t.advance(1000);
    assert.equal(host.calls.length, 2, "the paced send is not made again");

    for (const big of ["x".repeat(400_000), "é".repeat(SYNC_LIMIT / 2 + 1)]) {
      texts.set("big.ts", big);
      const sent: number = host.calls.length;
      s.changed();
      await t.advance(1000);
      assert.equal(host.calls.length, sent, "not sent");
      await assert.rejects(s.exact({ projectId: "p", checkout: "", path: "big.ts" }), new RegExp(NOT_CAUGHT_UP));
      assert.equal(host.calls.length, sent, "nor before a request");
      texts.delete("big.ts");
      s.changed();
    }
  });

  test("a watch-only device sends nothing; a refused sync leaves the file not caught up", async () => {
    const host = new FakeHost();
    const t = new FakeTimers();
    const texts = new Map([["a.py", "x = 1"]]);
    syncer(texts, host, t, () => false).changed();
    assert.equal(host.calls.length, 0);
    host.answers["lsp.sync"] = new Error("no server");
    const s = syncer(texts, host, t);
    s.changed();
    await assert.rejects(s.exact({ projectId: "p", checkout: "", path: "a.py" }), new RegExp(NOT_CAUGHT_UP));
    await settle();
  });
});

describe("text edits", () => {
  const e = (l1: number, c1: number, l2: number, c2: number, newText: string) => ({ range: { start: { line: l1, character: c1 }, end: { line: l2, character: c2 } }, newText });
  test("made last to first, same-place edits in order, in the file's own line breaks", () => {
    const cases: [string, ReturnType<typeof e>[], string][] = [
      ["one\ntwo\n", [e(0, 0, 0, 3, "ONE"), e(1, 0, 1, 3, "TWO")], "ONE\nTWO\n"],
      ["ab", [e(0, 1, 0, 1, "x"), e(0, 1, 0, 1, "y")], "axyb"],
      ["a\r\nb\r\n", [e(1, 0, 1, 1, "b1\nb2")], "a\r\nb1\r\nb2\r\n"],
      ["a\r\nb", [e(0, 1, 1, 0, "")], "ab"],
      ["short", [e(0, 2, 0, 99, "!")], "sh!"],
    ];
    for (const [text, edits, want] of cases) assert.equal(applyEdits(text, edits), want, JSON.stringify(text));
    assert.deepEqual(previewChanges("let old = 1;\n", [e(0, 4, 0, 7, "neu")]), [{ line: 1, before: "let ", removed: "old", inserted: "neu", after: " = 1;" }]);
  });

  test("a workspace edit is checked for every file before any changes", () => {
    const target = (path: string, t: Partial<EditTarget>): EditTarget => ({ path, ready: true, text: "a", saved: "a", unsaved: false, ...t });
    const files = [
      { path: "x.ts", edits: [e(0, 0, 0, 1, "b")] },
      { path: "y.ts", edits: [e(0, 0, 0, 1, "b")] },
    ];
    const cases: [Partial<EditTarget>, string | undefined][] = [
      [{}, undefined],
      [{ offered: { buffer: "a", server: "a" } }, undefined],
      [{ ready: false }, "y.ts cannot be edited now"],
      [{ offered: { buffer: "a2", server: "a" } }, "the language server had not caught up with y.ts. Ask again"],
      [{ text: "a2", offered: { buffer: "a", server: "a" } }, "y.ts changed since this was offered. Ask again"],
      [{ text: "a2" }, "y.ts changed since this was offered. Ask again"],
    ];
    for (const [y, error] of cases) {
      const r = planEdit(files, (p) => (p === "y.ts" ? target(p, y) : target(p, {})));
      if (error === undefined) assert.deepEqual(r.ok && r.files.map((f) => f.after), ["b", "b"]);
      else assert.deepEqual(r, { ok: false, error });
    }
    assert.equal(renamedSentence(3, []), "Renamed in 3 files and saved.");
    assert.equal(renamedSentence(1, ["a.ts"]), "Renamed in 1 file. Left unsaved: a.ts.");
  });
});

test("hover markup is flattened to plain text", () => {
  const md = "```go\nfunc F(x int) error\n```\n\n---\n\n\n\nF does `things`, see [the docs](https://x.test/a) and \\<b>no HTML\\</b> \\*.";
  assert.equal(flattenMarkup(md), "func F(x int) error\n\nF does things, see the docs and <b>no HTML</b> *.");
});

describe("TODO items", () => {
  const hit = (path: string, line: number, text = "TODO x"): TodoHit => ({ path, line, col: 1, text });
  test("tree ticks run the search at most once every 500 ms and never while one runs", async () => {
    const t = new FakeTimers();
    let release: (() => void) | undefined;
    const s = new TodoSearch({
      timers: t,
      sentence: String,
      search: (emit) => {
        emit(hit("a.go", 1));
        return new Promise<void>((r) => (release = r));
      },
    });
    void s.run();
    s.tick();
    s.tick();
    assert.equal(s.runs, 1, "not while one runs");
    release!();
    await settle();
    assert.equal(s.runs, 1, "the change during the run waits for the pace");
    await t.advance(500);
    assert.equal(s.runs, 2, "one more run after it");
    release!();
    await settle();
    await t.advance(600);
    s.tick();
    assert.equal(s.runs, 3, "a tick long after the last run runs at once");
    release!();
    await settle();
    s.dispose();
  });

  test("a search that reaches 500 hits stops and heads its list so; scopes and the filter", async () => {
    const s = new TodoSearch({
      timers: new FakeTimers(),
      sentence: String,
      search: async (emit) => {
        for (let i = 0; i < 700; i++) if (!emit(hit(i % 2 ? "src/b.go" : "a.go", i))) return;
      },
    });
    await s.run();
    assert.equal(s.items.length, 500);
    assert.equal(todoHeading(s.items, s.cut), "First 500 items in 2 files");
    assert.deepEqual(todoGroups([hit("z/b.go", 3), hit("a.go", 9), hit("z/b.go", 1)]).map((g) => [g.path, g.items.map((h) => h.line)]), [["a.go", [9]], ["z/b.go", [1, 3]]]);
    const items = [hit("a.go", 1, "TODO tidy the parser"), hit("b.go", 2, "FIXME later"), hit("c.go", 3, "TODO later")];
    assert.deepEqual(shownTodos(items, "project", undefined, new Set(), "later todo").map((h) => h.path), ["c.go"]);
    assert.deepEqual(shownTodos(items, "file", "b.go", new Set(), "").map((h) => h.path), ["b.go"]);
    assert.deepEqual(shownTodos(items, "changed", undefined, new Set(["a.go", "c.go"]), "C.GO").map((h) => h.path), ["c.go"]);
  });
});
