// One hunk of a diff in CodeMirror: side by side (a merge view, old left, new
// right) or inline (the new text with the removed lines struck through above
// their place), coloured by the file's language. Git's rows are the diff: the
// views are told its changes and match no lines of their own. Line numbers are
// the file's; a changed line's sign can be a pick toggle and a line number a
// comment anchor; what a caller puts under a line (comment threads) is
// rendered there by Preact.

import { Component, type ComponentChildren, type JSX, render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Compartment, EditorState, type Extension, type Range, StateEffect, StateField } from "@codemirror/state";
import { type BlockInfo, BlockType, Decoration, type DecorationSet, EditorView, type PluginValue, ViewPlugin, type ViewUpdate, WidgetType } from "@codemirror/view";
import { Change, MergeView, unifiedMergeView } from "@codemirror/merge";
import { codeColours, loadLanguage } from "../editor/languages";
import { type DiffRow, type Hunk, hunkTexts, lineKey } from "./diff";
import "../theme/views.css";

type Which = "old" | "new";

export interface DiffViewProps {
  path: string; // for the language
  hunk: Hunk;
  split: boolean;
  label: string;
  // Changed lines' signs as pick toggles, when the hunk has actions.
  picked?: ReadonlySet<string>;
  onPick?: (key: string, shift: boolean) => void;
  // A line number as a comment anchor: its label and whether it is in the draft, or undefined for a plain number.
  anchor?: (r: DiffRow, which: Which) => { label: string; id: string; drafting: boolean } | undefined;
  onAnchor?: (r: DiffRow, shift: boolean) => void;
  // What stands under a line, or null.
  below?: (r: DiffRow) => JSX.Element | null;
}

// What the gutters and line marks are drawn from; replaced whole on each render.
interface Look {
  picked: ReadonlySet<string>;
  picking: boolean;
  anchors: Map<DiffRow, { label: string; id: string; drafting: boolean }>;
  belowRows: Set<DiffRow>;
}

const setLook = StateEffect.define<Look>();
const noLook: Look = { picked: new Set(), picking: false, anchors: new Map(), belowRows: new Set() };
const lookField = StateField.define<Look>({
  create: () => noLook,
  update: (v, tr) => tr.effects.reduce((l, e) => (e.is(setLook) ? e.value : l), v),
});
const sameAnchor = (a: { label: string; id: string; drafting: boolean } | undefined, b: { label: string; id: string; drafting: boolean }) =>
  a !== undefined && a.id === b.id && a.label === b.label && a.drafting === b.drafting;

function sameLook(a: Look, b: Look): boolean {
  if (a.picking !== b.picking || a.picked.size !== b.picked.size || a.anchors.size !== b.anchors.size || a.belowRows.size !== b.belowRows.size) return false;
  for (const k of b.picked) if (!a.picked.has(k)) return false;
  for (const r of b.belowRows) if (!a.belowRows.has(r)) return false;
  for (const [r, x] of b.anchors) if (!sameAnchor(a.anchors.get(r), x)) return false;
  return true;
}

const looked = (u: { transactions: readonly { effects: readonly StateEffect<unknown>[] }[] }) => u.transactions.some((tr) => tr.effects.some((e) => e.is(setLook)));

interface Hooks {
  pick(key: string, shift: boolean): void;
  anchor(r: DiffRow, shift: boolean): void;
  slot(r: DiffRow): HTMLElement;
}

const signOf = (r: DiffRow) => (r.kind === "add" ? "+" : r.kind === "del" ? "−" : " ");

// The gutters' buttons are made once and then told which line they are for,
// so a scroll retells a button rather than making another.
function button(): HTMLElement {
  const b = document.createElement("button");
  b.type = "button";
  b.appendChild(document.createTextNode(""));
  return b;
}

function setText(b: HTMLElement, text: string): void {
  const t = b.firstChild as Text;
  if (t.data !== text) t.data = text;
}

