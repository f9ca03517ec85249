// The debugger's state for the open project: breakpoints per file, the debug
// status with its threads and frames, watches and their values at the last
// stop. Loaded per project, followed through "debug.state" and
// "debug.breakpointsChanged" (which the app model hands on).
//
//   const st = useService(Debug, (s) => s.status);
//   void useServiceOf(Debug).step("next");

import type { AppModel } from "../app/model";
import type { DebugBreakpoint, DebugFileBreakpoints, DebugFrame, DebugState, DebugThread, DebugVariable, RunConfig } from "../proto.gen";
import type { Core } from "../ui/context";
import { sentence } from "../ui/sentences";
import { Service, type ServiceKind } from "../ui/service";
import { cleaned, movedTo, withBreakpoint, withoutBreakpoint } from "./breakpoints";
import { MAX_WATCHES, addWatch, readWatches, writeWatches } from "./watches";

export type StepCommand = "continue" | "next" | "stepIn" | "stepOut";

export const STEPS: { command: StepCommand; label: string; key: string }[] = [
  { command: "continue", label: "Continue", key: "F9" },
  { command: "next", label: "Step over", key: "F8" },
  { command: "stepIn", label: "Step into", key: "F7" },
  { command: "stepOut", label: "Step out", key: "Shift+F8" },
];

export const NOT_STOPPED = "The program is not stopped";
export const RUN_TO_NOT_STOPPED = "Run to cursor works while the program is stopped.";
export const RUN_TO_NO_CARET = "Put the caret on a line of a file of the program to run to it.";

export interface WatchValue {
  value?: DebugVariable;
  error?: string;
  changed: boolean;
}

export interface DebugModelState {
  projectId?: string;
  files: DebugFileBreakpoints[];
  status?: DebugState;
  threads: DebugThread[];
  frames: DebugFrame[];
  frame?: number; // the selected frame's id
  watches: readonly string[];
  values: Record<string, WatchValue>;
  evaluate: { text: string; n: number }; // asked for from elsewhere (the editor's selection)
  noJSDebug: string;
  termId?: string; // the last debug terminal
}

const empty = (): Omit<DebugModelState, "noJSDebug"> => ({ files: [], threads: [], frames: [], watches: [], values: {}, evaluate: { text: "", n: 0 } });

export class DebugService extends Service<DebugModelState> {
  private statusSeq = 0;
  private stops = 0; // counts the program's stops, so a stop on the same line again is a new one
  private stopSeen = -1;
  private resumed = false; // a step or continue was sent since the last stop // the stop whose watch changes are computed
  private previous = new Map<string, string>(); // watch values at the previous stop
  private current = new Map<string, string>();

  constructor(private readonly app: AppModel) {
    super(app, { ...empty(), noJSDebug: "" });
  }

  protected override attach(): void {
    const mine = (p: { projectId: string }) => p.projectId === this.projectId;
    this.offs.push(
      this.app.host.on("debug.state", (p) => {
        if (mine(p)) void this.readStatus();
      }),
      this.app.host.on("debug.breakpointsChanged", (p) => {
        if (mine(p)) void this.readBreakpoints();
      }),
    );
    void this.load();
  }

  protected override detach(): void {
    for (const off of this.offs.splice(0)) off();
  }

  override reload(): Promise<void> {
    return this.used ? this.load() : Promise.resolve();
  }

  private get projectId(): string | undefined {
    return this.app.store.get().projectId;
  }

  async load(): Promise<void> {
    const projectId = this.projectId;
    this.statusSeq++;
    this.previous.clear();
    this.current.clear();
    this.stopSeen = -1;
    this.store.set({ ...empty(), projectId, watches: projectId === undefined ? [] : readWatches(this.app.storage, projectId) });
    if (projectId === undefined || this.app.watchOnly || !this.app.connected) return;
    void this.app.host.call("debug.adapters", {}).then(
      (a) => this.store.set({ noJSDebug: a.noJSDebug ?? "" }),
      () => {},
    );
    await Promise.all([this.readBreakpoints(), this.readStatus()]);
  }

