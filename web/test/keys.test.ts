import assert from "node:assert/strict";
import { test } from "node:test";
import { memoryStorage } from "../src/app/storage";
import { accel, appMenu, checkUserKey, keyLabel, keyString, keysOf, recordable } from "../src/desk/keys";
import { Nav, type PlaceRef, readBookmarks, readRecentPlaces } from "../src/desk/nav";
import { match, merge, score, withSynonyms } from "../src/search/fuzzy";
import { contributeAll } from "../src/contributions";

// The shortcut list is the registered commands' keys.
contributeAll();

const none = { shortcuts: {}, macShortcuts: {} };
const press = (code: string, mods: string[] = []) => ({
  code,
  ctrlKey: mods.includes("ctrl"),
  metaKey: mods.includes("meta"),
  altKey: mods.includes("alt"),
  shiftKey: mods.includes("shift"),
});

test("key strings and their labels", () => {
  assert.equal(keyString(press("KeyP", ["ctrl"]), false), "Mod+KeyP");
  assert.equal(keyString(press("KeyP", ["meta"]), true), "Mod+KeyP");
  assert.equal(keyString(press("KeyG", ["ctrl", "shift"]), true), "Ctrl+Shift+KeyG");
  assert.equal(keyString(press("KeyP", ["meta"]), false), undefined, "the Windows key gives nothing");
  assert.equal(keyString(press("F2", ["ctrl", "alt", "shift"]), false), "Mod+Alt+Shift+F2");
  const labels: [string, boolean, string][] = [
    ["Mod+KeyP", false, "Ctrl P"],
    ["Mod+KeyP", true, "Cmd P"],
    ["Alt+Digit1", false, "Alt+1"],
    ["Alt+Minus", false, "Alt+-"],
    ["Mod+Shift+KeyF", false, "Ctrl+Shift+F"],
    ["Mod+Backslash", false, "Ctrl+\\"],
    ["Shift+F6", false, "Shift F6"],
    ["Alt+Shift+ArrowUp", false, "Alt+Shift+Up"],
    ["Mod+BracketLeft", true, "Cmd+["],
  ];
  for (const [k, mac, want] of labels) assert.equal(keyLabel(k, mac), want, k);
});

test("the check of a user key, first failing rule first", () => {
  const cases: [string, string, boolean, string | undefined][] = [
    ["files", "Mod+Alt+KeyX", false, "Ctrl+Alt is AltGr on Windows, which types characters."],
    ["settings", "Alt+Comma", false, "A comma goes with Ctrl alone."],
    ["settings", "Alt+Comma", true, "A comma goes with Cmd alone."],
    ["splitRight", "Mod+Shift+Backslash", false, "A backslash goes with Ctrl alone."],
    ["files", "Mod+KeyT", false, "The browser uses that one."],
    ["commandBox", "Mod+Digit4", false, "The browser uses that one."],
    ["commandBox", "Mod+Shift+Digit7", false, undefined],
    ["commandBox", "Alt+F4", false, "The browser uses that one."],
    ["commandBox", "Mod+Alt+KeyJ", true, "The browser uses that one."],
    ["commandBox", "Alt+KeyB", false, "Terminals use that one."],
    ["files", "Mod+KeyU", false, "This one works from a terminal, so it needs Alt."],
    ["files", "Mod+KeyU", true, undefined],
    ["files", "Shift+F3", true, "This one works from a terminal, so it needs Option or Cmd."],
    ["commandBox", "Mod+KeyS", false, "Save uses that one."],
    ["commandBox", "Mod+KeyB", false, "Go to definition, in the editor, uses that one."],
    ["commandBox", "Alt+Digit1", false, "Files uses that one, and cannot take Search's keys in a swap."],
    ["files", "Alt+Digit2", false, undefined],
  ];
  for (const [id, keys, mac, want] of cases) assert.equal(checkUserKey(id, keys, none, mac), want, `${id} ${keys} mac=${mac}`);
});

test("user keys replace defaults only while they pass", () => {
  const s = { shortcuts: { files: "Mod+KeyT", sessions: "Alt+Digit8", commandBox: "garbage" }, macShortcuts: { files: "Mod+KeyU" } };
  assert.equal(keysOf("files", s, false), "Alt+Digit1", "a refused key leaves the default");
  assert.equal(keysOf("sessions", s, false), "Alt+Digit8");
  assert.equal(keysOf("commandBox", s, false), "Mod+KeyP");
  assert.equal(keysOf("files", s, true), "Mod+KeyU");
  assert.equal(keysOf("goToSymbol", none, true), "Mod+Alt+KeyO");
  // Recording: letters and the like, with Mod or Alt; no Ctrl+Alt outside macOS, no Control on it.
  const rec: [ReturnType<typeof press>, boolean, string | undefined][] = [
    [press("KeyK", ["alt"]), false, "Alt+KeyK"],
    [press("KeyK", []), false, undefined],
    [press("ArrowUp", ["alt"]), false, undefined],
    [press("KeyK", ["ctrl", "alt"]), false, undefined],
    [press("KeyK", ["meta", "alt"]), true, "Mod+Alt+KeyK"],
    [press("KeyK", ["ctrl", "meta"]), true, undefined],
    [press("F11", ["ctrl"]), false, "Mod+F11"],
    [press("Comma", ["ctrl"]), false, "Mod+Comma"],
  ];
  for (const [k, mac, want] of rec) assert.equal(recordable(k, mac), want, JSON.stringify(k));
});

