// The code editor of file tabs, and the read-only viewer of other versions of a
// file. The editor keeps the file's own line separator, detects its
// indentation, highlights by extension, runs the editor shortcuts and expands
// live templates with Tab. Its state (text, selection, undo history, folds) is
// kept per buffer key while the tab is away and reused when it comes back with
// the same text; a text replaced from outside is applied as a line change.

import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { Compartment, EditorSelection, EditorState, type Extension, type StateEffect } from "@codemirror/state";
import {
  Decoration,
  type DecorationSet,
  EditorView,
  ViewPlugin,
  type ViewUpdate,
  crosshairCursor,
  drawSelection,
  dropCursor,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  lineNumbers,
  rectangularSelection,
} from "@codemirror/view";
import { bracketMatching, foldGutter, indentOnInput, indentUnit } from "@codemirror/language";
import type { LiveTemplate } from "../proto.gen";
import { isMac } from "../ui/clipboard";
import { useContextMenu } from "../ui/contextmenu";
import type { MenuItem } from "../ui/menu";
import { find } from "./find";
import { type EditedFile, editorHooks, languageFeaturesOf } from "./hooks";
import { input, runEditorCommand } from "./input";
import { codeColours, loadLanguage } from "./languages";
import { TAB_SIZE, indentUnitOf, lineSeparatorOf, rememberCopied } from "./text";
import type { BlameCommit, BlameLines } from "./blame";
import type { Symbol } from "./marks";
import type { ChangedLine } from "../git/diff";

export const EDITOR_HELP = "Tab indents. Press Escape, then Tab, to move on from the editor. F6 moves to the next part of the window.";
const HELP_ID = "editor-help";

// One description for every editor, put in the page once.
function ensureHelp(): void {
  if (document.getElementById(HELP_ID) !== null) return;
  const el = document.createElement("span");
  el.id = HELP_ID;
  el.hidden = true;
  el.textContent = EDITOR_HELP;
  document.body.appendChild(el);
}

export interface Caret {
  line: number;
  col: number;
  carets: number;
  selected: number;
  lines: number;
  symbols: Symbol[];
}

interface Hooks {
  change(text: string): void;
  caret(c: Caret): void;
  openCommit(c: BlameCommit): void;
}

const hooks = new WeakMap<EditorView, Hooks>();
// Editor states of tabs that are away, the most recently left last.
const kept = new Map<string, EditorState>();
const KEPT_STATES = 40;
function keep(key: string, state: EditorState): void {
  kept.delete(key);
  kept.set(key, state);
  for (const k of kept.keys()) {
    if (kept.size <= KEPT_STATES) break;
    kept.delete(k);
  }
}
const languageConf = new Compartment();
const editableConf = new Compartment();
const foldConf = new Compartment();
const stickyConf = new Compartment();
const blameConf = new Compartment();
const changedConf = new Compartment();
const marksConf = new Compartment();
const featuresConf = new Compartment();

// The marks from outside the text (changed lines, blame, sticky lines, the
// symbol path) load once a file is drawn; until then the editor goes without.
type Marks = typeof import("./marks");
let marks: Marks | undefined;
let marksLoading: Promise<Marks> | undefined;
function loadMarks(): Promise<Marks> {
  marksLoading ??= import("./marks").then((m) => (marks = m));
  marksLoading.catch(() => (marksLoading = undefined));
  return marksLoading;
}
let blameShownExt: Extension | undefined;
const blameShown = (m: Marks) => (blameShownExt ??= m.blameGutter((view, c) => hooks.get(view)?.openCommit(c)));
// The views whose caret was told, so it is told again with its symbols once they load.
const caretTold = new WeakSet<EditorView>();
// The views whose state has the marks in.
const marked = new WeakSet<EditorView>();

// Puts the marks in once the text is drawn: the lines git sees changed and the
// blame annotations (an editor's own), and what `now` gives of the rest.
function withMarks(v: EditorView, lang: Promise<unknown> | undefined, live: () => boolean, now?: (m: Marks) => StateEffect<unknown>[]): void {
  void afterPaint(lang)
    .then(loadMarks)
    .then((m) => {
      if (!live()) return;
      // the fields first, so that what is placed on them lands
      v.dispatch({ effects: [marksConf.reconfigure(m.blameMarks), changedConf.reconfigure(m.changedLinesGutter)] });
      marked.add(v);
      if (now !== undefined) v.dispatch({ effects: now(m) });
      if (caretTold.has(v)) hooks.get(v)?.caret(caretOf(v.state));
    })
    .catch(() => {});
}


