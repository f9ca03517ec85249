// Keyboard lists, trees, tab strips and split handles.
//
// Lists and trees keep exactly one tab stop: the focused row, else the
// remembered one, else the current or selected one, else the first.
//
//   const nav = useRovingList({ ids, names, current: selectedId });
//   rows.map((r) => <div role="option" {...nav.rowProps(r.id)}>...</div>)
//
// Trees add levels and folder keys:
//
//   <TreeRow level={2} pos={1} size={4} expanded={open} nav={nav} id={id} onToggle=... onRename=...>
//
// Type-ahead: printable keys within 500 ms of each other build a prefix; the
// focus moves to the next row whose name starts with it (after the current row
// when the prefix is one letter). Long windowed lists search their whole model
// (`names`), not only the rows on screen: `onReveal` builds the row first.

import type { ComponentChildren, JSX } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

export const TYPE_AHEAD_MS = 500;

export interface RovingOptions {
  ids: readonly string[];
  names?: (id: string) => string;
  current?: string;
  // Called to bring a row that is not built into view before it is focused.
  onReveal?: (index: number) => void;
  // Extra keys of the rows (trees add theirs).
  onKey?: (id: string, e: KeyboardEvent) => boolean;
  now?: () => number;
}

export interface Roving {
  tabStop: string | undefined;
  rowProps(id: string): {
    tabIndex: number;
    "data-row": string;
    onFocus: () => void;
    onKeyDown: (e: KeyboardEvent) => void;
    ref: (el: HTMLElement | null) => void;
  };
  focusRow(id: string): void;
}

// The row that holds the tab stop.
export function tabStopOf(ids: readonly string[], focused: string | undefined, remembered: string | undefined, current: string | undefined): string | undefined {
  for (const c of [focused, remembered, current]) if (c !== undefined && ids.includes(c)) return c;
  return ids[0];
}

// The row a type-ahead prefix moves to, or undefined.
export function typeAhead(ids: readonly string[], names: (id: string) => string, from: string | undefined, prefix: string): string | undefined {
  if (ids.length === 0 || prefix === "") return undefined;
  const p = prefix.toLowerCase();
  const start = from === undefined ? 0 : ids.indexOf(from);
  const skip = p.length === 1 ? 1 : 0;
  for (let k = 0; k < ids.length; k++) {
    const id = ids[(Math.max(0, start) + skip + k) % ids.length]!;
    if (names(id).toLowerCase().startsWith(p)) return id;
  }
  return undefined;
}

export function useRovingList(o: RovingOptions): Roving {
  const [focused, setFocused] = useState<string | undefined>(undefined);
  const remembered = useRef<string | undefined>(undefined);
  const els = useRef(new Map<string, HTMLElement>());
  const typed = useRef({ text: "", at: 0 });
  const opts = useRef(o);
  opts.current = o;
  const stop = tabStopOf(o.ids, focused !== undefined && els.current.get(focused)?.isConnected ? focused : undefined, remembered.current, o.current);

  const focusRow = (id: string) => {
    const i = opts.current.ids.indexOf(id);
    if (i < 0) return;
    const el = els.current.get(id);
    if (el !== undefined && el.isConnected) {
      el.focus();
      return;
    }
    opts.current.onReveal?.(i);
    requestAnimationFrame(() => els.current.get(id)?.focus());
  };

  const key = (id: string, e: KeyboardEvent) => {
    const ids = opts.current.ids;
    const i = ids.indexOf(id);
    if (opts.current.onKey?.(id, e)) return;
    const move = (n: number) => {
      e.preventDefault();
      const next = ids[Math.max(0, Math.min(ids.length - 1, n))];
      if (next !== undefined) focusRow(next);
    };
    switch (e.key) {
      case "ArrowDown":
        return move(i + 1);
      case "ArrowUp":
        return move(i - 1);
      case "Home":
        return move(0);
      case "End":
        return move(ids.length - 1);
    }
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && opts.current.names !== undefined && (e.key !== " " || typed.current.text !== "")) {
      const now = (opts.current.now ?? Date.now)();
      const t = typed.current;
      t.text = now - t.at <= TYPE_AHEAD_MS ? t.text + e.key : e.key;
      t.at = now;
      const to = typeAhead(ids, opts.current.names, id, t.text);
      if (to !== undefined) {
        e.preventDefault();
        focusRow(to);
      }
    }
  };

  return {
    tabStop: stop,
    focusRow,
    rowProps(id) {
      return {
        tabIndex: id === stop ? 0 : -1,
        "data-row": id,
        onFocus: () => {
          remembered.current = id;
          setFocused(id);
        },
        onKeyDown: (e) => key(id, e),
        ref: (el) => {
          if (el === null) els.current.delete(id);
          else els.current.set(id, el);
        },
      };
    },
  };
}

