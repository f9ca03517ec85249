// The latest test run of the open project: its tree, the chosen node's output,
// coverage once the run has finished, and the earlier runs. Followed through
// "tests.changed", with one status read at a time.
//
//   const tree = useService(Tests, (s) => s.tree);
//   void useServiceOf(Tests).rerunFailed();

import type { AppModel } from "../app/model";
import type { Coverage, RunConfig, TestHistoryEntry, TestNode, TestOutput, TestPick, TestSummary, TestTree } from "../proto.gen";
import { Runs } from "../runs/model";
import type { Core } from "../ui/context";
import { sentence } from "../ui/sentences";
import { Service, type ServiceKind } from "../ui/service";

export const ALL_OUTPUT = 0;
export const COVERAGE = -1;
export const RERUN_DELAY_MS = 400;

export const PICK_ONE = "Pick one test to run it again.";
export const CONFIG_GONE = "That run configuration is gone.";
export const NONE_FAILED = "No test failed.";
export const RERUN_ON = "Saving a file runs the tests again.";

export interface TestsState {
  projectId?: string;
  summary?: TestSummary;
  tree?: TestTree;
  chosen: number; // a node's id, ALL_OUTPUT or COVERAGE
  picked: boolean; // the user chose since the run began
  output?: TestOutput;
  outputError?: string;
  showPassed: boolean;
  coverage?: Coverage;
  coverageRun?: string; // the run whose coverage was read
  showCoverage: boolean;
  historyShown: boolean;
  history?: TestHistoryEntry[];
  historyFailed: boolean;
  error?: string;
}

const initial = (): TestsState => ({ chosen: ALL_OUTPUT, picked: false, showPassed: true, showCoverage: true, historyShown: false, historyFailed: false });

// A node's name parts below its package, for the runners other than go.
export function nameParts(tree: TestTree, node: TestNode): string[] {
  const byId = new Map(tree.nodes.map((n) => [n.id, n]));
  const parts: string[] = [];
  for (let n: TestNode | undefined = node; n !== undefined && (n.test ?? "") !== ""; n = n.parent === undefined ? undefined : byId.get(n.parent)) parts.unshift(n.name);
  return parts;
}

export function pickOf(tree: TestTree, node: TestNode): TestPick {
  if ((node.test ?? "") === "") return { package: node.package };
  if (tree.summary.kind === "go" || tree.summary.kind === undefined) return { package: node.package, test: node.test! };
  return { package: node.package, test: node.test!, name: nameParts(tree, node) };
}

// The failed nodes that have no failed child.
export function failedLeaves(tree: TestTree): TestNode[] {
  const failedParents = new Set(tree.nodes.filter((n) => n.state === "fail" && n.parent !== undefined).map((n) => n.parent));
  return tree.nodes.filter((n) => n.state === "fail" && !failedParents.has(n.id));
}

export class TestsService extends Service<TestsState> {
  private reading = false;
  private again = false;
  private seq = 0;
  private saveTimer: unknown;
  private outputSeq = 0;

  constructor(private readonly app: AppModel) {
    super(app, initial());
    this.offs.push(
      app.host.on("tests.changed", (s) => {
        if (s.projectId === this.projectId) void this.changed(s);
      }),
    );
  }

  override reload(): Promise<void> {
    return this.used ? this.load() : Promise.resolve();
  }

  protected override attach(): void {
    if (this.store.get().projectId !== this.projectId || this.store.get().tree === undefined) void this.load();
  }

  override dispose(): void {
    for (const off of this.offs.splice(0)) off();
    if (this.saveTimer !== undefined) this.app.timers.clearTimeout(this.saveTimer);
    super.dispose();
  }

  private get projectId(): string | undefined {
    return this.app.store.get().projectId;
  }

  async load(): Promise<void> {
    this.seq++;
    this.again = false;
    const { showPassed, showCoverage } = this.store.get();
    this.store.set({ ...initial(), showPassed, showCoverage, projectId: this.projectId, summary: undefined, tree: undefined, output: undefined, coverage: undefined, coverageRun: undefined, history: undefined, error: undefined });
    if (this.projectId === undefined || this.app.watchOnly || !this.app.connected) return;
    await this.readStatus();
  }