function setPick(b: HTMLElement, r: DiffRow, look: Look, hooks: Hooks): HTMLElement {
  const k = lineKey(r);
  b.className = "diff-pick";
  setText(b, signOf(r));
  b.dataset.key = k;
  b.setAttribute("aria-pressed", String(look.picked.has(k)));
  b.setAttribute("aria-label", r.kind === "add" ? `Added line ${r.new}` : `Removed line ${r.old}`);
  b.title = "Pick this line for the hunk's action. Shift picks every line from the last one picked.";
  b.onclick = (e) => hooks.pick(k, e.shiftKey);
  // Space picks on its press, not on the click its release makes: a redraw
  // between the two (after a quick earlier pick) would lose the release.
  b.onkeydown = (e) => {
    if (e.key === " " && !e.repeat) {
      e.preventDefault();
      hooks.pick(k, e.shiftKey);
    }
  };
  return b;
}

function setAnchor(b: HTMLElement, r: DiffRow, n: number, a: { label: string; id: string; drafting: boolean }, hooks: Hooks): HTMLElement {
  b.className = `diff-anchor${a.drafting ? " is-drafting" : ""}`;
  b.dataset.anchor = a.id;
  b.setAttribute("aria-label", a.label);
  b.title = "Comment on this line. Shift-click another to comment on the lines between.";
  setText(b, String(n));
  b.onclick = (e) => hooks.anchor(r, e.shiftKey);
  return b;
}

const pickButton = (r: DiffRow, look: Look, hooks: Hooks) => setPick(button(), r, look, hooks);
const anchorButton = (r: DiffRow, n: number, a: { label: string; id: string; drafting: boolean }, hooks: Hooks) => setAnchor(button(), r, n, a, hooks);

// The slot under a line where the caller's content is rendered.
class SlotWidget extends WidgetType {
  constructor(
    readonly r: DiffRow,
    readonly hooks: Hooks,
  ) {
    super();
  }
  override eq(o: SlotWidget): boolean {
    return o.r === this.r;
  }
  override toDOM(): HTMLElement {
    return this.hooks.slot(this.r);
  }
  override destroy(): void {}
  override ignoreEvent(): boolean {
    return true;
  }
}

const rowLine: Record<string, Decoration> = {
  add: Decoration.line({ class: "diff-row diff-text cell-add is-add" }),
  del: Decoration.line({ class: "diff-row diff-text cell-del is-del" }),
};
const pickedLine: Record<string, Decoration> = {
  add: Decoration.line({ class: "diff-row diff-text cell-add is-add is-picked" }),
  del: Decoration.line({ class: "diff-row diff-text cell-del is-del is-picked" }),
};

const tailLine = Decoration.line({ class: "diff-tail" });

// Row classes, picks and the slots under lines, for one side's rows.
// With `removed` (the inline view), the slots of removed lines stand after
// their struck-through run, before the line that follows it.
function rowMarks(rows: readonly DiffRow[], hooks: Hooks, removed: readonly { at: number; rows: DiffRow[] }[] = []): Extension {
  return EditorView.decorations.compute([lookField], (state): DecorationSet => {
    const look = state.field(lookField);
    const out: Range<Decoration>[] = [];
    for (let i = 0; i < rows.length && i < state.doc.lines; i++) {
      const r = rows[i]!;
      const line = state.doc.line(i + 1);
      // Changed lines only: context lines need no mark, and a plain line is cheaper to draw.
      if (r.kind !== "context") out.push((look.picked.has(lineKey(r)) ? pickedLine : rowLine)[r.kind]!.range(line.from));
      if (look.belowRows.has(r)) out.push(Decoration.widget({ widget: new SlotWidget(r, hooks), block: true, side: 1 }).range(line.to));
    }
    // After the run's own widget (side -1) at the same place.
    for (const run of removed)
      for (const r of run.rows)
        if (look.belowRows.has(r)) out.push(Decoration.widget({ widget: new SlotWidget(r, hooks), block: true, side: -0.5 }).range(Math.min(run.at, state.doc.length)));
    // The empty line after the last row's line break takes no room.
    if (state.doc.lines > rows.length) out.push(tailLine.range(state.doc.length));
    return Decoration.set(out, true);
  });
}