test("the application menu of the desktop window", () => {
  assert.equal(accel("Mod+Shift+KeyF"), "CmdOrCtrl+Shift+f");
  assert.equal(accel("Mod+Alt+BracketRight"), "CmdOrCtrl+OptionOrAlt+]");
  assert.equal(accel("Alt+F10"), "OptionOrAlt+F10");
  assert.equal(accel("Mod+Shift+Space"), undefined);
  const menu = appMenu(none, true);
  assert.deepEqual(menu[0], { id: "commandBox", label: "Search", menu: "go", accel: "CmdOrCtrl+p" });
  assert.deepEqual(menu.find((m) => m.id === "settings"), { id: "settings", label: "Settings", menu: "app", accel: "CmdOrCtrl+," });
  assert.equal(menu.find((m) => m.id === "dock")?.menu, "view");
});

test("fuzzy scores", () => {
  const mcp = score("mcp", "model/MainConfigParser.go")!;
  assert.ok(mcp > 400 && mcp < 500, `word starts in the base name: ${mcp}`);
  assert.ok(score("mcp", "tools/mcp.go")! < mcp, "the name as written scores better");
  assert.ok(score("mcp", "x/amcpz.go")! < mcp);
  const cases: [string, string, number | undefined][] = [
    ["", "anything", 0],
    ["main", "src/main.ts", 0 + 11 / 1000],
    ["ain", "src/main.ts", 10 + 11 / 1000],
    ["src", "src/main.ts", 100 + 11 / 1000],
    ["smt", "src/main.ts", 1000 + (0 - 3) + (3 - 3) + (4 - 3) + 11 / 1000],
    ["zz", "src/main.ts", undefined],
  ];
  for (const [q, t, want] of cases) {
    const got = score(q, t);
    if (want === undefined) assert.equal(got, undefined);
    else assert.ok(Math.abs(got! - want) < 1e-9, `${q} in ${t}: ${got} != ${want}`);
  }
  assert.deepEqual(match("mcp", "model/MainConfigParser.go")!.at, [6, 10, 16]);
});

test("synonyms and the merge of sources", () => {
  assert.equal(withSynonyms("End session", "stop"), "End session stop");
  assert.equal(withSynonyms("End session", "s"), "End session", "one-letter words add nothing");
  assert.equal(withSynonyms("Show or hide terminal", "sh tog"), "Show or hide terminal toggle shell");
  assert.ok(score("stop", withSynonyms("End session", "stop")) !== undefined);
  const files = { items: ["pull", "docs/pull-requests.md"], text: (s: string) => s, row: (s: string) => `file ${s}`, limit: 1 };
  const actions = {
    items: ["Pull", "Push..."],
    text: (s: string) => s,
    row: (s: string) => `action ${s}`,
    limit: 8,
    boost: (s: string) => (s === "Push..." ? 9 : 0),
  };
  assert.deepEqual(merge([files, actions], "pu"), ["action Push...", "action Pull", "file pull"]);
  assert.deepEqual(merge([files, actions], "pull"), ["file pull", "action Pull"], "ties keep the source order");
});

test("navigation: the trail, recent places and bookmarks", () => {
  const st = memoryStorage();
  let here: PlaceRef | undefined;
  const shown: PlaceRef[] = [];
  const said: string[] = [];
  const nav = new Nav({
    storage: st,
    current: () => here,
    show: (p) => {
      shown.push(p);
      nav.opening(p);
      here = p;
    },
    announce: (t) => said.push(t),
  });
  nav.enter("p1");
  const at = (path: string, line = 1): PlaceRef => ({ checkout: "", path, line, col: 1 });
  const jump = (p: PlaceRef) => {
    nav.opening(p);
    here = p;
  };
  jump(at("a.ts"));
  jump(at("b.ts"));
  jump(at("c.ts", 30));
  nav.go(-1);
  nav.go(-1);
  nav.go(1);
  assert.deepEqual(here, at("b.ts"), "back twice, forward once: the middle place");
  jump(at("d.ts"));
  assert.deepEqual(nav.forward, [], "a jump clears the forward list");
  assert.deepEqual(nav.recentFiles.map((f) => f.path), ["d.ts", "b.ts", "a.ts", "c.ts"]);
  assert.deepEqual(readRecentPlaces(st, "p1").slice(0, 3), [at("d.ts"), at("b.ts"), at("c.ts", 30)], "stored at once: the target and where the jump came from");
  here = undefined;
  nav.toggleBookmark();
  assert.equal(said.at(-1), "Put the caret on a line of a file to bookmark it.");
  here = at("d.ts", 12);
  nav.toggleBookmark();
  assert.equal(said.at(-1), "Bookmarked line 12.");
  assert.equal(nav.setMnemonic(here, "x7"), "A mnemonic is one digit or letter");
  nav.setMnemonic(here, "k");
  assert.equal(said.at(-1), "Bookmarked line 12 as K.");
  nav.setMnemonic(at("a.ts", 3), "K");
  assert.deepEqual(nav.bookmarks.map((b) => [b.path, b.line, b.mnemonic]), [["d.ts", 12, undefined], ["a.ts", 3, "K"]], "the mnemonic moves");
  nav.toggleBookmark();
  assert.equal(said.at(-1), "Deleted the bookmark on line 12.");
  // Bookmarks move with edits: by order when the line count is unchanged.
  nav.setMnemonic(at("a.ts", 9), "2");
  nav.moveBookmarks({ checkout: "", path: "a.ts" }, [4, 10], true);
  assert.deepEqual(nav.bookmarks.map((b) => [b.line, b.mnemonic]), [[4, "K"], [10, "2"]]);
  nav.moveBookmarks({ checkout: "", path: "a.ts" }, [4, 11], false);
  assert.deepEqual(nav.bookmarks.map((b) => [b.line, b.mnemonic]), [[4, "K"], [11, undefined]]);
});

