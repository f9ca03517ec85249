// What stands in for the editing half of the code editor (editing.ts) until it
// is there: drawing a file needs none of it, so it loads on the editor's first
// focus, pointer or key. Keys pressed while it loads are held and then handed
// to it in order, so none is lost or taken by the browser; every editor made
// after takes the real extensions at once.

import { Compartment, type Extension, Prec } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

type Editing = typeof import("./editing");

let editing: Editing | undefined;
let loading: Promise<Editing> | undefined;
export function loadEditing(): Promise<Editing> {
  loading ??= import("./editing").then((m) => (editing = m));
  // A failed load may be tried again by the next key.
  loading.catch(() => (loading = undefined));
  return loading;
}

// Settles once the keys held while the editing half loads are in their editors.
// Its callbacks come after the upgrades asked for earlier, which hand the keys on.
export function keysLanded(): Promise<void> {
  return editing === undefined && loading !== undefined ? loading.then(() => undefined, () => undefined) : Promise.resolve();
}

const conf = new Compartment();
const held = new WeakMap<EditorView, KeyboardEvent[]>();

// Keys the browser or the desk keeps: modifiers alone, a composition, the
// clipboard's own (their events do the work), Escape (the view's own) and the
// function keys.
function passes(e: KeyboardEvent): boolean {
  if (e.defaultPrevented || e.isComposing || e.key === "Process" || e.key === "Dead" || e.key === "Escape" || /^F\d+$/.test(e.key)) return true;
  if (["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"].includes(e.key)) return true;
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && ["KeyC", "KeyV", "KeyX"].includes(e.code);
}

function upgrade(view: EditorView, m: Editing): void {
  if (conf.get(view.state) === stand) view.dispatch({ effects: conf.reconfigure(m.editing) });
  const keys = held.get(view);
  held.delete(view);
  for (const e of keys ?? []) m.replayKey(view, e);
}

function start(view: EditorView): void {
  if (editing !== undefined) return upgrade(view, editing);
  void loadEditing().then(
    (m) => view.dom.isConnected && upgrade(view, m),
    () => held.delete(view),
  );
}

const stand: Extension = Prec.highest(
  EditorView.domEventHandlers({
    focus: (_e, view) => start(view),
    pointerdown: (_e, view) => start(view),
    keydown: (e, view) => {
      if (passes(e)) {
        start(view);
        return false;
      }
      e.preventDefault();
      const keys = held.get(view) ?? [];
      keys.push(e);
      held.set(view, keys);
      start(view);
      return true;
    },
  }),
);

export function input(): Extension {
  return conf.of(editing !== undefined ? editing.editing : stand);
}

// An editor command by its id, run once the editing half is there.
export function runEditorCommand(view: EditorView, id: string): void {
  void loadEditing().then((m) => {
    upgrade(view, m);
    m.EDITOR_COMMANDS[id]?.(view);
  });
}
