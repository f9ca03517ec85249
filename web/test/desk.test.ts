import assert from "node:assert/strict";
import { test } from "node:test";
import { memoryStorage } from "../src/app/storage";
import { Store } from "../src/base/store";
import { type AppState, type Layout, type Tab, initialState, widthClass } from "../src/app/state";
import { type DeskContext, noBuffers } from "../src/app/desk";
import { Nav } from "../src/desk/nav";
import { Tabs } from "../src/desk/tabs";
import {
  NEEDS_ANOTHER,
  NO_ROOM,
  TOO_NARROW,
  cannotSplit,
  closeAt,
  dragBorder,
  fileHints,
  followMove,
  manyToClose,
  moveToGroup,
  openTab,
  readLayout,
  setPinned,
  splitRight,
  strips,
  tabKey,
  tabTitle,
  unsplit,
  unsplitAll,
} from "../src/desk/layout";
import {
  areaRatio,
  areaSize,
  dropPlace,
  dragFloat,
  emptyArrangement,
  firstFloat,
  fitFloat,
  move,
  readArrangement,
  show,
  shownIn,
  stepFloat,
} from "../src/desk/panes";

const file = (path: string, more: Partial<Tab> = {}): Tab => ({ kind: "file", checkout: "", path, ...more });
const sess = (id: string): Tab => ({ kind: "session", id });
const one = (...tabs: Tab[]): Layout => ({ groups: [{ tabs, active: Math.max(0, tabs.length - 1) }], focused: 0, ratios: [1] });
const keys = (l: Layout) => l.groups.map((g) => g.tabs.map(tabKey));

test("tab keys: one per thing shown, whatever else the tab carries", () => {
  const cases: [Tab, string][] = [
    [file("a/b.ts", { line: 4 }), "file::a/b.ts"],
    [{ kind: "diff", checkout: "/w", path: "x" }, "diff:/w:x"],
    [{ kind: "diff", checkout: "/w", path: "x", commit: "abc" }, "diff:/w:x@abc"],
    [{ kind: "compareRef", checkout: "", path: "x", top: "c1" }, "compareRef::x@top:c1"],
    [{ kind: "gitLog", checkout: "/w", ref: "main" }, "gitLog:/w:main:"],
    [{ kind: "commit", checkout: "/w", commit: "c1" }, "commit:/w:c1"],
    [{ kind: "review", checkout: "/w", path: "ignored" }, "review:/w"],
    [{ kind: "compareCommits", checkout: "", from: "a", ref: "b" }, "compareCommits::a:b"],
    [{ kind: "fileAt", checkout: "", path: "x", ref: "r" }, "fileAt::x@r"],
    [{ kind: "compareFiles", checkout: "", path: "x", with: "y" }, "compareFiles::x:y"],
    [{ kind: "lineHistory", checkout: "", path: "x", start: 3, end: 9 }, "lineHistory::x:3-9"],
    [sess("s1"), "session:s1"],
    [{ kind: "pane", name: "files" }, "pane:files"],
    [{ kind: "conversation", projectId: "p", id: "c" }, "conversation:p:c"],
    [{ kind: "external", path: "/usr/x.h" }, "external:/usr/x.h"],
    [{ kind: "settings", page: "keys" }, "settings"],
  ];
  for (const [t, want] of cases) assert.equal(tabKey(t), want);
});