const theme = EditorView.theme(
  {
    "&": { height: "100%", backgroundColor: "var(--bg)", color: "var(--fg)", fontSize: "var(--text-code)" },
    ".cm-scroller": { fontFamily: "var(--font-code)", lineHeight: "1.5" },
    ".cm-gutters": { backgroundColor: "var(--bg-sunk)", color: "var(--fg-muted)", borderRight: "1px solid var(--line)" },
    ".cm-activeLine": { backgroundColor: "rgba(255,255,255,0.04)" },
    ".cm-activeLineGutter": { backgroundColor: "rgba(255,255,255,0.06)", color: "var(--fg)" },
    "&.cm-focused .cm-cursor": { borderLeftColor: "var(--fg)" },
    "&.cm-focused": { outline: "2px solid var(--focus)", outlineOffset: "-2px" },
    ".cm-selectionBackground, &.cm-focused .cm-selectionBackground, ::selection": { backgroundColor: "rgba(120,160,255,0.32)" },
    ".cm-fold-marker": { display: "inline-flex", alignItems: "center", height: "100%", cursor: "pointer" },
    ".cm-fold-marker.is-folded svg": { transform: "rotate(-90deg)" },
    ".cm-foldPlaceholder": { backgroundColor: "var(--bg-raised)", color: "var(--fg-muted)", border: "1px solid var(--line)" },
    ".cm-conflict-marker": { backgroundColor: "rgba(255,203,107,0.14)", color: "var(--warn)" },
    ".cm-conflict-marker span": { color: "var(--warn) !important", fontWeight: "normal !important", background: "none !important" },
    ".cm-conflict-ours": { backgroundColor: "rgba(91,131,255,0.12)" },
    ".cm-conflict-base": { backgroundColor: "rgba(255,255,255,0.05)" },
    ".cm-conflict-theirs": { backgroundColor: "rgba(116,199,120,0.12)" },
    ".cm-changes-gutter .cm-gutterElement": { width: "4px", padding: "0 1px" },
    ".cm-change-bar": { display: "block", height: "100%", width: "3px" },
    ".cm-change-bar.is-added": { backgroundColor: "var(--ok)" },
    ".cm-change-bar.is-modified": { backgroundColor: "var(--accent)" },
    ".cm-change-bar.is-deleted": { height: "3px", borderTop: "3px solid var(--danger)", backgroundColor: "transparent" },
    ".cm-changed-line.is-added": { backgroundColor: "rgba(116,199,120,0.07)" },
    ".cm-changed-line.is-modified": { backgroundColor: "rgba(91,131,255,0.07)" },
    ".cm-blame-gutter .cm-gutterElement": { cursor: "pointer", padding: "0 8px 0 6px" },
    ".cm-blame": { display: "inline-block", width: "22ch", overflow: "hidden", whiteSpace: "nowrap", textOverflow: "ellipsis", color: "var(--fg-muted)" },
    ".cm-sticky": { position: "absolute", top: "0", left: "0", right: "0", zIndex: "3", backgroundColor: "var(--bg-raised)", borderBottom: "1px solid var(--line)", fontFamily: "var(--font-code)", lineHeight: "1.5", boxShadow: "0 2px 6px rgba(0,0,0,0.3)" },
    ".cm-sticky-line": { display: "flex", cursor: "pointer", whiteSpace: "pre", overflow: "hidden" },
    ".cm-sticky-line:hover": { backgroundColor: "rgba(255,255,255,0.06)" },
    ".cm-sticky-num": { flex: "none", boxSizing: "border-box", textAlign: "right", paddingRight: "12px", color: "var(--fg-muted)" },
    ".cm-sticky-text": { paddingLeft: "6px", overflow: "hidden", textOverflow: "ellipsis" },
  },
  { dark: true },
);

// Conflict blocks: the marker lines, your side, the common base and the other side, each with its own look.
const conflictLine = {
  marker: Decoration.line({ class: "cm-conflict-marker" }),
  ours: Decoration.line({ class: "cm-conflict-ours" }),
  base: Decoration.line({ class: "cm-conflict-base" }),
  theirs: Decoration.line({ class: "cm-conflict-theirs" }),
};

