// A banner above the work area: a host-wide condition or a view's own state.

import type { JSX } from "preact";
import { visible } from "./escape";

export type Tone = "info" | "warning" | "error";

export interface BannerProps {
  tone: Tone;
  title: string;
  children?: preact.ComponentChildren;
  actions?: preact.ComponentChildren;
}

// A banner above the work area: error banners are alerts, the others polite status.
export function Banner(p: BannerProps): JSX.Element {
  return (
    <section class={`banner banner-${p.tone}`} role={p.tone === "error" ? "alert" : "status"} aria-label={visible(p.title)}>
      <div class="banner-main">
        <strong class="banner-title">{visible(p.title)}</strong>
        {p.children !== undefined && <div class="banner-text">{p.children}</div>}
      </div>
      {p.actions !== undefined && <div class="banner-actions">{p.actions}</div>}
    </section>
  );
}

// Disk full and the host's state notices.
