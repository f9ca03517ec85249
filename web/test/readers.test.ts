// The generated readers take what the host's reader takes: missing, null and
// mistyped values leave the record's default, unknown keys are dropped, keys
// match whatever their letter case, optionals keep null, and a field left out
// when empty stays out when it reads empty.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { readFilesChanged, readPendingRequest, readSession, readSessionExited, readSessionUsage, readSettingsPatch, readTermList, readTerminal, readTerminalSettings, readUsage } from "../src/proto.gen";
import { type Schema, record } from "../src/proto.read";

const TERMINAL = { id: "", title: "", cols: 0, rows: 0 };

describe("generated readers", () => {
  test("a record's fields, case by case", () => {
    const cases: { what: string; in: unknown; want: unknown }[] = [
      { what: "nothing gives the defaults", in: undefined, want: TERMINAL },
      { what: "not an object gives the defaults", in: [1, 2], want: TERMINAL },
      { what: "null gives the defaults", in: null, want: TERMINAL },
      { what: "missing fields get defaults", in: { id: "t1" }, want: { ...TERMINAL, id: "t1" } },
      { what: "unknown keys are dropped", in: { id: "t1", colour: "red", __proto__x: 1 }, want: { ...TERMINAL, id: "t1" } },
      { what: "a key matches whatever its case", in: { ID: "t1", Cols: 80 }, want: { ...TERMINAL, id: "t1", cols: 80 } },
      { what: "an exact key beside a folded one: the later wins", in: { cols: 80, COLS: 90 }, want: { ...TERMINAL, cols: 90 } },
      { what: "a wrong type leaves the default, the others are read", in: { id: 7, title: "t", cols: "80" }, want: { ...TERMINAL, title: "t" } },
      { what: "null leaves the default", in: { id: null, cols: null }, want: TERMINAL },
      { what: "a fraction is not a whole number", in: { cols: 1.5 }, want: TERMINAL },
      { what: "a number out of the field's range is wrong", in: { cols: 2 ** 31 }, want: TERMINAL },
      { what: "the range's ends are taken", in: { cols: 2 ** 31 - 1, rows: -(2 ** 31) }, want: { ...TERMINAL, cols: 2 ** 31 - 1, rows: -(2 ** 31) } },
      { what: "a field left out when empty stays out when empty", in: { sizedBy: "" }, want: TERMINAL },
      { what: "and comes in when it is not", in: { sizedBy: "phone" }, want: { ...TERMINAL, sizedBy: "phone" } },
    ];
    for (const c of cases) assert.deepEqual(readTerminal(c.in), c.want, c.what);
  });

  test("lists, maps, optionals and nested records", () => {
    const cases: { what: string; got: unknown; want: unknown }[] = [
      { what: "a list's records are read one by one", got: readTermList({ terminals: [{ id: "a", x: 1 }, "junk", null] }), want: { terminals: [{ ...TERMINAL, id: "a" }, TERMINAL, TERMINAL] } },
      { what: "a list that is not one leaves the default", got: readTermList({ terminals: { id: "a" } }), want: { terminals: [] } },
      { what: "a list's texts: a wrong one reads as empty", got: readFilesChanged({ projectId: "p", paths: ["a", 3, "b"] }), want: { projectId: "p", paths: ["a", "", "b"] } },
      { what: "embedded fields stand at the outer level", got: readFilesChanged({ projectId: "p", checkout: "/w", paths: [] }), want: { projectId: "p", checkout: "/w", paths: [] } },
      { what: "an optional keeps null", got: readSettingsPatch({ accent: null, todo: null }), want: {} },
      { what: "an optional that is set is read", got: readSettingsPatch({ accent: "blue", updateCheck: false }), want: { accent: "blue", updateCheck: false } },
      { what: "an optional of the wrong type reads as the fresh value", got: readSettingsPatch({ accent: 3 }), want: { accent: "" } },
      { what: "a map's values are read, the wrong ones as empty", got: readSettingsPatch({ shortcuts: { save: "Ctrl-S", bad: 1 } }), want: { shortcuts: { save: "Ctrl-S", bad: "" } } },
      { what: "a map key __proto__ is an ordinary key", got: Object.keys(readSettingsPatch(JSON.parse('{"shortcuts":{"__proto__":"x"}}')).shortcuts ?? {}), want: ["__proto__"] },
      { what: "a nested record is read into its defaults", got: readSettingsPatch({ terminal: { fontSize: 14, junk: true } }).terminal, want: { fontSize: 14, scrollback: 0, cursor: "", cursorBlink: false } },
      { what: "an optional record left null stays out", got: readSession({ id: "s", limit: null }).limit, want: undefined },
      { what: "an optional record that is there is read", got: readSession({ id: "s", limit: { reason: "usage", resetsAt: 5 } }).limit, want: { reason: "usage", resetsAt: 5 } },
      { what: "null for a plain number leaves its default", got: readSessionExited({ id: "s", exitCode: null }), want: { id: "s", exitCode: 0 } },
      { what: "records in a list are read with their own optionals", got: readUsage({ sessions: [{ id: "a", contextPercent: 40 }, { id: "b", contextPercent: "x" }] }).sessions, want: [{ id: "a", contextPercent: 40 }, { id: "b", contextPercent: 0 }] },
    ];
    for (const c of cases) assert.deepEqual(c.got, c.want, c.what);
  });

  test("what the host writes is read back as it is", () => {
    const session = {
      id: "s1",
      conversationId: "c1",
      projectId: "p",
      checkout: "/w",
      name: "Fix",
      model: "opus",
      state: "waiting",
      waitingFor: "permission",
      exitCode: 0,
      stateSince: "2024-05-01T10:00:00Z",
      background: 2,
      startedBy: "user",
      launchId: "",
      filesTouched: ["a.go"],
      writes: [{ path: "a.go", at: "2024-05-01T10:00:00Z" }],
      pinned: true,
      limit: { reason: "usage" },
    };
    assert.deepEqual(readSession(session), session);
    assert.equal(JSON.stringify(readSession(session)), JSON.stringify(session), "in the order the host writes");
  });

  test("two reads share no value", () => {
    const a = readTermList(undefined);
    a.terminals.push(readTerminal({ id: "x" }));
    assert.deepEqual(readTermList(undefined), { terminals: [] });
    // a nested record's default too
    const b = readSettingsPatch({ terminal: {} });
    b.terminal!.fontSize = 99;
    assert.equal(readSettingsPatch({ terminal: {} }).terminal!.fontSize, 0);
  });
  test("a fresh record: made from its fields where the table says 0, as written where a member starts elsewhere", () => {
    // Made's table holds only Made; the record it holds is in the table it falls back on.
    const base: Schema = { ints: [[0, 10]], custom: [], records: { Kept: [{ limit: 5, mode: "auto" }, [["limit", "i0"], ["mode", "s"]]] } };
    const s: Schema = {
      ints: base.ints,
      custom: [],
      records: {
        Made: [0, [["name", "s"], ["on", "b"], ["n", "i0"], ["tags", "*s"], ["by", "%s"], ["pick", "?s"], ["raw", "j"], ["inner", "@Kept"], ["note", "s", ""]]],
      },
      also: base,
    };
    const made = { name: "", on: false, n: 0, tags: [] as string[], by: {}, pick: null, raw: null, inner: { limit: 5, mode: "auto" } };
    assert.equal(JSON.stringify(record(s, "Made", undefined)), JSON.stringify(made), "every field but the one left out when empty, in the row's order");
    assert.deepEqual(record(s, "Made", { inner: { mode: "hand" }, note: "x" }), { ...made, inner: { limit: 5, mode: "hand" }, note: "x" });
    assert.deepEqual(record(s, "Kept", { limit: 11 }), { limit: 5, mode: "auto" }, "a value out of range leaves the written default");
    const a = record(s, "Made", null) as typeof made;
    a.tags.push("t");
    a.inner.limit = 1;
    assert.deepEqual(record(s, "Made", null), made, "no two reads share a value");
  });

  test("numbers, and JSON kept as it came", () => {
    const cases: { what: string; got: unknown; want: unknown }[] = [
      { what: "a number may have a fraction", got: readTerminalSettings({ fontSize: 13.5 }).fontSize, want: 13.5 },
      { what: "a number of the wrong type leaves the default", got: readTerminalSettings({ fontSize: "13" }).fontSize, want: 0 },
      { what: "a number left out when zero stays out", got: "costUsd" in readSessionUsage({ id: "a", costUsd: 0 }), want: false },
      { what: "and comes in when it is not", got: readSessionUsage({ id: "a", costUsd: 0.25 }).costUsd, want: 0.25 },
      { what: "JSON is kept as it came", got: readPendingRequest({ toolInput: { cmd: ["ls", 1, null] } }).toolInput, want: { cmd: ["ls", 1, null] } },
      { what: "missing JSON is null", got: readPendingRequest({}).toolInput, want: null },
    ];
    for (const c of cases) assert.deepEqual(c.got, c.want, c.what);
  });
});