  async readBreakpoints(): Promise<void> {
    const projectId = this.projectId;
    if (projectId === undefined) return;
    try {
      const r = await this.app.host.call("debug.breakpoints", { projectId });
      if (this.projectId === projectId) this.store.set({ files: r.files });
    } catch (e) {
      this.app.failed("", e);
    }
  }

  // Reads the status; an older read's answer is dropped.
  async readStatus(): Promise<void> {
    const projectId = this.projectId;
    if (projectId === undefined) return;
    const mine = ++this.statusSeq;
    let s: DebugState;
    try {
      s = await this.app.host.call("debug.status", { projectId });
    } catch {
      return;
    }
    if (mine !== this.statusSeq || this.projectId !== projectId) return;
    if (s.session === "") {
      this.store.set({ status: undefined, frames: [], threads: [], frame: undefined });
      return;
    }
    const was = this.store.get().status;
    // Reads can miss the running state between two stops: a step sent or a new place counts too.
    const moved = was === undefined || was.state !== "stopped" || was.session !== s.session || was.line !== s.line || was.path !== s.path || this.resumed;
    if (s.state === "stopped" && moved) {
      this.stops++;
      this.resumed = false;
    }
    if (s.state !== "stopped" || s.thread === undefined) {
      this.store.set({ status: s, frames: [], frame: undefined });
      return;
    }
    try {
      const [stack, threads] = await Promise.all([this.app.host.call("debug.stack", { session: s.session, thread: s.thread }), this.app.host.call("debug.threads", { session: s.session }).catch(() => ({ threads: [] }))]);
      if (mine !== this.statusSeq) return;
      const pick = stack.frames.find((f) => (f.path ?? "") !== "") ?? stack.frames[0];
      this.store.set({ status: s, frames: stack.frames, threads: threads.threads, frame: pick?.id });
      void this.readWatches();
    } catch {
      if (mine === this.statusSeq) this.store.set({ status: s, frames: [], frame: undefined });
    }
  }

  get readOnly(): boolean {
    return this.app.readOnly;
  }

  breakpointsOf(path: string): DebugFileBreakpoints | undefined {
    return this.store.get().files.find((f) => f.path === path);
  }

  // Puts a file's new list in at once, sends it, takes the answered lists;
  // on failure the old list comes back.
  private async send(path: string, list: DebugBreakpoint[]): Promise<boolean> {
    const projectId = this.projectId;
    if (projectId === undefined) return false;
    const had = this.breakpointsOf(path);
    const put = (f: DebugFileBreakpoints | undefined) =>
      this.store.set((s) => ({ files: [...s.files.filter((x) => x.path !== path), ...(f !== undefined ? [f] : [])] }));
    put({ path, breakpoints: list, ...(had?.unplaced !== undefined ? { unplaced: had.unplaced.filter((u) => list.some((b) => b.line === u.line)) } : {}) });
    try {
      const r = await this.app.host.call("debug.setBreakpoints", { projectId, path, breakpoints: list.map(cleaned) });
      if (this.projectId === projectId) this.store.set({ files: r.files });
      return true;
    } catch (e) {
      put(had);
      this.app.failed("", e);
      return false;
    }
  }

  setBreakpoint(path: string, bp: DebugBreakpoint): Promise<boolean> {
    return this.send(path, withBreakpoint(this.breakpointsOf(path)?.breakpoints ?? [], cleaned(bp)));
  }

  removeBreakpoint(path: string, line: number): Promise<boolean> {
    return this.send(path, withoutBreakpoint(this.breakpointsOf(path)?.breakpoints ?? [], line));
  }

