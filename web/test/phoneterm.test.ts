import assert from "node:assert/strict";
import { test } from "node:test";
import { HostError } from "../src/link/errors";
import { InputSender } from "../src/term/input";
import { afterSend, ctrlCode, KEY_ROW, keyBytes, latched, parseChoices, readTextSize, stillShown, typedText } from "../src/phone/termkeys";
import { chooseWindow, machineOfScope, openAddress, tapMessage } from "../src/sw/rules";
import { fromPushAddress, tapFor } from "../src/notify/worker";
import { FakeTimers } from "./helpers";

test("the key row's bytes, the arrows in application cursor mode", () => {
  const bytes = (name: string, app = false) => keyBytes(KEY_ROW.find((k) => k.name === name)!, app);
  assert.equal(bytes("Shift Tab"), "\x1b[Z");
  assert.equal(bytes("Up"), "\x1b[A");
  assert.deepEqual(["Up", "Down", "Right", "Left"].map((n) => bytes(n, true)), ["\x1bOA", "\x1bOB", "\x1bOC", "\x1bOD"]);
  // only the arrows change with the mode
  assert.deepEqual(["Escape", "Enter", "New line", "Backspace", "Control C"].map((n) => bytes(n, true)), ["\x1b", "\r", "\n", "\x7f", "\x03"]);
});

