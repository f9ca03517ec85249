// The project's run configurations: read when the page first shows them (and
// again on "runs.changed"), started in a terminal of the dock, run again by
// key, saved and deleted; and the commands found in the project's files.
//
//   const runs = useService(Runs, (s) => s.runs);
//   void useServiceOf(Runs).start(run);

import type { AppModel } from "../app/model";
import { decodeText } from "../files/buffers";
import { readWhole } from "../link/stream";
import type { RunConfig } from "../proto.gen";
import type { Core } from "../ui/context";
import { Service, type ServiceKind } from "../ui/service";
import { sentence } from "../ui/sentences";
import { FILE_CAP, type Found, MAKEFILES, goProgram, mainFiles, makeTargets, packageManager, packageScripts, settle } from "./commands";

export interface LastRun {
  projectId: string;
  id: string;
  command: string;
  termId: string;
}

export interface RunsState {
  projectId?: string;
  runs?: RunConfig[]; // undefined until read
  unreadable: string; // the kept file's path when the host could not read it
  error?: string;
  found?: Found[];
  noJSDebug: string;
}

export const NOTHING_RAN = "Nothing has run in this project yet. Pick a configuration to run.";
export const RUN_GONE = "The configuration run last is gone.";
export const changedSince = (name: string) => `${name} has changed since it last ran. Check the command and run it from the list.`;

export function readLastRun(v: unknown): LastRun | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const r = v as Record<string, unknown>;
  const ok = ["projectId", "id", "command", "termId"].every((k) => typeof r[k] === "string");
  return ok ? (r as unknown as LastRun) : undefined;
}

export class RunsService extends Service<RunsState> {
  private following: (() => void) | undefined;
  private seq = 0;

  constructor(private readonly app: AppModel) {
    super(app, { unreadable: "", noJSDebug: "" });
  }

  protected override attach(): void {
    this.following = this.app.host.on("runs.changed", (p) => {
      if (p.projectId === this.app.store.get().projectId) void this.load();
    });
    void this.load();
  }

  protected override detach(): void {
    this.following?.();
    this.following = undefined;
  }

  override reload(): Promise<void> {
    return this.used ? this.load() : Promise.resolve();
  }

  override dispose(): void {
    this.detach();
    super.dispose();
  }

  async load(): Promise<void> {
    const projectId = this.app.store.get().projectId;
    const mine = ++this.seq;
    if (projectId === undefined || !this.app.connected) {
      this.store.set({ projectId, runs: undefined, unreadable: "", found: undefined, error: undefined });
      return;
    }
    if (this.store.get().projectId !== projectId) this.store.set({ projectId, runs: undefined, found: undefined, unreadable: "" });
    try {
      const list = await this.app.host.call("runs.list", { projectId });
      if (mine !== this.seq) return;
      this.store.set({ projectId, runs: list.runs, unreadable: list.unreadable ?? "", error: undefined });
    } catch (e) {
      if (mine !== this.seq) return;
      this.store.set({ projectId, error: sentence(e, this.app.machine) });
    }
    if (!this.app.watchOnly) void this.find(projectId, mine);
  }

  // The host's reason Node.js programs cannot be debugged, asked once.
  async adapters(): Promise<void> {
    try {
      const a = await this.app.host.call("debug.adapters", {});
      this.store.set({ noJSDebug: a.noJSDebug ?? "" });
    } catch {
      // the debugger's answer only adds a reason; without it none is shown
    }
  }

  async told(): Promise<void> {
    await this.app.attempt(async () => {
      await this.app.host.call("runs.told", {});
      this.store.set({ unreadable: "" });
    });
  }

  lastRun(): LastRun | undefined {
    return readLastRun(this.app.store.get().lastRun);
  }

  async start(run: RunConfig): Promise<boolean> {
    const st = this.app.store.get();
    const projectId = st.projectId;
    if (this.app.readOnly || projectId === undefined) return false;
    const last = this.lastRun();
    const replace = last !== undefined && last.projectId === projectId && last.id === run.id && st.dockTerms.includes(last.termId) ? last.termId : undefined;
    try {
      const t = await this.app.host.call("runs.start", { projectId, checkout: st.checkout, id: run.id, command: run.command, cols: 80, rows: 8, ...(replace !== undefined ? { replace } : {}) });
      this.app.store.set((s) => {
        const terms = replace !== undefined && s.dockTerms.includes(replace) ? s.dockTerms.map((x) => (x === replace ? t.id : x)) : [...s.dockTerms.filter((x) => x !== t.id), t.id];
        return { dockTerms: terms, dockActive: t.id, lastRun: { projectId, id: run.id, command: run.command, termId: t.id } satisfies LastRun };
      });
      this.app.desk().showPane("terminal");
      return true;
    } catch (e) {
      void this.load();
      this.app.failed("", e);
      return false;
    }
  }

