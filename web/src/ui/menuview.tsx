// The drawing of the open menu (ui/menu.tsx holds which one is open), loaded
// with the first menu.

import { Fragment, type JSX } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { useCore } from "./context";
import { visible } from "./escape";
import { FocusReturn } from "./focus";
import "./popups.css";

export interface MenuItem {
  label: string;
  hint?: string;
  disabled?: boolean;
  separated?: boolean;
  danger?: boolean;
  owner?: boolean;
  run: () => void;
}

export interface MenuRequest {
  items: MenuItem[];
  at?: { x: number; y: number }; // the pointer, for a pointer's context-menu event
  anchor?: Element; // else under this element
  filter?: string; // a label for the filter field's list
  label?: string; // the menu's accessible name
  onClose?: () => void;
}

export const EDGE = 8;

// Where a menu of this size goes: at the point, else under the anchor (or 8 px
// inside its top left corner when it is taller than 64 px); kept 8 px inside the window.
export function placeMenu(
  r: Pick<MenuRequest, "at"> & { anchorBox?: { left: number; top: number; bottom: number; height: number } },
  size: { w: number; h: number },
  win: { w: number; h: number },
): { x: number; y: number } {
  let x = EDGE;
  let y = EDGE;
  if (r.at !== undefined) ({ x, y } = r.at);
  else if (r.anchorBox !== undefined) {
    const b = r.anchorBox;
    if (b.height > 64) {
      x = b.left + 8;
      y = b.top + 8;
    } else {
      x = b.left;
      y = b.bottom;
    }
  }
  x = Math.max(EDGE, Math.min(x, win.w - size.w - EDGE));
  y = Math.max(EDGE, Math.min(y, win.h - size.h - EDGE));
  return { x, y };
}

export function MenuView({ req, close }: { req: MenuRequest; close: () => void }): JSX.Element {
  const model = useCore();
  const ref = useRef<HTMLDivElement>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const back = useRef<FocusReturn | null>(null);
  const [query, setQuery] = useState("");
  const [pos, setPos] = useState<{ x: number; y: number } | null>(null);
  const all = req.items.filter((i) => !(i.owner && model.watchOnly));
  const q = query.trim().toLowerCase();
  const items = req.filter !== undefined && q !== "" ? all.filter((i) => i.label.toLowerCase().includes(q)) : all;

  useLayoutEffect(() => {
    back.current = new FocusReturn();
    const el = ref.current!;
    const box = req.anchor?.getBoundingClientRect();
    setPos(
      placeMenu(
        { at: req.at, ...(box ? { anchorBox: { left: box.left, top: box.top, bottom: box.bottom, height: box.height } } : {}) },
        { w: el.offsetWidth, h: el.offsetHeight },
        { w: window.innerWidth, h: window.innerHeight },
      ),
    );
    if (filterRef.current !== null) filterRef.current.focus();
    else el.querySelector<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')?.focus();
    const outside = (e: PointerEvent) => {
      if (!el.contains(e.target as Node)) close();
    };
    document.addEventListener("pointerdown", outside, true);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      // An item that moved the focus on (to a field it opened) keeps it there.
      const a = document.activeElement;
      if (a === null || a === document.body || el.contains(a)) back.current?.restore();
    };
  }, []);

  const enabled = () => [...(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])') ?? [])];
  const choose = (i: MenuItem) => {
    if (i.disabled) return;
    close();
    i.run();
  };
  const key = (e: KeyboardEvent) => {
    const list = enabled();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const go = (n: number) => {
      e.preventDefault();
      list[(n + list.length) % list.length]?.focus();
    };
    switch (e.key) {
      case "ArrowDown":
        return go(at < 0 ? 0 : at + 1);
      case "ArrowUp":
        return go(at < 0 ? list.length - 1 : at - 1);
      case "Home":
        return go(0);
      case "End":
        return go(list.length - 1);
      case "Escape":
      case "Tab":
        e.preventDefault();
        close();
        return;
      case "Enter":
        if (document.activeElement === filterRef.current) {
          e.preventDefault();
          const first = items.find((i) => !i.disabled);
          if (first !== undefined) choose(first);
        }
        return;
    }
  };
  return (
    <div
      ref={ref}
      class="menu"
      role="menu"
      aria-label={req.label ?? req.filter ?? "Menu"}
      style={pos === null ? { opacity: 0, left: 0, top: 0 } : { left: `${pos.x}px`, top: `${pos.y}px` }}
      onKeyDown={key}
      onContextMenu={(e) => e.preventDefault()}
    >
      {req.filter !== undefined && (
        <input
          ref={filterRef}
          class="input menu-filter"
          aria-label="Filter"
          placeholder="Filter"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
      )}
      {items.length === 0 && <div class="menu-empty">Nothing matches</div>}
      {items.map((i, n) => (
        <Fragment key={n}>
          {i.separated && n > 0 && <div class="menu-separator" role="separator" />}
          <div
            role="menuitem"
            tabIndex={-1}
            class={`menu-item${i.danger ? " is-danger" : ""}`}
            aria-disabled={i.disabled ? "true" : undefined}
            onClick={() => choose(i)}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                // the menu is gone by the time the press would reach it
                e.stopPropagation();
                choose(i);
              }
            }}
          >
            <span class="menu-label">{visible(i.label)}</span>
            {i.hint !== undefined && <span class="menu-hint">{i.hint}</span>}
          </div>
        </Fragment>
      ))}
    </div>
  );
}