test("tab titles", () => {
  const facts = { sessionName: (id: string) => (id === "s1" ? "Docs" : undefined), sessionMark: () => "waiting", unsaved: () => true };
  const cases: [Tab, string, string?][] = [
    [file("src/app.ts"), "app.ts"],
    [{ kind: "diff", path: "src/a.ts", commit: "0123456789" }, "a.ts 01234567"],
    [{ kind: "diff", path: "src/a.ts" }, "a.ts diff"],
    [{ kind: "gitLog", ref: "main" }, "main git log"],
    [{ kind: "gitLog" }, "Git log"],
    [{ kind: "compareRef", path: "a.ts" }, "a.ts vs branch"],
    [{ kind: "compareFolders", path: "", with: "" }, "Project vs project"],
    [{ kind: "lineHistory", path: "a.ts", start: 3, end: 3 }, "a.ts line 3 history"],
    [{ kind: "lineHistory", path: "a.ts", start: 3, end: 7 }, "a.ts lines 3-7 history"],
    [{ kind: "review", checkout: "/home/u/wt/fix-login" }, "Review: fix-login"],
    [sess("s1"), "Docs", "waiting"],
    [sess("gone"), "Session", "waiting"],
  ];
  for (const [t, want, mark] of cases) {
    const got = tabTitle(t, facts);
    assert.equal(got.text, want);
    if (mark !== undefined) assert.equal(got.mark, mark);
  }
  assert.equal(tabTitle(file("a.ts"), facts).unsaved, true);
  assert.deepEqual([...fileHints([file("a/x.ts"), file("b/x.ts"), file("x.ts", { checkout: "w" }), file("y.ts")]).entries()], [
    [0, "a"],
    [1, "b"],
    [2, "top folder"],
  ]);
});

test("opening tabs: same key focuses, classes find their groups, a second group only where the window allows", () => {
  // A session beside a file makes a group at the left on a full window, none on a narrow one.
  let l = openTab(one(), file("a.ts"), 2);
  l = openTab(l, sess("s1"), 2);
  assert.deepEqual(keys(l), [["session:s1"], ["file::a.ts"]]);
  assert.equal(l.focused, 0);
  assert.deepEqual(keys(openTab(one(file("a.ts")), sess("s1"), 1)), [["file::a.ts", "session:s1"]]);
  // A file goes to the file group though the session group is focused.
  l = openTab(l, file("b.ts"), 2);
  assert.deepEqual(keys(l), [["session:s1"], ["file::a.ts", "file::b.ts"]]);
  assert.equal(l.focused, 1);
  // The same key again: replaced in place, activated, focused.
  l = { ...l, groups: [l.groups[0]!, { ...l.groups[1]!, active: 0 }], focused: 0 };
  l = openTab(l, file("b.ts", { line: 9 }), 2);
  assert.equal(l.focused, 1);
  assert.equal(l.groups[1]!.active, 1);
  assert.equal(l.groups[1]!.tabs[1]!.line, 9);
  // Never a third group by opening, even on a wide window.
  l = openTab(openTab(l, sess("s2"), 3), { kind: "projects" }, 3);
  assert.equal(l.groups.length, 2);
  // After the active tab, but after the pinned ones.
  let p = one(file("a"), file("b"), file("c"));
  p = setPinned(p, 0, 2, true);
  p = setPinned(p, 0, 2, true);
  assert.deepEqual(keys(p), [["file::c", "file::b", "file::a"]]);
  p = { ...p, groups: [{ ...p.groups[0]!, active: 0 }] };
  p = openTab(p, file("d"), 1);
  assert.deepEqual(keys(p), [["file::c", "file::b", "file::d", "file::a"]]);
});

test("closing: the neighbour takes over, empty groups go, pinned tabs survive the bulk closes", () => {
  let l: Layout = { groups: [{ tabs: [sess("s")], active: 0 }, { tabs: [file("a")], active: 0 }], focused: 1, ratios: [1, 1] };
  l = closeAt(l, 1, 0);
  assert.deepEqual(keys(l), [["session:s"]]);
  assert.equal(l.focused, 0, "the left group takes the focus");
  assert.deepEqual(l.ratios, [1]);
  l = closeAt(l, 0, 0);
  assert.deepEqual(keys(l), [[]], "the last group stays, empty");
  let m = one(file("a"), file("b"), file("c"));
  m = { ...m, groups: [{ ...m.groups[0]!, active: 1 }] };
  const after = closeAt(m, 0, 1);
  assert.equal(after.groups[0]!.tabs[after.groups[0]!.active]!.path, "a", "the previous tab is activated");
  assert.equal(closeAt({ ...m, groups: [{ ...m.groups[0]!, active: 0 }] }, 0, 0).groups[0]!.active, 0, "or the one sliding into its place");
  const pinned = setPinned(one(file("a"), file("b"), file("c"), file("d")), 0, 0, true);
  const unsaved = (t: Tab) => t.path === "c";
  assert.deepEqual(manyToClose(pinned, 0, 1, "others", unsaved), [2, 3]);
  assert.deepEqual(manyToClose(pinned, 0, 0, "all", unsaved), [1, 2, 3]);
  assert.deepEqual(manyToClose(pinned, 0, 2, "right", unsaved), [3]);
  assert.deepEqual(manyToClose(pinned, 0, 0, "unmodified", unsaved), [1, 3]);
});

