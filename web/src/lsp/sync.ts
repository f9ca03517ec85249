// The texts the language servers see: every ready buffer of a language file is
// sent to the host as it changes, the first time at once and then paced, so a
// run of keys costs one "lsp.sync". Requests about a file send its pending text
// first; those that need the server to hold the exact text (edits, rename, code
// actions) ask `exact` and fail when it cannot be had.

import type { Timers } from "../link/link";
import { isLanguageFile, refKey, type FileRef } from "../desk/lsp";

export const SYNC_PACE_MS = 300;
// Larger texts are not sent: the host would refuse them, and a server chokes.
export const SYNC_LIMIT = 393_216;
export const NOT_CAUGHT_UP = "the language server has not caught up with the file";

export interface SyncedBuffer {
  ref: FileRef;
  status: string;
  text: string;
}

export interface SyncPort {
  call(method: "lsp.sync" | "lsp.close", params: Record<string, unknown>): Promise<unknown>;
  buffers(): Iterable<SyncedBuffer>;
  canAct(): boolean;
  timers: Timers;
  // The server record a sync answers with.
  server?(record: unknown): void;
}

const utf8 = new TextEncoder();

export function tooLargeToSync(text: string): boolean {
  if (text.length > SYNC_LIMIT) return true;
  // Only a text that could reach the limit in UTF-8 is measured.
  return text.length * 3 > SYNC_LIMIT && utf8.encode(text).length > SYNC_LIMIT;
}

interface Sent {
  text: string; // the text sent last
  ok: boolean; // the host took it
  pending: Promise<void>;
}

export class Syncer {
  private sent = new Map<string, Sent>();
  private refused = new Map<string, string>(); // texts too large, until they change
  private paced = new Map<string, unknown>();
  private refs = new Map<string, FileRef>();

  constructor(private readonly port: SyncPort) {}

  // Runs after every change of the buffers.
  changed(): void {
    if (!this.port.canAct()) return;
    const ready = new Map<string, SyncedBuffer>();
    for (const b of this.port.buffers()) if (b.status === "ready" && isLanguageFile(b.ref.path)) ready.set(refKey(b.ref), b);
    for (const [key, ref] of [...this.refs]) {
      if (ready.has(key)) continue;
      this.drop(key);
      void this.port.call("lsp.close", { ...ref }).catch(() => {});
    }
    for (const [key, b] of ready) {
      if (this.sent.get(key)?.text === b.text || this.refused.get(key) === b.text) continue;
      if (!this.sent.has(key) && !this.refs.has(key)) this.send(key, b);
      else this.pace(key);
    }
  }

  // After a reconnect the host may have forgotten the texts: all are sent again.
  resend(): void {
    for (const t of this.paced.values()) this.port.timers.clearTimeout(t);
    this.paced.clear();
    this.sent.clear();
    this.refs.clear();
    this.changed();
  }

  private drop(key: string): void {
    const t = this.paced.get(key);
    if (t !== undefined) this.port.timers.clearTimeout(t);
    this.paced.delete(key);
    this.sent.delete(key);
    this.refused.delete(key);
    this.refs.delete(key);
  }

  private pace(key: string): void {
    const t = this.paced.get(key);
    if (t !== undefined) this.port.timers.clearTimeout(t);
    this.paced.set(
      key,
      this.port.timers.setTimeout(() => {
        this.paced.delete(key);
        const b = this.buffer(key);
        if (b !== undefined && this.sent.get(key)?.text !== b.text) this.send(key, b);
      }, SYNC_PACE_MS),
    );
  }

  private buffer(key: string): SyncedBuffer | undefined {
    for (const b of this.port.buffers()) if (refKey(b.ref) === key && b.status === "ready") return b;
    return undefined;
  }

  private send(key: string, b: SyncedBuffer): void {
    this.refs.set(key, b.ref);
    if (tooLargeToSync(b.text)) {
      this.refused.set(key, b.text);
      return;
    }
    this.refused.delete(key);
    const entry: Sent = { text: b.text, ok: false, pending: Promise.resolve() };
    entry.pending = this.port.call("lsp.sync", { ...b.ref, text: b.text }).then(
      (r) => {
        entry.ok = true;
        const server = (r as { server?: unknown } | undefined)?.server;
        if (server !== undefined) this.port.server?.(server);
      },
      () => {
        entry.ok = false;
      },
    );
    this.sent.set(key, entry);
  }

  // Sends the file's pending text now and waits for it; true when the server
  // holds the buffer's text as it is.
  async flush(ref: FileRef): Promise<boolean> {
    const key = refKey(ref);
    const b = this.buffer(key);
    if (b === undefined || !isLanguageFile(ref.path)) return false;
    const t = this.paced.get(key);
    if (t !== undefined) {
      this.port.timers.clearTimeout(t);
      this.paced.delete(key);
    }
    if (this.port.canAct() && this.sent.get(key)?.text !== b.text && this.refused.get(key) !== b.text) this.send(key, b);
    const s = this.sent.get(key);
    if (s === undefined) return false;
    await s.pending;
    return s.ok && s.text === b.text && this.buffer(key)?.text === b.text;
  }

  // For requests that must match the server's text exactly.
  async exact(ref: FileRef): Promise<void> {
    if (!(await this.flush(ref))) throw new Error(NOT_CAUGHT_UP);
  }

  // The text the server was last given and took, if any.
  serverText(ref: FileRef): string | undefined {
    const s = this.sent.get(refKey(ref));
    return s?.ok === true ? s.text : undefined;
  }

  dispose(): void {
    for (const t of this.paced.values()) this.port.timers.clearTimeout(t);
    this.paced.clear();
  }
}