function conflictDecorations(view: EditorView): DecorationSet {
  const out = [];
  for (const { from, to } of view.visibleRanges) {
    // Where the first visible line stands is found by looking back from it.
    let side: "ours" | "base" | "theirs" | undefined;
    const first = view.state.doc.lineAt(from).number;
    for (let n = first - 1; n >= Math.max(1, first - 2000) && side === undefined; n--) {
      const t = view.state.doc.line(n).text;
      if (/^>{7}( |$)/.test(t)) break;
      if (/^<{7}( |$)/.test(t)) side = "ours";
      else if (/^\|{7}( |$)/.test(t)) side = "base";
      else if (/^={7}$/.test(t)) side = "theirs";
    }
    for (let pos = from; pos <= to; ) {
      const line = view.state.doc.lineAt(pos);
      const t = line.text;
      if (/^<{7}( |$)/.test(t)) side = "ours";
      else if (/^\|{7}( |$)/.test(t)) side = "base";
      else if (/^={7}$/.test(t) && side !== undefined) side = "theirs";
      else if (/^>{7}( |$)/.test(t) && side !== undefined) side = undefined;
      else {
        if (side !== undefined) out.push(conflictLine[side].range(line.from));
        pos = line.to + 1;
        continue;
      }
      out.push(conflictLine.marker.range(line.from));
      pos = line.to + 1;
    }
  }
  return Decoration.set(out);
}

const conflicts = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = conflictDecorations(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged) this.decorations = conflictDecorations(u.view);
    }
  },
  { decorations: (v) => v.decorations },
);

// The fold gutter's marker: a drawn chevron, turned for a folded block. A
// glyph there is text whose contrast a checker cannot judge.
function foldMarker(open: boolean): HTMLElement {
  const el = document.createElement("span");
  el.className = `cm-fold-marker${open ? "" : " is-folded"}`;
  el.title = open ? "Fold line" : "Unfold line";
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("width", "12");
  svg.setAttribute("height", "12");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", "M4.5 6.5L8 10l3.5-3.5");
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "1.4");
  path.setAttribute("stroke-linecap", "round");
  path.setAttribute("stroke-linejoin", "round");
  svg.appendChild(path);
  el.appendChild(svg);
  return el;
}

// The caret blinks only for users who did not ask for reduced motion.
const blink = () => (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches ? 0 : 1200);

function caretOf(state: EditorState): Caret {
  const sel = state.selection;
  const main = sel.main;
  const line = state.doc.lineAt(main.head);
  let selected = 0;
  let lines = 0;
  for (const r of sel.ranges) {
    if (r.empty) continue;
    selected += r.to - r.from;
    const a = state.doc.lineAt(r.from).number;
    const endLine = state.doc.lineAt(r.to);
    // A selection ending at the start of a line does not count that line.
    const b = r.to === endLine.from && r.to > r.from ? endLine.number - 1 : endLine.number;
    lines += b - a + 1;
  }
  return { line: line.number, col: main.head - line.from + 1, carets: sel.ranges.length, selected, lines, symbols: marks?.symbolPath(state, main.head) ?? [] };
}

interface BaseOptions {
  text: string;
  path: string;
  readOnly: boolean;
  foldGutter: boolean;
  stickyLines?: boolean;
  viewer?: boolean;
  label?: string;
  helpId?: string;
}

// Settles once the language (when one loads) is in and the frame that draws it
// has been painted: a frame callback runs before that paint, a task after it. A
// hidden page paints no frames, so a short wait stands in for one there.
function afterPaint(lang: Promise<unknown> | undefined): Promise<void> {
  return (lang ?? Promise.resolve())
    .catch(() => {})
    .then(
      () =>
        new Promise<void>((done) => {
          const late = setTimeout(done, 100);
          if (typeof requestAnimationFrame === "function")
            requestAnimationFrame(() =>
              setTimeout(() => {
                clearTimeout(late);
                done();
              }, 0),
            );
        }),
    );
}

