// Long lists in windows: from 300 rows on, only the rows around the visible part
// are built (30 more on each side); the row height is the most common height
// measured over up to 30 built rows (to 0.5 px; 28 px until measured); the
// focused row is always kept built; `reveal(index)` scrolls a row into the middle
// when it is outside the view.
//
//   const list = useRef<WindowedHandle>(null);
//   <WindowedList handle={list} count={rows.length} label="Files" row={(i) => <Row r={rows[i]} />} />

import type { JSX, Ref } from "preact";
import { useImperativeHandle, useLayoutEffect, useRef, useState } from "preact/hooks";

export const WINDOW_FROM = 300;
export const OVERSCAN = 30;
export const DEFAULT_ROW = 28;
export const MEASURED = 30;

export interface WindowedHandle {
  reveal(index: number): void;
}

// The most common of the heights, rounded to 0.5 px.
export function commonHeight(heights: readonly number[]): number {
  if (heights.length === 0) return DEFAULT_ROW;
  const count = new Map<number, number>();
  for (const h of heights) {
    const r = Math.round(h * 2) / 2;
    count.set(r, (count.get(r) ?? 0) + 1);
  }
  let best = DEFAULT_ROW;
  let n = 0;
  for (const [h, c] of count) if (c > n || (c === n && h > best)) [best, n] = [h, c];
  return best;
}

// Which rows to build for a scroll position.
export function windowOf(count: number, rowH: number, scrollTop: number, viewH: number, keep?: number): { from: number; to: number; keep?: number } {
  if (count < WINDOW_FROM) return { from: 0, to: count };
  const first = Math.floor(scrollTop / rowH);
  const last = Math.ceil((scrollTop + viewH) / rowH);
  const from = Math.max(0, first - OVERSCAN);
  const to = Math.min(count, last + OVERSCAN);
  return keep !== undefined && keep >= 0 && keep < count && (keep < from || keep >= to) ? { from, to, keep } : { from, to };
}

export interface WindowedListProps {
  count: number;
  row: (index: number) => JSX.Element;
  label: string;
  role?: string; // "listbox", "tree", "list"
  class?: string;
  focused?: number; // kept built
  rowsTakeFocus?: boolean; // rows have their own tab stop; else the list itself takes one, to scroll by keys
  handle?: Ref<WindowedHandle>;
}

export function WindowedList(p: WindowedListProps): JSX.Element {
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, h: 600 });
  const [rowH, setRowH] = useState(DEFAULT_ROW);
  const windowed = p.count >= WINDOW_FROM;
  const w = windowOf(p.count, rowH, scroll.top, scroll.h, p.focused);

  useLayoutEffect(() => {
    const el = box.current;
    if (el === null || !windowed) return;
    const rows = [...el.querySelectorAll<HTMLElement>(":scope > .windowed-rows > [data-index]")].slice(0, MEASURED);
    const h = commonHeight(rows.map((r) => r.getBoundingClientRect().height).filter((x) => x > 0));
    if (h !== rowH) setRowH(h);
  });

  useImperativeHandle(p.handle ?? null, () => ({
    reveal(index: number) {
      const el = box.current;
      if (el === null) return;
      const top = index * rowH;
      if (top < el.scrollTop || top + rowH > el.scrollTop + el.clientHeight) {
        el.scrollTop = Math.max(0, top - el.clientHeight / 2 + rowH / 2);
        setScroll({ top: el.scrollTop, h: el.clientHeight });
      }
    },
  }));

  const build = (i: number, style?: JSX.CSSProperties) => (
    <div key={i} data-index={i} style={style}>
      {p.row(i)}
    </div>
  );
  const rows: JSX.Element[] = [];
  if (w.keep !== undefined && w.keep < w.from) rows.push(build(w.keep, { position: "absolute", top: `${w.keep * rowH}px`, left: 0, right: 0 }));
  for (let i = w.from; i < w.to; i++) rows.push(build(i));
  if (w.keep !== undefined && w.keep >= w.to) rows.push(build(w.keep, { position: "absolute", top: `${w.keep * rowH}px`, left: 0, right: 0 }));
  return (
    <div
      ref={box}
      class={`windowed${p.class ? " " + p.class : ""}`}
      role={(p.role ?? "list") as JSX.AriaRole}
      aria-label={p.label}
      tabIndex={p.rowsTakeFocus ? undefined : 0}
      onScroll={(e) => {
        const el = e.currentTarget as HTMLDivElement;
        if (windowed) setScroll({ top: el.scrollTop, h: el.clientHeight });
      }}
    >
      <div
        class="windowed-rows"
        style={windowed ? { position: "relative", height: `${p.count * rowH}px`, paddingTop: `${w.from * rowH}px`, boxSizing: "border-box" } : undefined}
      >
        {rows}
      </div>
    </div>
  );
}