// A line's gutters: its numbers (old, new or both), each in a column of its
// own, then its sign. Drawn here rather than by CodeMirror's gutters, which
// keep an element a line and give each one new content as the view scrolls
// (twice a plain editor's work in the split view): a run of plain lines is one
// element whose text is rewritten in place, and only buttons (picks, comment
// anchors) stand in elements of their own.

// What a column shows on a row: its text, or a button, told what to show by
// set, and the key of what it shows.
type Cell = string | { key: string; set: (b: HTMLElement) => void };

interface Column {
  cls: string;
  spacer: string; // as wide as the widest cell
  cell: (r: DiffRow, look: Look) => Cell;
}

// A piece of a column as drawn: a run of lines of text, or one button's line.
interface Piece {
  above: number;
  height: number;
  lines: number;
  text: string[];
  row: DiffRow;
  button?: { key: string; set: (b: HTMLElement) => void };
}

interface Drawn {
  el: HTMLElement;
  row: DiffRow;
  key: string | undefined; // a button's
  above: number;
  height: number;
  lineHeight: string;
}

function piecesOf(view: EditorView, col: Column, byStart: Map<number, DiffRow>, look: Look): Piece[] {
  const out: Piece[] = [];
  const scale = view.scaleY;
  let bottom = -view.documentPadding.top; // where the last piece ends, as the view measures
  let run: (Piece & { top: number; each: number }) | undefined;
  const line = (b: BlockInfo) => {
    const r = byStart.get(b.from);
    if (r === undefined) return;
    const c = col.cell(r, look);
    if (typeof c === "string" && run !== undefined && Math.abs(b.top - bottom) < 0.01 && Math.abs(b.height - run.each) < 0.05) {
      run.text.push(c);
      run.lines++;
      run.height = (b.bottom - run.top) / scale;
    } else {
      const p = { above: (b.top - bottom) / scale, height: b.height / scale, lines: 1, row: r, text: typeof c === "string" ? [c] : [], top: b.top, each: b.height, ...(typeof c === "string" ? {} : { button: c }) };
      out.push(p);
      run = typeof c === "string" ? p : undefined;
    }
    bottom = b.bottom;
  };
  for (const b of view.viewportLineBlocks) {
    if (Array.isArray(b.type)) {
      // A line with blocks beside it: the gutter marks its first text part, and the rest is room.
      const text = (b.type as readonly BlockInfo[]).find((x) => x.type === BlockType.Text);
      if (text !== undefined) line(text);
      run = undefined;
    } else if (b.type === BlockType.Text) line(b);
    else run = undefined;
  }
  return out;
}

class Gutters implements PluginValue {
  readonly dom: HTMLElement;
  private cols: { col: Column; dom: HTMLElement; drawn: Drawn[] }[];

  constructor(
    readonly view: EditorView,
    columns: readonly Column[],
    readonly byStart: Map<number, DiffRow>,
  ) {
    this.dom = document.createElement("div");
    this.dom.className = "cm-gutters cm-gutters-before";
    this.dom.style.position = "sticky";
    this.dom.style.minHeight = `${view.contentHeight / view.scaleY}px`;
    this.cols = columns.map((col) => {
      const dom = this.dom.appendChild(document.createElement("div"));
      dom.className = `cm-gutter diff-gutter ${col.cls}`;
      const spacer = dom.appendChild(document.createElement("div"));
      spacer.className = "cm-gutterElement";
      spacer.style.cssText = "height: 0; visibility: hidden; pointer-events: none";
      spacer.textContent = col.spacer;
      return { col, dom, drawn: [] };
    });
    this.sync();
    view.scrollDOM.insertBefore(this.dom, view.contentDOM);
  }

  update(u: ViewUpdate): void {
    if (u.viewportChanged || u.heightChanged || u.docChanged || looked(u)) this.sync();
    if (u.geometryChanged) {
      const min = `${this.view.contentHeight / this.view.scaleY}px`;
      if (this.dom.style.minHeight !== min) this.dom.style.minHeight = min;
    }
  }

  destroy(): void {
    this.dom.remove();
  }

