// Context menus everywhere, in place of the browser's own. A view gives its
// elements menus through a handle:
//
//   const menu = useContextMenu();
//   <ul ref={menu.node} onContextMenu={(e) => menu.open(e, rowItems(row))}>
//   menu.offer(() => itemsForFocusedRow());   // what the ContextMenu key opens inside the view
//   menu.hold(row.id); menu.inHand(row.id);   // which row the open menu is for
//
// `installContextMenus` (called once by the page) adds the keyboard (ContextMenu
// key, Shift+F10 outside terminals), the touch long press (600 ms, at most 10 px
// of movement; the click after it is swallowed), and the default menus of text
// fields and of plain text and links.

import { useEffect, useRef, useState } from "preact/hooks";
import { copyText, pasteRefused, pasteText, COPY_REFUSED } from "./clipboard";
import { type MenuItem, closeMenu, lastMenuOpened, menuOpen, openMenu } from "./menu";

export const LONG_PRESS_MS = 600;
export const LONG_PRESS_SLOP = 10;
export const NATIVE_SUPPRESS_MS = 1000;

type Provider = () => MenuItem[] | undefined;
const offers = new WeakMap<Element, Provider>();

export interface ContextMenuHandle {
  open(e: Event, items: MenuItem[], at?: { x: number; y: number }, filter?: string): void;
  show(items: MenuItem[], at?: { x: number; y: number }, anchor?: Element): void;
  offer(p: Provider): void;
  hold(id: string | undefined): void;
  inHand(id: string): boolean;
  node: (el: Element | null) => void;
  isOpen: boolean;
}

export function useContextMenu(): ContextMenuHandle {
  const el = useRef<Element | null>(null);
  const provider = useRef<Provider | undefined>(undefined);
  const [held, setHeld] = useState<string | undefined>(undefined);
  const [open, setOpen] = useState(false);
  useEffect(() => () => void (el.current && offers.delete(el.current)), []);
  const onClose = () => {
    setOpen(false);
    setHeld(undefined);
  };
  return {
    open(e, items, at, filter) {
      e.preventDefault();
      e.stopPropagation();
      const me = e as MouseEvent;
      const pointer = at ?? (e.type === "contextmenu" && me.clientX !== 0 ? { x: me.clientX, y: me.clientY } : undefined);
      setOpen(true);
      openMenu({ items, ...(pointer ? { at: pointer } : { anchor: e.target as Element }), ...(filter ? { filter } : {}), onClose });
    },
    show(items, at, anchor) {
      setOpen(true);
      openMenu({ items, ...(at ? { at } : {}), ...(anchor ? { anchor } : {}), onClose });
    },
    offer(p) {
      provider.current = p;
      if (el.current) offers.set(el.current, () => provider.current?.());
    },
    hold: setHeld,
    inHand: (id) => held === id,
    node(n) {
      if (el.current && el.current !== n) offers.delete(el.current);
      el.current = n;
      if (n && provider.current) offers.set(n, () => provider.current?.());
    },
    isOpen: open,
  };
}

const TEXTY = /^(text|search|url|tel|email|password|number)$/;

function editable(el: Element | null): HTMLInputElement | HTMLTextAreaElement | HTMLElement | undefined {
  if (el instanceof HTMLTextAreaElement) return el;
  if (el instanceof HTMLInputElement && TEXTY.test(el.type)) return el;
  if (el instanceof HTMLElement && el.isContentEditable) return el;
  return undefined;
}

// The menu of a text field: cut, copy, paste, select all.
export function fieldItems(f: HTMLInputElement | HTMLTextAreaElement | HTMLElement, say: (t: string) => void): MenuItem[] {
  const isInput = f instanceof HTMLInputElement || f instanceof HTMLTextAreaElement;
  const selected = isInput ? (f.selectionEnd ?? 0) > (f.selectionStart ?? 0) : (getSelection()?.toString() ?? "") !== "";
  const password = f instanceof HTMLInputElement && f.type === "password";
  const readOnly = isInput ? f.readOnly || f.disabled : !f.isContentEditable;
  const selectedText = () => (isInput ? f.value.slice(f.selectionStart ?? 0, f.selectionEnd ?? 0) : (getSelection()?.toString() ?? ""));
  const insert = (t: string) => {
    f.focus();
    document.execCommand("insertText", false, t);
  };
  return [
    {
      label: "Cut",
      disabled: !selected || password || readOnly,
      run: () => {
        const t = selectedText();
        copyText(t).then(() => insert(""), () => say(COPY_REFUSED));
      },
    },
    { label: "Copy", disabled: !selected || password, run: () => void copyText(selectedText()).catch(() => say(COPY_REFUSED)) },
    {
      label: "Paste",
      disabled: readOnly,
      run: () => void pasteText().then(insert, () => say(pasteRefused())),
    },
    {
      label: "Select all",
      run: () => {
        f.focus();
        if (isInput) f.select();
        else document.execCommand("selectAll");
      },
    },
  ];
}

