// The toast's card, loaded with the first toast (app/overlays.tsx holds its
// state and speaks it).

import type { JSX } from "preact";
import { useRef } from "preact/hooks";
import type { Toast } from "../notify/notices";
import { visible } from "../ui/escape";
import { Button } from "../ui/button";
import { Sessions } from "../sessions/service";
import { useModel } from "./context";
import "../ui/popups.css";

export function ToastCard({ toast, phone, setHeld }: { toast: Toast; phone: boolean; setHeld: (held: boolean) => void }): JSX.Element {
  const model = useModel();
  const ref = useRef<HTMLDivElement>(null);
  const close = () => {
    const inside = ref.current?.contains(document.activeElement) ?? false;
    model.notices.dismiss();
    if (inside) (document.querySelector<HTMLElement>("main [tabindex='0'], main button, main a[href]") ?? document.body).focus?.();
  };
  return (
    <div
      ref={ref}
      class={`toast${phone ? " toast-phone" : ""}`}
      role="group"
      aria-label="Notice"
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onFocusIn={() => setHeld(true)}
      onFocusOut={(e) => !ref.current?.contains(e.relatedTarget as Node) && setHeld(false)}
    >
      <div class="toast-head">
        <strong class="toast-title">{toast.title}</strong>
        <button type="button" class="toast-dismiss" aria-label="Dismiss" title="Dismiss" onClick={close}>
          ×
        </button>
      </div>
      <p class="toast-text">{visible(toast.text)}</p>
      <div class="toast-actions">
        <Button
          variant="link"
          small
          label="Notification settings"
          onClick={() => {
            close();
            model.openDialog({ kind: "notifications" });
          }}
        />
        <span class="toast-spacer" />
        {toast.sessionId !== undefined && (
          <Button
            small
            label="Open"
            onClick={() => {
              const id = toast.sessionId!;
              close();
              model.openSession(id);
            }}
          />
        )}
        {toast.review !== undefined && (
          <Button
            small
            label="Review"
            onClick={() => {
              const id = toast.review!;
              close();
              const s = model.services.get(Sessions).find(id);
              model.showReview(s?.checkout);
            }}
          />
        )}
        {toast.action !== undefined && (
          <Button
            small
            variant="primary"
            label={toast.action.label}
            onClick={() => {
              const run = toast.action!.run;
              close();
              run();
            }}
          />
        )}
      </div>
    </div>
  );
}