test("stored navigation lists are read defensively", () => {
  const st = memoryStorage({
    "quillmere.bookmarks.p": JSON.stringify([
      { checkout: "", path: "a", line: 1, col: 1, mnemonic: "7" },
      { checkout: "", path: "b", line: 2, col: 1, mnemonic: "7" },
      { checkout: "", path: "c", line: 0, col: 1 },
      { checkout: 3, path: "d", line: 1, col: 1 },
      { checkout: "", path: "", line: 1, col: 1 },
      { checkout: "", path: "e", line: 1.5, col: 1 },
      { checkout: "", path: "f", line: 5, col: 9, mnemonic: "ab" },
    ]),
    "quillmere.recentPlaces.p": "{not a list",
  });
  assert.deepEqual(readBookmarks(st, "p").map((b) => [b.path, b.mnemonic, b.col]), [["a", "7", 1], ["b", undefined, 1], ["f", undefined, 1]]);
  assert.deepEqual(readRecentPlaces(st, "p"), []);
});

test("the window's dispatcher: go to line and the terminal's Ctrl+`", async () => {
  const { KeyDispatcher } = await import("../src/desk/dispatch");
  // [mac, desktop window, focus, code, modifiers, the action run or undefined]
  const cases: [boolean, boolean, "editor" | "terminal" | "other", string, string[], string | undefined][] = [
    [false, false, "editor", "KeyG", ["ctrl"], "goToLine"],
    [false, false, "other", "KeyG", ["ctrl"], undefined], // the browser's own find next
    [false, true, "other", "KeyG", ["ctrl"], "goToLine"],
    [false, true, "terminal", "KeyG", ["ctrl"], undefined],
    [true, true, "editor", "KeyL", ["meta"], "goToLine"],
    [true, false, "editor", "KeyG", ["meta"], undefined], // find next, as on macOS
    [false, false, "terminal", "Backquote", ["ctrl"], "dock"],
    [false, false, "editor", "Backquote", ["ctrl"], "dock"],
    [false, false, "other", "Backquote", ["ctrl"], "dock"],
    [true, false, "terminal", "Backquote", ["ctrl"], "dock"],
    [true, false, "other", "Backquote", ["meta"], undefined], // Cmd+` cycles the windows
    [false, false, "terminal", "Digit0", ["alt"], "dock"],
    [false, false, "terminal", "Backquote", [], undefined],
  ];
  const target = (where: string) => ({ closest: (sel: string) => (where === "terminal" && sel.includes("xterm")) || (where === "editor" && sel.includes("cm-editor")) ? {} : null });
  const was = (globalThis as { Element?: unknown }).Element;
  class FakeElement {}
  (globalThis as { Element?: unknown }).Element = FakeElement;
  try {
    for (const [mac, desktopWindow, where, code, mods, want] of cases) {
      const ran: string[] = [];
      const d = new KeyDispatcher({
        mac,
        desktopWindow,
        settings: () => none,
        recording: () => false,
        dialogOpen: () => false,
        connected: () => true,
        now: () => 0,
        run: (a) => void ran.push(a),
        escape: () => {},
      });
      let prevented = false;
      const t = Object.assign(Object.create(FakeElement.prototype), target(where));
      d.keyDown({ key: code, repeat: false, target: t, preventDefault: () => void (prevented = true), ...press(code, mods) });
      const name = `${mac ? "macOS" : "other"}${desktopWindow ? " window" : ""}, ${where}, ${mods.join("+")}+${code}`;
      assert.deepEqual(ran, want === undefined ? [] : [want], name);
      assert.equal(prevented, want !== undefined, name);
    }
  } finally {
    (globalThis as { Element?: unknown }).Element = was;
  }
});