test("split, move and unsplit", () => {
  const two = one(file("a"), file("b"));
  assert.equal(cannotSplit(two, 0, 1), TOO_NARROW);
  assert.equal(cannotSplit(one(file("a")), 0, 2), NEEDS_ANOTHER);
  let l = splitRight(two, 0, 1, 3);
  assert.deepEqual(keys(l), [["file::a"], ["file::b"]]);
  assert.equal(l.focused, 1);
  l = splitRight(openTab(l, file("c"), 3), 1, 1, 3);
  assert.deepEqual(keys(l), [["file::a"], ["file::b"], ["file::c"]]);
  assert.equal(cannotSplit(openTab(l, file("d"), 3), 2, 3), NO_ROOM, "never a 4th group");
  // Moving the only tab of a group empties it and the group goes.
  const moved = moveToGroup(l, 2, 0, 0);
  assert.deepEqual(keys(moved), [["file::a", "file::c"], ["file::b"]]);
  assert.equal(moved.focused, 0);
  // Unsplitting the middle group puts its tabs after the left group's; the active stays.
  const back = unsplit(l, 1);
  assert.deepEqual(keys(back), [["file::a", "file::b"], ["file::c"]]);
  assert.equal(back.groups[0]!.tabs[back.groups[0]!.active]!.path, "b");
  assert.deepEqual(back.ratios, [1, 1]);
  // The first group goes before the right one's tabs, with both groups' pins in front.
  const pinnedRight: Layout = { groups: [{ tabs: [file("a")], active: 0 }, { tabs: [file("x"), file("y")], active: 1, pinned: ["file::y"] }], focused: 0, ratios: [1, 1] };
  assert.deepEqual(keys(unsplit(pinnedRight, 0)), [["file::y", "file::a", "file::x"]]);
  assert.deepEqual(keys(unsplitAll(l)), [["file::a", "file::b", "file::c"]]);
});

test("fitting groups to the window: the last strip merges what does not fit", () => {
  const l: Layout = { groups: [{ tabs: [file("a")], active: 0 }, { tabs: [file("b")], active: 0 }, { tabs: [file("c")], active: 0 }], focused: 0, ratios: [1, 1, 1] };
  assert.deepEqual(strips(l, 3), [{ groups: [0], merged: false }, { groups: [1], merged: false }, { groups: [2], merged: false }]);
  assert.deepEqual(strips(l, 2), [{ groups: [0], merged: false }, { groups: [1, 2], merged: true }]);
  assert.deepEqual(strips(l, 1), [{ groups: [0, 1, 2], merged: true }]);
  // Border drags keep each group at least 360 px, and do nothing when there is no room.
  const two: Layout = { ...l, groups: l.groups.slice(0, 2), ratios: [1, 1] };
  const wide = dragBorder(two, 0, 5000, 1000);
  assert.deepEqual(wide.ratios.map((r) => Math.round(r * 1000)), [640, 360]);
  assert.deepEqual(dragBorder(two, 0, 100, 700), two);
});

