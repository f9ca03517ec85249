// The three-pane merge editor: one side of each conflict on the left, the
// other on the right, and the file itself, editable, between them. Each block
// is marked in all three panes (the current one more strongly); a gutter
// beside each block's first line takes a side; scrolling one pane scrolls the
// others to the matching line.

import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { EditorSelection, type Extension, RangeSetBuilder, StateEffect, StateField } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, GutterMarker, gutter } from "@codemirror/view";
import { paneView } from "../editor/codeeditor";
import { type ConflictBlock, type SideNames, type Span, type Take, blockAt, cap, matchLine, parseConflicts, resultSpans, sidePane, takenText } from "./conflicts";
import "../theme/views.css";

export interface MergeControl {
  take(i: number, take: Take): boolean;
  go(i: number): void;
  // The line of the result's cursor.
  cursorLine(): number;
}

export interface MergeEditorProps {
  path: string;
  text: string;
  revision: number;
  readOnly: boolean;
  names: SideNames;
  current: number;
  onChange: (text: string) => void;
  onCurrent: (i: number) => void;
  onTake: (i: number, take: Take) => void;
  control: (c: MergeControl | null) => void;
}

const setCurrent = StateEffect.define<number>();
const setSpans = StateEffect.define<Span[]>();

const currentField = StateField.define<number>({
  create: () => 0,
  update: (v, tr) => tr.effects.reduce((acc, e) => (e.is(setCurrent) ? e.value : acc), v),
});

// The result's blocks, parsed again on each change of its text.
const blocksField = StateField.define<ConflictBlock[]>({
  create: (s) => parseConflicts(s.sliceDoc()),
  update: (v, tr) => (tr.docChanged ? parseConflicts(tr.state.sliceDoc()) : v),
});

// A side pane's spans, handed in with its text.
const spansField = StateField.define<Span[]>({
  create: () => [],
  update: (v, tr) => tr.effects.reduce((acc, e) => (e.is(setSpans) ? e.value : acc), v),
});

const blockLine = Decoration.line({ class: "mg-block" });
const currentLine = Decoration.line({ class: "mg-block mg-current" });

function lineDecorations(spans: readonly Span[], current: number, doc: EditorView["state"]["doc"]): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  spans.forEach((s, i) => {
    for (let n = s.line; n < s.line + s.lines && n <= doc.lines; n++) b.add(doc.line(n).from, doc.line(n).from, i === current ? currentLine : blockLine);
  });
  return b.finish();
}

const resultMarks = EditorView.decorations.compute([blocksField, currentField, "doc"], (s) => lineDecorations(resultSpans(s.field(blocksField)), s.field(currentField), s.doc));
const sideMarks = EditorView.decorations.compute([spansField, currentField, "doc"], (s) => lineDecorations(s.field(spansField), s.field(currentField), s.doc));

// The takes of the result's gutter reach the component through its view.
const takers = new WeakMap<EditorView, { names: SideNames; take: (i: number, t: Take) => void }>();

class TakeMarker extends GutterMarker {
  constructor(
    readonly i: number,
    readonly ambiguous: boolean,
    readonly names: string,
  ) {
    super();
  }
  override eq(o: TakeMarker): boolean {
    return o.i === this.i && o.ambiguous === this.ambiguous && o.names === this.names;
  }
  override toDOM(view: EditorView): Node {
    const t = takers.get(view);
    const box = document.createElement("span");
    box.className = "mg-takes";
    const n = this.i + 1;
    const ours = t?.names.ours ?? "your side";
    const theirs = t?.names.theirs ?? "their side";
    for (const [sign, take, label] of [
      ["»", "ours", `Take ${ours} for conflict ${n}`],
      ["+", "both", `Keep both for conflict ${n}`],
      ["«", "theirs", `Take ${theirs} for conflict ${n}`],
    ] as const) {
      const btn = document.createElement("button");
      btn.type = "button";
      btn.className = "mg-take";
      // The gutter is hidden from assistive technology; the banner's buttons take by keyboard.
      btn.tabIndex = -1;
      btn.textContent = sign;
      btn.setAttribute("aria-label", label);
      btn.title = this.ambiguous ? "A line of ======= makes the sides unclear: edit the result by hand" : label;
      if (this.ambiguous) btn.setAttribute("aria-disabled", "true");
      btn.addEventListener("mousedown", (e) => e.preventDefault());
      btn.addEventListener("click", (e) => {
        e.preventDefault();
        if (!this.ambiguous) takers.get(view)?.take(this.i, take);
      });
      box.appendChild(btn);
    }
    return box;
  }
}

