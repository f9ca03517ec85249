// The editing half of the code editor: the undo history, the key bindings, the
// editor shortcuts, live templates and the menus at the caret. A file's text
// is drawn without it; input.ts loads it on the editor's first focus, pointer
// or key and hands it the keys pressed meanwhile.

import type { Extension } from "@codemirror/state";
import { EditorView, keymap, runScopeHandlers } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { foldKeymap } from "@codemirror/language";
import { snippet } from "@codemirror/autocomplete";
import { EDITOR_SHORTCUTS, keyString } from "../desk/keys";
import { isMac } from "../ui/clipboard";
import { openMenu, type MenuItem } from "../ui/menu";
import { EDITOR_COMMANDS, MENU_SHORTCUTS, STEP_COMMANDS, forgetSteps } from "./commands";
import { type EditorHooks, editorHooks } from "./hooks";
import { surroundItems } from "./surround";
import { abbreviationBefore, findTemplate, snippetOf } from "./templates";
import { copiedTexts } from "./text";

export { EDITOR_COMMANDS };

const hooksOf = (view: EditorView): EditorHooks | undefined => editorHooks.get(view);

// Tab after an abbreviation: the template's body as a snippet.
function expandTemplate(view: EditorView): boolean {
  const h = hooksOf(view);
  const { state } = view;
  if (h === undefined || state.readOnly || state.selection.ranges.length !== 1 || !state.selection.main.empty) return false;
  const pos = state.selection.main.head;
  const line = state.doc.lineAt(pos);
  const abbr = abbreviationBefore(line.text.slice(0, pos - line.from));
  if (abbr === undefined) return false;
  const tpl = findTemplate(abbr, h.path, h.templates());
  if (tpl === undefined) return false;
  snippet(snippetOf(tpl.body))(view, { label: tpl.abbr }, pos - abbr.length, pos);
  return true;
}

// The texts cut or copied in the editor, for "Paste from history".
export function pasteHistoryItems(view: EditorView): MenuItem[] {
  const texts = copiedTexts();
  if (texts.length === 0) return [{ label: "Nothing copied in the editor yet", disabled: true, run: () => {} }];
  return texts.map((text) => ({ label: text.length > 60 ? `${text.slice(0, 57).replace(/\s+/g, " ")}...` : text.replace(/\s+/g, " "), run: () => view.dispatch(view.state.replaceSelection(text)) }));
}

// The editor shortcuts, matched by the key's code as the desk's dispatcher does.
function shortcutKeys(view: EditorView, e: KeyboardEvent): boolean {
  if (e.getModifierState?.("AltGraph")) return false;
  const keys = keyString(e, isMac());
  if (keys === undefined) return false;
  const mac = isMac();
  for (const s of EDITOR_SHORTCUTS) {
    const mine = (mac && s.mac !== undefined ? s.mac : s.keys) === keys || s.also === keys;
    if (!mine) continue;
    if (MENU_SHORTCUTS.has(s.id)) {
      e.preventDefault();
      if (s.id === "surroundWith" && view.state.readOnly) return true;
      const at = view.coordsAtPos(view.state.selection.main.head);
      const items = s.id === "pasteFromHistory" ? pasteHistoryItems(view) : surroundItems(view, hooksOf(view)?.path ?? "");
      openMenu({ items, label: s.id === "pasteFromHistory" ? "Paste from history" : "Surround with", ...(at !== null ? { at: { x: at.left, y: at.bottom } } : { anchor: view.contentDOM }) });
      return true;
    }
    const run = EDITOR_COMMANDS[s.id];
    if (run === undefined) return false;
    if (!STEP_COMMANDS.has(s.id)) forgetSteps(view);
    e.preventDefault();
    run(view);
    return true;
  }
  return false;
}

export const editing: Extension = [
  history(),
  EditorView.domEventHandlers({ keydown: (e, view) => shortcutKeys(view, e) }),
  keymap.of([{ key: "Tab", run: expandTemplate }, ...defaultKeymap, ...historyKeymap, ...foldKeymap, indentWithTab]),
];

// A key pressed before this module was there, as the editor would have taken
// it: an editor shortcut, a binding, or else a typed character.
export function replayKey(view: EditorView, e: KeyboardEvent): void {
  if (shortcutKeys(view, e) || runScopeHandlers(view, e, "editor")) return;
  if (e.key.length === 0 || [...e.key].length !== 1 || e.ctrlKey || e.metaKey || view.state.readOnly) return;
  const { from, to } = view.state.selection.main;
  const text = e.key;
  const typed = () => view.state.update(view.state.replaceSelection(text), { scrollIntoView: true, userEvent: "input.type" });
  if (view.state.facet(EditorView.inputHandler).some((h) => h(view, from, to, text, typed))) return;
  view.dispatch(typed());
}