  private async changed(s: TestSummary): Promise<void> {
    const was = this.store.get().summary;
    if (was === undefined || was.run !== s.run) this.store.set({ chosen: ALL_OUTPUT, picked: false, output: undefined, outputError: undefined });
    this.store.set({ summary: s });
    if (s.state !== "running" && this.store.get().historyShown) void this.readHistory();
    await this.readStatus();
  }

  // One read at a time: a change during a read causes exactly one more.
  async readStatus(): Promise<void> {
    if (this.reading) {
      this.again = true;
      return;
    }
    this.reading = true;
    try {
      do {
        this.again = false;
        await this.readOnce();
      } while (this.again);
    } finally {
      this.reading = false;
    }
  }

  private async readOnce(): Promise<void> {
    const projectId = this.projectId;
    const mine = this.seq;
    if (projectId === undefined) return;
    let tree: TestTree;
    try {
      tree = await this.app.host.call("tests.status", { projectId });
    } catch (e) {
      if (mine === this.seq) this.store.set({ error: sentence(e, this.app.machine) });
      return;
    }
    if (mine !== this.seq || this.projectId !== projectId) return;
    const run = tree.summary.run;
    const had = this.store.get();
    const fresh = had.tree !== undefined && had.tree.summary.run !== run;
    this.store.set({ tree, summary: tree.summary, error: undefined, ...(fresh ? { chosen: ALL_OUTPUT, picked: false, output: undefined } : {}) });
    if (tree.coverage === true && tree.summary.state !== "running" && run !== "" && this.store.get().coverageRun !== run) void this.readCoverage(projectId, run);
    if (tree.coverage !== true && had.coverageRun !== undefined && had.coverageRun !== run) this.store.set({ coverage: undefined, coverageRun: undefined });
    if (run !== "" && this.store.get().picked) void this.readOutput();
  }

  private async readCoverage(projectId: string, run: string): Promise<void> {
    this.store.set({ coverageRun: run });
    try {
      const c = await this.app.host.call("tests.coverage", { projectId, run });
      if (this.store.get().tree?.summary.run === run) this.store.set({ coverage: c });
    } catch (e) {
      if (this.store.get().tree?.summary.run === run) this.store.set({ coverage: { files: [], unread: sentence(e, this.app.machine) } });
    }
  }

  choose(node: number): void {
    this.store.set({ chosen: node, picked: true, output: undefined, outputError: undefined });
    if (node !== COVERAGE) void this.readOutput();
  }

  // The chosen node's output, kept only while it is still chosen in the same run.
  private async readOutput(): Promise<void> {
    const st = this.store.get();
    const projectId = this.projectId;
    const run = st.tree?.summary.run;
    const node = st.chosen;
    if (projectId === undefined || run === undefined || run === "" || node === COVERAGE) return;
    const mine = ++this.outputSeq;
    const still = () => mine === this.outputSeq && this.store.get().chosen === node && this.store.get().tree?.summary.run === run;
    try {
      const out = await this.app.host.call("tests.output", { projectId, run, node });
      if (still()) this.store.set({ output: out, outputError: undefined });
    } catch (e) {
      if (still()) this.store.set({ outputError: sentence(e, this.app.machine) });
    }
  }

  async readHistory(): Promise<void> {
    const projectId = this.projectId;
    if (projectId === undefined) return;
    this.store.set({ historyFailed: false });
    try {
      const h = await this.app.host.call("tests.history", { projectId });
      if (this.projectId === projectId) this.store.set({ history: h.runs });
    } catch {
      if (this.projectId === projectId) this.store.set({ historyFailed: true });
    }
  }

  toggleHistory(): void {
    const shown = !this.store.get().historyShown;
    this.store.set({ historyShown: shown });
    if (shown) void this.readHistory();
  }

  setShowPassed(on: boolean): void {
    this.store.set({ showPassed: on });
  }

  setShowCoverage(on: boolean): void {
    this.store.set({ showCoverage: on });
  }

  get running(): boolean {
    return this.store.get().summary?.state === "running";
  }

  // ---- starting ----

