// The "▶" markers beside the lines that start a test or a program: a click or
// the context menu opens the marker's run and debug menu; the runTest and
// debugTest keys act on the test the caret is in. In long files the markers
// are found again only a while after the last edit (they move with the text
// meanwhile).

import { type Extension, RangeSet, StateEffect, StateField, type Text } from "@codemirror/state";
import { EditorView, GutterMarker, ViewPlugin, type ViewUpdate, gutter } from "@codemirror/view";
import type { AppModel } from "../app/model";
import { EDITOR_SHORTCUTS, keyString } from "../desk/keys";
import type { EditedFile } from "../editor/hooks";
import type { CoverSpan } from "../proto.gen";
import { isMac } from "../ui/clipboard";
import { openMenu } from "../ui/menu";
import { type Marker, findMarkers, finderFor, markerName, testAt } from "./finders";

export const LONG_FILE = 5000;
export const LONG_FILE_DELAY_MS = 300;
export const TEST_KEYS = ["runTest", "debugTest"];

class PlayMarker extends GutterMarker {
  constructor(readonly title: string) {
    super();
  }
  override eq(o: GutterMarker): boolean {
    return o instanceof PlayMarker && o.title === this.title;
  }
  override toDOM(): Node {
    const el = document.createElement("span");
    el.className = "cm-test-play";
    el.textContent = "▶";
    el.title = this.title;
    el.setAttribute("aria-label", this.title);
    return el;
  }
}

interface Found {
  markers: Marker[];
  shown: RangeSet<GutterMarker>;
}

const setFound = StateEffect.define<Marker[]>();

function place(doc: Text, path: string, markers: Marker[]): RangeSet<GutterMarker> {
  const kind = finderFor(path);
  const ranges = [];
  for (const m of markers) {
    if (m.name === null || m.line > doc.lines || kind === undefined) continue;
    const shown = markerName(kind, m.name);
    ranges.push(new PlayMarker(`Run or debug ${shown}`).range(doc.line(m.line).from));
  }
  return RangeSet.of(ranges, true);
}

// The markers of a file in the editor's state (exported for its tests).
export function markerField(path: string) {
  return StateField.define<Found>({
    create: (s) => {
      const markers = findMarkers(path, s.doc.toString());
      return { markers, shown: place(s.doc, path, markers) };
    },
    update(v, tr) {
      let out = v;
      if (tr.docChanged) {
        if (tr.state.doc.lines <= LONG_FILE) {
          const markers = findMarkers(path, tr.state.doc.toString());
          out = { markers, shown: place(tr.state.doc, path, markers) };
        } else {
          // moved with their lines (text typed at a line's start pushes it down) until found again
          const was = tr.startState.doc;
          const markers = v.markers.map((m) => (m.line > was.lines ? m : { ...m, line: tr.state.doc.lineAt(tr.changes.mapPos(was.line(m.line).from, 1)).number }));
          out = { markers, shown: place(tr.state.doc, path, markers) };
        }
      }
      for (const e of tr.effects) if (e.is(setFound)) out = { markers: e.value, shown: place(tr.state.doc, path, e.value) };
      return out;
    },
  });
}

// ---- coverage ----

class CoverMarker extends GutterMarker {
  constructor(readonly state: string) {
    super();
  }
  override eq(o: GutterMarker): boolean {
    return o instanceof CoverMarker && o.state === this.state;
  }
  override toDOM(): Node {
    const el = document.createElement("span");
    el.className = `cm-cov cm-cov-${this.state}`;
    el.title = this.state === "covered" ? "Covered by the tests" : this.state === "missed" ? "Not covered by the tests" : "Partly covered by the tests";
    return el;
  }
}

const setCover = StateEffect.define<readonly CoverSpan[]>();
const coverField = StateField.define<RangeSet<GutterMarker>>({
  create: () => RangeSet.empty,
  update(v, tr) {
    let out = tr.docChanged ? v.map(tr.changes) : v;
    for (const e of tr.effects) {
      if (!e.is(setCover)) continue;
      const ranges = [];
      const doc = tr.state.doc;
      for (const sp of e.value) for (let l = Math.max(1, sp.from); l <= Math.min(sp.to, doc.lines); l++) ranges.push(new CoverMarker(sp.state).range(doc.line(l).from));
      out = RangeSet.of(ranges, true);
    }
    return out;
  },
});