// The menu of plain text and links.
export function plainItems(target: Element, touch: boolean, say: (t: string) => void): MenuItem[] {
  const items: MenuItem[] = [];
  const sel = getSelection();
  let text = sel?.toString() ?? "";
  if (touch && sel !== null && sel.rangeCount > 0 && text !== "") {
    const r = sel.getRangeAt(0).cloneRange();
    const inside = document.createRange();
    inside.selectNodeContents(target);
    if (r.compareBoundaryPoints(Range.START_TO_START, inside) < 0) r.setStart(inside.startContainer, inside.startOffset);
    if (r.compareBoundaryPoints(Range.END_TO_END, inside) > 0) r.setEnd(inside.endContainer, inside.endOffset);
    text = r.collapsed ? "" : r.toString();
  }
  if (text !== "") items.push({ label: "Copy", run: () => void copyText(text).catch(() => say(COPY_REFUSED)) });
  const a = target.closest("a[href]") as HTMLAnchorElement | null;
  if (a !== null) {
    items.push({ label: "Open link", run: () => a.click() });
    items.push({ label: "Copy link address", run: () => void copyText(a.href).catch(() => say(COPY_REFUSED)) });
  }
  return items;
}

const QUIET_TOUCH = 'button, a[href], [role="tab"], [role="menuitem"], [role="option"], [role="treeitem"], [role="row"], [role="listitem"], [role="gridcell"], li';

// The page-wide behaviour. `say` shows a short message (paste refused).
export function installContextMenus(say: (t: string) => void, doc: Document = document): () => void {
  let suppressUntil = 0;
  let press: { x: number; y: number; timer: ReturnType<typeof setTimeout>; target: Element } | undefined;
  let swallowClick = false;
  let synthetic = false;

  // Gives the element's view the first say, as for a pointer's context-menu event.
  const askView = (target: Element, x: number, y: number): boolean => {
    synthetic = true;
    try {
      return !target.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y }));
    } finally {
      synthetic = false;
    }
  };

  // A view's own menu: a context-menu event the view handles itself stops here.
  const ownMenuOf = (el: Element): Provider | undefined => {
    for (let n: Element | null = el; n !== null; n = n.parentElement) {
      const p = offers.get(n);
      if (p !== undefined) return p;
    }
    return undefined;
  };

  const defaultItems = (target: Element, touch: boolean): MenuItem[] => {
    const f = editable(target);
    if (f !== undefined) return fieldItems(f, say);
    if (touch && target.closest(QUIET_TOUCH) !== null) return [];
    return plainItems(target, touch, say);
  };

  const onContext = (e: MouseEvent) => {
    if (synthetic || e.defaultPrevented) return; // a view opened its own
    e.preventDefault();
    if (Date.now() < suppressUntil || (menuOpen() && Date.now() - lastMenuOpened() < NATIVE_SUPPRESS_MS)) return;
    const t = e.target as Element;
    const own = ownMenuOf(t)?.();
    const items = own ?? defaultItems(t, false);
    if (items.length > 0) openMenu({ items, at: { x: e.clientX, y: e.clientY } });
  };

  const onKey = (e: KeyboardEvent) => {
    const isKey = e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
    if (!isKey) return;
    const t = (doc.activeElement ?? doc.body) as Element;
    if (e.key === "F10" && t.closest(".xterm, [data-terminal]") !== null) return;
    e.preventDefault();
    suppressUntil = Date.now() + NATIVE_SUPPRESS_MS;
    const own = ownMenuOf(t)?.();
    if (own === undefined && askView(t, 0, 0)) return;
    const items = own ?? defaultItems(t, false);
    if (items.length > 0) openMenu({ items, anchor: t });
  };

  const cancelPress = () => {
    if (press !== undefined) clearTimeout(press.timer);
    press = undefined;
  };
  const onDown = (e: PointerEvent) => {
    if (e.pointerType !== "touch") return;
    cancelPress();
    const target = e.target as Element;
    press = {
      x: e.clientX,
      y: e.clientY,
      target,
      timer: setTimeout(() => {
        const p = press;
        press = undefined;
        if (p === undefined) return;
        suppressUntil = Date.now() + NATIVE_SUPPRESS_MS;
        swallowClick = true;
        if (askView(p.target, p.x, p.y)) return;
        const items = ownMenuOf(p.target)?.() ?? defaultItems(p.target, true);
        if (items.length > 0) openMenu({ items, at: { x: p.x, y: p.y } });
      }, LONG_PRESS_MS),
    };
  };
  const onMove = (e: PointerEvent) => {
    if (press !== undefined && Math.hypot(e.clientX - press.x, e.clientY - press.y) > LONG_PRESS_SLOP) cancelPress();
  };
  const onClick = (e: MouseEvent) => {
    if (!swallowClick) return;
    swallowClick = false;
    e.preventDefault();
    e.stopPropagation();
  };
  const onUp = () => {
    cancelPress();
    // The click that follows a long press comes right after pointerup.
    if (swallowClick) setTimeout(() => (swallowClick = false), NATIVE_SUPPRESS_MS);
  };

  doc.addEventListener("contextmenu", onContext);
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("pointerdown", onDown, true);
  doc.addEventListener("pointermove", onMove, true);
  doc.addEventListener("pointerup", onUp, true);
  doc.addEventListener("pointercancel", cancelPress, true);
  doc.addEventListener("click", onClick, true);
  return () => {
    closeMenu();
    doc.removeEventListener("contextmenu", onContext);
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("pointerdown", onDown, true);
    doc.removeEventListener("pointermove", onMove, true);
    doc.removeEventListener("pointerup", onUp, true);
    doc.removeEventListener("pointercancel", cancelPress, true);
    doc.removeEventListener("click", onClick, true);
  };
}
