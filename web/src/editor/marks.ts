// What the editor shows beside and above the text from outside it: the lines
// git sees changed, blame annotations, the sticky lines of the blocks scrolled
// into, and the symbol path at the caret for the breadcrumb. Marks are placed
// once on the current text and then follow edits. The editor loads them once
// the text is drawn.

import { type EditorState, type Extension, RangeSet, RangeSetBuilder, StateEffect, StateField, type Text } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, GutterMarker, ViewPlugin, type ViewUpdate, gutter } from "@codemirror/view";
import { foldable, syntaxTree } from "@codemirror/language";
import type { ChangeKind, ChangedLine } from "../git/diff";
import type { BlameCommit, BlameLines } from "./blame";

// ---- changed lines ----

class ChangeMarker extends GutterMarker {
  constructor(readonly kind: ChangeKind) {
    super();
  }
  override eq(o: GutterMarker): boolean {
    return o instanceof ChangeMarker && o.kind === this.kind;
  }
  override toDOM(): Node {
    const el = document.createElement("span");
    el.className = `cm-change-bar is-${this.kind}`;
    return el;
  }
}
const changeMarkers: Record<ChangeKind, ChangeMarker> = { added: new ChangeMarker("added"), modified: new ChangeMarker("modified"), deleted: new ChangeMarker("deleted") };
const changeTint: Record<ChangeKind, Decoration> = {
  added: Decoration.line({ class: "cm-changed-line is-added" }),
  modified: Decoration.line({ class: "cm-changed-line is-modified" }),
  deleted: Decoration.line({ class: "cm-changed-line is-deleted" }),
};

export const setChanged = StateEffect.define<readonly ChangedLine[]>();

interface Changed {
  bars: RangeSet<GutterMarker>;
  tints: DecorationSet;
}

function placeChanged(doc: Text, lines: readonly ChangedLine[]): Changed {
  const bars = new RangeSetBuilder<GutterMarker>();
  const tints = new RangeSetBuilder<Decoration>();
  let last = 0;
  for (const c of lines) {
    const n = Math.min(Math.max(1, c.line), doc.lines);
    if (n <= last) continue;
    last = n;
    const from = doc.line(n).from;
    bars.add(from, from, changeMarkers[c.kind]);
    if (c.kind !== "deleted") tints.add(from, from, changeTint[c.kind]);
  }
  return { bars: bars.finish(), tints: tints.finish() };
}

const changedField = StateField.define<Changed>({
  create: () => ({ bars: RangeSet.empty, tints: Decoration.none }),
  update(v, tr) {
    for (const e of tr.effects) if (e.is(setChanged)) return placeChanged(tr.state.doc, e.value);
    return tr.docChanged ? { bars: v.bars.map(tr.changes), tints: v.tints.map(tr.changes) } : v;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.tints),
});

export const changedLinesGutter: Extension = [
  changedField,
  gutter({ class: "cm-changes-gutter", markers: (v) => v.state.field(changedField).bars }),
];

// ---- blame ----

class BlameMarker extends GutterMarker {
  constructor(readonly commit: BlameCommit | undefined, readonly first: boolean) {
    super();
  }
  override eq(o: GutterMarker): boolean {
    return o instanceof BlameMarker && o.commit === this.commit && o.first === this.first;
  }
  override toDOM(): Node {
    const el = document.createElement("span");
    el.className = "cm-blame";
    if (!this.first) return el;
    const c = this.commit;
    el.textContent = c === undefined ? "Not committed" : `${shortDate(c.date)} ${c.author}`;
    el.title = c === undefined ? "Not committed" : `${c.subject}\n${c.author}, ${c.id.slice(0, 7)}`;
    return el;
  }
}

const shortDate = (iso: string) => iso.slice(0, 10);

export const setBlame = StateEffect.define<BlameLines | null>();

const blameField = StateField.define<RangeSet<BlameMarker> | null>({
  create: () => null,
  update(v, tr) {
    for (const e of tr.effects) if (e.is(setBlame)) return e.value === null ? null : placeBlame(tr.state.doc, e.value);
    return v !== null && tr.docChanged ? v.map(tr.changes) : v;
  },
});

function placeBlame(doc: Text, b: BlameLines): RangeSet<BlameMarker> {
  const out = new RangeSetBuilder<BlameMarker>();
  let prev: number | undefined | null = undefined;
  for (let n = 1; n <= doc.lines; n++) {
    const c = b.lineCommit[n - 1];
    if (c === undefined) {
      prev = undefined;
      continue;
    }
    const from = doc.line(n).from;
    out.add(from, from, new BlameMarker(c === null ? undefined : b.commits[c], c !== prev));
    prev = c;
  }
  return out.finish();
}

// The commit blame names for a line, null when blame is off or says nothing of it.
export function blameAt(state: EditorState, line: number): BlameCommit | undefined | null {
  const set = state.field(blameField, false);
  if (set === null || set === undefined || line < 1 || line > state.doc.lines) return null;
  const from = state.doc.line(line).from;
  let found: BlameCommit | undefined | null = null;
  set.between(from, from, (a, _b, m) => {
    if (a === from) {
      found = m.commit;
      return false;
    }
    return undefined;
  });
  return found;
}

// The annotations, kept whether shown or not, so they follow edits.
export const blameMarks: Extension = blameField;