  private sync(): void {
    const look = this.view.state.field(lookField);
    for (const c of this.cols) c.drawn = this.draw(c.dom, c.drawn, piecesOf(this.view, c.col, this.byStart, look));
  }

  // Elements are kept where they can be: runs take new text in place, a
  // button showing the same thing is left alone, and one whose line went out
  // of view is told its new line. A focused button is told only of its own
  // line, so the focus never moves to another.
  private draw(dom: HTMLElement, old: Drawn[], pieces: Piece[]): Drawn[] {
    const out: Drawn[] = [];
    const wanted = new Set<string>();
    const at = new Map<string, number>();
    for (const p of pieces) if (p.button !== undefined) wanted.add(p.button.key);
    old.forEach((d, j) => d.key !== undefined && at.set(d.key, j));
    const focused = document.activeElement;
    let i = 0;
    for (const p of pieces) {
      let d: Drawn | undefined;
      const o = old[i];
      if (p.button === undefined) {
        if (o !== undefined && o.key === undefined) d = old[i++];
      } else if (o?.key === p.button.key) d = old[i++];
      else if ((at.get(p.button.key) ?? -1) > i) {
        for (const j = at.get(p.button.key)!; i < j; i++) old[i]!.el.remove();
        d = old[i++];
      } else if (o !== undefined && o.key !== undefined && !wanted.has(o.key) && (o.row === p.row || !o.el.contains(focused))) {
        d = old[i++]!;
        p.button.set(d.el.firstChild as HTMLElement);
        d.key = p.button.key;
      }
      if (d === undefined) {
        const el = document.createElement("div");
        el.className = p.button === undefined ? "cm-gutterElement diff-run" : "cm-gutterElement";
        if (p.button === undefined) el.appendChild(document.createTextNode(""));
        else {
          const b = button();
          p.button.set(b);
          el.appendChild(b);
        }
        dom.insertBefore(el, i < old.length ? old[i]!.el : null);
        d = { el, row: p.row, key: p.button?.key, above: 0, height: -1, lineHeight: "" };
      }
      d.row = p.row;
      if (d.height !== p.height) d.el.style.height = `${(d.height = p.height)}px`;
      if (d.above !== p.above) d.el.style.marginTop = (d.above = p.above) ? `${p.above}px` : "";
      if (p.button === undefined) {
        const lh = p.lines > 1 ? `${p.height / p.lines}px` : "";
        if (d.lineHeight !== lh) d.el.style.lineHeight = d.lineHeight = lh;
        const text = p.text.join("\n");
        const node = d.el.firstChild as Text;
        if (node.data !== text) node.data = text;
      }
      out.push(d);
    }
    for (; i < old.length; i++) old[i]!.el.remove();
    return out;
  }
}

function lineGutter(rows: readonly DiffRow[], which: readonly Which[], hooks: Hooks): Extension {
  const widest = rows.reduce((m, r) => Math.max(m, r.old ?? 0, r.new ?? 0), 0);
  const digits = Math.max(3, String(widest).length);
  // The doc's line starts, so a drawn line finds its row without a search.
  const byStart = new Map<number, DiffRow>();
  let at = 0;
  for (const r of rows) {
    byStart.set(at, r);
    at += r.text.length + 1;
  }
  const columns: Column[] = which.map((w) => ({
    cls: "diff-nums",
    // as wide as the widest number, and never under three digits
    spacer: String(10 ** (digits - 1)),
    cell: (r, look) => {
      const n = w === "old" ? r.old : r.new;
      const a = (r.kind === "del") === (w === "old") ? look.anchors.get(r) : undefined;
      if (n === undefined || a === undefined) return n === undefined ? "" : String(n);
      return { key: `${a.id}\n${a.label}\n${a.drafting}`, set: (b) => setAnchor(b, r, n, a, hooks) };
    },
  }));
  columns.push({
    cls: "diff-signs",
    spacer: " ",
    cell: (r, look) => {
      if (r.kind === "context" || !look.picking) return signOf(r);
      const k = lineKey(r);
      return { key: `${k}\n${look.picked.has(k)}`, set: (b) => setPick(b, r, look, hooks) };
    },
  });
  const plugin = ViewPlugin.define((view) => new Gutters(view, columns, byStart), {
    provide: (p) =>
      EditorView.scrollMargins.of((view) => {
        const g = view.plugin(p);
        return g === null ? null : { left: g.dom.offsetWidth * view.scaleX };
      }),
  });
  return plugin;
}

