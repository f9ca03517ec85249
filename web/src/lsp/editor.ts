// The language features in a file's editor: problem marks and the note under
// each line with problems, the hover card, Ctrl or Cmd and click, completion,
// the signature card, inlay hints, the server's folds, and the keys of the
// language operations. Everything the server says goes into text nodes.

import { type Extension, RangeSetBuilder, StateEffect, StateField, type EditorState } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, ViewPlugin, type ViewUpdate, WidgetType, closeHoverTooltips, hoverTooltip, showTooltip, type Tooltip } from "@codemirror/view";
import { autocompletion, type Completion, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import { foldService, indentUnit } from "@codemirror/language";
import type { DeskCore } from "../desk/desk";
import { EDITOR_SHORTCUTS, keyLabel, keyString, shortcutLabel } from "../desk/keys";
import type { FileRef } from "../desk/lsp";
import type { LSPDiagnostic, LSPFold, LSPInlayHint, LSPSignatureHelp } from "../proto.gen";
import { isMac } from "../ui/clipboard";
import { openMenu, type MenuItem } from "../ui/menu";
import { type LanguageClient, clientOf, failureSentence } from "./client";
import { runEditorCommand } from "../editor/input";
import { LANGUAGE_KEYS } from "./keys";
import { flattenMarkup } from "./markup";

export const INLAY_PACE_MS = 400;

interface Ctx {
  desk: DeskCore;
  client: LanguageClient;
  ref: FileRef;
}

const at = (state: EditorState, pos: number) => {
  const l = state.doc.lineAt(pos);
  return { line: l.number - 1, character: pos - l.from };
};

const posOf = (state: EditorState, p: { line: number; character: number }) => {
  const doc = state.doc;
  if (p.line + 1 > doc.lines) return doc.length;
  const l = doc.line(Math.max(1, p.line + 1));
  return Math.min(l.to, l.from + Math.max(0, p.character));
};

function wordAt(state: EditorState, pos: number): string {
  const w = state.wordAt(pos);
  return w === null ? "" : state.sliceDoc(w.from, w.to);
}

function failed(c: Ctx, e: unknown): void {
  c.desk.model.say(failureSentence(e, c.desk.model.machine));
}

// ---- problems ----

const setProblems = StateEffect.define<LSPDiagnostic[]>();

class NoteWidget extends WidgetType {
  constructor(
    readonly text: string,
    readonly severity: number,
  ) {
    super();
  }
  override eq(o: NoteWidget) {
    return o.text === this.text && o.severity === this.severity;
  }
  toDOM() {
    const el = document.createElement("div");
    el.className = `cm-problem-note ${this.severity === 1 ? "is-error" : "is-warning"}`;
    el.textContent = this.text;
    return el;
  }
}

function problemDecorations(state: EditorState, list: readonly LSPDiagnostic[], keys: string): DecorationSet {
  const marks: { from: number; to: number; d: Decoration }[] = [];
  const lines = new Map<number, LSPDiagnostic>();
  for (const p of list) {
    if (p.severity !== 1 && p.severity !== 2) continue;
    let from = posOf(state, p.range.start);
    let to = posOf(state, p.range.end);
    if (to < from) [from, to] = [to, from];
    // A zero-width problem still gets a character to mark.
    if (to === from) {
      if (to < state.doc.lineAt(from).to) to++;
      else if (from > state.doc.lineAt(from).from) from--;
    }
    if (to > from) marks.push({ from, to, d: Decoration.mark({ class: `cm-problem ${p.severity === 1 ? "is-error" : "is-warning"}`, attributes: { title: p.message } }) });
    const line = state.doc.lineAt(from).number;
    const had = lines.get(line);
    if (had === undefined || p.severity < had.severity) lines.set(line, p);
  }
  for (const [line, p] of lines) {
    const first = p.message.split("\n")[0] ?? "";
    marks.push({ from: state.doc.line(line).to, to: state.doc.line(line).to, d: Decoration.widget({ widget: new NoteWidget(`${first} ${keys} for quick fixes`, p.severity), block: true, side: 1 }) });
  }
  marks.sort((a, b) => a.from - b.from || a.to - b.to);
  const b = new RangeSetBuilder<Decoration>();
  for (const m of marks) b.add(m.from, m.to, m.d);
  return b.finish();
}

function problemsField(keys: string) {
  return StateField.define<DecorationSet>({
    create: () => Decoration.none,
    update(v, tr) {
      for (const e of tr.effects) if (e.is(setProblems)) return problemDecorations(tr.state, e.value, keys);
      return tr.docChanged ? v.map(tr.changes) : v;
    },
    provide: (f) => EditorView.decorations.from(f),
  });
}

function followProblems(c: Ctx): Extension {
  return ViewPlugin.fromClass(
    class {
      off: () => void;
      list: readonly LSPDiagnostic[] | undefined;
      gone = false;
      constructor(readonly view: EditorView) {
        this.off = c.desk.lsp.watch(() => this.take());
        queueMicrotask(() => this.take());
      }
      take() {
        if (this.gone) return;
        const list = c.desk.lsp.problemsOf(c.ref);
        if (list === this.list) return;
        this.list = list;
        this.view.dispatch({ effects: setProblems.of(list) });
      }
      destroy() {
        this.gone = true;
        this.off();
      }
    },
  );
}

// ---- the cards ----

function card(parts: { text: string; source?: string; links?: { label: string; keys?: string; run: () => void }[]; signature?: { label: string; bold?: [number, number] } }): HTMLElement {
  const el = document.createElement("div");
  el.className = "cm-lsp-card";
  el.setAttribute("role", "tooltip");
  if (parts.signature !== undefined) {
    const sig = document.createElement("div");
    sig.className = "cm-lsp-signature";
    const { label, bold } = parts.signature;
    if (bold !== undefined && bold[1] > bold[0]) {
      sig.append(label.slice(0, bold[0]));
      const b = document.createElement("strong");
      b.textContent = label.slice(bold[0], bold[1]);
      sig.append(b, label.slice(bold[1]));
    } else sig.textContent = label;
    el.append(sig);
  }
  if (parts.text !== "") {
    const doc = document.createElement("div");
    doc.className = "cm-lsp-doc";
    doc.textContent = parts.text;
    el.append(doc);
  }
  if (parts.source !== undefined && parts.source !== "") {
    const src = document.createElement("div");
    src.className = "cm-lsp-source";
    src.textContent = parts.source;
    el.append(src);
  }
  if (parts.links !== undefined && parts.links.length > 0) {
    const row = document.createElement("div");
    row.className = "cm-lsp-links";
    for (const l of parts.links) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "cm-lsp-link";
      b.textContent = l.keys !== undefined ? `${l.label} (${l.keys})` : l.label;
      b.addEventListener("mousedown", (e) => e.preventDefault());
      b.addEventListener("click", () => l.run());
      row.append(b);
    }
    el.append(row);
  }
  return el;
}