  // Runs the configuration in the test runner; the tests dock shows the run.
  async test(run: RunConfig, coverage: boolean): Promise<void> {
    const st = this.app.store.get();
    if (this.app.readOnly || st.projectId === undefined) return;
    const projectId = st.projectId;
    await this.app.attempt(async () => {
      await this.app.host.call("tests.start", { projectId, checkout: st.checkout, id: run.id, command: run.command, ...(coverage ? { coverage: true } : {}) });
      this.app.desk().showPane("tests");
    });
  }

  // The "runs the last one again" key.
  async rerun(): Promise<void> {
    const projectId = this.app.store.get().projectId;
    const last = this.lastRun();
    const tell = (text: string) => {
      this.app.desk().showPane("runs");
      this.app.announcer.announce(text);
    };
    if (last === undefined || last.projectId !== projectId) return tell(NOTHING_RAN);
    if (this.store.get().runs === undefined || this.store.get().projectId !== projectId) await this.load();
    const run = this.store.get().runs?.find((r) => r.id === last.id);
    if (run === undefined) return tell(RUN_GONE);
    if (run.command !== last.command) return tell(changedSince(run.name));
    await this.start(run);
  }

  async save(run: RunConfig): Promise<RunConfig> {
    const projectId = this.app.store.get().projectId ?? "";
    const saved = await this.app.host.call("runs.save", { projectId, run });
    await this.load();
    return saved;
  }

  async remove(id: string): Promise<void> {
    const projectId = this.app.store.get().projectId ?? "";
    await this.app.host.call("runs.delete", { projectId, id });
    await this.load();
  }

  // Found commands of the open checkout, or of each repository's folder.
  private async find(projectId: string, mine: number): Promise<void> {
    const st = this.app.store.get();
    const checkout = st.checkout;
    const folders = checkout === "" && (st.repos?.length ?? 0) > 1 ? st.repos!.map((r) => r.path) : [""];
    const read = async (path: string): Promise<string | undefined> => {
      try {
        const r = await this.app.host.call("files.read", { projectId, checkout, path });
        if (r.size > FILE_CAP) {
          this.app.host.stream(r.stream).close();
          return undefined;
        }
        return decodeText(await readWhole(this.app.host.stream(r.stream), r.size)) ?? undefined;
      } catch {
        return undefined; // a missing folder or file is skipped
      }
    };
    const names = async (folder: string): Promise<Set<string>> => {
      try {
        const t = await this.app.host.call("files.tree", { projectId, checkout, path: folder });
        return new Set(t.entries.map((e) => e.name));
      } catch {
        return new Set();
      }
    };
    const found: Found[] = [];
    for (const folder of folders) {
      const join = (n: string) => (folder === "" ? n : `${folder}/${n}`);
      const here = await names(folder);
      if (here.has("package.json")) {
        const text = await read(join("package.json"));
        if (text !== undefined) found.push(...packageScripts(text, packageManager(here), folder));
      }
      const mk = MAKEFILES.find((n) => here.has(n));
      if (mk !== undefined) {
        const text = await read(join(mk));
        if (text !== undefined) found.push(...makeTargets(text, folder));
      }
    }
    try {
      const all = await this.app.host.call("files.names", { projectId, checkout });
      for (const p of mainFiles(all.paths)) {
        const text = await read(p);
        const prog = text === undefined ? undefined : goProgram(text, p);
        if (prog !== undefined) found.push(prog);
      }
    } catch {
      // without the names there are no Go programs to offer
    }
    if (mine !== this.seq) return;
    this.store.set({ found: settle(found, this.store.get().runs ?? []) });
  }
}

export const Runs: ServiceKind<RunsService> = { name: "runs", make: (core: Core) => new RunsService(core as AppModel) };