// The last finished run's coverage of the file, while "Show coverage in the editor" is on.
function coverage(file: EditedFile, app: AppModel): Extension {
  const plugin = ViewPlugin.define((v) => {
    let off: (() => void) | undefined;
    let gone = false;
    let shown: readonly CoverSpan[] | undefined;
    void import("./model").then((m) => {
      if (gone) return;
      const t = app.services.get(m.Tests);
      const show = () => {
        const st = t.store.get();
        const spans = st.showCoverage && st.coverage?.files !== undefined && (st.tree?.summary.checkout ?? "") === file.checkout ? (st.coverage.files.find((f) => f.path === file.path)?.spans ?? []) : [];
        if (shown === spans || (shown?.length === 0 && spans.length === 0)) return;
        shown = spans;
        v.dispatch({ effects: setCover.of(spans) });
      };
      off = t.store.subscribe(show);
      show();
    });
    return {
      destroy() {
        gone = true;
        off?.();
      },
    };
  });
  return [
    coverField,
    plugin,
    gutter({ class: "cm-cov-gutter", markers: (v) => v.state.field(coverField) }),
    EditorView.baseTheme({
      ".cm-cov-gutter .cm-gutterElement": { width: "3px", padding: "0" },
      ".cm-cov": { display: "block", width: "3px", height: "100%" },
      ".cm-cov-covered": { backgroundColor: "var(--ok)" },
      ".cm-cov-missed": { backgroundColor: "var(--danger)" },
      ".cm-cov-partial": { backgroundColor: "var(--warn)" },
    }),
  ];
}

export function testMarkers(file: EditedFile, app: AppModel): Extension {
  const found = markerField(file.path);
  const runner = () => import("./markers").then((m) => m.markerRunner(app));
  const menuAt = async (m: Marker, at: { x: number; y: number }) => {
    const items = await (await runner()).items(file.path, m);
    if (items.length > 0) openMenu({ items, at, label: "Run or debug" });
  };
  const later = ViewPlugin.define((v) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    return {
      update(u: ViewUpdate) {
        if (!u.docChanged || u.state.doc.lines <= LONG_FILE) return;
        if (timer !== undefined) clearTimeout(timer);
        timer = setTimeout(() => {
          timer = undefined;
          v.dispatch({ effects: setFound.of(findMarkers(file.path, v.state.doc.toString())) });
        }, LONG_FILE_DELAY_MS);
      },
      destroy() {
        if (timer !== undefined) clearTimeout(timer);
      },
    };
  });
  const markerOn = (v: EditorView, from: number) => {
    const line = v.state.doc.lineAt(from).number;
    return v.state.field(found).markers.find((m) => m.line === line && m.name !== null);
  };
  const keys = EditorView.domEventHandlers({
    keydown(e, v) {
      const k = keyString(e, isMac());
      if (k === undefined) return false;
      const mac = isMac();
      const s = EDITOR_SHORTCUTS.find((x) => TEST_KEYS.includes(x.id) && ((mac && x.mac !== undefined ? x.mac : x.keys) === k || x.also === k));
      if (s === undefined) return false;
      const m = testAt(v.state.field(found).markers, v.state.doc.lineAt(v.state.selection.main.head).number);
      if (m === undefined || m.name === null) return false;
      e.preventDefault();
      const name = m.name;
      void runner().then((r) => r.run(file.path, name, s.id === "debugTest"));
      return true;
    },
  });
  return [
    coverage(file, app),
    found,
    later,
    keys,
    gutter({
      class: "cm-test-gutter",
      markers: (v) => v.state.field(found).shown,
      initialSpacer: () => new PlayMarker(""),
      domEventHandlers: {
        mousedown(v, block, e) {
          const m = markerOn(v, block.from);
          if (m === undefined) return false;
          const me = e as MouseEvent;
          me.preventDefault();
          void menuAt(m, { x: me.clientX, y: me.clientY });
          return true;
        },
        contextmenu(v, block, e) {
          const m = markerOn(v, block.from);
          if (m === undefined) return false;
          const me = e as MouseEvent;
          me.preventDefault();
          void menuAt(m, { x: me.clientX, y: me.clientY });
          return true;
        },
      },
    }),
    EditorView.baseTheme({
      ".cm-test-gutter .cm-gutterElement": { width: "1.2em", textAlign: "center", cursor: "pointer", color: "var(--ok)", fontSize: "0.8em" },
    }),
  ];
}