test("stored layouts are taken only when they make sense", () => {
  const empty = [[]];
  const cases: [unknown, string[][], number?][] = [
    ["not json at all", empty],
    [{ groups: [] }, empty],
    [{ groups: [{ tabs: [] }, { tabs: [] }, { tabs: [] }, { tabs: [file("a")] }] }, empty],
    [{ groups: [{ tabs: [{ path: "no kind" }] }] }, empty],
    [{ groups: [{ tabs: [file("a"), file("b")], active: 7 }] }, [["file::a", "file::b"]], 1],
    [{ groups: [{ tabs: [file("a"), { kind: "pane", name: "files" }] }] }, [["file::a"]], 0],
    [{ groups: [{ tabs: [file("a")] }, { tabs: [] }], focused: 1 }, [["file::a"]], 0],
  ];
  for (const [raw, want, active] of cases) {
    const l = readLayout(raw, new Set(["pane:files"]));
    assert.deepEqual(keys(l), want, JSON.stringify(raw));
    if (active !== undefined) assert.equal(l.groups[0]!.active, active);
  }
  const l = readLayout({ groups: [{ tabs: [file("a"), file("b")], pinned: ["file::b", "file::gone"] }, { tabs: [sess("s")] }], focused: 9, ratios: [2] });
  assert.deepEqual(l.groups[0]!.pinned, ["file::b"]);
  assert.deepEqual(keys(l)[0], ["file::b", "file::a"], "pinned tabs stand first");
  assert.equal(l.focused, 1);
  assert.deepEqual(l.ratios, [2, 1]);
});

test("renames carry tabs along; a name already open closes the follower", () => {
  const l: Layout = {
    groups: [
      {
        tabs: [
          file("src/a.ts"),
          file("src/deep/b.ts"),
          { kind: "diff", checkout: "", path: "src/a.ts", commit: "c1" },
          { kind: "compareFiles", checkout: "", path: "src/a.ts", with: "x.ts" },
          file("lib/a.ts"),
          file("srcx/c.ts"),
        ],
        active: 0,
      },
    ],
    focused: 0,
    ratios: [1],
  };
  const got = followMove(l, "src", "lib");
  assert.deepEqual(keys(got), [["file::lib/deep/b.ts", "diff::src/a.ts@c1", "file::lib/a.ts", "file::srcx/c.ts"]]);
  // An unsaved comparison becomes a file tab, unless the moved file took that name first.
  const unsaved = followMove(l, "src/a.ts", "src/z.ts", (t) => t.kind === "compareFiles");
  assert.deepEqual(keys(unsaved), [["file::src/z.ts", "file::src/deep/b.ts", "diff::src/a.ts@c1", "file::lib/a.ts", "file::srcx/c.ts"]]);
  const alone: Layout = { groups: [{ tabs: [{ kind: "compareFiles", checkout: "", path: "src/a.ts", with: "x.ts" }], active: 0 }], focused: 0, ratios: [1] };
  assert.deepEqual(keys(followMove(alone, "x.ts", "y.ts", () => true)), [["file::src/a.ts"]]);
  assert.deepEqual(keys(followMove(alone, "x.ts", "y.ts")), [[]]);
});

test("width classes", () => {
  const cases: [number, number, boolean, string][] = [
    [390, 844, true, "phone"],
    [844, 390, true, "phone"],
    [390, 844, false, "narrow"],
    [1024, 768, false, "narrow"],
    [1024, 1366, true, "narrow"],
    [1100, 800, false, "medium"],
    [1439, 900, false, "medium"],
    [1440, 900, false, "full"],
    [1920, 1080, false, "wide"],
  ];
  for (const [w, h, coarse, want] of cases) assert.equal(widthClass({ w, h, coarse }), want, `${w}x${h} ${coarse}`);
});

test("panes: one per half, floats side by side, places kept when moved", () => {
  let a = show(emptyArrangement(), "files");
  a = show(a, "terminal");
  assert.deepEqual(a.shown, ["files", "terminal"], "the terminal keeps Files");
  a = show(a, "changes");
  assert.deepEqual(a.shown, ["terminal", "changes"], "Changes in Files' half hides it");
  a = move(a, "files", { at: "left", half: 1 });
  assert.deepEqual(a.shown, ["terminal", "changes", "files"]);
  assert.equal(shownIn(a, "left", 1), "files");
  a = move(move(a, "search", { at: "float" }), "tests", { at: "float" });
  assert.ok(a.shown.includes("search") && a.shown.includes("tests"), "floats never hide each other");
  assert.deepEqual(show(emptyArrangement(), "settings").shown, [], "an editor pane is shown as its tab");
});

