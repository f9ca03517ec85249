// The breakpoint marks beside a file's lines and the stopped frame's line:
// clicking beside a line number sets or clears a breakpoint; edits that move
// marked lines send the file's new lines.

import { type ChangeSet, type EditorState, type Extension, RangeSet, StateEffect, StateField, type Text } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, GutterMarker, ViewPlugin, type ViewUpdate, gutter } from "@codemirror/view";
import { EDITOR_SHORTCUTS, keyString } from "../desk/keys";
import type { EditedFile } from "../editor/hooks";
import { isMac } from "../ui/clipboard";
import type { DebugFileBreakpoints } from "../proto.gen";
import { type Mark, markOf } from "./breakpoints";
import type { DebugService } from "./model";

export const BREAKPOINT_KEYS = ["toggleBreakpoint", "editBreakpoint"];

class BreakpointMarker extends GutterMarker {
  constructor(readonly mark: Mark) {
    super();
  }
  override eq(o: GutterMarker): boolean {
    return o instanceof BreakpointMarker && o.mark.className === this.mark.className && o.mark.hover === this.mark.hover;
  }
  override toDOM(): Node {
    const el = document.createElement("span");
    el.className = this.mark.className;
    el.textContent = this.mark.text;
    el.title = this.mark.hover;
    el.setAttribute("aria-label", this.mark.hover);
    return el;
  }
}

type Shown = { marks: RangeSet<GutterMarker>; stopped: DecorationSet };
const setShown = StateEffect.define<{ file: DebugFileBreakpoints | undefined; stoppedLine: number }>();

const lineStart = (doc: EditorView["state"]["doc"], line: number) => (line >= 1 && line <= doc.lines ? doc.line(line).from : -1);

// Marks go with their lines: text typed at a line's start pushes the mark down
// with the line, and a line joined to the one above takes its mark along.
function followLines(marks: RangeSet<GutterMarker>, changes: ChangeSet, doc: Text): RangeSet<GutterMarker> {
  const ranges = [];
  let last = -1;
  for (let it = marks.iter(); it.value !== null; it.next()) {
    const at = doc.lineAt(changes.mapPos(it.from, 1)).from;
    if (at === last) continue; // two lines became one: one mark
    ranges.push(it.value.range(at));
    last = at;
  }
  return RangeSet.of(ranges, true);
}

// For the tests: the field, the effect that puts a file's breakpoints in, and the lines marked now.
export const breakpointField = (): StateField<Shown> => shownField;
export const showBreakpoints = (file: DebugFileBreakpoints) => setShown.of({ file, stoppedLine: 0 });
export const markedLinesOf = (state: EditorState): number[] => {
  const lines: number[] = [];
  for (let it = state.field(shownField).marks.iter(); it.value !== null; it.next()) lines.push(state.doc.lineAt(it.from).number);
  return lines;
};

const shownField = StateField.define<Shown>({
  create: () => ({ marks: RangeSet.empty, stopped: Decoration.none }),
  update(v, tr) {
    let out = tr.docChanged ? { marks: followLines(v.marks, tr.changes, tr.state.doc), stopped: v.stopped.map(tr.changes) } : v;
    for (const e of tr.effects) {
      if (!e.is(setShown)) continue;
      const { file, stoppedLine } = e.value;
      const ranges = [];
      for (const bp of file?.breakpoints ?? []) {
        const at = lineStart(tr.state.doc, bp.line);
        if (at >= 0) ranges.push(new BreakpointMarker(markOf(bp, file?.unplaced?.find((u) => u.line === bp.line))).range(at));
      }
      const stop = lineStart(tr.state.doc, stoppedLine);
      out = { marks: RangeSet.of(ranges, true), stopped: stop >= 0 ? Decoration.set([Decoration.line({ class: "cm-debug-stopped" }).range(stop)]) : Decoration.none };
    }
    return out;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.stopped),
});

const markedLines = (v: EditorView): number[] => markedLinesOf(v.state);

export function breakpointMarks(file: EditedFile, d: DebugService): Extension {
  const show = (v: EditorView) => {
    const st = d.store.get();
    const s = st.status;
    const frame = st.frames.find((f) => f.id === st.frame);
    const here = s?.state === "stopped" && frame?.path === file.path && (s.checkout ?? "") === file.checkout;
    v.dispatch({ effects: setShown.of({ file: d.breakpointsOf(file.path), stoppedLine: here ? frame!.line : 0 }) });
  };
  const plugin = ViewPlugin.define((v) => {
    const off = d.store.subscribe(() => show(v));
    const done = d.use();
    queueMicrotask(() => show(v));
    return {
      update(u: ViewUpdate) {
        if (!u.docChanged || u.transactions.some((t) => t.effects.some((e) => e.is(setShown)))) return;
        const had = (d.breakpointsOf(file.path)?.breakpoints ?? []).map((b) => b.line);
        const now = markedLines(u.view);
        if (had.length > 0 && now.join(",") !== had.join(",")) void d.linesMoved(file.path, now);
      },
      destroy() {
        off();
        done();
      },
    };
  });
  const keys = EditorView.domEventHandlers({
    keydown(e, v) {
      const k = keyString(e, isMac());
      if (k === undefined || d.readOnly) return false;
      const mac = isMac();
      const s = EDITOR_SHORTCUTS.find((x) => BREAKPOINT_KEYS.includes(x.id) && ((mac && x.mac !== undefined ? x.mac : x.keys) === k || x.also === k));
      if (s === undefined) return false;
      e.preventDefault();
      const line = v.state.doc.lineAt(v.state.selection.main.head).number;
      if (s.id === "toggleBreakpoint") void d.toggleBreakpoint(file.path, line);
      else d.editBreakpoint(file.path, line);
      return true;
    },
  });
  return [
    shownField,
    plugin,
    keys,
    gutter({
      class: "cm-bp-gutter",
      markers: (v) => v.state.field(shownField).marks,
      initialSpacer: () => new BreakpointMarker({ line: 0, text: "●", className: "cm-bp", hover: "" }),
      domEventHandlers: {
        mousedown(v, block, e) {
          if (d.readOnly || (e as MouseEvent).button !== 0) return false;
          void d.toggleBreakpoint(file.path, v.state.doc.lineAt(block.from).number);
          return true;
        },
        contextmenu(v, block, e) {
          const line = v.state.doc.lineAt(block.from).number;
          if (d.readOnly || !(d.breakpointsOf(file.path)?.breakpoints.some((b) => b.line === line) ?? false)) return false;
          e.preventDefault();
          d.editBreakpoint(file.path, line);
          return true;
        },
      },
    }),
    EditorView.baseTheme({
      ".cm-bp-gutter .cm-gutterElement": { width: "1.1em", cursor: "pointer", textAlign: "center", color: "var(--danger)" },
      ".cm-bp-gutter .cm-bp-off": { opacity: "0.45" },
      ".cm-bp-gutter .cm-bp-if": { color: "var(--warn)" },
      ".cm-bp-gutter .cm-bp-log": { color: "var(--accent)" },
      ".cm-debug-stopped": { backgroundColor: "var(--warn-soft)" },
    }),
  ];
}
