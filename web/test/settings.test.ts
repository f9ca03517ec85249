import assert from "node:assert/strict";
import { test } from "node:test";
import { keptLine } from "../src/settings/frame";
import { todoWords } from "../src/settings/general";
import { withKeys } from "../src/settings/keyspage";
import { builtPages, searchPages, searchSummary, shownNames } from "../src/settings/search";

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
  assert.deepEqual(found("revoke"), []);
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