// The keys of an editor shortcut as the keyboard help writes them.
const keysOf = (c: Ctx, id: string) => {
  const s = EDITOR_SHORTCUTS.find((x) => x.id === id);
  if (s === undefined) return shortcutLabel(id, c.desk.settings(), c.desk.o.mac);
  return keyLabel(c.desk.o.mac && s.mac !== undefined ? s.mac : s.keys, c.desk.o.mac);
};

async function hoverCard(c: Ctx, view: EditorView, pos: number): Promise<HTMLElement | undefined> {
  const r = await c.client.ask("lsp.hover", c.ref, at(view.state, pos));
  const text = flattenMarkup(r.text);
  if (text === "") return undefined;
  const go = (id: string) => () => {
    closeCards(view);
    view.dispatch({ selection: { anchor: pos } });
    runLanguageKey(c, view, id);
  };
  const source = (r as { source?: string }).source;
  return card({
    text,
    ...(source !== undefined ? { source } : {}),
    links: [
      { label: "Go to definition", ...optKeys(keysOf(c, "definition")), run: go("definition") },
      { label: "Find usages", ...optKeys(keysOf(c, "usages")), run: go("usages") },
      { label: "Rename", ...optKeys(keysOf(c, "rename")), run: go("rename") },
      { label: "Go to symbol", run: () => c.desk.run("goToSymbol") },
    ],
  });
}