function baseExtensions(o: BaseOptions): Extension[] {
  return [
    EditorState.lineSeparator.of(lineSeparatorOf(o.text)),
    EditorState.tabSize.of(TAB_SIZE),
    indentUnit.of(indentUnitOf(o.text, o.path)),
    editableConf.of([EditorState.readOnly.of(o.readOnly), EditorView.editable.of(!o.viewer)]),
    languageConf.of([]),
    featuresConf.of([]),
    ...(o.viewer ? [] : [marksConf.of([]), blameConf.of([])]),
    lineNumbers(),
    foldConf.of(o.foldGutter ? foldGutter({ markerDOM: foldMarker }) : []),
    ...(o.viewer ? [] : [changedConf.of([])]),
    stickyConf.of(o.stickyLines && marks !== undefined ? marks.stickyLines() : []),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    drawSelection({ cursorBlinkRate: blink() }),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    codeColours,
    bracketMatching(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    conflicts,
    theme,
    // A tab stop axe can see, so a long file's scroller counts as reachable by keyboard.
    EditorView.contentAttributes.of({ tabindex: "0", "aria-label": o.label ?? o.path, ...(o.helpId !== undefined ? { "aria-describedby": o.helpId } : {}) }),
    EditorView.domEventHandlers({
      copy: (_e, view) => void rememberCopied(selectedText(view)),
      cut: (_e, view) => void rememberCopied(selectedText(view)),
    }),
    input(),
    find(),
    EditorView.updateListener.of((u) => {
      const h = hooks.get(u.view);
      if (h === undefined) return;
      if (u.docChanged) h.change(u.state.sliceDoc());
      if (u.docChanged || u.selectionSet || u.focusChanged) {
        caretTold.add(u.view);
        h.caret(caretOf(u.state));
      }
    }),
  ];
}

function selectedText(view: EditorView): string {
  const s = view.state;
  return s.selection.ranges.map((r) => s.sliceDoc(r.from, r.to)).join(s.lineBreak);
}

// Only the changed lines of a text replaced from outside: the common head and tail stay.
function lineChange(old: string, now: string): { from: number; to: number; insert: string } | undefined {
  if (old === now) return undefined;
  let a = 0;
  const n = Math.min(old.length, now.length);
  while (a < n && old.charCodeAt(a) === now.charCodeAt(a)) a++;
  a = old.lastIndexOf("\n", a - 1) + 1;
  let b = 0;
  while (b < n - a && old.charCodeAt(old.length - 1 - b) === now.charCodeAt(now.length - 1 - b)) b++;
  // Whole lines at the end too.
  const tailStart = old.length - b;
  const nl = old.indexOf("\n", tailStart - 1);
  const cut = nl < 0 || nl >= old.length ? 0 : old.length - nl - 1;
  const keepTail = Math.min(b, cut);
  return { from: a, to: old.length - keepTail, insert: now.slice(a, now.length - keepTail) };
}

export interface CodeEditorProps {
  bufferKey: string;
  path: string;
  text: string;
  revision: number;
  file?: EditedFile; // a project's file, for the language features
  readOnly: boolean;
  foldGutter: boolean;
  stickyLines?: boolean;
  jump?: { line: number; col: number };
  reveal?: { line: number; col: number; n: number }; // a jump from the page (the breadcrumb), told by n
  changed?: readonly ChangedLine[]; // lines of this text that differ from git's index
  blame?: BlameLines | null; // on this text; null when annotations are off
  templates: () => readonly LiveTemplate[];
  onChange: (text: string) => void;
  onCaret?: (c: Caret) => void;
  onLanded?: () => void;
  onOpenCommit?: (c: BlameCommit) => void;
  menu: (items: MenuItem[], at: { line: number; commit?: BlameCommit | undefined }) => MenuItem[];
}

export function CodeEditor(p: CodeEditorProps): JSX.Element {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const seen = useRef({ revision: p.revision, key: p.bufferKey });
  const props = useRef(p);
  props.current = p;
  const menu = useContextMenu();

  const freshState = (text: string) =>
    EditorState.create({ doc: text, extensions: baseExtensions({ text, path: p.path, readOnly: p.readOnly, foldGutter: p.foldGutter, stickyLines: p.stickyLines ?? false, helpId: HELP_ID }) });

  // One view per mount; its state comes back from the kept ones when the text matches.
  useEffect(() => {
    ensureHelp();
    const had = kept.get(p.bufferKey);
    const state = had !== undefined && had.sliceDoc() === p.text ? had : freshState(p.text);
    const v = new EditorView({ state, parent: host.current! });
    view.current = v;
    hooks.set(v, {
      change: (text) => props.current.onChange(text),
      caret: (c) => props.current.onCaret?.(c),
      openCommit: (c) => props.current.onOpenCommit?.(c),
    });
    editorHooks.set(v, { path: p.path, templates: () => props.current.templates() });
    seen.current = { revision: p.revision, key: p.bufferKey };
    const lang = loadLanguage(p.path);
    lang?.then((l) => view.current === v && v.dispatch({ effects: languageConf.reconfigure(l) })).catch(() => {});
    if (p.file !== undefined) withFeatures(v, p.file, lang);
    withMarks(v, lang, () => view.current === v, marksNow);
    return () => {
      keep(seen.current.key, v.state);
      hooks.delete(v);
      editorHooks.delete(v);
      v.destroy();
      view.current = null;
    };
  }, [p.bufferKey]);

  // What the marks show as the editor is now.
  const marksNow = (m: Marks): StateEffect<unknown>[] => {
    const q = props.current;
    return [
      stickyConf.reconfigure(q.stickyLines === true ? m.stickyLines() : []),
      m.setChanged.of(q.changed ?? []),
      m.setBlame.of(q.blame ?? null),
      blameConf.reconfigure(q.blame != null ? blameShown(m) : []),
    ];
  };
  const markedView = () => (view.current !== null && marks !== undefined && marked.has(view.current) ? { v: view.current, m: marks } : undefined);

  // The language features and other marks load once the text is drawn with its
  // colours, so that their code is not on the wire before the file is seen.
  const withFeatures = (v: EditorView, file: EditedFile, lang?: Promise<unknown>) =>
    void afterPaint(lang).then(() => {
      if (view.current !== v) return;
      languageFeaturesOf(file)
        ?.then((ext) => view.current === v && v.dispatch({ effects: featuresConf.reconfigure(ext) }))
        .catch(() => {});
    });

  // A text replaced from outside: a fresh state when the line separator changed, else the changed lines.
  useEffect(() => {
    const v = view.current;
    if (v === null || p.revision === seen.current.revision) return;
    seen.current = { ...seen.current, revision: p.revision };
    const old = v.state.sliceDoc();
    if (old === p.text) return;
    if (lineSeparatorOf(p.text) !== v.state.lineBreak && p.text.includes("\n")) {
      v.setState(freshState(p.text));
      marked.delete(v);
      const lang = loadLanguage(p.path);
      lang?.then((l) => view.current === v && v.dispatch({ effects: languageConf.reconfigure(l) })).catch(() => {});
      if (p.file !== undefined) withFeatures(v, p.file, lang);
      withMarks(v, lang, () => view.current === v, marksNow);
      return;
    }
    const c = lineChange(old, p.text);
    if (c !== undefined) v.dispatch({ changes: c, userEvent: "input.replace" });
  }, [p.revision, p.text]);

  useEffect(() => {
    view.current?.dispatch({ effects: editableConf.reconfigure([EditorState.readOnly.of(p.readOnly), EditorView.editable.of(true)]) });
  }, [p.readOnly]);

  useEffect(() => {
    view.current?.dispatch({ effects: foldConf.reconfigure(p.foldGutter ? foldGutter({ markerDOM: foldMarker }) : []) });
  }, [p.foldGutter]);

  useEffect(() => {
    const at = markedView();
    at?.v.dispatch({ effects: stickyConf.reconfigure(p.stickyLines ? at.m.stickyLines() : []) });
  }, [p.stickyLines]);

  // Marks from git arrive placed on the text as it is now; edits move them after.
  useEffect(() => {
    const at = markedView();
    at?.v.dispatch({ effects: at.m.setChanged.of(p.changed ?? []) });
  }, [p.changed, p.bufferKey]);
  useEffect(() => {
    const at = markedView();
    at?.v.dispatch({ effects: [at.m.setBlame.of(p.blame ?? null), blameConf.reconfigure(p.blame != null ? blameShown(at.m) : [])] });
  }, [p.blame, p.bufferKey]);

  // A jump: the caret there (clamped), the line centred, the focus in the editor.
  const jumpTo = (at: { line: number; col: number }) => {
    const v = view.current;
    if (v === null) return false;
    const doc = v.state.doc;
    const line = doc.line(Math.max(1, Math.min(at.line, doc.lines)));
    const pos = Math.min(line.to, line.from + Math.max(0, at.col - 1));
    v.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: "center" }) });
    v.focus();
    return true;
  };
  useEffect(() => {
    if (p.jump !== undefined && jumpTo(p.jump)) p.onLanded?.();
  }, [p.jump?.line, p.jump?.col, p.bufferKey]);
  useEffect(() => {
    if (p.reveal !== undefined) jumpTo(p.reveal);
  }, [p.reveal?.n]);

  menu.offer(() => {
    const v = view.current;
    if (v === null) return undefined;
    const ro = v.state.readOnly;
    const hasSel = !v.state.selection.main.empty;
    const run = (id: string) => () => {
      v.focus();
      runEditorCommand(v, id);
    };
    const items: MenuItem[] = [
      {
        label: "Cut",
        hint: isMac() ? "Cmd+X" : "Ctrl+X",
        disabled: ro || !hasSel,
        run: () => {
          const text = selectedText(v);
          rememberCopied(text);
          void navigator.clipboard?.writeText(text).then(() => v.dispatch(v.state.replaceSelection("")), () => {});
        },
      },
      {
        label: "Copy",
        hint: isMac() ? "Cmd+C" : "Ctrl+C",
        disabled: !hasSel,
        run: () => {
          const text = selectedText(v);
          rememberCopied(text);
          void navigator.clipboard?.writeText(text).catch(() => {});
        },
      },
      {
        label: "Paste",
        hint: isMac() ? "Cmd+V" : "Ctrl+V",
        disabled: ro,
        run: () => void navigator.clipboard?.readText().then((text) => v.dispatch(v.state.replaceSelection(text)), () => {}),
      },
      { label: "Select all", hint: isMac() ? "Cmd+A" : "Ctrl+A", run: () => v.dispatch({ selection: EditorSelection.single(0, v.state.doc.length) }) },
      { label: "Comment or uncomment", separated: true, disabled: ro, run: run("comment") },
      { label: "Join lines", disabled: ro, run: run("joinLines") },
      { label: "Toggle case", disabled: ro, run: run("toggleCase") },
    ];
    const line = v.state.doc.lineAt(v.state.selection.main.head).number;
    const commit = marks?.blameAt(v.state, line) ?? null;
    return props.current.menu(items, { line, ...(commit !== null ? { commit } : {}) });
  });

  return (
    <div class="code-editor" ref={(el) => {
      host.current = el;
      menu.node(el);
    }}>
    </div>
  );
}