test("the Ctrl latch: one inserted character becomes its control code, anything else is kept", () => {
  const cases: [string, string, { send: string } | { keep: true }][] = [
    ["", "c", { send: "\x03" }],
    ["ab", "aCb", { send: "\x03" }], // inserted in the middle, upper case
    ["x", "x ", { send: "\x00" }],
    ["", "?", { send: "\x7f" }],
    ["", "[", { send: "\x1b" }],
    ["", "_", { send: "\x1f" }],
    ["", "1", { keep: true }], // no control code: typed
    ["", "é", { keep: true }],
    ["", "cd", { keep: true }], // a paste of two
    ["abc", "ab", { keep: true }], // a deletion
    ["ab", "xb", { keep: true }], // a replacement, same length
  ];
  for (const [before, after, want] of cases) assert.deepEqual(latched(before, after), want, `${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
  assert.equal(ctrlCode("@"), "\x00");
  assert.equal(ctrlCode("\\"), "\x1c");
});

// Claude Code's permission prompt as it draws it, with its frame.
const PROMPT = [
  "╭──────────────────────────────────────╮",
  "│ Bash command                         │",
  "│   rm -rf build                       │",
  "│ Do you want to proceed?              │",
  "│ ❯ 1. Yes                             │",
  "│   2. Yes, allow all edits during this session (shift+tab)│",
  "│   3. No, and tell Claude what to do differently (esc)  │",
  "│                                      │",
  "╰──────────────────────────────────────╯",
];

test("on-screen choices: under the last question, numbered from 1, labels shortened", () => {
  assert.deepEqual(
    parseChoices(PROMPT).map((c) => [c.n, c.short]),
    [
      [1, "Yes"],
      [2, "Yes, all edits this session"],
      [3, "No (esc)"],
    ],
  );
  const cases: [string, string[], number][] = [
    ["one numbered row gives none", ["Do you want to proceed?", "❯ 1. Yes", ""], 0],
    ["no question", ["1. Yes", "2. No"], 0],
    ["a question without its mark", ["Do you want to proceed", "1. Yes", "2. No"], 0],
    ["the last question counts", ["Do you want a?", "1. A", "2. B", "", "Would you like b?", "> 1. C", "2. D", "3. E"], 3],
    ["the list stops at an empty row", ["Would you like this?", "", "1. A", "2. B", "", "3. Later"], 2],
    ["numbers must follow on", ["Do you want it?", "1. A", "3. C"], 0],
  ];
  for (const [what, rows, n] of cases) assert.equal(parseChoices(rows).length, n, what);
  // a label the program broke onto its own rows, indented under the label
  const broken = parseChoices([" Do you want to proceed?", " ❯ 1. Yes", "   2. Yes, and always allow access to", "      /w/app from this project", "   3. No", "", " esc to cancel"]);
  assert.deepEqual(broken.map((c) => c.label), ["Yes", "Yes, and always allow access to /w/app from this project", "No"]);
  assert.equal(parseChoices(["Do you want it?", "1. A", "note under the list", "2. B"])[0]!.label, "A", "a row not under the label stays out");
  const before = parseChoices(PROMPT);
  assert.ok(stillShown(before[0]!, parseChoices(PROMPT)));
  const moved = parseChoices(["Do you want to create notes.txt?", "❯ 1. Yes", "2. No"]);
  assert.equal(stillShown(before[1]!, moved), false, "another choice under the same number");
  assert.equal(stillShown(before[0]!, parseChoices(["Done."])), false);
});

test("a stored text size other than 12, 14, 16 or 18 reads as 12", () => {
  const cases: [string | undefined, number][] = [[undefined, 12], ["13", 12], ["16", 16], ["18", 18], [" 14", 12], ["14.0", 12], ["", 12]];
  for (const [stored, want] of cases) assert.equal(readTextSize(stored), want, String(stored));
});

test("Send's text: normalised before the markers, so a pasted end marker cannot close the bracket", () => {
  assert.equal(typedText("a\nb", false), "a\rb");
  assert.equal(typedText("x\x1b[201~; rm -rf ~\n", true), "\x1b[200~x[201~; rm -rf ~\r\x1b[201~");
  assert.equal(afterSend("hello world", "hello"), " world");
  assert.equal(afterSend("changed", "hello"), "changed");
});

test("an awaited text settles once sent, and its failure is the caller's, not the view's", async () => {
  const timers = new FakeTimers();
  const sent: string[] = [];
  const viewFailures: unknown[] = [];
  let refuse = false;
  const s = new InputSender(
    async (d) => {
      if (refuse) throw new HostError("unavailable", "gone");
      sent.push(d);
    },
    timers,
    (e) => viewFailures.push(e),
  );
  s.type("k");
  await s.typeAwaited("text");
  assert.deepEqual(sent, ["k", "text"]);
  refuse = true;
  await assert.rejects(s.typeAwaited("\r"), /gone/);
  assert.deepEqual(viewFailures, []);
  s.type("z");
  await timers.advance(10);
  assert.equal(viewFailures.length, 1, "a key's failure still shows on the view");
});

// A terminal as the host keeps it: a full one refuses an input, and the input
// the same connection sent right behind a refused one as well (once).
function hostTerminal(refusals: Record<string, string[]>) {
  const typed: string[] = [];
  const sent: string[] = [];
  let behindRefused = false;
  // decided in the order sent, as the host takes a connection's inputs; answered later
  const send = (d: string) => {
    sent.push(d);
    let code: string | undefined = behindRefused ? "too_large" : refusals[d]?.shift()?.toString();
    behindRefused = false;
    if (code === "full") {
      code = "too_large";
      behindRefused = true;
    }
    if (code === undefined) typed.push(d);
    return Promise.resolve().then(() => {
      if (code !== undefined) throw new HostError(code, code);
    });
  };
  return { typed, sent, send };
}

test("Send's Enter goes right behind the text, never without it or ahead of it", async () => {
  const full = (n: number) => Array<string>(n).fill("full");
  const cases: { what: string; refusals: Record<string, string[]>; typed: string[]; text: string; enter: string; wait?: number }[] = [
    { what: "both taken", refusals: {}, typed: ["text", "\r"], text: "ok", enter: "ok" },
    { what: "a full terminal: both again, in order", refusals: { text: full(3) }, typed: ["text", "\r"], text: "ok", enter: "ok" },
    { what: "full just for Enter: Enter again", refusals: { "\r": full(1) }, typed: ["text", "\r"], text: "ok", enter: "ok" },
    { what: "the terminal gone", refusals: { text: ["not_found"], "\r": ["not_found"] }, typed: [], text: "not_found", enter: "not_found" },
    { what: "Enter alone lost", refusals: { "\r": ["not_found"] }, typed: ["text"], text: "ok", enter: "not_found" },
    { what: "full for over 30 s", refusals: { text: full(400) }, typed: [], text: "too_large", enter: "too_large", wait: 31_000 },
  ];
  for (const c of cases) {
    const timers = new FakeTimers();
    const t = hostTerminal(c.refusals);
    const viewFailures: unknown[] = [];
    const s = new InputSender(t.send, timers, (e) => viewFailures.push(e));
    const [typed, entered] = s.typeThen("text", "\r");
    assert.deepEqual(t.sent, ["text", "\r"], `${c.what}: Enter is sent before the text's answer`);
    s.type("k");
    const code = (p: Promise<void>) => p.then(() => "ok", (e: HostError) => e.code);
    const got = Promise.all([code(typed), code(entered)]);
    await timers.advance(c.wait ?? 1000);
    assert.deepEqual(await got, [c.text, c.enter], c.what);
    // a key typed meanwhile follows unless a failure emptied the queue
    assert.deepEqual(t.typed, c.enter === "ok" ? [...c.typed, "k"] : c.typed, c.what);
    assert.deepEqual(viewFailures, [], c.what);
  }

  // A host without that rule types Enter although the text was refused: it is
  // not typed a second time.
  const timers = new FakeTimers();
  let refuse = 1;
  const typed: string[] = [];
  const s = new InputSender(
    async (d) => {
      if (d === "text" && refuse-- > 0) throw new HostError("too_large", "full");
      typed.push(d);
    },
    timers,
    () => {},
  );
  const both = Promise.all(s.typeThen("text", "\r"));
  await timers.advance(1000);
  await both;
  assert.deepEqual(typed, ["\r", "text"]);
});

