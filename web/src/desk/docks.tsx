// Tool windows on the desk: the stripe bars of tool buttons, the dock areas
// (left, right, bottom; two halves each) with their handles, the pane frames
// with their heads and options, floating panes, and dragging a head to a new
// place. Each pane's content lives in a holder of its own, so it survives
// being moved between spots.

import { type ComponentChildren, type JSX, render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { AppContext } from "../ui/context";
import { useModel, useStore } from "../app/context";
import { SplitHandle } from "../ui/lists";
import { openMenu } from "../ui/menu";
import { DeskContext, useDesk, useDeskSessions, useDeskSettings, useLsp } from "./context";
import { dockTitle } from "./lsp";
import type { DeskCore } from "./desk";
import { Icon } from "./icons";
import { viewOf } from "./loaded";
import { shortcutLabel } from "./keys";
import {
  type Area,
  type Bar,
  type Box,
  type PaneName,
  type Place,
  PANE_TITLES,
  PLACES,
  TOOL_BUTTONS,
  areaRatio,
  areaSize,
  buttonSpot,
  dragFloat,
  dropPlace,
  fitFloat,
  floating,
  movingText,
  resizeFloat,
  resizingText,
  samePlace,
  shownIn,
  stepFloat,
  zoneRect,
  BOTTOM_MIN,
  SIDE_MAX,
  SIDE_MIN,
} from "./panes";

// ---- holders ----

interface Holder {
  el: HTMLDivElement;
  refocus?: HTMLElement;
}
const holders = new Map<PaneName, Holder>();

// A tool window no feature registered (a build without that feature).
function Unregistered(): null {
  return null;
}

function holderOf(p: PaneName, model: AppModel, desk: DeskCore): Holder {
  let h = holders.get(p);
  if (h !== undefined) return h;
  const el = document.createElement("div");
  el.className = "pane-holder";
  h = { el };
  holders.set(p, h);
  const spec = desk.o.registry.paneView(p);
  const View = spec !== undefined ? viewOf(spec) : Unregistered;
  render(
    <AppContext.Provider value={model}>
      <DeskContext.Provider value={desk}>
        <View pane={p} />
      </DeskContext.Provider>
    </AppContext.Provider>,
    el,
  );
  return h;
}

function keepFocus(h: Holder): void {
  const a = document.activeElement;
  if (a instanceof HTMLElement && h.el.contains(a)) h.refocus = a;
}

// The spot a pane's content is shown in.
export function PaneSpot({ pane, inEditor }: { pane: PaneName; inEditor?: boolean }): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const h = holderOf(pane, model, desk);
    keepFocus(h);
    ref.current!.appendChild(h.el);
    if (h.refocus !== undefined && h.refocus.isConnected) h.refocus.focus();
    h.refocus = undefined;
    const spot = ref.current!;
    return () => {
      keepFocus(h);
      if (h.el.parentNode === spot) spot.removeChild(h.el);
    };
  }, [pane]);
  return <div ref={ref} class={`pane-body${inEditor ? " in-editor" : ""}`} data-pane-body={pane} />;
}

// ---- pane frames ----

// Panes whose editor tab stands for their head: they get one only outside the editor.
const OWN_HEAD = new Set<PaneName>(["settings", "trees", "runs", "replace"]);

// A pane shown as an editor tab.
export function EditorPane({ pane }: { pane: PaneName }): JSX.Element {
  const desk = useDesk();
  if (OWN_HEAD.has(pane)) return <PaneSpot pane={pane} inEditor />;
  return <PaneFrame pane={pane} onHeadDown={(e) => headDown(desk, pane, e)} />;
}

export function paneMenu(desk: DeskCore, p: PaneName, startKeys?: (mode: "move" | "resize") => void) {
  const here = desk.panes.place(p);
  return [
    ...PLACES.map((pl) => {
      const on = samePlace(pl.place, here);
      return { label: `Move to ${pl.label}`, disabled: on, ...(on ? { hint: "here" } : {}), run: () => desk.panes.move(p, pl.place) };
    }),
    ...(here.at === "float" && startKeys !== undefined
      ? [
          { label: "Move", separated: true, run: () => startKeys("move") },
          { label: "Resize", run: () => startKeys("resize") },
        ]
      : []),
    { label: "Hide", separated: true, run: () => desk.panes.hide(p) },
    { label: "Reset layout", run: () => desk.panes.reset() },
  ];
}

