// The usage chip of the status bar; its popover (usagepopover.tsx) loads as the
// chip is first pressed or focused.

import type { JSX } from "preact";
import { useRef, useState } from "preact/hooks";
import { useStore } from "../app/context";
import { quietLazy } from "../ui/lazy";
import { chipLabel } from "./usage";
import { UsageInfo } from "./usageservice";
import { useService } from "../ui/service";

const Popover = quietLazy(() => import("./usagepopover"), (m) => m.Popover);
const prefetch = () => void Popover.preload().catch(() => {});

export function UsageChip(): JSX.Element {
  const st = useStore((s) => ({ width: s.width }));
  const u = useService(UsageInfo, (s) => s.usage);
  const [open, setOpen] = useState(false);
  const chip = useRef<HTMLButtonElement>(null);
  const narrow = st.width === "narrow" || st.width === "phone";
  const label = chipLabel(u, narrow, st.width === "wide" || st.width === "full");
  return (
    <span class="usage-chip">
      <button type="button" ref={chip} class="status-item status-button" aria-haspopup="dialog" aria-expanded={open} onPointerDown={prefetch} onFocus={prefetch} onClick={() => setOpen(!open)}>
        {label}
      </button>
      {open && (
        <Popover
          chip={chip.current}
          close={() => {
            const inside = document.activeElement !== null && document.activeElement.closest(".usage-pop") !== null;
            setOpen(false);
            if (inside || document.activeElement === document.body) chip.current?.focus();
          }}
        />
      )}
    </span>
  );
}