const optKeys = (k: string | undefined) => (k !== undefined ? { keys: k } : {});

// The card asked for by keys (quick documentation, the signature), at the caret until Escape or a move.
const showCard = StateEffect.define<Tooltip | null>();
const cardField = StateField.define<Tooltip | null>({
  create: () => null,
  update(v, tr) {
    for (const e of tr.effects) if (e.is(showCard)) return e.value;
    if (v !== null && (tr.docChanged || tr.selection !== undefined)) return v.pos === tr.state.selection.main.head || tr.docChanged ? v : null;
    return v;
  },
  provide: (f) => showTooltip.from(f),
});

function closeCards(view: EditorView): boolean {
  if (view.state.field(cardField, false) == null) return false;
  view.dispatch({ effects: showCard.of(null) });
  return true;
}

function openCard(view: EditorView, pos: number, dom: HTMLElement): void {
  view.dispatch({ effects: showCard.of({ pos, above: true, create: () => ({ dom }) }) });
}

function signatureCard(h: LSPSignatureHelp): HTMLElement | undefined {
  const s = h.signatures[h.active] ?? h.signatures[0];
  if (s === undefined) return undefined;
  const p = s.params[h.parameter];
  return card({ text: flattenMarkup(s.doc ?? ""), signature: { label: s.label, ...(p !== undefined ? { bold: [p.start, p.end] as [number, number] } : {}) } });
}

async function signature(c: Ctx, view: EditorView): Promise<void> {
  const pos = view.state.selection.main.head;
  const r = await c.client.ask("lsp.signatureHelp", c.ref, at(view.state, pos));
  const dom = signatureCard(r);
  if (dom === undefined) closeCards(view);
  else if (view.state.selection.main.head === pos) openCard(view, pos, dom);
}

// ---- completion ----

function completionSource(c: Ctx) {
  return async (cx: CompletionContext): Promise<CompletionResult | null> => {
    const before = cx.matchBefore(/[\w$]*$/);
    const prev = cx.state.sliceDoc(Math.max(0, cx.pos - 1), cx.pos);
    if (!cx.explicit && (before === null || before.from === before.to) && prev !== ".") return null;
    const r = await c.client.ask("lsp.completion", c.ref, at(cx.state, cx.pos));
    if (cx.aborted) return null;
    const from = before?.from ?? cx.pos;
    const options: Completion[] = r.items.map((it) => ({
      label: it.label,
      ...(it.detail !== undefined && it.detail !== "" ? { detail: it.detail } : {}),
      info: async () => {
        let doc = it.doc ?? "";
        if (doc === "" && it.resolve !== undefined && r.list !== undefined) {
          const d = await c.client.ask("lsp.completionDoc", c.ref, { list: r.list, item: it.resolve }).catch(() => undefined);
          doc = d?.doc ?? "";
        }
        if (doc === "") return null;
        const el = document.createElement("div");
        el.className = "cm-lsp-doc";
        el.textContent = flattenMarkup(doc);
        return el;
      },
      apply: (view, _done, _from, to) => {
        const text = it.edit?.newText ?? (it.text !== "" ? it.text : it.label);
        const start = it.edit != null ? Math.min(posOf(view.state, it.edit.range.start), to) : from;
        view.dispatch({ changes: { from: Math.min(start, to), to, insert: text }, selection: { anchor: Math.min(start, to) + text.length }, userEvent: "input.complete" });
      },
    }));
    return { from, options, filter: true, ...(r.incomplete ? {} : { validFor: /^[\w$]*$/ }) };
  };
}

// ---- inlay hints ----

