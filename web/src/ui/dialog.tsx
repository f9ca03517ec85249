// The one modal dialog: on opening the focus goes to the element marked for
// initial focus (Button's `initialFocus`), else the first enabled focusable
// element, else the dialog itself; Tab and Shift+Tab cycle inside it; Escape
// cancels (unless the dialog has no cancel); clicks on the dimmed background do
// nothing; on closing the focus returns to where it was (or nearby).
//
//   <Dialog title="Rename" onCancel={close}>...</Dialog>
//
// The app's dialog record (store member `dialog`) is shown by ui/dialogs.tsx.

import type { ComponentChildren, JSX } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { FocusReturn, focusables } from "./focus";

export interface DialogProps {
  title: string;
  onCancel?: () => void; // absent: the dialog cannot be cancelled
  children: ComponentChildren;
  wide?: boolean;
  class?: string;
  describedBy?: string;
}

let dialogSeq = 0;

export function Dialog(p: DialogProps): JSX.Element {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useRef(`dlg-title-${++dialogSeq}`).current;
  const cancel = useRef(p.onCancel);
  cancel.current = p.onCancel;

  useLayoutEffect(() => {
    const back = new FocusReturn();
    const el = ref.current!;
    const first = el.querySelector<HTMLElement>("[data-initial-focus]") ?? focusables(el)[0] ?? el;
    first.focus();
    return () => {
      // After the dialog has left the page.
      queueMicrotask(() => back.restore());
    };
  }, []);

  useEffect(() => {
    const el = ref.current!;
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        if (cancel.current !== undefined) {
          e.preventDefault();
          e.stopPropagation();
          cancel.current();
        }
        return;
      }
      if (e.key !== "Tab") return;
      const f = focusables(el);
      if (f.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const i = f.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && (i <= 0)) {
        e.preventDefault();
        f[f.length - 1]!.focus();
      } else if (!e.shiftKey && (i === f.length - 1 || i < 0)) {
        e.preventDefault();
        f[0]!.focus();
      }
    };
    el.addEventListener("keydown", key);
    return () => el.removeEventListener("keydown", key);
  }, []);

  return (
    <div class="scrim" onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}>
      <div
        ref={ref}
        class={`dialog${p.wide ? " dialog-wide" : ""}${p.class ? " " + p.class : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={p.describedBy}
        tabIndex={-1}
      >
        <h2 id={titleId} class="dialog-title">
          {p.title}
        </h2>
        {p.children}
      </div>
    </div>
  );
}

// A row of dialog buttons, in the order given.
export function DialogButtons({ children }: { children: ComponentChildren }): JSX.Element {
  return <div class="dialog-buttons">{children}</div>;
}

// A failure shown under a dialog's content or field.
export function FieldError({ id, text }: { id?: string; text: string | undefined }): JSX.Element | null {
  if (text === undefined || text === "") return null;
  return (
    <p id={id} class="field-error" role="alert">
      {text}
    </p>
  );
}