// A bare editor view with the editor's look, keys and language, for views that
// lay out panes of their own (the merge editor); the caller destroys it.
export function paneView(o: { parent: HTMLElement; text: string; path: string; readOnly: boolean; viewer: boolean; label: string; extensions: Extension[] }): EditorView {
  if (!o.viewer) ensureHelp();
  const base = baseExtensions({ text: o.text, path: o.path, readOnly: o.readOnly, foldGutter: false, viewer: o.viewer, label: o.label, ...(o.viewer ? {} : { helpId: HELP_ID }) });
  const v = new EditorView({ state: EditorState.create({ doc: o.text, extensions: [...base, ...o.extensions] }), parent: o.parent });
  const lang = loadLanguage(o.path);
  lang?.then((l) => v.dom.isConnected && v.dispatch({ effects: languageConf.reconfigure(l) })).catch(() => {});
  if (!o.viewer) withMarks(v, lang, () => v.dom.isConnected);
  return v;
}

// A read-only view of a text with the file's language (other versions, compares).
export function TextViewer({ path, text, label, line }: { path: string; text: string; label: string; line?: number }): JSX.Element {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const v = new EditorView({
      state: EditorState.create({
        doc: text,
        extensions: baseExtensions({ text, path, readOnly: true, foldGutter: false, viewer: true, label }),
      }),
      parent: host.current!,
    });
    if (line !== undefined && line >= 1 && line <= v.state.doc.lines) {
      const at = v.state.doc.line(line).from;
      v.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: "center" }) });
    }
    const lang = loadLanguage(path);
    let alive = true;
    lang?.then((l) => alive && v.dispatch({ effects: languageConf.reconfigure(l) })).catch(() => {});
    return () => {
      alive = false;
      v.destroy();
    };
  }, [path, text, line]);
  return <div class="code-editor is-viewer" ref={host} />;
}
