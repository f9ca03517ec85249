import assert from "node:assert/strict";
import { test } from "node:test";
import type { ClaudeStatus } from "../src/proto.gen";
import { keyNameError, needsSignIn, stateText } from "../src/settings/claude";
import { keptLine } from "../src/settings/frame";
import { helpEntries, notesBody } from "../src/settings/help";
import { templateOf } from "../src/settings/templates";
import { todoWords } from "../src/settings/general";
import { withKeys } from "../src/settings/keyspage";
import { builtPages, searchPages, searchSummary, shownNames } from "../src/settings/search";
import { contributeAll } from "../src/contributions";

// The shortcut list is the registered commands' keys.
contributeAll();

const pages = builtPages();
const found = (q: string) => searchPages(q, pages).map((m) => [m.page.id, m.names]);

test("settings search: labels, names and aliases in any case; the live sentence", () => {
  const cases: [string, [string, string[]][], string][] = [
    ["", pages.map((p) => [p.id, []]), ""],
    ["ram", [["general", ["Ask before starting a session when memory is low"]], ["editor", ["Inlay hints"]]], "2 pages, 2 settings. Enter opens the first."],
    ["TERMINAL", [["terminal", []], ["keys", ["Show or hide terminal"]]], "2 pages, 1 setting. Enter opens the first."],
    ["nvda", [["terminal", ["Screen reader mode"]]], "1 page, 1 setting. Enter opens the first."],
    ["  zebra ", [], 'No settings match "zebra".'],
  ];
  for (const [q, want, said] of cases) {
    assert.deepEqual(found(q), want, q);
    assert.equal(searchSummary(q, searchPages(q, pages)), said, q);
  }
  // Pages of services this build lacks are not offered.
  assert.deepEqual(found("audit log"), []);
  assert.deepEqual(found("lost phone"), [["devices", ["Revoke"]]]);
  assert.deepEqual(found("changelog"), [["help", ["What's new"]]]);
});

test("matched names: four, then how many more", () => {
  assert.deepEqual(shownNames(["a", "b", "c", "d"]), { names: ["a", "b", "c", "d"] });
  assert.deepEqual(shownNames(["a", "b", "c", "d", "e", "f"]), { names: ["a", "b", "c", "d"], more: "and 2 more" });
});

test("the kept-by line of each kind of page", () => {
  assert.equal(keptLine("device", "vm", undefined), "Kept on this device. Each device has its own.");
  assert.equal(keptLine("project", "vm", "shop"), "Kept for shop on vm, for every device. Other projects have their own.");
  assert.equal(keptLine("host", "vm", "shop"), "Kept on vm for every project, and the same on every device.");
  assert.match(keptLine("host-some-device", "vm", undefined), /, apart from those that say they are kept on this device\.$/);
});

test("new keys: the other command takes the old ones, commands at their defaults leave the record", () => {
  const none = { shortcuts: {}, macShortcuts: {} };
  assert.deepEqual(withKeys(none, "files", "Alt+Digit2", false), { files: "Alt+Digit2", sessions: "Alt+Digit1" });
  const swapped = { shortcuts: { files: "Alt+Digit2", sessions: "Alt+Digit1" }, macShortcuts: {} };
  assert.deepEqual(withKeys(swapped, "files", "Alt+Digit1", false), {});
  assert.deepEqual(withKeys(none, "files", "Alt+Digit9", false), { files: "Alt+Digit9" });
  // A Mac's field is its own.
  assert.deepEqual(withKeys({ shortcuts: { files: "Alt+Digit9" }, macShortcuts: {} }, "files", "Mod+Alt+Digit2", true), { files: "Mod+Alt+Digit2", sessions: "Mod+Alt+Digit1" });
});

test("TODO words split at blanks and commas", () => {
  assert.deepEqual(todoWords("TODO,FIXME  HACK"), ["TODO", "FIXME", "HACK"]);
  assert.deepEqual(todoWords(" , ,"), []);
});