interface FrameProps {
  pane: PaneName;
  onHeadDown?: (e: PointerEvent) => void;
  startKeys?: (mode: "move" | "resize") => void;
  children?: ComponentChildren;
}

// Docks that draw the shared dock head themselves (dockhead.tsx): their head
// still drags the pane.
export const DOCK_HEADS: ReadonlySet<PaneName> = new Set<PaneName>(["tests", "debug", "results"]);

// The keyboard move and resize of a floating pane, for a dock head's menu.
export const floatKeys = new Map<PaneName, (mode: "move" | "resize") => void>();

export function PaneFrame(p: FrameProps): JSX.Element {
  const desk = useDesk();
  const dockView = useStore((s) => s.dockView);
  const usagesKind = useLsp((l) => l.usages?.kind);
  const title = p.pane === "results" ? dockTitle(dockView, usagesKind) : PANE_TITLES[p.pane];
  const headId = `pane-head-${p.pane}`;
  useEffect(() => {
    if (p.startKeys === undefined || !DOCK_HEADS.has(p.pane)) return;
    floatKeys.set(p.pane, p.startKeys);
    return () => void floatKeys.delete(p.pane);
  }, [p.pane, p.startKeys]);
  if (DOCK_HEADS.has(p.pane) && p.children === undefined) {
    const down = (e: PointerEvent) => {
      const t = e.target as Element;
      if (t.closest(".dock-head") !== null && t.closest("button, input, select, label, a, [role='tab']") === null) p.onHeadDown?.(e);
    };
    return (
      <section class="pane" data-pane={p.pane} aria-labelledby={headId} onPointerDown={down}>
        <PaneSpot pane={p.pane} />
      </section>
    );
  }
  return (
    <section class="pane" data-pane={p.pane} aria-labelledby={headId}>
      <div class="pane-head" onPointerDown={(e) => p.onHeadDown?.(e)}>
        <h2 class="pane-title" id={headId}>
          {title}
        </h2>
        <button
          type="button"
          class="pane-options"
          aria-label={`Options for ${PANE_TITLES[p.pane]}`}
          title="Move to, hide or reset"
          onClick={(e) => openMenu({ items: paneMenu(desk, p.pane, p.startKeys), anchor: e.currentTarget as Element, label: `Options for ${PANE_TITLES[p.pane]}` })}
        >
          <Icon name="more" />
        </button>
      </div>
      {p.children ?? <PaneSpot pane={p.pane} />}
    </section>
  );
}

// ---- dragging heads ----

export interface DragState {
  pane: PaneName;
  x: number;
  y: number;
  place: Place;
}

let dragListener: ((d: DragState | undefined) => void) | undefined;

// Starts following a press on a pane head; past 5 px it is a drag over the work area.
function headDown(desk: DeskCore, pane: PaneName, e: PointerEvent): void {
  if (e.button !== 0 || (e.target as Element).closest("button") !== null) return;
  const x0 = e.clientX;
  const y0 = e.clientY;
  let on = false;
  let last: DragState | undefined;
  const work = () => document.querySelector<HTMLElement>(".work")?.getBoundingClientRect();
  const move = (ev: PointerEvent) => {
    if (!on && Math.hypot(ev.clientX - x0, ev.clientY - y0) <= 5) return;
    on = true;
    const r = work();
    if (r === undefined) return;
    last = { pane, x: ev.clientX, y: ev.clientY, place: dropPlace(ev.clientX, ev.clientY, r) };
    dragListener?.(last);
  };
  const end = (keep: boolean) => {
    document.removeEventListener("pointermove", move);
    document.removeEventListener("pointerup", up);
    document.removeEventListener("keydown", key, true);
    dragListener?.(undefined);
    if (keep && on && last !== undefined && !samePlace(last.place, desk.panes.place(pane))) desk.panes.move(pane, last.place);
  };
  const up = () => end(true);
  const key = (ev: KeyboardEvent) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      end(false);
    }
  };
  document.addEventListener("pointermove", move);
  document.addEventListener("pointerup", up);
  document.addEventListener("keydown", key, true);
}