const takeGutter = gutter({
  class: "mg-gutter",
  markers: (view) => {
    const names = takers.get(view)?.names;
    const key = `${names?.ours ?? ""}\n${names?.theirs ?? ""}`;
    const b = new RangeSetBuilder<GutterMarker>();
    const doc = view.state.doc;
    view.state.field(blocksField).forEach((blk, i) => {
      if (blk.line <= doc.lines) b.add(doc.line(blk.line).from, doc.line(blk.line).from, new TakeMarker(i, blk.ambiguous, key));
    });
    return b.finish();
  },
  initialSpacer: () => new TakeMarker(0, false, ""),
});

// Replaces a block of the result with a side; false when the take cannot act.
function takeIn(view: EditorView, i: number, take: Take): boolean {
  const blk = view.state.field(blocksField)[i];
  if (blk === undefined) return false;
  let insert = takenText(blk, take);
  if (insert === undefined) return false;
  const doc = view.state.doc;
  const from = doc.line(blk.line).from;
  const last = doc.line(Math.min(blk.endLine, doc.lines));
  const to = blk.endLine < doc.lines ? doc.line(blk.endLine + 1).from : last.to;
  if (blk.endLine >= doc.lines) insert = insert.replace(/\r?\n$/, "");
  view.dispatch({ changes: { from, to, insert }, selection: EditorSelection.cursor(from), userEvent: "input.take", scrollIntoView: true });
  return true;
}

function replaceDoc(v: EditorView, text: string, effects: StateEffect<unknown>[] = []): void {
  if (v.state.sliceDoc() === text) {
    if (effects.length > 0) v.dispatch({ effects });
    return;
  }
  v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text }, effects });
}

function topLine(v: EditorView): number {
  const block = v.lineBlockAtHeight(v.scrollDOM.scrollTop);
  return v.state.doc.lineAt(block.from).number;
}

function scrollToLine(v: EditorView, line: number): void {
  const doc = v.state.doc;
  const l = doc.line(Math.max(1, Math.min(line, doc.lines)));
  v.scrollDOM.scrollTop = v.lineBlockAt(l.from).top;
}