test("stored pane arrangements are read defensively", () => {
  const st = memoryStorage({
    "quillmere.panes": JSON.stringify({
      place: { files: { at: "right", half: 1 }, bogus: { at: "left" }, terminal: { at: "sideways" } },
      shown: ["files", "sessions", "nope"],
      size: { left: 300, right: -4, bottom: "tall" },
      ratio: { left: 0.95, bottom: 0.02 },
      float: { search: { x: 1, y: 2, w: 3, h: 4 }, tests: { x: "a", y: 1, w: 1, h: 1 } },
    }),
  });
  const a = readArrangement(st, "full");
  assert.deepEqual(a.place.files, { at: "right", half: 1 });
  assert.deepEqual(a.place.terminal, { at: "bottom", half: 0 }, "an unknown place keeps the default");
  assert.deepEqual(a.shown, ["files", "sessions"]);
  assert.deepEqual(a.size, { left: 300 });
  assert.equal(areaRatio(a, "left"), 0.85);
  assert.equal(areaRatio(a, "bottom"), 0.15);
  assert.deepEqual(Object.keys(a.float), ["search"]);
  assert.deepEqual(readArrangement(st, "narrow").shown, [], "narrow windows start with nothing shown");
  const old = memoryStorage({ "quillmere.sizes": JSON.stringify({ dockOpen: true, toolWidth: 333, dockHeight: 222 }) });
  const o = readArrangement(old, "full");
  assert.deepEqual([o.shown, o.size], [["files", "terminal"], { left: 333, bottom: 222 }]);
  assert.deepEqual(readArrangement(memoryStorage(), "full").shown, ["files"]);
  // Sizes: defaults by class and first pane, set widths kept in bounds.
  assert.equal(areaSize(show(emptyArrangement(), "files"), "left", "medium", 900), 220);
  assert.equal(areaSize(show(emptyArrangement(), "sessions"), "left", "full", 900), 320);
  assert.equal(areaSize({ ...emptyArrangement(), size: { left: 900 } }, "left", "full", 900), 480);
  assert.equal(areaSize({ ...emptyArrangement(), size: { bottom: 900 } }, "bottom", "full", 900), 540);
});

test("drop places, floating boxes and the keyboard steps", () => {
  const r = { left: 0, top: 0, width: 1000, height: 800 };
  const cases: [number, number, string][] = [
    [10, 100, "left 0"],
    [10, 700, "left 1"],
    [990, 100, "right 0"],
    [500, 790, "bottom 1"],
    [300, 790, "bottom 0"],
    [500, 300, "editor"],
  ];
  for (const [x, y, want] of cases) {
    const p = dropPlace(x, y, r);
    assert.equal(p.at === "editor" ? "editor" : `${p.at} ${p.half}`, want, `${x},${y}`);
  }
  const win = { w: 1440, h: 900 };
  assert.deepEqual(firstFloat(win), { x: 400, y: 210, w: 640, h: 480 });
  assert.deepEqual(firstFloat({ w: 800, h: 600 }), { x: 160, y: 120, w: 480, h: 360 });
  assert.deepEqual(fitFloat({ x: -50, y: 2000, w: 5000, h: 300 }, win), { x: 0, y: 600, w: 1440, h: 300 });
  assert.equal(dragFloat({ x: 10, y: 10, w: 300, h: 200 }, 0, -100, win).y, 0, "never above the top edge");
  const b = { x: 100, y: 100, w: 300, h: 200 };
  assert.deepEqual(stepFloat(b, "move", "ArrowRight", false, win), { ...b, x: 110 });
  assert.deepEqual(stepFloat(b, "move", "ArrowUp", true, win), { ...b, y: 50 });
  assert.equal(stepFloat({ ...b, x: 1390 }, "move", "ArrowRight", true, win).x, 1400, "40 px stay inside");
  assert.deepEqual(stepFloat(b, "resize", "ArrowLeft", true, win), { ...b, w: 250 });
  assert.equal(stepFloat({ ...b, w: 245 }, "resize", "ArrowLeft", false, win).w, 240);
  assert.equal(stepFloat({ ...b, x: 1100, w: 330 }, "resize", "ArrowRight", true, win).w, 340, "stops at the window edge");
});