// The outlined zone under a dragged head, with its label.
export function DropZone(): JSX.Element | null {
  const [d, setD] = useState<DragState | undefined>(undefined);
  useEffect(() => {
    dragListener = setD;
    return () => void (dragListener = undefined);
  }, []);
  if (d === undefined) return null;
  const w = document.querySelector<HTMLElement>(".work")?.getBoundingClientRect();
  if (w === undefined) return null;
  const z = zoneRect(d.place, w);
  const label = PLACES.find((x) => samePlace(x.place, d.place))?.label ?? "Editor";
  return (
    <div class="drop-zone" style={{ left: `${z.left}px`, top: `${z.top}px`, width: `${z.width}px`, height: `${z.height}px` }} aria-hidden="true">
      <span class="drop-label">{label}</span>
    </div>
  );
}

// ---- dock areas ----

const AREA_NAMES: Record<Area, string> = { left: "Left panes", right: "Right panes", bottom: "Bottom panes" };

export function DockArea({ area }: { area: Area }): JSX.Element | null {
  const desk = useDesk();
  const { panes, width } = useStore((s) => ({ panes: s.panes, width: s.width }));
  const ref = useRef<HTMLElement>(null);
  const overlay = area !== "bottom" && (width === "narrow" || width === "phone");
  const [h, setH] = useState(window.innerHeight);
  useEffect(() => {
    const fn = () => setH(window.innerHeight);
    window.addEventListener("resize", fn);
    return () => window.removeEventListener("resize", fn);
  }, []);
  useEffect(() => {
    if (!overlay) return;
    const fn = (e: PointerEvent) => {
      const t = e.target as Element;
      if (ref.current?.contains(t) || t.closest(".stripe, [role='dialog'], [role='menu'], .float") !== null) return;
      desk.panes.hideArea(area);
    };
    document.addEventListener("pointerdown", fn, true);
    return () => document.removeEventListener("pointerdown", fn, true);
  }, [overlay, area]);
  if (panes === undefined) return null;
  const top = shownIn(panes, area, 0);
  const bottom = shownIn(panes, area, 1);
  if (top === undefined && bottom === undefined) return null;
  const size = areaSize(panes, area, width, h);
  const ratio = areaRatio(panes, area);
  const both = top !== undefined && bottom !== undefined;
  const side = area !== "bottom";
  const sizeStyle = side ? { width: `${size}px` } : { height: `${size}px` };
  const first = (p: PaneName) => <PaneFrame key={p} pane={p} onHeadDown={(e) => headDown(desk, p, e)} />;
  const span = side ? (ref.current?.clientHeight ?? h) : (ref.current?.clientWidth ?? window.innerWidth);
  return (
    <nav ref={ref} class={`dock dock-${area}${overlay ? " is-overlay" : ""}`} style={sizeStyle} aria-label={AREA_NAMES[area]} data-region={`dock-${area}`}>
      {area === "right" && !overlay && <SizeHandle area={area} size={size} />}
      {area === "bottom" && <SizeHandle area={area} size={size} />}
      <div class={`dock-halves${side ? "" : " is-row"}`}>
        {top !== undefined && (
          <div class="dock-half" style={both ? { flexGrow: ratio, flexBasis: 0 } : { flexGrow: 1 }}>
            {first(top)}
          </div>
        )}
        {both && (
          <SplitHandle
            label={`${AREA_NAMES[area].split(" ")[0]} split`}
            vertical={!side}
            value={Math.round(ratio * span)}
            min={Math.round(0.15 * span)}
            max={Math.round(0.85 * span)}
            onChange={(v) => desk.panes.setRatio(area, v / Math.max(1, span))}
            onReset={() => desk.panes.setRatio(area, 0.5)}
          />
        )}
        {bottom !== undefined && (
          <div class="dock-half" style={both ? { flexGrow: 1 - ratio, flexBasis: 0 } : { flexGrow: 1 }}>
            {first(bottom)}
          </div>
        )}
      </div>
      {area === "left" && !overlay && <SizeHandle area={area} size={size} />}
    </nav>
  );
}

