// The pane controller: the arrangement in the store (kept on the device),
// showing and hiding by the show rule, moving, sizes, floats, and toggling from
// the keyboard or a stripe with the focus going in and coming back.

import type { DeskContext } from "../app/desk";
import type { Tab } from "../app/state";
import { tabKey } from "./layout";
import {
  type Area,
  type Box,
  type PaneArrangement,
  type PaneName,
  type Place,
  PANE_NAMES,
  clampBottom,
  clampRatio,
  clampSide,
  defaultPlaces,
  emptyArrangement,
  firstFloat,
  fitFloat,
  hide,
  hideArea,
  move,
  paneOfTab,
  paneTab,
  readArrangement,
  show,
  writeArrangement,
} from "./panes";
import type { Tabs } from "./tabs";

export interface PanesDeps {
  ctx: DeskContext;
  tabs: () => Tabs;
  win: () => { w: number; h: number };
  // The DOM side: the focus into a pane's body, to the editor, and where it is now.
  focusInto: (p: PaneName) => void;
  focusEditor: () => void;
  holdsFocus: (p: PaneName) => boolean;
}

export class Panes {
  private before = new Map<PaneName, Element | null>();
  constructor(private readonly d: PanesDeps) {}

  private get ctx(): DeskContext {
    return this.d.ctx;
  }

  get arrangement(): PaneArrangement {
    let a = this.ctx.store.get().panes;
    if (a === undefined) {
      a = readArrangement(this.ctx.storage, this.ctx.store.get().width);
      this.ctx.store.set({ panes: a });
    }
    return a;
  }

  private set(a: PaneArrangement): void {
    if (a === this.ctx.store.get().panes) return;
    this.ctx.store.set({ panes: a });
    writeArrangement(this.ctx.storage, a);
  }

  place(p: PaneName): Place {
    return this.arrangement.place[p];
  }

  // Shown: outside the editor, in `shown`; in the editor, its tab is open.
  shown(p: PaneName): boolean {
    const a = this.arrangement;
    if (a.place[p].at === "editor") return this.d.tabs().isOpen(tabKey(paneTab(p)));
    return a.shown.includes(p);
  }

  show(p: PaneName): void {
    const a = this.arrangement;
    if (a.place[p].at === "editor") {
      const t = this.d.tabs();
      if (!t.isOpen(tabKey(paneTab(p)))) t.open(paneTab(p));
      else {
        const l = t.layout;
        for (let g = 0; g < l.groups.length; g++) {
          const i = l.groups[g]!.tabs.findIndex((x) => tabKey(x) === tabKey(paneTab(p)));
          if (i >= 0) t.focus(g, i);
        }
      }
      if (p === "settings") this.settingsOpened();
      return;
    }
    this.set(show(a, p));
  }

  hide(p: PaneName): void {
    const a = this.arrangement;
    if (a.place[p].at === "editor") {
      this.d.tabs().closeIfOpen(tabKey(paneTab(p)));
      return;
    }
    this.set(hide(a, p));
  }

  hideArea(area: Area): void {
    this.set(hideArea(this.arrangement, area));
  }

  // Toggled from the keyboard or a stripe: the focus goes into the pane, and
  // back where it was when the pane is hidden again.
  toggle(p0: PaneName): void {
    const a = this.arrangement;
    const p = p0 === "changes" && a.shown.includes("review") && !a.shown.includes("changes") ? "review" : p0;
    if (this.shown(p) && this.d.holdsFocus(p)) {
      this.hide(p);
      const back = this.before.get(p);
      this.before.delete(p);
      if (back instanceof HTMLElement && back.isConnected) back.focus();
      else this.d.focusEditor();
      return;
    }
    this.before.set(p, typeof document !== "undefined" ? document.activeElement : null);
    this.show(p);
    this.d.focusInto(p);
  }

  // Toggles the results dock on one of its views.
  toggleView(view: string): void {
    const st = this.ctx.store.get();
    if (this.shown("results") && st.dockView === view) {
      this.toggle("results");
      return;
    }
    this.ctx.store.set({ dockView: view });
    if (this.shown("results")) this.d.focusInto("results");
    else this.toggle("results");
  }

  move(p: PaneName, to: Place): void {
    const t = this.d.tabs();
    t.closeIfOpen(tabKey(paneTab(p)));
    let a = move(this.arrangement, p, to);
    if (to.at === "float") a = { ...a, float: { ...a.float, [p]: fitFloat(a.float[p] ?? firstFloat(this.d.win()), this.d.win()) } };
    this.set(a);
    if (to.at === "editor") t.open(paneTab(p));
  }

  reset(): void {
    const t = this.d.tabs();
    for (const p of PANE_NAMES) t.closeIfOpen(tabKey(paneTab(p)));
    const w = this.ctx.store.get().width;
    const a = { ...emptyArrangement(), place: defaultPlaces() };
    this.set(w === "narrow" || w === "phone" ? a : show(a, "files"));
  }

  setSize(area: Area, px: number): void {
    const a = this.arrangement;
    const v = area === "bottom" ? clampBottom(px, this.d.win().h) : clampSide(px);
    this.set({ ...a, size: { ...a.size, [area]: v } });
  }

  resetSize(area: Area): void {
    const a = this.arrangement;
    const size = { ...a.size };
    delete size[area];
    this.set({ ...a, size });
  }

  setRatio(area: Area, r: number): void {
    const a = this.arrangement;
    this.set({ ...a, ratio: { ...a.ratio, [area]: clampRatio(r) } });
  }

  setFloat(p: PaneName, box: Box): void {
    const a = this.arrangement;
    this.set({ ...a, float: { ...a.float, [p]: box } });
  }

  // A tab opens in the editor unless it stands for a pane that lives outside it.
  opensInEditor(tab: Tab): boolean {
    const p = paneOfTab(tab);
    return p === undefined || this.place(p).at === "editor";
  }

  // A tab was opened: on narrow windows the side areas close.
  opened(): void {
    const w = this.ctx.store.get().width;
    if (w !== "narrow" && w !== "phone") return;
    const a = this.arrangement;
    const shown = a.shown.filter((p) => a.place[p].at !== "left" && a.place[p].at !== "right");
    if (shown.length !== a.shown.length) this.set({ ...a, shown });
  }

  // Settings opened in the editor: Files makes way.
  settingsOpened(): void {
    if (this.place("settings").at === "editor") this.set(hide(this.arrangement, "files"));
  }

  // The window became narrow: everything shown is hidden.
  narrowed(): void {
    const a = this.arrangement;
    if (a.shown.length > 0) this.set({ ...a, shown: [] });
  }

  // Keys of the tabs of panes that live outside the editor now.
  movedOut(): Set<string> {
    const a = this.arrangement;
    return new Set(PANE_NAMES.filter((p) => a.place[p].at !== "editor").map((p) => tabKey(paneTab(p))));
  }
}
