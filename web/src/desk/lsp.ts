// The language client's store of the desk: the servers of the current
// checkout (for the status bar and whether symbols can be asked for), the
// problems they report per file, the last usages or definitions asked for, the
// last hierarchy, and which kinds of problem the problems view shows. Read on
// every watch and kept by the events, which are gathered for a frame and taken
// in together so a server's burst of diagnostics redraws once.

import type { Host } from "../link/host";
import { type Timers, systemTimers } from "../link/link";
import type { LSPDiagnostic, LSPFileDiagnostics, LSPHierarchyItem, LSPLocation, LSPServer } from "../proto.gen";

export interface Server {
  projectId: string;
  checkout: string;
  language: string;
  server: string;
  state: string;
  message: string;
}

export interface FileRef {
  projectId: string;
  checkout: string;
  path: string;
}

export interface FileProblems {
  ref: FileRef;
  language: string;
  list: LSPDiagnostic[];
}

export type UsagesKind = "definitions" | "implementations" | "typeDefinitions";

export interface Usages {
  kind?: UsagesKind;
  query: string;
  checkout: string;
  locations: LSPLocation[];
  truncated: boolean;
}

export type HierarchyKind = "callers" | "callees" | "supertypes" | "subtypes";

export interface Hierarchy {
  kind: HierarchyKind;
  root: LSPHierarchyItem;
  items: LSPHierarchyItem[];
  truncated: boolean;
  projectId: string;
  checkout: string;
}

export type Severity = "errors" | "warnings" | "info";

export const GATHER_MS = 16;

// The names the client shows for the host's languages.
export const LANGUAGE_NAMES: Record<string, string> = { go: "Go", typescript: "TypeScript", python: "Python" };
export const languageName = (l: string) => LANGUAGE_NAMES[l] ?? l;

const LANGUAGE_FILE = /\.(go|ts|tsx|mts|cts|js|jsx|mjs|cjs|py|pyi)$/i;
export const isLanguageFile = (path: string) => LANGUAGE_FILE.test(path);

export const severityKind = (s: number): Severity => (s === 1 ? "errors" : s === 2 ? "warnings" : "info");

export const refKey = (r: FileRef) => `${r.projectId}\n${r.checkout}\n${r.path}`;

const serverOf = (v: LSPServer): Server => ({ projectId: v.projectId, checkout: v.checkout ?? "", language: v.language, server: v.server, state: v.state, message: v.message ?? "" });

export class LspWatch {
  servers: Server[] = [];
  problems = new Map<string, FileProblems>();
  usages: Usages | undefined;
  hierarchy: Hierarchy | undefined;
  problemsShown: ReadonlySet<Severity> = new Set<Severity>(["errors", "warnings"]);
  // Told on every change, so views can keep what they worked out per version.
  version = 0;
  private here: { projectId: string; checkout: string } | undefined;
  private seq = 0;
  private listeners = new Set<() => void>();
  private offs: (() => void)[] = [];
  private gathered: ({ status: LSPServer } | { diagnostics: LSPFileDiagnostics })[] = [];
  private gatherTimer: unknown;

  constructor(
    private readonly host: Host,
    private readonly timers: Timers = systemTimers,
  ) {
    this.offs.push(host.on("lsp.status", (d) => this.gather({ status: d })));
    this.offs.push(host.on("lsp.diagnostics", (d) => this.gather({ diagnostics: d })));
  }

  watch(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    this.version++;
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
    this.problems.clear();
    this.changed();
    let r;
    try {
      r = await this.host.call("lsp.status", { projectId, checkout });
    } catch {
      return; // no language servers to show
    }
    if (seq !== this.seq) return;
    this.servers = r.servers.filter((s) => this.mine(s.projectId, s.checkout ?? "")).map(serverOf);
    for (const f of r.files) this.takeDiagnostics({ ...f, projectId: f.projectId || projectId, checkout: f.checkout ?? checkout });
    this.changed();
  }

  private gather(e: { status: LSPServer } | { diagnostics: LSPFileDiagnostics }): void {
    this.gathered.push(e);
    if (this.gatherTimer !== undefined) return;
    this.gatherTimer = this.timers.setTimeout(() => {
      this.gatherTimer = undefined;
      for (const x of this.gathered.splice(0)) {
        if ("status" in x) this.takeServer(x.status);
        else this.takeDiagnostics(x.diagnostics);
      }
      this.changed();
    }, GATHER_MS);
  }

  // A server's record of the current checkout, as "lsp.sync" answers it too.
  takeServer(d: LSPServer, tell = false): void {
    const s = serverOf(d);
    if (!this.mine(s.projectId, s.checkout)) return;
    const had = this.servers.find((x) => x.language === s.language);
    if (had !== undefined && had.state === s.state && had.server === s.server && had.message === s.message) return;
    this.servers = [...this.servers.filter((x) => x.language !== s.language), s];
    if (tell) this.changed();
  }

  private takeDiagnostics(d: LSPFileDiagnostics): void {
    const ref = { projectId: d.projectId, checkout: d.checkout ?? "", path: d.path };
    if (!this.mine(ref.projectId, ref.checkout)) return;
    if (d.diagnostics.length === 0) this.problems.delete(refKey(ref));
    else this.problems.set(refKey(ref), { ref, language: d.language, list: d.diagnostics });
  }

  problemsOf(ref: FileRef): LSPDiagnostic[] {
    return this.problems.get(refKey(ref))?.list ?? [];
  }

  showUsages(u: Usages): void {
    this.usages = u;
    this.changed();
  }

  showHierarchy(h: Hierarchy): void {
    this.hierarchy = h;
    this.changed();
  }

  setShown(kind: Severity, on: boolean): void {
    const next = new Set(this.problemsShown);
    if (on) next.add(kind);
    else next.delete(kind);
    this.problemsShown = next;
    this.changed();
  }

  showEvery(): void {
    this.problemsShown = new Set<Severity>(["errors", "warnings", "info"]);
    this.changed();
  }

  running(): boolean {
    return this.servers.some((s) => s.state === "running");
  }

  serverOf(language: string): Server | undefined {
    return this.servers.find((s) => s.language === language);
  }

  failed(): Server[] {
    return this.servers.filter((s) => s.state === "failed" || s.state === "stopped");
  }

  // Errors per language, for the status bar.
  errorCounts(): { language: string; count: number }[] {
    const per = new Map<string, number>();
    for (const f of this.problems.values()) {
      const n = f.list.filter((x) => x.severity === 1).length;
      if (n > 0) per.set(f.language, (per.get(f.language) ?? 0) + n);
    }
    return [...per].map(([language, count]) => ({ language: languageName(language), count }));
  }

  // Problems of every kind over the checkout, for the filters.
  counts(): Record<Severity, number> {
    const c = { errors: 0, warnings: 0, info: 0 };
    for (const f of this.problems.values()) for (const p of f.list) c[severityKind(p.severity)]++;
    return c;
  }

  dispose(): void {
    if (this.gatherTimer !== undefined) this.timers.clearTimeout(this.gatherTimer);
    for (const off of this.offs.splice(0)) off();
  }
}

// The results dock's head for its view.
export function dockTitle(view: string, usages: UsagesKind | undefined): string {
  if (view === "usages") return usages === "definitions" ? "Definitions" : usages === "implementations" ? "Implementations" : usages === "typeDefinitions" ? "Type definitions" : "Find usages";
  return ({ hierarchy: "Hierarchy", todo: "TODO", bookmarks: "Bookmarks" } as Record<string, string>)[view] ?? "Problems";
}
