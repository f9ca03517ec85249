// The page side of a Web Push subscription: the service worker registered for
// one host (scope "/push/<machine id>/"), subscribed with the relay's key, and
// the endpoint handed to the host. The notifications page and the phone's offer
// use it.
//
//   const nav = pushSupport();
//   if (nav !== undefined) await turnOn(nav, subscriber(model), status.key, machineId, model.storage);

import type { PushKinds, PushStatus } from "../proto.gen";
import { type DeviceStorage, KEYS, readTextList, writeTextList } from "../app/storage";

export const BLOCKED = "Notifications are blocked. Allow them in your browser settings.";
export const NOT_A_MACHINE_ID = "not a machine id";

// What a new subscription asks the host to push.
export const NEW_KINDS: PushKinds = { waiting: true, finished: false, error: true, helpers: true, limited: true };

// ---- key text ----

const B64URL = /^[A-Za-z0-9_-]*$/;
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

export function encodeKey(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const left = bytes.length - i;
    out += ALPHABET[(n >> 18) & 63]! + ALPHABET[(n >> 12) & 63]!;
    if (left > 1) out += ALPHABET[(n >> 6) & 63]!;
    if (left > 2) out += ALPHABET[n & 63]!;
  }
  return out;
}

// Unpadded base64url, read strictly: anything else, a length one more than a
// multiple of 4, or bits that do not encode back to the same text is no key.
export function readKey(text: string): Uint8Array | undefined {
  if (text === "" || !B64URL.test(text) || text.length % 4 === 1) return undefined;
  const bytes = new Uint8Array(Math.floor((text.length * 6) / 8));
  let acc = 0;
  let bits = 0;
  let at = 0;
  for (const ch of text) {
    acc = (acc << 6) | ALPHABET.indexOf(ch);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[at++] = (acc >> bits) & 255;
    }
  }
  return encodeKey(bytes) === text ? bytes : undefined;
}

// The key as the page uses it: a text that fails the strict reading is none,
// so the page never subscribes with a damaged relay key.
export const usableKey = (text: string): string => (readKey(text) === undefined ? "" : text);

export const usablePushStatus = (st: PushStatus): PushStatus => ({ ...st, key: usableKey(st.key) });

// ---- support and platform ----

export interface PushNavigator {
  serviceWorker: ServiceWorkerContainer;
}

// The browser's navigator when it can push, else none.
export function pushSupport(w: { navigator?: Navigator; PushManager?: unknown } = globalThis as never): PushNavigator | undefined {
  const n = w.navigator;
  if (n === undefined || !("serviceWorker" in n) || n.serviceWorker === undefined || w.PushManager === undefined) return undefined;
  return n as PushNavigator;
}

export interface PlatformInfo {
  platform: string;
  touchPoints: number;
  standalone: boolean;
}

export function platformInfo(w: Window = window): PlatformInfo {
  const n = w.navigator as Navigator & { standalone?: boolean };
  const standalone = n.standalone === true || (w.matchMedia?.("(display-mode: standalone)").matches ?? false);
  return { platform: n.platform ?? "", touchPoints: n.maxTouchPoints ?? 0, standalone };
}

// Safari on iPhone and iPad pushes only from a page added to the Home Screen;
// an iPad says "MacIntel" but has touch points.
export function homeScreenOnly(p: PlatformInfo): boolean {
  const apple = /^(iPhone|iPad|iPod)/.test(p.platform) || (p.platform === "MacIntel" && p.touchPoints > 1);
  return apple && !p.standalone;
}

export function pushHint(p: PlatformInfo): string {
  return homeScreenOnly(p)
    ? "On iPhone and iPad, push works from the Home Screen. In Safari, tap Share, then Add to Home Screen, and open Quillmere from there. If it lists no desktop there, pair this device again from there."
    : "This browser does not support push notifications.";
}

// ---- subscribing ----

export function scopeOf(machineId: string): string {
  if (!/^[A-Za-z0-9_-]+$/.test(machineId)) throw new Error(NOT_A_MACHINE_ID);
  return `/push/${machineId}/`;
}

// Who asks for the permission and tells the host the endpoint.
export interface Subscriber {
  ask(): Promise<string>;
  subscribe(endpoint: string, kinds: PushKinds): Promise<unknown>;
}

export interface SubscriberModel {
  notifier: { request(): Promise<string> };
  host: { call(method: "push.subscribe", params: { endpoint: string; kinds: PushKinds }): Promise<unknown> };
}

export function subscriber(m: SubscriberModel): Subscriber {
  return {
    ask: () => m.notifier.request(),
    subscribe: (endpoint, kinds) => m.host.call("push.subscribe", { endpoint, kinds }),
  };
}

// Push needs an active worker; a new registration is still installing.
function active(reg: ServiceWorkerRegistration): Promise<void> {
  if (reg.active !== null) return Promise.resolve();
  const w = reg.installing ?? reg.waiting;
  if (w === null) return Promise.resolve();
  return new Promise((res, rej) => {
    const seen = () => {
      if (w.state === "activated") res();
      else if (w.state === "redundant") rej(new Error("The service worker could not be installed."));
    };
    w.addEventListener("statechange", seen);
    seen();
  });
}

const keyTextOf = (k: ArrayBuffer | null | undefined): string => (k === null || k === undefined ? "" : encodeKey(new Uint8Array(k)));

function addHost(storage: DeviceStorage, machineId: string): void {
  const list = readTextList(storage, KEYS.push);
  if (!list.includes(machineId)) writeTextList(storage, KEYS.push, [...list, machineId]);
}

// Registers the worker for the host, ends a subscription made with another
// key, subscribes when none is left, and returns the endpoint.
export async function subscribe(nav: PushNavigator, key: string, machineId: string, storage: DeviceStorage): Promise<string> {
  const scope = scopeOf(machineId);
  const bytes = readKey(key);
  if (bytes === undefined) throw new Error("Push needs remote access and a relay that supports it.");
  const reg = await nav.serviceWorker.register("/sw.js", { scope, updateViaCache: "none" });
  await active(reg);
  let sub = await reg.pushManager.getSubscription();
  if (sub !== null && keyTextOf(sub.options.applicationServerKey) !== key) {
    await sub.unsubscribe();
    sub = null;
  }
  sub ??= await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: bytes as Uint8Array<ArrayBuffer> });
  addHost(storage, machineId);
  return sub.endpoint;
}

export async function turnOn(nav: PushNavigator, s: Subscriber, key: string, machineId: string, storage: DeviceStorage): Promise<void> {
  if ((await s.ask()) !== "granted") throw new Error(BLOCKED);
  const endpoint = await subscribe(nav, key, machineId, storage);
  await s.subscribe(endpoint, NEW_KINDS);
}

export async function turnOff(nav: PushNavigator, machineId: string, storage: DeviceStorage): Promise<void> {
  writeTextList(
    storage,
    KEYS.push,
    readTextList(storage, KEYS.push).filter((id) => id !== machineId),
  );
  const scope = new URL(scopeOf(machineId), location.href).href;
  const reg = await nav.serviceWorker.getRegistration(scope);
  if (reg === undefined || reg.scope !== scope) return;
  const sub = await reg.pushManager.getSubscription();
  if (sub !== null) await sub.unsubscribe();
  await reg.unregister();
}