export function MergeEditor(p: MergeEditorProps): JSX.Element {
  const hosts = [useRef<HTMLDivElement>(null), useRef<HTMLDivElement>(null), useRef<HTMLDivElement>(null)];
  const views = useRef<EditorView[]>([]);
  const props = useRef(p);
  props.current = p;
  const spans = useRef<{ ours: Span[]; theirs: Span[] }>({ ours: [], theirs: [] });

  // The side panes follow the result.
  const sync = (text: string) => {
    const [left, mid, right] = views.current;
    if (left === undefined || mid === undefined || right === undefined) return;
    const blocks = mid.state.field(blocksField);
    const ours = sidePane(text, blocks, "ours");
    const theirs = sidePane(text, blocks, "theirs");
    spans.current = { ours: ours.spans, theirs: theirs.spans };
    replaceDoc(left, ours.text, [setSpans.of(ours.spans)]);
    replaceDoc(right, theirs.text, [setSpans.of(theirs.spans)]);
  };

  useEffect(() => {
    const extra: Extension[] = [
      blocksField,
      currentField,
      resultMarks,
      takeGutter,
      EditorView.updateListener.of((u) => {
        if (u.docChanged) {
          const text = u.state.sliceDoc();
          props.current.onChange(text);
          sync(text);
        }
        if (u.selectionSet || u.docChanged) {
          const line = u.state.doc.lineAt(u.state.selection.main.head).number;
          const i = blockAt(u.state.field(blocksField), line);
          if (i >= 0 && i !== u.state.field(currentField)) props.current.onCurrent(i);
        }
      }),
    ];
    const side = [spansField, currentField, sideMarks];
    const left = paneView({ parent: hosts[0]!.current!, text: "", path: p.path, readOnly: true, viewer: true, label: cap(p.names.ours), extensions: side });
    const mid = paneView({ parent: hosts[1]!.current!, text: p.text, path: p.path, readOnly: p.readOnly, viewer: false, label: "Result", extensions: extra });
    const right = paneView({ parent: hosts[2]!.current!, text: "", path: p.path, readOnly: true, viewer: true, label: cap(p.names.theirs), extensions: side });
    views.current = [left, mid, right];
    takers.set(mid, { names: p.names, take: (i, t) => props.current.onTake(i, t) });
    sync(p.text);

    // Scrolling one pane scrolls the others; the panes it moved do not answer back.
    let driver: EditorView | undefined;
    let release = 0;
    const spansOf = (v: EditorView) => (v === mid ? resultSpans(mid.state.field(blocksField)) : v === left ? spans.current.ours : spans.current.theirs);
    const offs = views.current.map((v) => {
      const on = () => {
        if (driver !== undefined && driver !== v) return;
        driver = v;
        cancelAnimationFrame(release);
        const line = topLine(v);
        for (const o of views.current) if (o !== v) scrollToLine(o, matchLine(line, spansOf(v), spansOf(o)));
        release = requestAnimationFrame(() => (driver = undefined));
      };
      v.scrollDOM.addEventListener("scroll", on, { passive: true });
      return () => v.scrollDOM.removeEventListener("scroll", on);
    });

    p.control({
      take: (i, t) => takeIn(mid, i, t),
      go: (i) => {
        const blk = mid.state.field(blocksField)[i];
        if (blk === undefined) return;
        const pos = mid.state.doc.line(Math.min(blk.line, mid.state.doc.lines)).from;
        mid.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: "center" }) });
        mid.focus();
      },
      cursorLine: () => mid.state.doc.lineAt(mid.state.selection.main.head).number,
    });
    return () => {
      p.control(null);
      cancelAnimationFrame(release);
      for (const off of offs) off();
      for (const v of views.current) v.destroy();
      views.current = [];
    };
  }, [p.path]);

  // A text replaced from outside the editor.
  useEffect(() => {
    const mid = views.current[1];
    if (mid !== undefined && mid.state.sliceDoc() !== p.text) replaceDoc(mid, p.text);
  }, [p.revision]);

  useEffect(() => {
    for (const v of views.current) v.dispatch({ effects: setCurrent.of(p.current) });
  }, [p.current]);

  useEffect(() => {
    const mid = views.current[1];
    if (mid === undefined) return;
    takers.set(mid, { names: p.names, take: (i, t) => props.current.onTake(i, t) });
    // The gutter's labels name the sides: a no-op change redraws them.
    mid.dispatch({ effects: setCurrent.of(mid.state.field(currentField)) });
  }, [p.names.ours, p.names.theirs]);

  return (
    <div class="mg-panes">
      <section class="mg-pane" aria-label={cap(p.names.ours)}>
        <h3 class="side-title">{cap(p.names.ours)}</h3>
        <div class="code-editor" ref={hosts[0]} />
      </section>
      <section class="mg-pane mg-result" aria-label="Result, editable">
        <h3 class="side-title">Result, editable</h3>
        <div class="code-editor" ref={hosts[1]} />
      </section>
      <section class="mg-pane" aria-label={cap(p.names.theirs)}>
        <h3 class="side-title">{cap(p.names.theirs)}</h3>
        <div class="code-editor" ref={hosts[2]} />
      </section>
    </div>
  );
}