// The gutter that shows them (only while annotations are on).
export function blameGutter(open: (view: EditorView, c: BlameCommit) => void): Extension {
  return [
    gutter({
      class: "cm-blame-gutter",
      markers: (v) => v.state.field(blameField) ?? RangeSet.empty,
      initialSpacer: () => new BlameMarker({ id: "", author: "M".repeat(11), date: "2000-00-00", subject: "" }, true),
      domEventHandlers: {
        click: (view, line) => {
          const c = blameAt(view.state, view.state.doc.lineAt(line.from).number);
          if (c !== null && c !== undefined) open(view, c);
          return c !== null && c !== undefined;
        },
      },
    }),
  ];
}

// ---- symbols at the caret ----

export interface Symbol {
  name: string;
  line: number;
  col: number;
}

const SYMBOL_NODES = new Set([
  "FunctionDecl",
  "MethodDecl",
  "TypeSpec",
  "FunctionDeclaration",
  "ClassDeclaration",
  "MethodDeclaration",
  "InterfaceDeclaration",
  "EnumDeclaration",
  "TypeAliasDeclaration",
  "FunctionDefinition",
  "ClassDefinition",
]);
const NAME_NODES = new Set(["DefName", "FieldName", "VariableDefinition", "PropertyDefinition", "TypeDefinition", "VariableName"]);

// Enclosing functions, classes, methods, types, interfaces and enums, outermost first.
export function symbolPath(state: EditorState, pos: number): Symbol[] {
  const out: Symbol[] = [];
  for (let n: ReturnType<typeof syntaxTree>["topNode"] | null = syntaxTree(state).resolveInner(pos, -1); n !== null; n = n.parent) {
    if (!SYMBOL_NODES.has(n.name)) continue;
    for (let c = n.firstChild; c !== null; c = c.nextSibling) {
      if (!NAME_NODES.has(c.name)) continue;
      const line = state.doc.lineAt(c.from);
      out.push({ name: state.sliceDoc(c.from, c.to), line: line.number, col: c.from - line.from + 1 });
      break;
    }
  }
  return out.reverse();
}

// ---- sticky lines ----

const STICKY_MAX = 3;
const STICKY_LOOK_BACK = 2000;

// Lines opening the foldable blocks that hold `line`, innermost last, at most three.
export function stickyLinesAt(state: EditorState, line: number): number[] {
  const doc = state.doc;
  if (line <= 1 || line > doc.lines) return [];
  const top = doc.line(line).from;
  const found: number[] = [];
  // Each enclosing block's opener is the nearest foldable line above whose range reaches past here.
  let reach = top;
  for (let n = line - 1; n >= Math.max(1, line - STICKY_LOOK_BACK) && found.length < STICKY_MAX; n--) {
    const l = doc.line(n);
    const f = foldable(state, l.from, l.to);
    if (f !== null && f.to >= reach) {
      found.push(n);
      reach = f.to;
    }
  }
  return found.reverse();
}

export function stickyLines(): Extension {
  return [
    ViewPlugin.fromClass(
      class {
        dom: HTMLElement;
        shown = "";
        constructor(readonly view: EditorView) {
          this.dom = document.createElement("div");
          this.dom.className = "cm-sticky";
          this.dom.setAttribute("aria-hidden", "true");
          view.dom.appendChild(this.dom);
          view.scrollDOM.addEventListener("scroll", this.onScroll);
          this.dom.hidden = true;
          this.measure();
        }
        onScroll = () => this.measure();
        update(u: ViewUpdate) {
          if (u.docChanged || u.viewportChanged || u.geometryChanged) this.measure();
        }
        measure() {
          const v = this.view;
          v.requestMeasure({
            key: this,
            read: () => ({
              first: v.state.doc.lineAt(v.lineBlockAtHeight(Math.max(0, v.scrollDOM.getBoundingClientRect().top - v.documentTop)).from).number,
              pad: (v.dom.querySelector(".cm-gutters") as HTMLElement | null)?.offsetWidth ?? 0,
            }),
            write: (m) => this.draw(m.first, m.pad),
          });
        }
        draw(first: number, pad: number) {
          const v = this.view;
          const lines = first <= v.state.doc.lines ? stickyLinesAt(v.state, first) : [];
          const key = `${lines.join(",")}:${pad}`;
          if (key === this.shown) return;
          this.shown = key;
          this.dom.replaceChildren();
          this.dom.hidden = lines.length === 0;
          for (const n of lines) {
            const row = document.createElement("div");
            row.className = "cm-sticky-line";
            const num = document.createElement("span");
            num.className = "cm-sticky-num";
            num.style.width = `${pad}px`;
            num.textContent = String(n);
            const text = document.createElement("span");
            text.className = "cm-sticky-text";
            text.textContent = v.state.doc.line(n).text.replace(/\t/g, "    ");
            row.append(num, text);
            row.addEventListener("mousedown", (e) => {
              e.preventDefault();
              const pos = v.state.doc.line(n).from;
              v.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: "start" }) });
              v.focus();
            });
            this.dom.appendChild(row);
          }
        }
        destroy() {
          this.view.scrollDOM.removeEventListener("scroll", this.onScroll);
          this.dom.remove();
        }
      },
    ),
  ];
}