// The removed lines of the inline view are drawn by the merge package, outside
// any gutter: each gets its number (or anchor) and its sign (or pick) in front.
function deletedMarks(delRuns: { at: number; rows: DiffRow[] }[], hooks: Hooks): Extension {
  const mark = (view: EditorView) => {
    const look = view.state.field(lookField);
    for (const chunk of view.contentDOM.querySelectorAll<HTMLElement>(".cm-deletedChunk")) {
      let pos: number;
      try {
        pos = view.posAtDOM(chunk);
      } catch {
        continue;
      }
      let run = delRuns[0];
      for (const d of delRuns) if (Math.abs(d.at - pos) < Math.abs((run?.at ?? 0) - pos)) run = d;
      if (run === undefined) continue;
      const lines = chunk.querySelectorAll<HTMLElement>(":scope > .cm-deletedLine");
      lines.forEach((el, k) => {
        const r = run!.rows[k];
        if (r === undefined) return;
        const stamp = `${look.picked.has(lineKey(r))}${look.anchors.get(r)?.drafting ?? "-"}${look.picking}`;
        if (el.dataset.stamp === stamp) return;
        el.dataset.stamp = stamp;
        el.querySelector(":scope > .diff-lead")?.remove();
        el.classList.toggle("is-picked", look.picked.has(lineKey(r)));
        const lead = document.createElement("span");
        lead.className = "diff-lead";
        const num = document.createElement("span");
        num.className = "diff-lead-num";
        const a = look.anchors.get(r);
        num.appendChild(a !== undefined ? anchorButton(r, r.old!, a, hooks) : document.createTextNode(String(r.old)));
        lead.appendChild(num);
        lead.appendChild(look.picking ? pickButton(r, look, hooks) : Object.assign(document.createElement("span"), { className: "diff-sign is-del", textContent: "−" }));
        el.prepend(lead);
      });
    }
  };
  return ViewPlugin.define((view) => {
    const later = () => view.requestMeasure({ read: () => null, write: () => mark(view) });
    later();
    return { update: later };
  });
}

const theme = EditorView.theme(
  {
    "&": { backgroundColor: "var(--bg)", color: "var(--fg)", fontSize: "var(--text-code)" },
    ".cm-scroller": { fontFamily: "var(--font-code)", lineHeight: "1.5" },
    ".cm-gutters": { backgroundColor: "var(--bg-sunk)", color: "var(--fg-muted)", borderRight: "1px solid var(--line)" },
    "&.cm-focused": { outline: "2px solid var(--focus)", outlineOffset: "-2px" },
    ".cm-selectionBackground, &.cm-focused .cm-selectionBackground, ::selection": { backgroundColor: "rgba(120,160,255,0.32)" },
    ".diff-gutter .cm-gutterElement": { paddingLeft: "var(--s1)", userSelect: "none" },
    ".diff-nums .cm-gutterElement": { textAlign: "right" },
    ".diff-gutter .diff-run": { whiteSpace: "pre" },
    ".diff-signs .cm-gutterElement": { minWidth: "calc(2ch + var(--s1) + 2px)", paddingRight: "2px", textAlign: "center" },
    ".diff-signs .diff-pick": { display: "inline-block", width: "2ch", textAlign: "center" },
    ".diff-row.is-add, &.cm-merge-b .cm-changedLine": { backgroundColor: "rgba(76, 195, 138, 0.12)" },
    ".diff-row.is-del, &.cm-merge-a .cm-changedLine, .cm-deletedChunk": { backgroundColor: "rgba(242, 85, 90, 0.12)" },
    ".diff-row.is-picked, .cm-deletedLine.is-picked": { boxShadow: "inset 3px 0 0 var(--accent)" },
    ".cm-deletedChunk": { paddingLeft: "0" },
    ".cm-deletedLine del": { textDecoration: "line-through", textDecorationThickness: "1px" },
    ".diff-lead": { display: "inline-flex", gap: "var(--s1)", marginRight: "var(--s2)", color: "var(--fg-muted)", userSelect: "none" },
    ".diff-lead-num": { display: "inline-block", minWidth: "3ch", textAlign: "right" },
    ".cm-insertedLine": { textDecoration: "none" },
    "&.cm-merge-a .cm-changedText, &.cm-merge-b .cm-changedText": { background: "none" },
    ".cm-mergeSpacer": { backgroundColor: "var(--bg-sunk)" },
    ".cm-line.diff-tail": { height: "0", lineHeight: "0", fontSize: "0", overflow: "hidden", padding: "0" },
  },
  { dark: true },
);