export interface TreeKeys {
  expanded?: boolean; // undefined for a leaf
  parent?: string;
  firstChild?: string;
  onToggle?: (open: boolean) => void;
  onRename?: () => void;
  onDelete?: () => void;
  onActivate?: () => void;
}

// The folder keys of a tree row; true when the key was taken.
export function treeKey(t: TreeKeys, focusRow: (id: string) => void, e: KeyboardEvent): boolean {
  switch (e.key) {
    case "ArrowRight":
      if (t.expanded === false) t.onToggle?.(true);
      else if (t.expanded === true && t.firstChild !== undefined) focusRow(t.firstChild);
      else return false;
      break;
    case "ArrowLeft":
      if (t.expanded === true) t.onToggle?.(false);
      else if (t.parent !== undefined) focusRow(t.parent);
      else return false;
      break;
    case "F2":
      if (t.onRename === undefined) return false;
      t.onRename();
      break;
    case "Delete":
      if (t.onDelete === undefined) return false;
      t.onDelete();
      break;
    case "Enter":
    case " ":
      if (t.onActivate === undefined) return false;
      t.onActivate();
      break;
    default:
      return false;
  }
  e.preventDefault();
  return true;
}

export const treeIndent = (level: number) => 10 + 12 * level;

export interface TreeRowProps extends TreeKeys {
  id: string;
  level: number; // 0 for the top
  pos: number; // 1-based position among its siblings
  size: number;
  selected?: boolean;
  nav: Roving;
  children: ComponentChildren;
  onContextMenu?: (e: MouseEvent) => void;
  label?: string;
}

export function TreeRow(p: TreeRowProps): JSX.Element {
  const props = p.nav.rowProps(p.id);
  return (
    <div
      {...props}
      role="treeitem"
      class={`tree-row${p.selected ? " is-selected" : ""}`}
      aria-level={p.level + 1}
      aria-posinset={p.pos}
      aria-setsize={p.size}
      aria-expanded={p.expanded === undefined ? undefined : p.expanded ? "true" : "false"}
      aria-selected={p.selected ? "true" : "false"}
      aria-label={p.label}
      style={{ paddingLeft: `${treeIndent(p.level)}px` }}
      onKeyDown={(e) => {
        if (!treeKey(p, p.nav.focusRow, e)) props.onKeyDown(e);
      }}
      onClick={() => p.onActivate?.()}
      onContextMenu={p.onContextMenu}
    >
      {p.children}
    </div>
  );
}

// Tab strips: Left and Right move and wrap, Home and End go to the ends, Delete
// or a middle click closes a closable tab; the newly selected tab takes the focus.
export interface TabStripOptions {
  ids: readonly string[];
  selected: string | undefined;
  select: (id: string) => void;
  close?: (id: string) => void; // absent: tabs cannot be closed
  closable?: (id: string) => boolean;
}