  toggleBreakpoint(path: string, line: number): Promise<boolean> {
    const has = this.breakpointsOf(path)?.breakpoints.some((b) => b.line === line) ?? false;
    return has ? this.removeBreakpoint(path, line) : this.setBreakpoint(path, { line });
  }

  // The breakpoint dialog for a line of a file.
  editBreakpoint(path: string, line: number): void {
    this.app.openDialog({ kind: "breakpoint", path, line });
  }

  // The editor moved lines: the file's breakpoints now sit on these lines.
  async linesMoved(path: string, lines: readonly number[]): Promise<void> {
    const list = this.breakpointsOf(path)?.breakpoints ?? [];
    const moved = movedTo(list, lines);
    if (moved !== undefined) await this.send(path, moved);
  }

  // Starts a configuration under the debugger, in place of the last debug terminal.
  async start(run: RunConfig): Promise<void> {
    const st = this.app.store.get();
    if (this.app.readOnly || st.projectId === undefined) return;
    const projectId = st.projectId;
    const replace = this.store.get().termId;
    await this.app.attempt(async () => {
      const r = await this.app.host.call("debug.start", { projectId, checkout: st.checkout, id: run.id, command: run.command, cols: 80, rows: 8, ...(replace !== undefined ? { replace } : {}) });
      this.joined(r.terminal.id, replace);
      void this.readStatus();
    });
  }

  // Debugs one Go test by folder and name.
  async startTest(dir: string, test: string): Promise<void> {
    const st = this.app.store.get();
    if (this.app.readOnly || st.projectId === undefined) return;
    const projectId = st.projectId;
    const replace = this.store.get().termId;
    await this.app.attempt(async () => {
      const r = await this.app.host.call("debug.startTest", { projectId, checkout: st.checkout, dir, test, cols: 80, rows: 8, ...(replace !== undefined ? { replace } : {}) });
      this.joined(r.terminal.id, replace);
      void this.readStatus();
    });
  }

  // Debugs one JavaScript test of a file through a node --test or vitest configuration.
  async startJSTest(run: RunConfig, file: string, name: string[]): Promise<void> {
    const st = this.app.store.get();
    if (this.app.readOnly || st.projectId === undefined) return;
    const projectId = st.projectId;
    const replace = this.store.get().termId;
    await this.app.attempt(async () => {
      const r = await this.app.host.call("debug.startTest", { projectId, checkout: st.checkout, id: run.id, file, name, cols: 80, rows: 8, ...(replace !== undefined ? { replace } : {}) });
      this.joined(r.terminal.id, replace);
      void this.readStatus();
    });
  }

  private joined(termId: string, replace: string | undefined): void {
    this.previous.clear();
    this.current.clear();
    this.stopSeen = -1;
    this.store.set({ termId, values: {} });
    this.app.store.set((s) => {
      const terms = replace !== undefined && s.dockTerms.includes(replace) ? s.dockTerms.map((x) => (x === replace ? termId : x)) : [...s.dockTerms.filter((x) => x !== termId), termId];
      return { dockTerms: terms, dockActive: termId };
    });
    this.app.desk().showPane("debug");
  }

  stoppedThread(): { session: string; thread: number } | undefined {
    const s = this.store.get().status;
    return s !== undefined && s.state === "stopped" && s.thread !== undefined ? { session: s.session, thread: s.thread } : undefined;
  }

  async step(command: StepCommand): Promise<void> {
    const at = this.stoppedThread();
    if (at === undefined) return;
    this.resumed = true;
    await this.app.attempt(() => this.app.host.call(`debug.${command}`, at));
  }

  // Why run to cursor cannot go now, or undefined.
  runToWhyNot(checkout: string | undefined): string | undefined {
    if (this.stoppedThread() === undefined) return RUN_TO_NOT_STOPPED;
    if (checkout === undefined || checkout !== (this.store.get().status?.checkout ?? "")) return RUN_TO_NO_CARET;
    return undefined;
  }

