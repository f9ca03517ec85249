// What the page shows outside itself: the title counter, the favicon and the
// app badge, from the sessions; and the browser's system notifications.

import type { Session } from "../proto.gen";
import type { Bridge } from "./bridge";
import { messages } from "./bridge";
import type { Notifier, ShownNotification } from "./notices";

export function needsYou(sessions: readonly Session[] | undefined): number {
  return (sessions ?? []).filter((s) => s.state === "waiting" || s.state === "limited").length;
}

export function pageTitle(sessions: readonly Session[] | undefined): string {
  const n = needsYou(sessions);
  return n > 0 ? `(${n}) Quillmere` : "Quillmere";
}

export function favicon(sessions: readonly Session[] | undefined): string {
  const l = sessions ?? [];
  if (l.some((s) => s.state === "waiting")) return "/icon-waiting.svg";
  if (l.some((s) => s.state === "working" || s.state === "starting")) return "/icon.svg";
  return "/icon-idle.svg";
}

interface Badging {
  setAppBadge?: (n: number) => Promise<void>;
  clearAppBadge?: () => Promise<void>;
}

// Keeps title, favicon and badge in step; the badge changes only when the number does.
export class Attention {
  private badge = -1;
  private icon = "";

  constructor(
    private readonly doc: Document,
    private readonly nav: Badging = navigator as unknown as Badging,
  ) {}

  update(sessions: readonly Session[] | undefined): void {
    const title = pageTitle(sessions);
    if (this.doc.title !== title) this.doc.title = title;
    const icon = favicon(sessions);
    if (icon !== this.icon) {
      this.icon = icon;
      let link = this.doc.querySelector<HTMLLinkElement>('link[rel="icon"]');
      if (link === null) {
        link = this.doc.createElement("link");
        link.rel = "icon";
        this.doc.head.appendChild(link);
      }
      link.type = "image/svg+xml";
      link.href = icon;
    }
    const n = needsYou(sessions);
    if (n !== this.badge) {
      this.badge = n;
      try {
        const p = n > 0 ? this.nav.setAppBadge?.(n) : this.nav.clearAppBadge?.();
        p?.catch(() => {});
      } catch {
        // no badge here
      }
    }
  }
}

const TEST_BODY = "This is how Quillmere tells you that a session needs you.";

// The browser's notifications: title "Quillmere", the waiting icon, one tag so
// a new one replaces the old.
export function browserNotifier(w: Window = window): Notifier {
  const N = (w as unknown as { Notification?: typeof Notification }).Notification;
  return {
    desktop: false,
    permission: () => (N === undefined ? "unsupported" : N.permission),
    request: async () => (N === undefined ? "unsupported" : N.requestPermission()),
    test() {
      return this.show(TEST_BODY, () => w.focus()) !== undefined;
    },
    show(body, onClick): ShownNotification | undefined {
      if (N === undefined || N.permission !== "granted") return undefined;
      try {
        const n = new N("Quillmere", { body, icon: "/icon-waiting-192.png", tag: "quillmere-waiting" });
        n.onclick = () => {
          onClick();
          n.close();
        };
        return { close: () => n.close() };
      } catch {
        return undefined;
      }
    },
  };
}

// In the desktop window the window program notifies from the sessions it follows;
// the page's notifier only reports permission and carries the test.
export function windowNotifier(bridge: Bridge): Notifier {
  return {
    desktop: true,
    permission: () => "granted",
    request: async () => "granted",
    show: () => undefined,
    test() {
      bridge.post(messages.notifyTest());
      return true;
    },
  };
}
