// The paired devices as the client knows them: the list of "devices.list", read
// again on every "device.changed", and the texts every view of them shares (the
// shown name, who added a device, the devices it brought in, times left and
// ages, the device notices and which of them this device has dismissed).
//
//   const list = useService(DeviceBook, (s) => s.list);
//   await useServiceOf(DeviceBook).read();

import type { Device, DeviceList, DeviceNotice } from "../proto.gen";
import type { DeviceStorage } from "../app/storage";
import { KEYS, readTextList, writeTextList } from "../app/storage";
import { sentence } from "../ui/sentences";
import type { Core } from "../ui/context";
import { Service, type ServiceKind } from "../ui/service";

export const NAME_MOST = 64;
export const UNNAMED = "unnamed device";

// Letters, marks, digits, punctuation, symbols and spaces are kept; invisible
// characters and the replacement character go.
const KEEP = /[\p{L}\p{M}\p{N}\p{P}\p{S}\p{Zs}]/u;
const HIDDEN = /[\p{Default_Ignorable_Code_Point}\uFFFD]/u;

export function shownName(name: string): string {
  const kept = Array.from(name)
    .filter((c) => KEEP.test(c) && !HIDDEN.test(c))
    .join("")
    .trim();
  const cut = Array.from(kept).slice(0, NAME_MOST).join("").trim();
  return cut === "" ? UNNAMED : cut;
}

export function addedByText(by: string, devices: readonly Device[]): string {
  if (by === "shell") return "the shell";
  if (by === "email") return "email";
  const d = devices.find((x) => x.id === by);
  return d !== undefined ? shownName(d.name) : "a removed device";
}

// The devices a device brought in, directly or through others: added or
// verified by it or by one of them, in list order.
export function dependents(devices: readonly Device[], id: string): Device[] {
  const set = new Set([id]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const d of devices) {
      if (set.has(d.id)) continue;
      if (set.has(d.addedBy) || (d.verifiedBy !== undefined && set.has(d.verifiedBy))) {
        set.add(d.id);
        grew = true;
      }
    }
  }
  return devices.filter((d) => d.id !== id && set.has(d.id));
}

// "9:58" until the moment, rounded up to the second; undefined once it has passed.
export function timeLeft(until: number, now: number): string | undefined {
  const s = Math.ceil((until - now) / 1000);
  if (!(s > 0)) return undefined;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function age(since: number, now: number): string {
  const s = Math.max(0, Math.round((now - since) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return `${Math.floor(s / 86400)} d`;
}

// Why a grant cannot go ahead yet, or undefined: a dialog about a device needs
// its safety code known and the box ticked.
export function grantRule(device: Device | undefined, ticked: boolean): string | undefined {
  if (device === undefined) return undefined;
  return device.safetyCode.length > 0 && ticked ? undefined : "Tick the box first";
}

export function noticeText(n: DeviceNotice, devices: readonly Device[]): string {
  const name = shownName(n.device);
  switch (n.kind) {
    case "pending":
      return `${name} paired and is waiting to be verified.`;
    case "verified":
      return `${name} was verified by ${addedByText(n.by, devices)}.`;
    case "email":
      return `${name} was added by email.`;
    default:
      return `${name} was given a higher role by ${addedByText(n.by, devices)}.`;
  }
}

export const DISMISSED_KEPT = 500;

export function dismissedNotices(st: DeviceStorage): string[] {
  return readTextList(st, KEYS.noticesDismissed);
}

export function dismissNotice(st: DeviceStorage, id: string): void {
  const kept = dismissedNotices(st).filter((x) => x !== id);
  kept.push(id);
  writeTextList(st, KEYS.noticesDismissed, kept.slice(-DISMISSED_KEPT));
}

// The newest notice this device has not dismissed.
export function shownNotice(notices: readonly DeviceNotice[], dismissed: readonly string[]): DeviceNotice | undefined {
  const gone = new Set(dismissed);
  for (let i = notices.length - 1; i >= 0; i--) if (!gone.has(notices[i]!.id)) return notices[i];
  return undefined;
}

// A QR code's rows ("1" dark) as one rectangle per run of dark modules, inside
// the 4-unit quiet zone.
export interface QRRun {
  x: number;
  y: number;
  w: number;
}

export function qrRuns(rows: readonly string[]): QRRun[] {
  const out: QRRun[] = [];
  rows.forEach((row, y) => {
    for (let x = 0; x < row.length; ) {
      if (row[x] !== "1") {
        x++;
        continue;
      }
      const start = x;
      while (row[x] === "1") x++;
      out.push({ x: start + 4, y: y + 4, w: x - start });
    }
  });
  return out;
}

export interface DeviceBookState {
  list?: DeviceList;
  error?: string;
}

// The list, for every view that shows devices; read when a view first uses it,
// after each connect while used, and on every "device.changed".
export class DeviceBookService extends Service<DeviceBookState> {
  private seq = 0;

  constructor(core: Core) {
    super(core, {});
  }

  protected override attach(): void {
    this.offs.push(this.core.host.on("device.changed", () => void this.read()));
    if (this.core.connected) void this.read();
  }

  protected override detach(): void {
    this.dispose();
  }

  override reload(): Promise<void> {
    return this.used ? this.read() : Promise.resolve();
  }

  // Reads the list again; a failure keeps the last list, with the error.
  async read(): Promise<void> {
    const mine = ++this.seq;
    try {
      const list = await this.core.host.call("devices.list", {});
      if (mine === this.seq) this.store.set({ list, error: undefined });
    } catch (e) {
      if (mine === this.seq) this.store.set({ error: sentence(e, this.core.machine) });
    }
  }
}

export const DeviceBook: ServiceKind<DeviceBookService> = { name: "devices", make: (core) => new DeviceBookService(core) };
