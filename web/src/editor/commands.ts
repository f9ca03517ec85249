// The editor's own commands behind the editor shortcuts.

import { EditorSelection, type EditorState, type SelectionRange } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { foldAll, foldCode, unfoldAll, unfoldCode, foldable, syntaxTree } from "@codemirror/language";
import { copyLineDown, moveLineDown, moveLineUp, selectParentSyntax, toggleBlockComment, toggleLineComment } from "@codemirror/commands";
import { later } from "./find";
import { answeredElsewhere } from "./hooks";
import { joinedLines, toggledCase } from "./text";

type Command = (view: EditorView) => boolean;

const FOLD_LOOK_LINES = 2000;

function readOnly(view: EditorView): boolean {
  return view.state.readOnly;
}

// The word around a caret, as a range (the range itself when it is not empty).
function wordAt(state: EditorState, r: SelectionRange): SelectionRange {
  if (!r.empty) return r;
  const w = state.wordAt(r.head);
  return w === null ? r : EditorSelection.range(w.from, w.to);
}

const dropOccurrence: Command = (view) => {
  const sel = view.state.selection;
  if (sel.ranges.length < 2) return false;
  const ranges = sel.ranges.filter((_, i) => i !== sel.mainIndex);
  view.dispatch({ selection: EditorSelection.create(ranges, Math.max(0, sel.mainIndex - 1)), scrollIntoView: true });
  return true;
};

// Folds the innermost foldable block holding the caret, looking back a bounded number of lines.
const foldHere: Command = (view) => {
  const { state } = view;
  const head = state.selection.main.head;
  const at = state.doc.lineAt(head).number;
  for (let n = at; n >= Math.max(1, at - FOLD_LOOK_LINES); n--) {
    const line = state.doc.line(n);
    const range = foldable(state, line.from, line.to);
    if (range !== null && range.from <= head && range.to >= head) {
      view.dispatch({ selection: EditorSelection.cursor(line.from) });
      return foldCode(view);
    }
  }
  return foldCode(view);
};

// Each selection inserted again after itself and selected; an empty one duplicates its line.
const duplicate: Command = (view) => {
  if (readOnly(view)) return false;
  const { state } = view;
  if (state.selection.ranges.every((r) => r.empty)) return copyLineDown(view);
  const tr = state.changeByRange((r) => {
    if (r.empty) return { range: r };
    const text = state.sliceDoc(r.from, r.to);
    return { changes: { from: r.to, insert: text }, range: EditorSelection.range(r.to, r.to + text.length) };
  });
  view.dispatch(tr, { scrollIntoView: true, userEvent: "input.duplicate" });
  return true;
};

function lineComment(state: EditorState, pos: number): string | undefined {
  const data = state.languageDataAt<{ line?: string }>("commentTokens", pos)[0];
  return data?.line;
}

const joinLines: Command = (view) => {
  if (readOnly(view)) return false;
  const { state } = view;
  const doc = state.doc;
  const changes: { from: number; to: number; insert: string }[] = [];
  const done = new Set<number>();
  for (const r of state.selection.ranges) {
    const first = doc.lineAt(r.from).number;
    let last = doc.lineAt(r.to).number;
    if (last === first) last = first + 1;
    for (let n = first; n < last && n < doc.lines; n++) {
      if (done.has(n)) continue;
      done.add(n);
      const a = doc.line(n);
      const b = doc.line(n + 1);
      const joined = joinedLines(a.text, b.text, lineComment(state, a.from));
      // Only the seam changes, so carets on the first line stay.
      const keep = a.text.replace(/[ \t]+$/, "").length;
      changes.push({ from: a.from + keep, to: b.to, insert: joined.slice(keep) });
    }
  }
  if (changes.length === 0) return false;
  view.dispatch({ changes, userEvent: "input.join" });
  return true;
};

const toggleCase: Command = (view) => {
  if (readOnly(view)) return false;
  const { state } = view;
  const tr = state.changeByRange((r) => {
    const w = wordAt(state, r);
    if (w.empty) return { range: r };
    return { changes: { from: w.from, to: w.to, insert: toggledCase(state.sliceDoc(w.from, w.to)) }, range: EditorSelection.range(w.from, w.to) };
  });
  view.dispatch(tr, { userEvent: "input.case" });
  return true;
};

function conflictStep(dir: 1 | -1): Command {
  return (view) => {
    const doc = view.state.doc;
    const at = doc.lineAt(view.state.selection.main.head).number;
    for (let k = 1; k <= doc.lines; k++) {
      const n = ((at - 1 + dir * k + doc.lines * 2) % doc.lines) + 1;
      const line = doc.line(n);
      if (/^<{7}( |$)/.test(line.text)) {
        view.dispatch({ selection: EditorSelection.cursor(line.from), scrollIntoView: true });
        return true;
      }
    }
    return false;
  };
}

// Grows the selection by the syntax tree, remembering the steps for shrinking.
const grown = new WeakMap<EditorView, { from: number; to: number }[]>();
const extendSelection: Command = (view) => {
  const before = view.state.selection.main;
  const steps = grown.get(view) ?? [];
  if (syntaxTree(view.state).length === 0 && before.empty) {
    const w = wordAt(view.state, before);
    view.dispatch({ selection: EditorSelection.single(w.from, w.to) });
  } else if (before.empty) {
    const w = wordAt(view.state, before);
    if (!w.empty) view.dispatch({ selection: EditorSelection.single(w.from, w.to) });
    else selectParentSyntax(view);
  } else selectParentSyntax(view);
  const after = view.state.selection.main;
  if (after.from !== before.from || after.to !== before.to) grown.set(view, [...steps, { from: before.anchor, to: before.head }]);
  return true;
};
const shrinkSelection: Command = (view) => {
  const steps = grown.get(view);
  const last = steps?.pop();
  if (last === undefined) return false;
  view.dispatch({ selection: EditorSelection.single(last.from, last.to) });
  return true;
};
// Any other change of text or selection forgets the steps.
export function forgetSteps(view: EditorView): void {
  grown.delete(view);
}

export const EDITOR_COMMANDS: Record<string, Command> = {
  nextOccurrence: later("selectNextOccurrence"),
  dropOccurrence,
  allOccurrences: (view) => {
    if (view.state.selection.main.empty) {
      const w = wordAt(view.state, view.state.selection.main);
      if (w.empty) return false;
      view.dispatch({ selection: EditorSelection.single(w.from, w.to) });
    }
    return later("selectSelectionMatches")(view);
  },
  fold: foldHere,
  unfold: unfoldCode,
  foldAll,
  unfoldAll,
  duplicate,
  comment: (v) => !readOnly(v) && toggleLineComment(v),
  blockComment: (v) => !readOnly(v) && toggleBlockComment(v),
  joinLines,
  toggleCase,
  moveLineUp: (v) => !readOnly(v) && moveLineUp(v),
  moveLineDown: (v) => !readOnly(v) && moveLineDown(v),
  nextConflict: conflictStep(1),
  previousConflict: conflictStep(-1),
  extendSelection,
  shrinkSelection,
};

// The editor shortcuts that open a menu at the caret instead of running a command.
export const MENU_SHORTCUTS: ReadonlySet<string> = new Set(["pasteFromHistory", "surroundWith"]);

// Whether the editor answers the shortcut at all in this build.
export const editorShortcutWorks = (id: string): boolean => EDITOR_COMMANDS[id] !== undefined || MENU_SHORTCUTS.has(id) || answeredElsewhere(id);

// The steps of extend and shrink are commands of their own, not "other" changes.
export const STEP_COMMANDS = new Set(["extendSelection", "shrinkSelection"]);
