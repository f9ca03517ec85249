// Focus helpers shared by dialogs, menus and toasts: what can take the focus,
// and where the focus goes back to when an overlay closes.

const FOCUSABLE =
  'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex], [contenteditable="true"], summary';

export function focusables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(canFocus);
}

export function canFocus(el: Element): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.getAttribute("tabindex") === "-1" && !el.matches("[role=dialog]")) return false;
  if (el.closest("[inert], [hidden]") !== null) return false;
  const r = el.getClientRects();
  return r.length > 0;
}

// Remembers where the focus was, and the focusable elements around it, so that
// it can go back there, or near there when that element is gone.
export class FocusReturn {
  private readonly opener: HTMLElement | null;
  private readonly around: HTMLElement[] = [];
  private readonly at: number = -1;

  constructor(doc: Document = document) {
    const a = doc.activeElement;
    this.opener = a instanceof HTMLElement && a !== doc.body ? a : null;
    if (this.opener === null) return;
    const all = focusables(doc);
    this.at = all.indexOf(this.opener);
    if (this.at >= 0) this.around = all.slice(Math.max(0, this.at - 20), this.at + 21);
    this.at = this.at >= 0 ? Math.min(this.at, 20) : -1;
  }

  restore(): void {
    if (this.opener !== null && canFocus(this.opener)) {
      this.opener.focus();
      return;
    }
    if (this.at < 0) return;
    for (let d = 1; d <= 20; d++) {
      for (const i of [this.at + d, this.at - d]) {
        const el = this.around[i];
        if (el !== undefined && canFocus(el)) {
          el.focus();
          return;
        }
      }
    }
  }
}
