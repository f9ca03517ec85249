// Menus that replace the browser's own: one open at a time, drawn by <MenuHost />
// (part of <Overlays />). Up and Down move through the enabled items (wrapping),
// Home and End go to the ends, Escape and Tab close, a press outside closes,
// choosing an item closes the menu and then runs it; the focus goes back.
//
//   openMenu({ items: [{ label: "Rename", hint: "F2", run: rename }], at: { x, y } });
//   openMenu({ items, anchor: button, filter: "Branches" });   // with a "Filter" field
//
// Items marked `owner` are left out on watch-only devices.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { quietLazy } from "./lazy";
import type { MenuRequest } from "./menuview";

export type { MenuItem, MenuRequest } from "./menuview";

type Listener = (r: MenuRequest | undefined) => void;
let current: MenuRequest | undefined;
const listeners = new Set<Listener>();
let openedAt = 0;

export function openMenu(r: MenuRequest): void {
  current?.onClose?.();
  current = r;
  openedAt = Date.now();
  for (const fn of [...listeners]) fn(r);
}

export function closeMenu(): void {
  const c = current;
  if (c === undefined) return;
  current = undefined;
  for (const fn of [...listeners]) fn(undefined);
  c.onClose?.();
}

export function menuOpen(): boolean {
  return current !== undefined;
}

// When the last menu opened (to suppress a second native one right after).
export function lastMenuOpened(): number {
  return openedAt;
}

const MenuView = quietLazy(() => import("./menuview"), (m) => m.MenuView);
export const preloadMenuView = () => MenuView.preload();

export function MenuHost(): JSX.Element | null {
  const [req, setReq] = useState<MenuRequest | undefined>(current);
  useEffect(() => {
    listeners.add(setReq);
    return () => void listeners.delete(setReq);
  }, []);
  if (req === undefined) return null;
  return <MenuView key={openedAt} req={req} close={closeMenu} />;
}

