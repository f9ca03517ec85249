// Region cycling (F6 and Shift+F6): the toolbar, the stripe bars, the dock
// areas, the editor groups, the floating panes, the status bar and the toast,
// in page order. The focus goes to the element last focused in a region while
// it is still there, to the focused group's active tab for the editor groups,
// else to the region's first focusable element.
//
// Regions are elements marked `data-region`; call `trackRegions()` once.

import { canFocus, focusables } from "../ui/focus";

const last = new WeakMap<Element, HTMLElement>();

export function trackRegions(doc: Document = document): () => void {
  const fn = (e: FocusEvent) => {
    const t = e.target;
    if (!(t instanceof HTMLElement)) return;
    const r = t.closest("[data-region]");
    if (r !== null) last.set(r, t);
  };
  doc.addEventListener("focusin", fn);
  return () => doc.removeEventListener("focusin", fn);
}

export function regions(doc: Document = document): HTMLElement[] {
  return [...doc.querySelectorAll<HTMLElement>("[data-region]")].filter((r) => r.getClientRects().length > 0 && r.closest("[inert]") === null);
}

// Focuses a region: where it was last, the editor's active tab, or its first focusable element.
export function focusRegion(r: HTMLElement): boolean {
  const was = last.get(r);
  if (was !== undefined && r.contains(was) && canFocus(was)) {
    was.focus();
    return true;
  }
  if (r.dataset.region === "editor") {
    const t = r.querySelector<HTMLElement>('.group.is-focused [role="tab"][aria-selected="true"]') ?? r.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
    if (t !== null) {
      t.focus();
      return true;
    }
  }
  const first = focusables(r).find((el) => el.tabIndex >= 0) ?? focusables(r)[0];
  if (first !== undefined) {
    first.focus();
    return true;
  }
  return false;
}

export function cycleRegion(step: 1 | -1, doc: Document = document): void {
  const list = regions(doc);
  if (list.length === 0) return;
  const a = doc.activeElement;
  const here = a instanceof Element ? list.findIndex((r) => r.contains(a)) : -1;
  for (let k = 1; k <= list.length; k++) {
    const i = here < 0 ? (step > 0 ? k - 1 : list.length - k) : (here + step * k + list.length * k) % list.length;
    if (focusRegion(list[i]!)) return;
  }
}