test("Claude Code's state text and the key names the host takes", () => {
  const cases: [ClaudeStatus, string, boolean][] = [
    [{ installed: false, apiKey: false }, "Not installed", false],
    [{ installed: true, version: "1.0.80", needs: "2.0.0", signedIn: true, apiKey: false }, "1.0.80, too old: needs 2.0.0, signed in", false],
    [{ installed: true, version: "2.1.0", apiKey: true, signedIn: false }, "2.1.0, an API key is set", false],
    [{ installed: true, version: "2.1.0", apiKey: false }, "2.1.0, sign-in unknown", false],
    [{ installed: true, version: "2.1.0", apiKey: false, signedIn: false }, "2.1.0, signed out", true],
  ];
  for (const [c, text, sign] of cases) {
    assert.equal(stateText(c), text);
    assert.equal(needsSignIn(c), sign, text);
  }
  for (const ok of ["ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_2"]) assert.equal(keyNameError(ok), undefined, ok);
  for (const bad of ["anthropic_api_key", "ANTHROPIC_", "OPENAI_API_KEY", "ANTHROPIC_api", "ANTHROPIC_KEY\n"]) assert.ok(keyNameError(bad) !== undefined, bad);
});

test("a template from the form: trimmed names, the body as typed, blanks refused", () => {
  assert.deepEqual(templateOf(" log ", "", "  ", "console.log(${1:x})\n"), { abbr: "log", body: "console.log(${1:x})\n" });
  assert.deepEqual(templateOf("t", "go", " A test ", "b"), { abbr: "t", body: "b", language: "go", description: "A test" });
  assert.equal(templateOf("log", "", "", "   \n"), undefined);
  assert.equal(templateOf("  ", "", "", "x"), undefined);
});

test("keyboard help lists only keys that do something in this build", () => {
  const e = helpEntries({ shortcuts: {}, macShortcuts: {} }, false, false);
  const said = e.map(([, w]) => w);
  for (const kept of ["Files", "Run the last configuration again", "Run to cursor", "Evaluate expression", "Continue, while the debugger is paused", "Set a variable's value, while the debugger is paused", "Structure", "Problems", "Show or hide terminal", "Duplicate the selection, or the line, in the editor", "Paste from history, in the editor", "Fold the block at the caret, in the editor"]) assert.ok(said.includes(kept), kept);
  assert.ok(e.some(([k, w]) => k === "Ctrl S" && w === "Save"));
  assert.ok(e.some(([k, w]) => k === "Ctrl D" && w === "Duplicate the selection, or the line, in the editor"));
});

test("keyboard help: its order, the user's keys, the desktop window's go to line", () => {
  const none = { shortcuts: {}, macShortcuts: {} };
  const e = helpEntries({ shortcuts: { files: "Alt+Digit9" }, macShortcuts: {} }, false, false);
  assert.deepEqual(e.slice(0, 4), [["F1", "Keyboard shortcuts"], ["Shift twice", "Files, sessions and actions"], ["Ctrl+Shift+P", "Actions"], ["Ctrl P", "Search"]]);
  assert.ok(e.some(([k, w]) => k === "Alt+9" && w === "Files"));
  assert.equal(e.at(-1)![1], "Step out, while the debugger is paused");
  const at = (w: string) => e.findIndex(([, x]) => x === w);
  assert.ok(at("Move on from the editor, where Tab indents") > at("Select a column, in the editor"));
  assert.ok(!e.some(([k]) => k === "Ctrl+G"));
  assert.ok(helpEntries(none, false, true).some(([k, w]) => k === "Ctrl+G" && w === "Go to line"));
  assert.ok(helpEntries(none, true, false).some(([k, w]) => k === "Cmd+F" && w === "Find in terminal, in a terminal"));
  assert.ok(helpEntries(none, true, false).some(([k, w]) => k === "Cmd+F7 / Cmd+Shift+F7" && w === "Next or previous change, in a diff or a branch review"));
});

test("release notes lose their first-level headings", () => {
  assert.equal(notesBody("# 1.2.0\r\n## Fixes\n- one\n#nospace\n"), "## Fixes\n- one\n#nospace\n");
});