const setHints = StateEffect.define<DecorationSet>();

class HintWidget extends WidgetType {
  constructor(readonly text: string) {
    super();
  }
  override eq(o: HintWidget) {
    return o.text === this.text;
  }
  toDOM() {
    const el = document.createElement("span");
    el.className = "cm-inlay-hint";
    el.textContent = this.text;
    el.setAttribute("aria-hidden", "true");
    return el;
  }
  override ignoreEvent() {
    return true;
  }
}

const hintsField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(v, tr) {
    for (const e of tr.effects) if (e.is(setHints)) return e.value;
    return tr.docChanged ? v.map(tr.changes) : v;
  },
  provide: (f) => EditorView.decorations.from(f),
});

function hintDecorations(state: EditorState, hints: readonly LSPInlayHint[]): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  const placed = hints.map((h) => ({ pos: posOf(state, h.position), h })).sort((a, b2) => a.pos - b2.pos);
  for (const { pos, h } of placed) b.add(pos, pos, Decoration.widget({ widget: new HintWidget(`${h.padLeft ? " " : ""}${h.label}${h.padRight ? " " : ""}`), side: 1 }));
  return b.finish();
}

function inlayHints(c: Ctx): Extension {
  return ViewPlugin.fromClass(
    class {
      timer: ReturnType<typeof setTimeout> | undefined;
      seq = 0;
      constructor(readonly view: EditorView) {
        queueMicrotask(() => this.ask());
      }
      update(u: ViewUpdate) {
        if (!u.docChanged && !u.viewportChanged) return;
        clearTimeout(this.timer);
        this.timer = setTimeout(() => this.ask(), INLAY_PACE_MS);
      }
      async ask() {
        if (!c.desk.settings().editor.inlayHints) return;
        const seq = ++this.seq;
        const { from, to } = this.view.viewport;
        const state = this.view.state;
        try {
          const r = await c.client.ask("lsp.inlayHints", c.ref, { range: { start: at(state, from), end: at(state, to) } });
          // Only the newest answer, on the text it was asked for.
          if (seq !== this.seq || this.view.state.doc !== state.doc) return;
          this.view.dispatch({ effects: setHints.of(hintDecorations(state, r.hints)) });
        } catch {
          /* no hints */
        }
      }
      destroy() {
        clearTimeout(this.timer);
        this.seq++;
      }
    },
  );
}

// ---- folds ----

function serverFolds(c: Ctx): Extension {
  let folds: LSPFold[] | undefined;
  let asked: unknown;
  const plugin = ViewPlugin.fromClass(
    class {
      timer: ReturnType<typeof setTimeout> | undefined;
      constructor() {
        this.ask();
      }
      update(u: ViewUpdate) {
        if (!u.docChanged) return;
        clearTimeout(this.timer);
        this.timer = setTimeout(() => this.ask(), 1000);
      }
      ask() {
        const mine = (asked = {});
        c.client
          .ask("lsp.folds", c.ref)
          .then((r) => {
            if (asked === mine) folds = r.folds;
          })
          .catch(() => {});
      }
      destroy() {
        clearTimeout(this.timer);
      }
    },
  );
  return [
    plugin,
    foldService.of((state, from) => {
      if (folds === undefined || folds.length === 0) return null;
      const line = state.doc.lineAt(from).number - 1;
      const f = folds.find((x) => x.startLine === line && x.endLine > line);
      if (f === undefined || f.endLine + 1 > state.doc.lines) return null;
      return { from: state.doc.line(line + 1).to, to: state.doc.line(f.endLine + 1).to };
    }),
  ];
}

// ---- the language operations ----

function problemAtCaret(c: Ctx, view: EditorView): LSPDiagnostic | undefined {
  const state = view.state;
  const head = state.selection.main.head;
  const list = c.desk.lsp.problemsOf(c.ref);
  const inside = list.find((p) => posOf(state, p.range.start) <= head && head <= posOf(state, p.range.end));
  if (inside !== undefined) return inside;
  const line = state.doc.lineAt(head).number - 1;
  return list.filter((p) => p.range.start.line === line).sort((a, b) => a.range.start.character - b.range.start.character)[0];
}

