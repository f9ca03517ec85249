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
import { Decoration, type DecorationSet, EditorView, GutterMarker, ViewPlugin, WidgetType, gutter } from "@codemirror/view";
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
const looked = (u: { transactions: readonly { effects: readonly StateEffect<unknown>[] }[] }) => u.transactions.some((tr) => tr.effects.some((e) => e.is(setLook)));

interface Hooks {
  pick(key: string, shift: boolean): void;
  anchor(r: DiffRow, shift: boolean): void;
  slot(r: DiffRow): HTMLElement;
}

const signOf = (r: DiffRow) => (r.kind === "add" ? "+" : r.kind === "del" ? "−" : " ");

function pickButton(r: DiffRow, look: Look, hooks: Hooks): HTMLElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "diff-pick";
  b.textContent = signOf(r);
  b.dataset.key = lineKey(r);
  b.setAttribute("aria-pressed", String(look.picked.has(lineKey(r))));
  b.setAttribute("aria-label", r.kind === "add" ? `Added line ${r.new}` : `Removed line ${r.old}`);
  b.title = "Pick this line for the hunk's action. Shift picks every line from the last one picked.";
  b.onclick = (e) => hooks.pick(lineKey(r), e.shiftKey);
  // Space picks on its press, not on the click its release makes: a redraw
  // between the two (after a quick earlier pick) would lose the release.
  b.onkeydown = (e) => {
    if (e.key === " " && !e.repeat) {
      e.preventDefault();
      hooks.pick(lineKey(r), e.shiftKey);
    }
  };
  return b;
}

function anchorButton(r: DiffRow, n: number, a: { label: string; id: string; drafting: boolean }, hooks: Hooks): HTMLElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = `diff-anchor${a.drafting ? " is-drafting" : ""}`;
  b.dataset.anchor = a.id;
  b.setAttribute("aria-label", a.label);
  b.title = "Comment on this line. Shift-click another to comment on the lines between.";
  b.textContent = String(n);
  b.onclick = (e) => hooks.anchor(r, e.shiftKey);
  return b;
}

// A line's number in one of its gutters (old or new), or its comment anchor.
// A plain number is a text node, as in a plain editor's gutter: the gutters
// hand their elements from line to line as the view scrolls, so each scroll
// replaces every drawn marker, and elements of their own made the split view
// draw twice a plain editor's work.
class NumMarker extends GutterMarker {
  constructor(
    readonly r: DiffRow,
    readonly n: number | undefined,
    readonly anchor: { label: string; id: string; drafting: boolean } | undefined,
    readonly hooks: Hooks,
  ) {
    super();
  }
  override eq(o: NumMarker): boolean {
    if (this.anchor === undefined || o.anchor === undefined) return this.anchor === o.anchor && o.n === this.n;
    return o.r === this.r && o.anchor.id === this.anchor.id && o.anchor.label === this.anchor.label && o.anchor.drafting === this.anchor.drafting;
  }
  override toDOM(): Node {
    if (this.n !== undefined && this.anchor !== undefined) return anchorButton(this.r, this.n, this.anchor, this.hooks);
    return document.createTextNode(this.n === undefined ? "" : String(this.n));
  }
}

// A line's sign, or on a changed line while picking its pick toggle. Equal
// toggles keep their buttons, and so the focus on them.
class SignMarker extends GutterMarker {
  constructor(
    readonly r: DiffRow,
    readonly look: Look,
    readonly hooks: Hooks,
  ) {
    super();
  }
  get picks(): boolean {
    return this.r.kind !== "context" && this.look.picking;
  }
  override eq(o: SignMarker): boolean {
    if (!this.picks || !o.picks) return this.picks === o.picks && signOf(o.r) === signOf(this.r);
    return o.r === this.r && o.look.picked.has(lineKey(this.r)) === this.look.picked.has(lineKey(this.r));
  }
  override toDOM(): Node {
    return this.picks ? pickButton(this.r, this.look, this.hooks) : document.createTextNode(signOf(this.r));
  }
}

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

// A line's gutters: its numbers (old, new or both), each in a gutter of its
// own, then its sign.
function lineGutter(rows: readonly DiffRow[], which: readonly Which[], hooks: Hooks): Extension {
  const widest = rows.reduce((m, r) => Math.max(m, r.old ?? 0, r.new ?? 0), 0);
  const digits = Math.max(3, String(widest).length);
  // The doc's line starts, so a gutter line finds its row without a search.
  const byStart = new Map<number, DiffRow>();
  let at = 0;
  for (const r of rows) {
    byStart.set(at, r);
    at += r.text.length + 1;
  }
  const widestRow: DiffRow = { kind: "context", text: "", old: widest, new: widest };
  const numbers = which.map((w) =>
    gutter({
      class: "diff-gutter diff-nums",
      lineMarker: (view, line) => {
        const r = byStart.get(line.from);
        if (r === undefined) return null;
        const a = (r.kind === "del") === (w === "old") ? view.state.field(lookField).anchors.get(r) : undefined;
        return new NumMarker(r, w === "old" ? r.old : r.new, a, hooks);
      },
      lineMarkerChange: looked,
      // as wide as the widest number, and never under three digits
      initialSpacer: () => new NumMarker(widestRow, 10 ** (digits - 1), undefined, hooks),
    }),
  );
  return [
    ...numbers,
    // Context lines have no sign and so no element: the gutter draws only the
    // changed lines', and the spacer keeps its width where none is in view.
    gutter({
      class: "diff-gutter diff-signs",
      lineMarker: (view, line) => {
        const r = byStart.get(line.from);
        return r === undefined || r.kind === "context" ? null : new SignMarker(r, view.state.field(lookField), hooks);
      },
      lineMarkerChange: looked,
      initialSpacer: () => new SignMarker(widestRow, noLook, hooks),
    }),
  ];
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

// The gutters hold buttons (picks, comment anchors), so they are not hidden from
// assistive technology. CodeMirror hides them as it makes them: looked at until
// they are there, then again only when the view is configured anew, rather than
// on every scroll.
const gutterShown = ViewPlugin.define((view) => {
  let found = false;
  const show = () => {
    const gutters = view.dom.querySelectorAll(".cm-gutters");
    gutters.forEach((g) => g.removeAttribute("aria-hidden"));
    found = gutters.length > 0;
  };
  show();
  return {
    update: (u) => {
      if (!found || u.transactions.some((tr) => tr.reconfigured)) show();
    },
  };
});

function viewerExtensions(label: string, lang: Compartment): Extension[] {
  return [
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    // A tab stop, so a side whose long lines scroll sideways is reachable by keyboard.
    EditorView.contentAttributes.of({ tabindex: "0", "aria-label": label }),
    lookField,
    gutterShown,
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
    for (const v of views.current) v.dispatch({ effects: setLook.of(l) });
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