export function useTabStrip(o: TabStripOptions) {
  const els = useRef(new Map<string, HTMLElement>());
  const pendingFocus = useRef(false);
  useLayoutEffect(() => {
    if (!pendingFocus.current || o.selected === undefined) return;
    pendingFocus.current = false;
    els.current.get(o.selected)?.focus();
  }, [o.selected, o.ids.join("\u0000")]);
  const go = (id: string) => {
    pendingFocus.current = true;
    o.select(id);
    els.current.get(id)?.focus();
  };
  const canClose = (id: string) => o.close !== undefined && (o.closable?.(id) ?? true);
  return {
    tabProps(id: string) {
      return {
        role: "tab",
        "aria-selected": id === o.selected ? "true" : "false",
        tabIndex: id === (o.selected ?? o.ids[0]) ? 0 : -1,
        ref: (el: HTMLElement | null) => (el === null ? els.current.delete(id) : els.current.set(id, el)),
        onClick: () => o.select(id),
        onAuxClick: (e: MouseEvent) => {
          if (e.button === 1 && canClose(id)) {
            e.preventDefault();
            pendingFocus.current = true;
            o.close!(id);
          }
        },
        onKeyDown: (e: KeyboardEvent) => {
          const i = o.ids.indexOf(id);
          const n = o.ids.length;
          let to: string | undefined;
          if (e.key === "ArrowRight") to = o.ids[(i + 1) % n];
          else if (e.key === "ArrowLeft") to = o.ids[(i - 1 + n) % n];
          else if (e.key === "Home") to = o.ids[0];
          else if (e.key === "End") to = o.ids[n - 1];
          else if (e.key === "Delete" && canClose(id)) {
            e.preventDefault();
            pendingFocus.current = true;
            o.close!(id);
            return;
          }
          if (to !== undefined) {
            e.preventDefault();
            go(to);
          }
        },
      };
    },
  };
}

// A resizable border: dragging resizes, arrow keys move by 16 px, Enter or a
// double click resets; it reports its value, minimum and maximum. `invert` is
// for a border on the far side of what it sizes (a right dock's left edge, a
// bottom dock's top edge): moving it left or up makes the value larger.
export interface SplitHandleProps {
  label: string;
  value: number;
  min: number;
  max: number;
  vertical?: boolean; // a vertical bar between side-by-side parts
  invert?: boolean;
  onChange: (v: number) => void;
  onReset: () => void;
}

export const SPLIT_STEP = 16;

export function SplitHandle(p: SplitHandleProps): JSX.Element {
  const start = useRef<{ at: number; value: number } | null>(null);
  const clamp = (v: number) => Math.max(p.min, Math.min(p.max, v));
  const sign = p.invert ? -1 : 1;
  return (
    <div
      class={`split-handle${p.vertical ? " is-vertical" : ""}`}
      role="separator"
      tabIndex={0}
      aria-label={p.label}
      aria-orientation={p.vertical ? "vertical" : "horizontal"}
      aria-valuenow={Math.round(p.value)}
      aria-valuemin={p.min}
      aria-valuemax={p.max}
      onKeyDown={(e) => {
        const back = p.vertical ? "ArrowLeft" : "ArrowUp";
        const fwd = p.vertical ? "ArrowRight" : "ArrowDown";
        if (e.key === back || e.key === fwd) {
          e.preventDefault();
          p.onChange(clamp(p.value + sign * (e.key === fwd ? SPLIT_STEP : -SPLIT_STEP)));
        } else if (e.key === "Enter") {
          e.preventDefault();
          p.onReset();
        }
      }}
      onDblClick={() => p.onReset()}
      onPointerDown={(e) => {
        (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
        start.current = { at: p.vertical ? e.clientX : e.clientY, value: p.value };
      }}
      onPointerMove={(e) => {
        if (start.current === null) return;
        const d = (p.vertical ? e.clientX : e.clientY) - start.current.at;
        p.onChange(clamp(start.current.value + sign * d));
      }}
      onPointerUp={() => (start.current = null)}
    />
  );
}
