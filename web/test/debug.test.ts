import assert from "node:assert/strict";
import { test } from "node:test";
import { memoryStorage } from "../src/app/storage";
import { EditorState } from "@codemirror/state";
import { markOf, movedTo, withBreakpoint } from "../src/debug/breakpoints";
import { breakpointField, markedLinesOf, showBreakpoints } from "../src/debug/gutter";
import { Debug } from "../src/debug/model";
import { statusText } from "../src/debug/texts";
import { MAX_WATCHES, addWatch, readWatches } from "../src/debug/watches";
import type { DebugState } from "../src/proto.gen";
import { AppHost } from "./apphost";

test("breakpoints: one per line, sorted; moved lines keep their settings", () => {
  const list = withBreakpoint(withBreakpoint([{ line: 9 }], { line: 3, condition: "i > 2" }), { line: 9, hits: "5" });
  assert.deepEqual(list, [{ line: 3, condition: "i > 2" }, { line: 9, hits: "5" }]);
  assert.deepEqual(movedTo(list, [4, 10]), [{ line: 4, condition: "i > 2" }, { line: 10, hits: "5" }], "two moved down keep their conditions");
  assert.equal(movedTo(list, [9, 3]), undefined, "unchanged lines send nothing");
  assert.deepEqual(movedTo(list, [3, 7, 9]), [{ line: 3, condition: "i > 2" }, { line: 7 }, { line: 9, hits: "5" }], "a new line is a plain breakpoint");
});

test("marks: log points, conditions and the ones the debugger did not take", () => {
  const cases: [Parameters<typeof markOf>, string, string][] = [
    [[{ line: 1 }, undefined], "cm-bp", "Breakpoint"],
    [[{ line: 1, log: "i is {i}" }, undefined], "cm-bp cm-bp-log", "Logs: i is {i}"],
    [[{ line: 1, condition: "x", hits: "3" }, undefined], "cm-bp cm-bp-if", "Breakpoint, if x, on hit 3"],
    [[{ line: 1 }, { line: 1, message: "no code" }], "cm-bp cm-bp-off", "Breakpoint. Not set: no code"],
    [[{ line: 1 }, { line: 1 }], "cm-bp cm-bp-off", "Breakpoint. Not set: the debugger did not take it"],
  ];
  for (const [args, cls, hover] of cases) assert.deepEqual([markOf(...args).className, markOf(...args).hover], [cls, hover], hover);
  assert.equal(markOf({ line: 1, log: "x" }, undefined).text, "◆");
});

test("status texts", () => {
  const st = (more: Partial<DebugState>): DebugState => ({ session: "s", projectId: "p", run: "r", state: "stopped", ...more });
  const cases: [DebugState | undefined, string][] = [
    [undefined, "Not debugging. Debug a run configuration from Run configurations."],
    [st({ state: "starting" }), "Starting..."],
    [st({ reason: "breakpoint", path: "cmd/a/main.go", line: 12 }), "Stopped at a breakpoint, main.go line 12"],
    [st({ reason: "step" }), "Stopped after a step"],
    [st({ reason: "pause" }), "Paused"],
    [st({ reason: "exception" }), "Stopped: exception"],
    [st({}), "Stopped: paused"],
    [st({ state: "ended", error: "could not launch" }), "Ended: could not launch"],
    [st({ state: "ended", exitCode: 3 }), "Ended with exit code 3"],
    [st({ state: "ended", exitCode: null }), "Ended"],
  ];
  for (const [s, want] of cases) assert.equal(statusText(s), want);
});

test("watches from device storage are checked; the 21st is refused", () => {
  const many = Array.from({ length: 25 }, (_, i) => `v${i}`);
  const st = memoryStorage({ "quillmere.watches.p": JSON.stringify(["a", " a ", "", 3, ...many]), "quillmere.watches.q": "{broken" });
  assert.equal(readWatches(st, "p").length, MAX_WATCHES);
  assert.deepEqual(readWatches(st, "p").slice(0, 2), ["a", "v0"]);
  assert.deepEqual(readWatches(st, "q"), []);
  const full = readWatches(st, "p");
  assert.equal(addWatch(full, "new"), full);
  assert.deepEqual(addWatch(["a"], "  b "), ["a", "b"]);
  assert.deepEqual(addWatch(["a"], "a"), ["a"]);
});