  async runTo(checkout: string | undefined, path: string, line: number): Promise<void> {
    const why = this.runToWhyNot(checkout);
    if (why !== undefined) return this.app.announcer.announce(why);
    this.resumed = true;
    await this.app.attempt(() => this.app.host.call("debug.runTo", { ...this.stoppedThread()!, path, line }));
  }

  async pause(): Promise<void> {
    const s = this.store.get().status;
    if (s?.state !== "running") return;
    await this.app.attempt(() => this.app.host.call("debug.pause", { session: s.session, thread: 0 }));
  }

  async stop(): Promise<void> {
    const s = this.store.get().status;
    if (s === undefined || s.state === "ended") return;
    await this.app.attempt(() => this.app.host.call("debug.stop", { session: s.session }));
  }

  selectFrame(id: number): void {
    this.store.set({ frame: id });
    const f = this.store.get().frames.find((x) => x.id === id);
    const st = this.store.get().status;
    if (f?.path !== undefined && f.path !== "" && st !== undefined) this.app.open({ kind: "file", projectId: st.projectId, checkout: st.checkout ?? "", path: f.path, line: f.line });
  }

  async selectThread(thread: number): Promise<void> {
    const s = this.store.get().status;
    if (s === undefined) return;
    try {
      const stack = await this.app.host.call("debug.stack", { session: s.session, thread });
      this.store.set({ status: { ...s, thread }, frames: stack.frames, frame: stack.frames[0]?.id });
    } catch (e) {
      this.app.failed("", e);
    }
  }

  // Shows the dock with the text in its evaluate field.
  askEvaluate(text: string): void {
    this.store.set((s) => ({ evaluate: { text, n: s.evaluate.n + 1 } }));
    this.app.desk().showPane("debug");
  }

  async evaluate(expression: string): Promise<{ value?: DebugVariable; error?: string }> {
    const s = this.store.get().status;
    const frame = this.store.get().frame;
    if (s === undefined || frame === undefined) return { error: NOT_STOPPED };
    try {
      return { value: await this.app.host.call("debug.evaluate", { session: s.session, frame, expression }) };
    } catch (e) {
      return { error: sentence(e, this.app.machine) };
    }
  }

  addWatch(expression: string): boolean {
    const had = this.store.get().watches;
    const next = addWatch(had, expression);
    if (next === had) return false;
    this.keepWatches(next);
    void this.readWatches();
    return true;
  }

  removeWatch(expression: string): void {
    this.keepWatches(this.store.get().watches.filter((w) => w !== expression));
  }

  private keepWatches(list: readonly string[]): void {
    const projectId = this.projectId;
    if (projectId !== undefined) writeWatches(this.app.storage, projectId, list);
    this.store.set({ watches: list });
  }

  get watchesFull(): boolean {
    return this.store.get().watches.length >= MAX_WATCHES;
  }

  // Evaluates every watch at the selected frame; at the top frame of a new stop,
  // a value that differs from the previous stop's is marked changed.
  async readWatches(): Promise<void> {
    const st = this.store.get();
    const s = st.status;
    if (s === undefined || s.state !== "stopped" || st.frame === undefined) return;
    const stop = this.stops;
    const top = st.frames[0]?.id === st.frame;
    if (top && stop !== this.stopSeen) {
      this.stopSeen = stop;
      this.previous = this.current;
      this.current = new Map();
    }
    const values: Record<string, WatchValue> = {};
    for (const w of st.watches) {
      const r = await this.evaluate(w);
      let changed = false;
      if (top && r.value !== undefined) {
        const before = this.previous.get(w);
        changed = before !== undefined && before !== r.value.value;
        this.current.set(w, r.value.value);
      }
      values[w] = { ...r, changed };
    }
    this.store.set({ values });
  }
}

export const Debug: ServiceKind<DebugService> = { name: "debug", make: (core: Core) => new DebugService(core as AppModel) };
