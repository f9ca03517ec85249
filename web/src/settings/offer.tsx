// The offer of the release notes after an update: a notice at the lower right
// with "Read" and "Dismiss", while the model says the notes are on offer.

import type { JSX } from "preact";
import { useRef } from "preact/hooks";
import { Button } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import "../theme/views.css";

export function WhatsNewOffer(): JSX.Element | null {
  const model = useModel();
  const w = useStore((s) => s.whatsNew);
  const ref = useRef<HTMLElement>(null);
  if (w === undefined || !w.offered) return null;
  const dismiss = () => {
    // The focus leaves a notice that is going away for the work area.
    if (ref.current?.contains(document.activeElement)) document.querySelector<HTMLElement>("main [tabindex='0'], main button, main a[href]")?.focus();
    model.dismissWhatsNew();
  };
  return (
    <section ref={ref} class="toast whats-new-offer" role="status" aria-label="What's new">
      <div class="toast-head">
        <strong class="toast-title">{visible(`Quillmere is updated to ${w.version}`)}</strong>
      </div>
      <div class="toast-actions">
        <Button
          small
          variant="primary"
          label="Read"
          onClick={() => {
            model.dismissWhatsNew();
            model.showWhatsNew();
          }}
        />
        <Button small label="Dismiss" onClick={dismiss} />
      </div>
    </section>
  );
}