test("a listener that changes the store leaves every listener with the newest record", () => {
  const store = new Store({ width: "full", shown: ["files"] });
  const seen: { a?: string[]; c?: string[] } = {};
  store.subscribe((s) => (seen.a = s.shown));
  store.subscribe((s) => {
    if (s.width === "narrow" && s.shown.length > 0) store.set({ shown: [] });
  });
  store.subscribe((s) => (seen.c = s.shown));
  store.set({ width: "narrow" });
  assert.deepEqual(seen, { a: [], c: [] });
});

test("the tab controller: unsaved tabs ask first, all together; the closed list keeps the 10 newest and no sign-in tab", () => {
  const storage = memoryStorage();
  const store = new Store<AppState>(initialState({ kind: "connecting", attempt: 0 }, { inApp: true, browser: false, finished: false, helpers: true, names: false }, false, { w: 1440, h: 900, coarse: false }));
  store.set({ projectId: "p1" });
  const said: string[] = [];
  const opened: Tab[] = [];
  const unsaved = [{ key: "p1\n\na.go", path: "a.go", text: "x" }];
  const ctx = {
    store,
    storage,
    buffers: { ...noBuffers, unsaved: () => unsaved },
    say: (t: string) => said.push(t),
    open: (t: Tab) => opened.push(t),
    here: () => ({ projectId: "p1", checkout: "" }),
    tabClosed: () => {},
  } as unknown as DeskContext;
  const nav = new Nav({ storage, current: () => undefined, show: () => {}, announce: () => {} });
  const tabs = new Tabs({ ctx, nav, movedOut: () => new Set(), opened: () => {}, focusTab: () => {} });
  for (let i = 0; i < 12; i++) tabs.open(file(`f${i}.go`));
  tabs.open({ kind: "signin" });
  tabs.open(file("a.go"));
  const stored = JSON.parse(storage.get("quillmere.layout.p1")!) as Layout;
  assert.equal(stored.groups.flatMap((g) => g.tabs).length, 14, "stored at once");
  const all = () => store.get().layout.groups.flatMap((g) => g.tabs.map(tabKey));
  // Closes tabs by key, each group at once, as a strip's menu does.
  const closeKeys = (...ks: string[]) => {
    store.get().layout.groups.forEach((grp, g) => {
      const at = grp.tabs.flatMap((t, i) => (ks.includes(tabKey(t)) ? [i] : []));
      if (at.length > 0) tabs.close(g, at);
    });
  };
  closeKeys("file::a.go", "file::f0.go");
  assert.ok(!all().includes("file::f0.go"), "the saved one closes at once");
  assert.ok(all().includes("file::a.go"), "the unsaved one waits for the answer");
  const dialog = store.get().dialog as { kind: string; keys: string[]; then: () => void };
  assert.deepEqual([dialog.kind, dialog.keys], ["unsaved", ["p1\n\na.go"]]);
  dialog.then();
  assert.ok(!all().includes("file::a.go"));
  for (const k of all()) closeKeys(k);
  assert.equal(tabs.closed().length, 10);
  assert.ok(!tabs.closed().some((t) => t.kind === "signin"));
  tabs.reopenClosed();
  assert.equal(opened.length, 1);
  for (let i = 0; i < 9; i++) tabs.reopenClosed();
  tabs.reopenClosed();
  assert.deepEqual(said, ["No closed tab to reopen."]);
});