async function actionsMenu(c: Ctx, view: EditorView, refactor: boolean): Promise<void> {
  const state = view.state;
  const sel = state.selection.main;
  const p = refactor ? undefined : problemAtCaret(c, view);
  const range = p !== undefined ? p.range : { start: at(state, sel.from), end: at(state, sel.to) };
  const r = await c.client.ask("lsp.codeActions", c.ref, { range }, true);
  const offered = c.client.offered();
  const actions = refactor ? r.actions.filter((a) => a.kind === "refactor" || (a.kind ?? "").startsWith("refactor.")) : r.actions;
  const title = refactor ? "Refactorings" : "Quick fixes";
  const items: MenuItem[] =
    actions.length === 0
      ? [{ label: refactor ? "No refactorings here" : "No quick fixes here", disabled: true, run: () => {} }]
      : actions.map((a) => ({
          label: a.title,
          run: () =>
            void c.client
              .plan(c.ref, a, offered)
              .then((planned) => c.client.apply(c.ref, planned))
              .catch((e) => failed(c, e)),
        }));
  const coords = view.coordsAtPos(sel.head);
  openMenu({ items, label: title, ...(coords !== null ? { at: { x: coords.left, y: coords.bottom } } : { anchor: view.contentDOM }) });
}

async function organizeImports(c: Ctx, view: EditorView): Promise<void> {
  const doc = view.state.doc;
  const end = at(view.state, doc.length);
  const r = await c.client.ask("lsp.codeActions", c.ref, { range: { start: { line: 0, character: 0 }, end } }, true);
  const offered = c.client.offered();
  const a = r.actions.find((x) => (x.kind ?? "") === "source.organizeImports" || (x.kind ?? "").startsWith("source.organizeImports."));
  if (a === undefined || a.files.every((f) => f.edits.length === 0)) {
    c.desk.model.say("Nothing to change in the imports.");
    return;
  }
  const planned = await c.client.plan(c.ref, a, offered);
  await c.client.apply(c.ref, planned);
}

// Edits for the selection or the whole file, made in the editor.
export async function format(c: Ctx, view: EditorView, whole = false): Promise<void> {
  const state = view.state;
  const unit = state.facet(indentUnit);
  const sel = state.selection.main;
  const range = !whole && !sel.empty ? { range: { start: at(state, sel.from), end: at(state, sel.to) } } : {};
  const r = await c.client.ask("lsp.format", c.ref, { tabSize: unit === "\t" ? state.tabSize : unit.length, insertSpaces: unit !== "\t", ...range }, true);
  if (view.state.doc !== state.doc) return; // typed meanwhile: the edits no longer fit
  const changes = r.edits.map((e) => ({ from: posOf(state, e.range.start), to: posOf(state, e.range.end), insert: e.newText.replace(/\r\n|\r|\n/g, state.lineBreak) }));
  if (changes.length > 0) view.dispatch({ changes, userEvent: "input.format" });
}

// Extend and shrink by the server's selection ranges; the editor's own steps where it has none.
const steps = new WeakMap<EditorView, { from: number; to: number; was: { anchor: number; head: number } }[]>();

async function extendByServer(c: Ctx, view: EditorView): Promise<void> {
  const state = view.state;
  const sel = state.selection.main;
  const r = await c.client.ask("lsp.selectionRanges", c.ref, at(state, sel.head)).catch(() => ({ ranges: [] }));
  if (view.state.doc !== state.doc || view.state.selection.main.from !== sel.from || view.state.selection.main.to !== sel.to) return;
  const next = r.ranges
    .map((x) => ({ from: posOf(state, x.start), to: posOf(state, x.end) }))
    .filter((x) => x.from <= sel.from && x.to >= sel.to && x.to - x.from > sel.to - sel.from)
    .sort((a, b) => a.to - a.from - (b.to - b.from))[0];
  if (next === undefined) {
    runEditorCommand(view, "extendSelection");
    return;
  }
  const list = steps.get(view) ?? [];
  list.push({ ...next, was: { anchor: sel.anchor, head: sel.head } });
  steps.set(view, list);
  view.dispatch({ selection: { anchor: next.from, head: next.to } });
}