function viewerExtensions(label: string, lang: Compartment): Extension[] {
  return [
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    // A tab stop, so a side whose long lines scroll sideways is reachable by keyboard.
    EditorView.contentAttributes.of({ tabindex: "0", "aria-label": label }),
    lookField,
    lang.of([]),
    codeColours,
    theme,
  ];
}

// Where each run of removed lines stands in the new text (the start of the line after it).
function deletionRuns(h: Hunk, newText: string): { at: number; rows: DiffRow[] }[] {
  const out: { at: number; rows: DiffRow[] }[] = [];
  let at = 0;
  let run: DiffRow[] = [];
  for (const r of h.rows) {
    if (r.kind === "del") run.push(r);
    else {
      if (run.length > 0) out.push({ at: Math.min(at, newText.length), rows: run });
      run = [];
      at += r.text.length + 1;
    }
  }
  if (run.length > 0) out.push({ at: newText.length, rows: run });
  return out;
}

// Hands the page's contexts on to a tree rendered elsewhere.
class Keep extends Component<{ context: object; children: ComponentChildren }> {
  override getChildContext(): object {
    return this.props.context;
  }
  override render(): ComponentChildren {
    return this.props.children;
  }
}

// Renders its children into an element outside the component's own DOM, with the same contexts.
function Slot({ el, children }: { el: HTMLElement; children: ComponentChildren }, context: object): null {
  useLayoutEffect(() => render(<Keep context={context}>{children}</Keep>, el));
  useLayoutEffect(() => () => render(null, el), [el]);
  return null;
}

// What a hunk's views are built from: a new hunk of the same text keeps them.
const signature = (p: DiffViewProps) => `${p.path}\n${p.split}\n${p.hunk.header}\n${p.hunk.rows.map((r) => `${r.kind[0]}${r.old ?? ""},${r.new ?? ""} ${r.text}`).join("\n")}`;