  async start(run: RunConfig, only?: TestPick[], coverage?: boolean): Promise<boolean> {
    const st = this.app.store.get();
    if (this.app.readOnly || st.projectId === undefined) return false;
    const projectId = st.projectId;
    try {
      await this.app.host.call("tests.start", { projectId, checkout: st.checkout, id: run.id, command: run.command, ...(only !== undefined && only.length > 0 ? { only } : {}), ...(coverage === true ? { coverage: true } : {}) });
    } catch (e) {
      // a stale configuration goes from the list
      void this.app.services.get(Runs).load();
      this.app.failed("", e);
      return false;
    }
    this.app.desk().showPane("tests");
    return true;
  }

  async startOne(dir: string, test: string): Promise<boolean> {
    const st = this.app.store.get();
    if (this.app.readOnly || st.projectId === undefined) return false;
    const projectId = st.projectId;
    return this.app.attempt(async () => {
      await this.app.host.call("tests.startOne", { projectId, checkout: st.checkout, dir, test });
      this.app.desk().showPane("tests");
    });
  }

  private async configOf(id: string): Promise<RunConfig | undefined> {
    const runs = this.app.services.get(Runs);
    if (runs.store.get().runs === undefined || runs.store.get().projectId !== this.projectId) await runs.load();
    return runs.store.get().runs?.find((r) => r.id === id);
  }

  // The run again, or some of its nodes.
  async rerun(nodes?: readonly TestNode[]): Promise<void> {
    const tree = this.store.get().tree;
    if (tree === undefined || tree.summary.run === "") return;
    if ((tree.config ?? "") === "") {
      const one = nodes === undefined ? tree.summary.title : nodes.length === 1 ? nodes[0]!.test : undefined;
      if (one === undefined || one === "") return this.app.announcer.announce(PICK_ONE);
      await this.startOne(tree.dir ?? tree.folder, one);
      return;
    }
    const run = await this.configOf(tree.config!);
    if (run === undefined) return this.app.announcer.announce(CONFIG_GONE);
    await this.start(run, nodes?.map((n) => pickOf(tree, n)), tree.coverage === true);
  }

  async rerunFailed(): Promise<void> {
    const tree = this.store.get().tree;
    const failed = tree === undefined ? [] : failedLeaves(tree);
    if (failed.length === 0) return this.app.announcer.announce(NONE_FAILED);
    await this.rerun(failed);
  }

  async stop(): Promise<void> {
    const s = this.store.get().summary;
    const projectId = this.projectId;
    if (s?.state !== "running" || projectId === undefined) return;
    await this.app.attempt(() => this.app.host.call("tests.stop", { projectId, run: s.run }));
  }

  async setRerunOnSave(on: boolean): Promise<void> {
    const projectId = this.projectId;
    if (projectId === undefined || this.app.readOnly) return;
    await this.app.attempt(async () => {
      const p = await this.app.host.call("projects.setRerunOnSave", { projectId, on });
      this.app.store.set((s) => ({ projects: s.projects?.map((x) => (x.id === p.id ? p : x)) }));
      if (on) this.app.announcer.announce(RERUN_ON);
    });
  }

  // A file of the project was saved: with rerun on save, the tests run again
  // 400 ms after the last save, unless a run started meanwhile.
  async saved(projectId: string): Promise<void> {
    if (projectId !== this.projectId || this.app.project?.rerunOnSave !== true) return;
    // Saves can come before the dock was ever shown: the run must be known first.
    if (this.store.get().projectId !== projectId || this.store.get().tree === undefined) await this.load();
    if (this.saveTimer !== undefined) this.app.timers.clearTimeout(this.saveTimer);
    const runAtSave = this.store.get().summary?.run;
    this.saveTimer = this.app.timers.setTimeout(() => {
      this.saveTimer = undefined;
      const s = this.store.get().summary;
      if (s === undefined || s.run === "" || s.run !== runAtSave || s.state === "running" || this.app.readOnly || this.projectId !== projectId) return;
      void this.rerun();
    }, RERUN_DELAY_MS);
  }
}

export const Tests: ServiceKind<TestsService> = { name: "tests", make: (core: Core) => new TestsService(core as AppModel) };
