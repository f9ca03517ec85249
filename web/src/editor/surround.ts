// "Surround with": the forms of a file's language that wrap the selected lines
// (or the caret's line) or the selection itself, as snippets of the editor
// library, so their fields are stepped through with Tab.

import type { EditorState } from "@codemirror/state";
import { EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { snippet } from "@codemirror/autocomplete";
import type { MenuItem } from "../ui/menu";
import { templateLanguage } from "./templates";

// `lines` forms put whole lines at "<lines>", indented one level; pair forms wrap the selection.
export interface SurroundForm {
  label: string;
  lines?: string;
  pair?: [string, string];
}

const BLOCK = "{\n<lines>\n}${0}";

const FORMS: Record<string, SurroundForm[]> = {
  go: [
    { label: "if", lines: "if ${1:condition} {\n<lines>\n}${0}" },
    { label: "for", lines: "for ${1:i}, ${2:v} := range ${3:list} {\n<lines>\n}${0}" },
    { label: "{ }", lines: BLOCK },
  ],
  typescript: [
    { label: "if", lines: "if (${1:condition}) {\n<lines>\n}${0}" },
    { label: "for", lines: "for (const ${1:item} of ${2:list}) {\n<lines>\n}${0}" },
    { label: "try / catch", lines: "try {\n<lines>\n} catch (${1:e}) {\n\t${0}\n}" },
    { label: "{ }", lines: BLOCK },
  ],
  python: [
    { label: "if", lines: "if ${1:cond}:\n<lines>${0}" },
    { label: "for", lines: "for ${1:item} in ${2:items}:\n<lines>${0}" },
    { label: "try / except", lines: "try:\n<lines>\nexcept ${1:Exception}:\n\t${0}" },
    { label: "with", lines: "with ${1:open(path)} as ${2:f}:\n<lines>${0}" },
  ],
};

const PAIRS: SurroundForm[] = [
  { label: "( )", pair: ["(", ")"] },
  { label: "[ ]", pair: ["[", "]"] },
  { label: "Quotes", pair: ['"', '"'] },
  { label: "Single quotes", pair: ["'", "'"] },
  { label: "Backquotes", pair: ["`", "`"] },
];

export function surroundForms(path: string): SurroundForm[] {
  return [...(FORMS[templateLanguage(path) ?? ""] ?? []), ...PAIRS];
}

// Text taken into a snippet as it is: its braces escaped.
const literal = (s: string) => s.replace(/[{}]/g, (c) => `\\${c}`);

// The snippet of a line form around lines that share `base` indentation: each
// line loses the base and gains one level (a leading tab, which the snippet
// turns into the file's indentation unit).
export function linesSnippet(form: string, lines: readonly string[], base: string): string {
  const inner = lines.map((l) => (l.trim() === "" ? "" : `\t${literal(l.startsWith(base) ? l.slice(base.length) : l.trimStart())}`)).join("\n");
  return form.replace("<lines>", () => inner);
}

export function pairSnippet(pair: [string, string], text: string): string {
  return `${pair[0]}${literal(text)}${pair[1]}\${0}`;
}

function apply(view: EditorView, form: SurroundForm): void {
  const state: EditorState = view.state;
  const r = state.selection.main;
  if (form.pair !== undefined) {
    snippet(pairSnippet(form.pair, state.sliceDoc(r.from, r.to)))(view, { label: form.label }, r.from, r.to);
    return;
  }
  const first = state.doc.lineAt(r.from);
  // A selection ending at the start of a line leaves that line out.
  const last = state.doc.lineAt(r.to > r.from && state.doc.lineAt(r.to).from === r.to ? r.to - 1 : r.to);
  const lines = state.sliceDoc(first.from, last.to).split(state.lineBreak);
  const base = /^[ \t]*/.exec(first.text)![0];
  const from = first.from + base.length;
  view.dispatch({ selection: EditorSelection.cursor(from) });
  snippet(linesSnippet(form.lines!, lines, base))(view, { label: form.label }, from, last.to);
}

export function surroundItems(view: EditorView, path: string): MenuItem[] {
  return surroundForms(path).map((f) => ({ label: f.label, run: () => apply(view, f) }));
}