function shrinkByServer(view: EditorView): void {
  const list = steps.get(view);
  const last = list?.at(-1);
  const sel = view.state.selection.main;
  if (list === undefined || last === undefined || last.from !== sel.from || last.to !== sel.to) {
    steps.delete(view);
    runEditorCommand(view, "shrinkSelection");
    return;
  }
  list.pop();
  view.dispatch({ selection: last.was });
}

function runLanguageKey(c: Ctx, view: EditorView, id: string): boolean {
  const state = view.state;
  const pos = state.selection.main.head;
  const here = at(state, pos);
  const word = wordAt(state, pos);
  const go = (p: Promise<unknown>) => void p.catch((e) => failed(c, e));
  switch (id) {
    case "definition":
      go(c.client.locations("definitions", c.ref, here, word));
      return true;
    case "implementation":
      go(c.client.locations("implementations", c.ref, here, word));
      return true;
    case "typeDefinition":
      go(c.client.locations("typeDefinitions", c.ref, here, word));
      return true;
    case "usages":
      go(c.client.locations(undefined, c.ref, here, word));
      return true;
    case "callHierarchy":
      go(c.client.hierarchy("callers", c.ref, here));
      return true;
    case "typeHierarchy":
      go(c.client.hierarchy("supertypes", c.ref, here));
      return true;
    case "quickDoc":
      go(
        hoverCard(c, view, pos).then((dom) => {
          if (dom !== undefined) openCard(view, pos, dom);
        }),
      );
      return true;
    case "signatureHelp":
      go(signature(c, view));
      return true;
    case "rename":
      if (state.readOnly) return true;
      go(c.client.rename(c.ref, here, word));
      return true;
    case "quickFix":
      go(actionsMenu(c, view, false));
      return true;
    case "refactorThis":
      go(actionsMenu(c, view, true));
      return true;
    case "organizeImports":
      if (!state.readOnly) go(organizeImports(c, view));
      return true;
    case "format":
      if (!state.readOnly) go(format(c, view));
      return true;
    case "extendSelection":
      go(extendByServer(c, view));
      return true;
    case "shrinkSelection":
      shrinkByServer(view);
      return true;
    case "nextProblem":
    case "previousProblem": {
      const list = c.desk.lsp.problemsOf(c.ref).map((p) => posOf(state, p.range.start)).sort((a, b) => a - b);
      if (list.length === 0) return true;
      const next = id === "nextProblem" ? (list.find((p) => p > pos) ?? list[0]!) : ([...list].reverse().find((p) => p < pos) ?? list[list.length - 1]!);
      view.dispatch({ selection: { anchor: next }, scrollIntoView: true });
      return true;
    }
  }
  return false;
}


function languageKeys(c: Ctx, e: KeyboardEvent, view: EditorView): boolean {
  if (e.key === "Escape") {
    const cards = closeCards(view);
    if (view.state.field(cardField, false) === null && document.querySelector(".cm-tooltip-hover") !== null) {
      view.dispatch({ effects: closeHoverTooltips });
      return true;
    }
    if (cards) return true;
  }
  const keys = keyString(e, isMac());
  if (keys === undefined) return false;
  const mac = isMac();
  for (const s of EDITOR_SHORTCUTS) {
    if (!LANGUAGE_KEYS.includes(s.id) && s.id !== "extendSelection" && s.id !== "shrinkSelection") continue;
    if ((mac && s.mac !== undefined ? s.mac : s.keys) !== keys && s.also !== keys) continue;
    if (runLanguageKey(c, view, s.id)) {
      e.preventDefault();
      return true;
    }
  }
  return false;
}