function SizeHandle({ area, size }: { area: Area; size: number }): JSX.Element {
  const desk = useDesk();
  const side = area !== "bottom";
  const max = side ? SIDE_MAX : Math.round(window.innerHeight * 0.6);
  const min = side ? SIDE_MIN : BOTTOM_MIN;
  const name = area === "bottom" ? "Bottom height" : `${area === "left" ? "Left" : "Right"} width`;
  return <SplitHandle label={name} vertical={side} invert={area !== "left"} value={size} min={min} max={max} onChange={(v) => desk.panes.setSize(area, v)} onReset={() => desk.panes.resetSize(area)} />;
}

// ---- floating panes ----

export function Floats(): JSX.Element {
  const panes = useStore((s) => s.panes);
  return <>{panes === undefined ? null : floating(panes).map((p) => <Float key={p} pane={p} />)}</>;
}

function Float({ pane }: { pane: PaneName }): JSX.Element {
  const desk = useDesk();
  const box0 = useStore((s) => s.panes?.float[pane]);
  const win = () => ({ w: window.innerWidth, h: window.innerHeight });
  const [live, setLive] = useState<Box | undefined>(undefined);
  const [keys, setKeys] = useState<{ mode: "move" | "resize"; from: Box; said: boolean } | undefined>(undefined);
  const [said, setSaid] = useState("");
  const ref = useRef<HTMLDivElement>(null);
  const box = fitFloat(live ?? box0 ?? { x: 40, y: 40, w: 480, h: 320 }, win());
  const name = PANE_TITLES[pane];

  const dragWith = (e: PointerEvent, how: (b: Box, dx: number, dy: number) => Box) => {
    const x0 = e.clientX;
    const y0 = e.clientY;
    const from = box;
    let cur = from;
    const move = (ev: PointerEvent) => {
      cur = how(from, ev.clientX - x0, ev.clientY - y0);
      setLive(cur);
    };
    const up = () => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      desk.panes.setFloat(pane, cur);
      setLive(undefined);
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  };

  const startKeys = (mode: "move" | "resize") => {
    setKeys({ mode, from: box, said: false });
    setSaid(mode === "move" ? movingText(name, box) : resizingText(name, box));
    requestAnimationFrame(() => ref.current?.focus());
  };
  const stop = (keep: boolean) => {
    if (keys === undefined) return;
    if (keep) {
      desk.panes.setFloat(pane, box);
      setSaid(keys.mode === "move" ? `${name} moved.` : `${name} resized.`);
    } else {
      setLive(undefined);
      desk.panes.setFloat(pane, keys.from);
      setSaid(`${name} put back.`);
    }
    setKeys(undefined);
    setLive(undefined);
  };
  const onKey = (e: KeyboardEvent) => {
    if (keys === undefined) return;
    if (e.key === "Enter") {
      e.preventDefault();
      stop(true);
      return;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      stop(false);
      return;
    }
    if (!e.key.startsWith("Arrow")) return;
    e.preventDefault();
    const next = stepFloat(box, keys.mode, e.key, e.shiftKey, win());
    setLive(next);
    setSaid(keys.mode === "move" ? `${next.x}, ${next.y}` : `${next.w} by ${next.h}`);
  };
  return (
    <div
      ref={ref}
      class={`float${keys !== undefined ? " is-keyed" : ""}`}
      style={{ left: `${box.x}px`, top: `${box.y}px`, width: `${box.w}px`, height: `${box.h}px` }}
      data-region={`float-${pane}`}
      tabIndex={-1}
      onKeyDown={onKey}
      onFocusOut={(e) => {
        if (keys !== undefined && !ref.current?.contains(e.relatedTarget as Node)) stop(false);
      }}
    >
      <PaneFrame pane={pane} onHeadDown={(e) => e.button === 0 && !(e.target as Element).closest("button") && dragWith(e, (b, dx, dy) => dragFloat(b, dx, dy, win()))} startKeys={startKeys} />
      <div class="float-corner" aria-hidden="true" onPointerDown={(e) => (e.preventDefault(), dragWith(e, (b, dx, dy) => resizeFloat(b, dx, dy, win())))} />
      <div class="sr-only" role="status" aria-live="polite">
        {said}
      </div>
    </div>
  );
}

// ---- stripes ----