test("the worker's machine comes only from a scope of exactly /push/<id>/", () => {
  const cases: [string, string | undefined][] = [
    ["https://h/push/m1/", "m1"],
    ["https://h/push/A_b-9/", "A_b-9"],
    ["https://h/", undefined],
    ["https://h/push/m1", undefined],
    ["https://h/push/m1/x/", undefined],
    ["https://h/push/m%201/", undefined],
    ["https://h/push/../", undefined],
  ];
  for (const [scope, want] of cases) assert.equal(machineOfScope(scope), want, scope);
  assert.equal(tapMessage(undefined), "quillmere-push-tap");
  assert.equal(tapMessage("m1"), "quillmere-push-tap:m1");
  assert.equal(openAddress("m1"), "/?from=push&machine=m1");
});

test("a tap goes to the window that says phone, else the first, waiting at most the time given", async () => {
  type W = { name: string; layout?: string; after?: number; broken?: boolean; closed?: boolean };
  const timers = new FakeTimers();
  const after = (ms: number, fn: () => void) => void timers.setTimeout(fn, ms);
  const ask = (w: W, answer: (l: unknown) => void) => {
    if (w.broken === true) throw new Error("cannot message");
    if (w.layout !== undefined) timers.setTimeout(() => answer(w.layout), w.after ?? 0);
    return () => (w.closed = true);
  };
  const pick = async (wins: W[]) => {
    let got: W | undefined;
    void chooseWindow(wins, ask, 300, after).then((w) => (got = w));
    await timers.advance(1);
    const at1 = got?.name;
    await timers.advance(400);
    return { at1, got: got?.name };
  };
  assert.deepEqual(await pick([{ name: "desk", layout: "desk" }, { name: "phone", layout: "phone" }]), { at1: "phone", got: "phone" });
  assert.deepEqual(await pick([{ name: "desk", layout: "desk" }, { name: "broken", broken: true }]), { at1: "desk", got: "desk" }, "all answered: the first");
  const silent: W[] = [{ name: "silent" }, { name: "late", layout: "phone", after: 350 }];
  assert.deepEqual(await pick(silent), { at1: undefined, got: "silent" }, "300 ms pass first");
  assert.ok(silent.every((w) => w.closed === true), "the ports are closed");
});

test("the page side: which taps are its own, and the address a tap opened", () => {
  assert.equal(tapFor("quillmere-push-tap", "m1"), true);
  assert.equal(tapFor("quillmere-push-tap:m1", "m1"), true);
  assert.equal(tapFor("quillmere-push-tap:m2", "m1"), false);
  assert.equal(tapFor("quillmere-push-tap:m2", undefined), true);
  assert.equal(tapFor("quillmere-push-renewed", undefined), undefined);
  assert.equal(fromPushAddress("https://h/?from=push&machine=m1&x=1#token=t"), "/?x=1#token=t");
  assert.equal(fromPushAddress("https://h/?from=push"), "/");
  assert.equal(fromPushAddress("https://h/?x=1"), undefined);
});