// Every language feature of one file's editor.
export function languageFeatures(desk: DeskCore, ref: FileRef): Extension {
  const c: Ctx = { desk, client: clientOf(desk), ref };
  const quickKeys = keysOf(c, "quickFix") ?? "";
  return [
    problemsField(quickKeys),
    followProblems(c),
    cardField,
    hintsField,
    inlayHints(c),
    serverFolds(c),
    hoverTooltip(async (view, pos) => {
      const dom = await hoverCard(c, view, pos).catch(() => undefined);
      return dom === undefined ? null : { pos, above: true, create: () => ({ dom }) };
    }, { hoverTime: 400 }),
    autocompletion({ override: [completionSource(c)], activateOnTyping: true }),
    EditorView.domEventHandlers({
      keydown: (e, view) => languageKeys(c, e, view),
      mousedown: (e, view) => {
        if (e.button !== 0 || !(isMac() ? e.metaKey : e.ctrlKey)) return false;
        const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
        if (pos === null) return false;
        e.preventDefault();
        view.dispatch({ selection: { anchor: pos } });
        runLanguageKey(c, view, "definition");
        return true;
      },
    }),
    EditorView.inputHandler.of((view, _from, _to, text) => {
      if (text === "(" || text === ",") setTimeout(() => void signature(c, view).catch(() => {}), 0);
      else if (text === ")") setTimeout(() => closeCards(view), 0);
      return false;
    }),
    lspTheme,
  ];
}

const lspTheme = EditorView.theme({
  ".cm-problem.is-error": { textDecoration: "underline wavy var(--danger)", textDecorationSkipInk: "none", textUnderlineOffset: "3px" },
  ".cm-problem.is-warning": { textDecoration: "underline wavy var(--warn)", textDecorationSkipInk: "none", textUnderlineOffset: "3px" },
  ".cm-problem-note": { fontFamily: "var(--font-ui)", fontSize: "12px", padding: "1px 8px 2px 12px", borderLeft: "3px solid", whiteSpace: "pre-wrap" },
  ".cm-problem-note.is-error": { color: "var(--danger)", borderColor: "var(--danger)", backgroundColor: "rgba(255,90,90,0.08)" },
  ".cm-problem-note.is-warning": { color: "var(--warn)", borderColor: "var(--warn)", backgroundColor: "rgba(255,203,107,0.08)" },
  ".cm-inlay-hint": { color: "var(--fg-muted)", backgroundColor: "rgba(255,255,255,0.06)", borderRadius: "3px", padding: "0 2px", fontSize: "0.9em" },
  ".cm-tooltip:has(.cm-lsp-card)": { border: "none", background: "transparent" },
  ".cm-lsp-card": {
    maxWidth: "min(560px, 90vw)",
    maxHeight: "320px",
    overflow: "auto",
    padding: "8px 10px",
    backgroundColor: "var(--bg-raised)",
    color: "var(--fg)",
    border: "1px solid var(--line)",
    borderRadius: "6px",
    boxShadow: "0 4px 16px rgba(0,0,0,0.4)",
    fontFamily: "var(--font-ui)",
    fontSize: "13px",
  },
  ".cm-lsp-signature": { fontFamily: "var(--font-code)", marginBottom: "4px", whiteSpace: "pre-wrap" },
  ".cm-lsp-doc": { whiteSpace: "pre-wrap", lineHeight: "1.45" },
  ".cm-lsp-source": { color: "var(--fg-muted)", fontSize: "12px", marginTop: "6px" },
  ".cm-lsp-links": { display: "flex", flexWrap: "wrap", gap: "4px 12px", marginTop: "8px", borderTop: "1px solid var(--line)", paddingTop: "6px" },
  ".cm-lsp-link": { background: "none", border: "none", padding: "0", color: "var(--accent-text)", cursor: "pointer", font: "inherit", fontSize: "12px" },
  ".cm-lsp-link:hover, .cm-lsp-link:focus-visible": { textDecoration: "underline" },
});

export type { Ctx as LanguageContext };