export function Stripe({ bar }: { bar: Bar }): JSX.Element | null {
  const desk = useDesk();
  const model = useModel();
  // the layout and the results dock's view decide which buttons are active
  const sessions = useDeskSessions();
  const { panes, projects } = useStore((s) => ({
    panes: s.panes,
    projects: s.projects,
    layout: s.layout,
    dockView: s.dockView,
  }));
  const settings = useDeskSettings();
  const ref = useRef<HTMLElement>(null);
  if (panes === undefined) return null;
  const mine = TOOL_BUTTONS.filter((b) => !(b.ownerOnly && model.watchOnly)).filter((b) => buttonSpot(b, panes.place[b.pane]).bar === bar);
  if (mine.length === 0) return null;
  const none = projects !== undefined && projects.length === 0;
  const needs = (sessions ?? []).filter((s) => s.state === "waiting").length;
  const button = (b: (typeof TOOL_BUTTONS)[number]) => {
    const keys = b.shortcut !== undefined ? shortcutLabel(b.shortcut, settings, desk.o.mac) : undefined;
    const badge = b.id === "sessions" && needs > 0 ? needs : undefined;
    const name = `${b.label}${keys !== undefined ? ` (${keys})` : ""}${badge !== undefined ? `, ${badge} need${badge === 1 ? "s" : ""} you` : ""}`;
    const off = none && b.id !== "settings" && b.id !== "terminal";
    const active = desk.toolActive(b.pane, b.view);
    return (
      <button
        type="button"
        key={b.id}
        class={`tool${active ? " is-active" : ""}`}
        aria-label={name}
        title={off ? "Open a project first" : name}
        aria-pressed={active ? "true" : "false"}
        aria-disabled={off ? "true" : undefined}
        data-tool={b.id}
        tabIndex={-1}
        onClick={() => {
          if (off) return;
          toolAction(desk, model, b);
        }}
      >
        <Icon name={b.view ?? b.id} />
        {badge !== undefined && <span class="tool-badge">{badge}</span>}
      </button>
    );
  };
  const top = mine.filter((b) => buttonSpot(b, panes.place[b.pane]).group === "top");
  const bottom = mine.filter((b) => buttonSpot(b, panes.place[b.pane]).group === "bottom");
  const onKey = (e: KeyboardEvent) => {
    const all = [...(ref.current?.querySelectorAll<HTMLElement>("button.tool:not([aria-disabled='true'])") ?? [])];
    const i = all.indexOf(document.activeElement as HTMLElement);
    let to = -1;
    if (e.key === "ArrowDown" || e.key === "ArrowRight") to = (i + 1) % all.length;
    else if (e.key === "ArrowUp" || e.key === "ArrowLeft") to = (i - 1 + all.length) % all.length;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = all.length - 1;
    if (to < 0 || all.length === 0) return;
    e.preventDefault();
    all[to]!.focus();
  };
  return (
    <nav
      ref={ref}
      class={`stripe stripe-${bar}`}
      aria-label={bar === "left" ? "Tool windows" : "More tool windows"}
      data-region={`stripe-${bar}`}
      onKeyDown={onKey}
      onFocusIn={(e) => {
        // one tab stop: the button that had the focus last
        for (const b of ref.current?.querySelectorAll<HTMLElement>("button.tool") ?? []) b.tabIndex = b === e.target ? 0 : -1;
      }}
    >
      <RovingStart root={ref} />
      <div class="stripe-group">{top.map(button)}</div>
      <div class="stripe-group">{bottom.map(button)}</div>
    </nav>
  );
}

// Gives the bar one tab stop when nothing in it has had the focus yet.
function RovingStart({ root }: { root: { current: HTMLElement | null } }): null {
  useLayoutEffect(() => {
    const all = [...(root.current?.querySelectorAll<HTMLElement>("button.tool") ?? [])];
    if (all.length > 0 && !all.some((b) => b.tabIndex === 0)) (all.find((b) => b.getAttribute("aria-disabled") !== "true") ?? all[0]!).tabIndex = 0;
  });
  return null;
}

export function toolAction(desk: DeskCore, model: AppModel, b: (typeof TOOL_BUTTONS)[number]): void {
  switch (b.id) {
    case "trees":
      return desk.panes.toggle("trees");
    case "team":
      return model.showTeam();
    case "settings":
      model.openSettings();
      return desk.focusInto("settings");
    case "problems":
    case "todo":
    case "bookmarks":
      return desk.panes.toggleView(b.view!);
    case "terminal":
      return desk.toggleTerminal();
    default:
      return desk.panes.toggle(b.pane);
  }
}