export function DiffView(p: DiffViewProps): JSX.Element {
  const host = useRef<HTMLDivElement>(null);
  const built = useRef<Hunk>(p.hunk); // the hunk the views show, whose rows the marks are keyed by
  const views = useRef<EditorView[]>([]);
  const props = useRef(p);
  props.current = p;
  // The slots under lines, made once per row and kept while the view lives.
  const slots = useRef(new Map<DiffRow, HTMLElement>());
  const [, setSlotTick] = useState(0);
  const refocus = useRef<string | undefined>(undefined);

  const look = (): Look => {
    const q = props.current;
    const anchors = new Map<DiffRow, { label: string; id: string; drafting: boolean }>();
    const belowRows = new Set<DiffRow>();
    for (const r of built.current.rows) {
      const a = q.anchor?.(r, r.kind === "del" ? "old" : "new");
      if (a !== undefined) anchors.set(r, a);
      if (q.below?.(r) != null) belowRows.add(r);
    }
    return { picked: q.picked ?? new Set(), picking: q.onPick !== undefined, anchors, belowRows };
  };

  useLayoutEffect(() => {
    const el = host.current!;
    const q = props.current;
    built.current = q.hunk;
    const t = hunkTexts(q.hunk);
    const changes = t.changes.map((c) => new Change(c.fromA, c.toA, c.fromB, c.toB));
    const diffConfig = { override: () => changes };
    const lang = new Compartment();
    const hooks: Hooks = {
      pick: (k, shift) => {
        // The toggle is drawn anew with its state: the focus follows it.
        if (document.activeElement instanceof HTMLElement && document.activeElement.dataset.key === k) refocus.current = k;
        props.current.onPick?.(k, shift);
      },
      anchor: (r, shift) => props.current.onAnchor?.(r, shift),
      slot: (r) => {
        let s = slots.current.get(r);
        if (s === undefined) {
          s = document.createElement("div");
          s.className = "diff-below";
          slots.current.set(r, s);
          setSlotTick((n) => n + 1);
        }
        return s;
      },
    };
    let made: EditorView[];
    let merge: MergeView | undefined;
    if (q.split) {
      merge = new MergeView({
        a: { doc: t.oldText, extensions: [...viewerExtensions(`${q.label}, before`, lang), lineGutter(t.oldRows, ["old"], hooks), rowMarks(t.oldRows, hooks)] },
        b: { doc: t.newText, extensions: [...viewerExtensions(`${q.label}, after`, lang), lineGutter(t.newRows, ["new"], hooks), rowMarks(t.newRows, hooks)] },
        parent: el,
        gutter: false,
        highlightChanges: false,
        diffConfig,
      });
      made = [merge.a, merge.b];
    } else {
      const runs = deletionRuns(q.hunk, t.newText);
      const v = new EditorView({
        parent: el,
        state: EditorState.create({
          doc: t.newText,
          extensions: [
            ...viewerExtensions(q.label, lang),
            unifiedMergeView({ original: t.oldText, mergeControls: false, gutter: false, highlightChanges: false, syntaxHighlightDeletions: true, diffConfig }),
            lineGutter(t.newRows, ["old", "new"], hooks),
            rowMarks(t.newRows, hooks, runs),
            deletedMarks(runs, hooks),
          ],
        }),
      });
      made = [v];
    }
    views.current = made;
    const first = look();
    for (const v of made) v.dispatch({ effects: setLook.of(first) });
    let alive = true;
    loadLanguage(q.path)
      ?.then((l) => alive && made.forEach((v) => v.dispatch({ effects: lang.reconfigure(l) })))
      .catch(() => {});
    return () => {
      alive = false;
      if (merge !== undefined) merge.destroy();
      else made.forEach((v) => v.destroy());
      views.current = [];
      slots.current = new Map();
    };
  }, [signature(p)]);

  // Picks, anchors and what stands under lines follow every render.
  useEffect(() => {
    const l = look();
    // Most renders (the page's, not this hunk's) change none of it: the views are left alone.
    for (const v of views.current) if (!sameLook(v.state.field(lookField), l)) v.dispatch({ effects: setLook.of(l) });
    settleFocus();
    // The inline view draws its removed lines at its next measure.
    const frame = requestAnimationFrame(settleFocus);
    return () => cancelAnimationFrame(frame);
  });
  // The picked toggle is drawn anew: the focus follows it once the old one is
  // gone, and only then; a render before the redraw keeps the wish, and a quick
  // hand already on another control drops it.
  const settleFocus = () => {
    const k = refocus.current;
    if (k === undefined) return;
    const at = document.activeElement;
    if (at instanceof HTMLElement && at.isConnected && at.dataset.key === k) return;
    refocus.current = undefined;
    const lost = at === null || at === document.body || !at.isConnected;
    if (lost) host.current?.querySelector<HTMLElement>(`.diff-pick[data-key="${k}"]`)?.focus();
  };
  // Content under lines changes their height: measure again once it is drawn.
  useEffect(() => {
    for (const v of views.current) v.requestMeasure();
  });

  return (
    <>
      <div class={`diff-view${p.split ? " is-split" : " is-inline"}`} ref={host} role="group" aria-label={p.label} />
      {[...slots.current.entries()].map(([r, el]) => {
        const c = p.below?.(r);
        return c == null ? null : <Slot el={el}>{c}</Slot>;
      })}
    </>
  );
}
