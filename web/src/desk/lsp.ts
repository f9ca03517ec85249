// The language servers of the current checkout as the desk sees them: their
// states (for the status bar and whether symbols can be asked for) and the
// number of errors per language. Read on every watch and kept by the events.

import type { Host } from "../link/host";
import { isObj } from "../base/json";

export interface Server {
  projectId: string;
  checkout: string;
  language: string;
  server: string;
  state: string;
  message: string;
}

function readServer(v: unknown): Server | undefined {
  if (!isObj(v)) return undefined;
  const s = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : "");
  if (s("language") === "") return undefined;
  return { projectId: s("projectId"), checkout: s("checkout"), language: s("language"), server: s("server"), state: s("state"), message: s("message") };
}

export class LspWatch {
  servers: Server[] = [];
  // errors per language, per file
  private errors = new Map<string, Map<string, number>>();
  private here: { projectId: string; checkout: string } | undefined;
  private seq = 0;
  private listeners = new Set<() => void>();
  private offs: (() => void)[] = [];

  constructor(private readonly host: Host) {
    this.offs.push(host.on("lsp.status", (d) => this.serverEvent(d)));
    this.offs.push(host.on("lsp.diagnostics", (d) => this.diagnostics(d)));
  }

  watch(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  private mine(projectId: string, checkout: string): boolean {
    return this.here !== undefined && this.here.projectId === projectId && this.here.checkout === checkout;
  }

  // Reads the servers of a checkout; a host without them has none.
  async load(projectId: string, checkout: string): Promise<void> {
    const seq = ++this.seq;
    this.here = { projectId, checkout };
    this.servers = [];
    this.errors.clear();
    this.changed();
    let r: unknown;
    try {
      r = await this.host.call("lsp.status", { projectId, checkout });
    } catch {
      return; // no language servers to show
    }
    if (seq !== this.seq || !isObj(r)) return;
    this.servers = (Array.isArray(r.servers) ? r.servers : []).map(readServer).filter((s): s is Server => s !== undefined);
    for (const f of Array.isArray(r.files) ? r.files : []) this.diagnostics(f, false);
    this.changed();
  }

  private serverEvent(d: unknown): void {
    const s = readServer(d);
    if (s === undefined || !this.mine(s.projectId, s.checkout)) return;
    this.servers = [...this.servers.filter((x) => x.language !== s.language), s];
    this.changed();
  }

  private diagnostics(d: unknown, tell = true): void {
    if (!isObj(d) || typeof d.path !== "string" || typeof d.language !== "string") return;
    if (tell && !this.mine(String(d.projectId ?? ""), String(d.checkout ?? ""))) return;
    const list = Array.isArray(d.diagnostics) ? d.diagnostics : [];
    const n = list.filter((x) => isObj(x) && x.severity === 1).length;
    const per = this.errors.get(d.language) ?? new Map<string, number>();
    if (n === 0) per.delete(d.path);
    else per.set(d.path, n);
    this.errors.set(d.language, per);
    if (tell) this.changed();
  }

  running(): boolean {
    return this.servers.some((s) => s.state === "running");
  }

  failed(): Server[] {
    return this.servers.filter((s) => s.state === "failed" || s.state === "stopped");
  }

  errorCounts(): { language: string; count: number }[] {
    const out: { language: string; count: number }[] = [];
    for (const [language, per] of this.errors) {
      let count = 0;
      for (const n of per.values()) count += n;
      if (count > 0) out.push({ language, count });
    }
    return out;
  }

  dispose(): void {
    for (const off of this.offs.splice(0)) off();
  }
}
