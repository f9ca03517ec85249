// The service worker: shows one fixed notification for a push (the host sends
// no content), hands a tap to the window that shows the phone layout, and
// renews the subscription when the browser replaces it. No fetch handler and
// no cache: it never changes or keeps a page.

import { ASK, ASK_FOR_MS, chooseWindow, machineOfScope, NOTIFICATION, openAddress, RENEWED, tapMessage } from "./rules";

interface WindowClient {
  postMessage(m: unknown, transfer?: unknown[]): void;
  focus(): Promise<unknown>;
}
interface Subscription {
  options?: { applicationServerKey?: ArrayBuffer | null };
}
interface Scope {
  registration: {
    scope: string;
    showNotification(title: string, o: object): Promise<void>;
    pushManager: { getSubscription(): Promise<Subscription | null>; subscribe(o: object): Promise<Subscription> };
  };
  clients: { matchAll(o: object): Promise<WindowClient[]>; openWindow(url: string): Promise<unknown> };
  skipWaiting(): Promise<void>;
  addEventListener(type: string, fn: (e: WaitEvent) => void): void;
}
interface WaitEvent {
  waitUntil(p: Promise<unknown>): void;
  notification?: { close(): void };
  oldSubscription?: Subscription | null;
}

const sw = self as unknown as Scope;
const machine = machineOfScope(sw.registration.scope);
const windows = () => sw.clients.matchAll({ type: "window", includeUncontrolled: true });

// Keeps the worker alive for the work; an event the page made itself cannot be
// waited for, and its work runs all the same.
function keep(e: WaitEvent, p: Promise<unknown>): void {
  try {
    e.waitUntil(p);
  } catch {
    // not dispatched by the browser
  }
}

sw.addEventListener("install", () => void sw.skipWaiting());

// Nothing is read from the push itself.
sw.addEventListener("push", (e) => keep(e, sw.registration.showNotification(NOTIFICATION.title, { body: NOTIFICATION.body, tag: NOTIFICATION.tag, icon: NOTIFICATION.icon })));

sw.addEventListener("notificationclick", (e) => {
  e.notification?.close();
  keep(e, tapped());
});

async function tapped(): Promise<void> {
  const wins = await windows();
  if (wins.length === 0) {
    // the browser may refuse a window outside a user's gesture
    await sw.clients.openWindow(openAddress(machine)).catch(() => {});
    return;
  }
  const w = await chooseWindow(
    wins,
    (win, answer) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = (m) => answer(m.data);
      win.postMessage(ASK, [ch.port2]);
      return () => ch.port1.close();
    },
    ASK_FOR_MS,
    (ms, fn) => void setTimeout(fn, ms),
  );
  try {
    w.postMessage(tapMessage(machine));
  } catch {
    // a window gone meanwhile
  }
  await w.focus().catch(() => {});
}

sw.addEventListener("pushsubscriptionchange", (e) => keep(e, renew(e.oldSubscription ?? null).catch(() => {})));

async function renew(old: Subscription | null): Promise<void> {
  const pm = sw.registration.pushManager;
  let sub = await pm.getSubscription();
  if (sub === null) {
    const key = old?.options?.applicationServerKey;
    sub = await pm.subscribe({ userVisibleOnly: true, ...(key !== undefined && key !== null ? { applicationServerKey: key } : {}) });
  }
  for (const w of await windows()) {
    try {
      w.postMessage(RENEWED);
    } catch {
      // a window gone meanwhile
    }
  }
}
