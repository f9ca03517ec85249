// Find and replace, go to line and the marks on the selection's other
// occurrences come from @codemirror/search, which a file's first render does
// not wait for: it loads on the first key of the search or the first
// selection, and every editor open then (or later) takes the real extensions.

import { Compartment, type Extension } from "@codemirror/state";
import { EditorView, keymap, type Command, type KeyBinding } from "@codemirror/view";
import { isMac } from "../ui/clipboard";

type Search = typeof import("@codemirror/search") & typeof import("./findlook");
type SearchCommand = "openSearchPanel" | "findNext" | "findPrevious" | "selectSelectionMatches" | "gotoLine" | "selectNextOccurrence";

let search: Search | undefined;
let loading: Promise<Search> | undefined;
export function loadSearch(): Promise<Search> {
  loading ??= Promise.all([import("@codemirror/search"), import("./findlook")]).then(([m, look]) => (search = { ...m, ...look }));
  return loading;
}

const conf = new Compartment();

// Outside macOS, Mod+G is go to line (the desk's), not find next: F3 and Enter still find.
const keys = (b: readonly KeyBinding[]) => b.filter((k) => isMac() || k.key !== "Mod-g");

const loaded = (m: Search): Extension => [m.findLook, m.highlightSelectionMatches(), keymap.of(keys(m.searchKeymap))];

function upgrade(view: EditorView, m: Search): void {
  if (conf.get(view.state) === stand) view.dispatch({ effects: conf.reconfigure(loaded(m)) });
}

// A command of the module, run once it is there; the key counts as handled.
export function later(name: SearchCommand): Command {
  return (view) => {
    if (search !== undefined) return search[name](view);
    void loadSearch().then((m) => {
      upgrade(view, m);
      m[name](view);
    });
    return true;
  };
}

// The module's own bindings (Escape is left alone: with nothing loaded no search panel is open).
let stand: Extension | undefined;
const waiting = (): Extension => (stand ??= [
  keymap.of(
    keys([
      { key: "Mod-f", run: later("openSearchPanel"), scope: "editor search-panel" },
      { key: "F3", run: later("findNext"), shift: later("findPrevious"), scope: "editor search-panel", preventDefault: true },
      { key: "Mod-g", run: later("findNext"), shift: later("findPrevious"), scope: "editor search-panel", preventDefault: true },
      { key: "Mod-Shift-l", run: later("selectSelectionMatches") },
      { key: "Mod-Alt-g", run: later("gotoLine") },
      { key: "Mod-d", run: later("selectNextOccurrence"), preventDefault: true },
    ]),
  ),
  EditorView.updateListener.of((u) => {
    if (u.selectionSet && u.state.selection.ranges.some((r) => !r.empty)) void loadSearch().then((m) => upgrade(u.view, m));
  }),
]);

export function find(): Extension {
  return conf.of(search !== undefined ? loaded(search) : waiting());
}
