// The desk's own contribution: the commands that work the desk and the model
// (the command box's openers, the tool windows, saving, navigation, regions,
// the next session), in the order of the shortcut list, the tool windows'
// moves, and the stand-ins of the views this build does not carry yet.

import type { DeskCore } from "./desk";
import { activeTab } from "./layout";
import { cycleRegion } from "./regions";
import type { Registry } from "./registry";
import { STANDIN_PANES } from "./standins";

const later = () => import("./later");

export function contribute(r: Registry<DeskCore>): void {
  const fileTab = (d: DeskCore) => activeTab(d.ctx.store.get().layout)?.kind === "file";
  const ro = (d: DeskCore) => d.model.whyReadOnly;
  const box = (id: string, label: string, chip: string, keys?: string, mac?: string) =>
    r.command({ id, label, ...(keys !== undefined ? { keys } : {}), ...(mac !== undefined ? { mac } : {}), run: (d) => d.openCommand({ chip }) });
  const tool = (id: string, label: string, keys: string, mac: string, run: (d: DeskCore) => void) =>
    r.command({ id, label, keys, mac, terminal: true, menu: "view", run });

  box("commandBox", "Search", "Everything", "Mod+KeyP");
  box("goToSymbol", "Go to symbol", "Symbols", "Alt+Shift+KeyN", "Mod+Alt+KeyO");
  for (const p of ["files", "sessions", "changes"] as const) {
    const n = { files: 1, sessions: 2, changes: 3 }[p];
    tool(p, p[0]!.toUpperCase() + p.slice(1), `Alt+Digit${n}`, `Mod+Alt+Digit${n}`, (d) => d.panes.toggle(p));
  }
  tool("worktrees", "Worktrees", "Alt+Digit4", "Mod+Alt+Digit4", (d) => d.panes.toggle("trees"));
  tool("team", "Team", "Alt+Digit5", "Mod+Alt+Digit5", (d) => d.panes.toggle("team"));
  tool("structure", "Structure", "Alt+Digit7", "Mod+Shift+Digit7", (d) => d.panes.toggle("structure"));
  tool("problems", "Problems", "Alt+Digit6", "Mod+Alt+Digit6", (d) => d.panes.toggleView("problems"));
  tool("dock", "Show or hide terminal", "Alt+Digit0", "Mod+Alt+Digit0", (d) => d.toggleTerminal());
  const next = (id: string, label: string, keys: string, mac: string, run: (d: DeskCore) => void) => r.command({ id, label, keys, mac, terminal: true, run });
  next("waitingNext", "Next session that needs you", "Alt+KeyJ", "Mod+Alt+BracketRight", (d) => d.nextWaiting(1));
  next("waitingPrev", "Previous session that needs you", "Alt+KeyK", "Mod+Alt+BracketLeft", (d) => d.nextWaiting(-1));
  next("sessionNext", "Next session", "Alt+Shift+KeyJ", "Mod+Alt+Digit9", (d) => d.nextSession(1));
  next("sessionPrev", "Previous session", "Alt+Shift+KeyK", "Mod+Alt+Digit8", (d) => d.nextSession(-1));
  r.command({
    id: "save",
    label: "Save",
    keys: "Mod+KeyS",
    when: (d) => ["file", "compare"].includes(activeTab(d.ctx.store.get().layout)?.kind ?? ""),
    off: ro,
    run: (d) => {
      const t = activeTab(d.ctx.store.get().layout);
      // Keys typed just before, while the editor was still loading, are part of what is saved.
      void d.ctx.buffers.typed().then(() => {
        const b = d.ctx.buffers.unsaved().find((x) => x.path === t?.path);
        if (b !== undefined) void d.ctx.buffers.save(b.key);
      });
    },
  });
  r.command({
    id: "findInFiles",
    label: "Find in files",
    keys: "Mod+Shift+KeyF",
    run: (d) => {
      const sel = typeof getSelection === "function" ? String(getSelection() ?? "") : "";
      d.openCommand({ chip: "Text in files", ...(sel !== "" && !sel.includes("\n") ? { query: sel } : {}) });
    },
  });
  r.command({
    id: "replace",
    label: "Replace in files",
    keys: "Mod+Shift+KeyH",
    off: ro,
    run: (d) => {
      if (!d.model.readOnly) d.model.open({ kind: "replace" });
    },
  });
  r.command({ id: "rerun", label: "Run the last configuration again", keys: "Alt+F10", mac: "Mod+F10", terminal: true, off: ro, run: (d) => void d.model.services.get(d.o.registry.sourceOf("runs")).rerun() });
  r.command({ id: "runToCursor", label: "Run to cursor", keys: "Alt+F9", mac: "Mod+F9", off: ro, run: (d) => void d.model.services.get(d.o.registry.sourceOf("debug")).runToCursor() });
  r.command({ id: "evaluate", label: "Evaluate expression", keys: "Alt+F8", mac: "Mod+Alt+F8", off: ro, run: (d) => void d.model.services.get(d.o.registry.sourceOf("debug")).evaluate() });
  r.command({ id: "back", label: "Back", keys: "Alt+Minus", mac: "Mod+BracketLeft", run: (d) => d.nav.go(-1) });
  r.command({ id: "forward", label: "Forward", keys: "Alt+Equal", mac: "Mod+BracketRight", run: (d) => d.nav.go(1) });
  box("recentFiles", "Recent files", "Recent files", "Mod+KeyE");
  box("recentLocations", "Recent locations", "Recent locations", "Mod+Shift+KeyE");
  r.command({ id: "toggleBookmark", label: "Bookmark the line", keys: "Mod+F2", run: (d) => d.nav.toggleBookmark() });
  r.command({ id: "mnemonicBookmark", label: "Bookmark the line with a mnemonic", keys: "Alt+Shift+F2", mac: "Mod+Alt+F2", run: (d) => d.askMnemonic() });
  box("bookmarks", "Bookmarks", "Bookmarks", "Mod+Shift+F2");
  r.command({ id: "settings", label: "Settings", keys: "Mod+Comma", menu: "app", run: (d) => d.model.openSettings() });
  r.command({
    id: "selectInFiles",
    label: "Select in Files",
    keys: "Alt+F1",
    mac: "Mod+Alt+F1",
    when: (d) => activeTab(d.ctx.store.get().layout)?.kind === "file",
    run: (d) => {
      const t = activeTab(d.ctx.store.get().layout);
      if (t?.kind !== "file" || typeof t.path !== "string") return;
      d.model.selectInFiles(t.path, t.checkout === "scratch");
      d.panes.show("files");
      d.focusInto("files");
    },
  });
  r.command({ id: "splitRight", label: "Split right", keys: "Mod+Backslash", menu: "view", run: (d) => d.tabs.splitFocused() });
  // Run by the key dispatcher (Shift twice, Ctrl+Shift+P, F6, Ctrl+G) and from the command box.
  box("everything", "Everything", "Everything");
  box("actions", "Actions", "Actions");
  r.command({ id: "goToLine", label: "Go to line", when: fileTab, run: (d) => d.openCommand({ chip: "Everything", query: ":" }) });
  r.command({ id: "nextRegion", label: "Next part of the window", run: () => cycleRegion(1) });
  r.command({ id: "prevRegion", label: "Previous part of the window", run: () => cycleRegion(-1) });
  // The tool windows' moves, for the command box alone: loaded with it.
  r.withBox(() => import("./moves"));

  for (const p of STANDIN_PANES) r.pane(p, later, (m) => m.PendingPane);
  r.dialog("mnemonic", () => import("./mnemonic"), (m) => m.MnemonicDialog);
}
