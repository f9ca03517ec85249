import assert from "node:assert/strict";
import { test } from "node:test";
import { contributeAll } from "../src/contributions";
import { APP_SHORTCUTS } from "../src/desk/keys";
import { PANE_NAMES } from "../src/desk/panes";
import { Registry, type Sources } from "../src/desk/registry";

const r = contributeAll();

test("every tool window, tab kind and dialog the desk opens has a registered view", () => {
  for (const p of PANE_NAMES) assert.ok(r.paneView(p) !== undefined, `pane ${p}`);
  const tabs = [
    "external", "projects", "newSession", "sessionInfo", "conversation", "session", "file", "diff", "review", "branchSummary",
    "compare", "history", "folderHistory", "signin", "signinHelp", "whatsNew", "gitLog", "commit", "conflict", "merge", "log",
    "compareRef", "compareBranches", "compareTree", "compareCommits", "compareFiles", "compareFolders", "lineHistory", "fileAt",
    "stashes", "team",
  ];
  for (const k of tabs) assert.ok(r.tabView(k) !== undefined, `tab ${k}`);
  const dialogs = [
    "breakpoint", "edits", "notifications", "help", "mnemonic", "branches", "newTag", "push", "pullChoice", "reset", "stash",
    "rebase", "teamAsk", "roleEdit", "askChanges", "newScratch", "newFromTemplate", "devices", "device",
  ];
  assert.deepEqual([...r.dialogs().keys()].sort(), [...dialogs].sort());
  assert.ok(r.homePage() !== undefined, "the page before any project");
  // Views load on first use: no tab, pane or dialog comes with the shell.
  for (const v of [...PANE_NAMES.map((p) => r.paneView(p)!), ...tabs.map((k) => r.tabView(k)!), ...r.dialogs().values()]) assert.ok("load" in v);
});

test("every feature state the desk reads comes from a registered service", () => {
  // Listing every name of Sources, so a new one is checked here too.
  const names = { forecast: true, settings: true, status: true, runs: true, debug: true, sessions: true } satisfies Record<keyof Sources, true>;
  for (const n of Object.keys(names) as (keyof Sources)[]) assert.doesNotThrow(() => r.sourceOf(n), n);
  assert.equal(r.sourceOf("settings").name, "settings");
  assert.equal(r.sourceOf("forecast").name, "forecasts");
});

test("a command is written once: its keys make the shortcut list, in the order registered", () => {
  const keyed = r.commands().filter((c) => c.keys !== undefined);
  assert.deepEqual(
    APP_SHORTCUTS.map((s) => [s.id, s.label, s.keys, s.mac, s.terminal]),
    keyed.map((c) => [c.id, c.label, c.keys, c.mac, c.terminal ?? false]),
  );
  // The order of the keyboard help, the keys page and the desktop window's menus.
  assert.deepEqual(
    APP_SHORTCUTS.map((s) => s.id),
    [
      "commandBox", "goToSymbol", "files", "sessions", "changes", "worktrees", "team", "structure", "problems", "dock",
      "waitingNext", "waitingPrev", "sessionNext", "sessionPrev", "save", "findInFiles", "replace", "rerun", "runToCursor",
      "evaluate", "back", "forward", "recentFiles", "recentLocations", "toggleBookmark", "mnemonicBookmark", "bookmarks",
      "settings", "selectInFiles", "splitRight",
    ],
  );
  const menus = Object.fromEntries(APP_SHORTCUTS.map((s) => [s.id, s.menu]));
  assert.deepEqual([menus.settings, menus.files, menus.dock, menus.splitRight, menus.save, menus.back], ["app", "view", "view", "view", "go", "go"]);
  // keys no two commands share by default
  const seen = new Map<string, string>();
  for (const s of APP_SHORTCUTS) {
    for (const k of [s.keys, s.mac ?? s.keys]) {
      const other = seen.get(`${k === s.keys ? "pc" : "mac"} ${k}`);
      assert.equal(other, undefined, `${s.id} and ${other} share ${k}`);
    }
    seen.set(`pc ${s.keys}`, s.id);
    seen.set(`mac ${s.mac ?? s.keys}`, s.id);
  }
  // Commands without keys (the command box's, the dispatcher's) stay out of the list.
  for (const id of ["help", "goToLine", "everything", "actions", "nextRegion"]) {
    assert.ok(r.commandOf(id) !== undefined, id);
    assert.ok(!APP_SHORTCUTS.some((s) => s.id === id), id);
  }
});

test("a command id is registered once", () => {
  const mine = new Registry<object>();
  mine.command({ id: "x.once", label: "Once", run: () => {} });
  assert.throws(() => mine.command({ id: "x.once", label: "Twice", run: () => {} }), /x\.once is registered twice/);
});

test("parts by slot in their order; starters undone in one call, connect hooks all awaited", async () => {
  const mine = new Registry<{ log: string[] }>();
  const A = () => null;
  const B = () => null;
  mine.part("status", A);
  mine.lazyPart("desk", (s) => s.command !== undefined, async () => ({ B }), (m) => m.B);
  mine.part("status", B);
  assert.deepEqual(mine.parts("status").map((p) => ("view" in p.view ? p.view.view : undefined)), [A, B]);
  assert.equal(mine.parts("desk").length, 1);
  assert.equal(mine.parts("page").length, 0);
  const d = { log: [] as string[] };
  mine.started((x) => {
    x.log.push("a on");
    return () => x.log.push("a off");
  });
  mine.started((x) => void x.log.push("b on"));
  mine.connect(async (x) => void x.log.push("connected"));
  const undo = mine.start(d);
  await mine.connected(d);
  undo();
  undo();
  assert.deepEqual(d.log, ["a on", "b on", "connected", "a off"]);
});