test("a watch is marked changed only when its value differs at the top frame of a new stop", async () => {
  let value = "1";
  let line = 5;
  const frames = () => ({ frames: [{ id: 1, name: "main.loop", path: "main.go", line, col: 1 }, { id: 2, name: "main.main", path: "main.go", line: 20, col: 1 }] });
  let state = "stopped";
  const h = new AppHost({
    "projects.list": () => ({ projects: [{ id: "p", name: "p", path: "/w/p" }] }),
    "debug.adapters": () => ({}),
    "debug.breakpoints": () => ({ files: [] }),
    "debug.status": () => ({ session: "s1", projectId: "p", run: "r", state, thread: 1, reason: "breakpoint", path: "main.go", line }),
    "debug.stack": () => frames(),
    "debug.threads": () => ({ threads: [{ id: 1, name: "main" }] }),
    "debug.evaluate": (p) => ((p as { expression: string }).expression === "n" ? { name: "n", value: "7" } : { name: "i", value: (p as { frame: number }).frame === 1 ? value : "other" }),
  });
  h.storage.set("quillmere.watches.p", JSON.stringify(["i", "n"]));
  await h.connect();
  h.model.store.set({ projectId: "p" });
  const d = h.model.services.get(Debug);
  void d.load();
  await h.pump();
  const vals = () => Object.fromEntries(Object.entries(d.store.get().values).map(([k, v]) => [k, [v.value?.value, v.changed]]));
  assert.deepEqual(vals(), { i: ["1", false], n: ["7", false] });
  // Running, then stopped again with i changed.
  state = "running";
  void d.readStatus();
  await h.pump();
  state = "stopped";
  value = "2";
  line = 6;
  void d.readStatus();
  await h.pump();
  assert.deepEqual(vals(), { i: ["2", true], n: ["7", false] }, "n is unchanged");
  // Another frame: read there, not marked.
  d.store.set({ frame: 2 });
  void d.readWatches();
  await h.pump();
  assert.deepEqual(vals(), { i: ["other", false], n: ["7", false] });
});

test("a refused breakpoint change puts the file's old list back", async () => {
  const h = new AppHost({
    "debug.adapters": () => ({}),
    "debug.breakpoints": () => ({ files: [{ path: "a.go", breakpoints: [{ line: 2, condition: "x" }] }] }),
    "debug.status": () => ({ session: "", projectId: "p", run: "", state: "" }),
    "debug.setBreakpoints": () => ({ error: { code: "invalid", message: "no" } }),
  });
  await h.connect();
  h.model.store.set({ projectId: "p" });
  const d = h.model.services.get(Debug);
  void d.load();
  await h.pump();
  const done = d.setBreakpoint("a.go", { line: 4 });
  assert.deepEqual(d.breakpointsOf("a.go")!.breakpoints.map((b) => b.line), [2, 4], "shown at once");
  await h.pump();
  assert.equal(await done, false);
  assert.deepEqual(d.breakpointsOf("a.go")!.breakpoints, [{ line: 2, condition: "x" }]);
});

test("breakpoint marks go with their lines as the text is edited", () => {
  let st = EditorState.create({ doc: "a\nb\nc\nd\ne\n", extensions: [breakpointField()] });
  st = st.update({ effects: showBreakpoints({ path: "m.go", breakpoints: [{ line: 2, condition: "x" }, { line: 4 }] }) }).state;
  assert.deepEqual(markedLinesOf(st), [2, 4]);
  const cases: [string, (s: EditorState) => { from: number; to?: number; insert?: string }, number[]][] = [
    ["Enter at the start of a marked line pushes it down", (s) => ({ from: s.doc.line(2).from, insert: "\n" }), [3, 5]],
    ["Enter at the end of the line above too", (s) => ({ from: s.doc.line(1).to, insert: "\n" }), [3, 5]],
    ["text typed at a line's start keeps the mark there", (s) => ({ from: s.doc.line(2).from, insert: "x" }), [2, 4]],
    ["a line joined to the one above takes its mark along", (s) => ({ from: s.doc.line(2).from - 1, to: s.doc.line(2).from }), [1, 3]],
    ["two marked lines joined keep one mark", (s) => ({ from: s.doc.line(2).from, to: s.doc.line(4).from }), [2]],
  ];
  for (const [what, change, want] of cases) assert.deepEqual(markedLinesOf(st.update({ changes: change(st) }).state), want, what);
});
