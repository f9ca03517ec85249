// Running or debugging what a "▶" marker names: a Go test by its folder and
// name, a Go program through its "go run ." configuration (saved once when
// there is none), a script test through the node --test or vitest
// configuration nearest the file, a Python test through a pytest one.

import type { AppModel } from "../app/model";
import { Debug } from "../debug/model";
import type { RunConfig } from "../proto.gen";
import { testKind } from "../runs/commands";
import { Runs } from "../runs/model";
import { type Marker, finderFor, markerName } from "./finders";
import { Tests } from "./model";
import { normalPath } from "./texts";

export const ADD_JS_RUN = "To run this test, add a node --test or vitest run configuration.";
export const ADD_JS_DEBUG = "To debug this test, add a node --test or vitest run configuration.";
export const ADD_PYTEST = "To run this test, add a pytest run configuration.";
export const NO_PY_DEBUG = "The debugger runs Go and Node.js programs and tests. Use Run for this one.";

const folderOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");
const cleanFolder = (f: string | undefined) => normalPath(f ?? "") ?? "";

// The configuration that runs the Go program of a folder: "go run" with "." or
// a "./" path that names the folder from the configuration's own.
export function goRunConfig(runs: readonly RunConfig[], folder: string): RunConfig | undefined {
  return runs.find((r) => {
    const w = r.command.trim().split(/\s+/);
    if (w[0] !== "go" || w[1] !== "run") return false;
    const path = w.slice(2).find((x) => !x.startsWith("-"));
    if (path === undefined || !(path === "." || path.startsWith("./"))) return false;
    const base = cleanFolder(r.folder);
    return normalPath(base === "" ? path : `${base}/${path}`) === folder;
  });
}

export const goRunName = (folder: string) => (folder === "" ? "go run ." : `go run ${folder}`);

// The configuration of the kind that holds the file, the longest folder first.
export function nearestConfig(runs: readonly RunConfig[], file: string, kinds: readonly string[]): RunConfig | undefined {
  const holds = (r: RunConfig) => {
    const f = cleanFolder(r.folder);
    return f === "" || file.startsWith(`${f}/`);
  };
  return runs
    .filter((r) => kinds.includes(testKind(r.command) ?? "") && holds(r))
    .sort((a, b) => cleanFolder(b.folder).length - cleanFolder(a.folder).length)[0];
}

const JS = ["node", "vitest"];
const PYTEST = ["pytest"];

export class MarkerRunner {
  private saving = new Map<string, Promise<RunConfig | undefined>>();

  constructor(private readonly app: AppModel) {}

  private async runs(): Promise<readonly RunConfig[]> {
    const r = this.app.services.get(Runs);
    if (r.store.get().runs === undefined || r.store.get().projectId !== this.app.store.get().projectId) await r.load();
    return r.store.get().runs ?? [];
  }

  private tell(text: string): void {
    this.app.desk().showPane("runs");
    this.app.announcer.announce(text);
  }

  // The menu's items for a marker of the file.
  async items(path: string, m: Marker): Promise<{ label: string; run: () => void }[]> {
    const kind = finderFor(path);
    if (kind === undefined || m.name === null) return [];
    const name = m.name;
    if (kind === "goProgram") {
      const folder = folderOf(path);
      const shown = goRunConfig(await this.runs(), folder)?.name ?? goRunName(folder);
      return [
        { label: `Run ${shown}`, run: () => void this.run(path, name, false) },
        { label: `Debug ${shown}`, run: () => void this.run(path, name, true) },
      ];
    }
    const shown = markerName(kind, name);
    if (kind === "python") return [{ label: `Run ${shown}`, run: () => void this.run(path, name, false) }];
    return [
      { label: `Run ${shown}`, run: () => void this.run(path, name, false) },
      { label: `Debug ${shown}`, run: () => void this.run(path, name, true) },
    ];
  }

  async run(path: string, name: readonly string[], debug: boolean): Promise<void> {
    const kind = finderFor(path);
    if (kind === undefined || this.app.readOnly) return;
    const tests = this.app.services.get(Tests);
    const debugger_ = () => this.app.services.get(Debug);
    switch (kind) {
      case "goTest": {
        const dir = folderOf(path);
        if (debug) await debugger_().startTest(dir, name[0]!);
        else await tests.startOne(dir, name[0]!);
        return;
      }
      case "goProgram": {
        const run = await this.goProgram(folderOf(path));
        if (run === undefined) return;
        if (debug) await debugger_().start(run);
        else await this.app.services.get(Runs).start(run);
        return;
      }
      case "script": {
        const run = nearestConfig(await this.runs(), path, JS);
        if (run === undefined) return this.tell(debug ? ADD_JS_DEBUG : ADD_JS_RUN);
        if (debug) await debugger_().startJSTest(run, path, [...name]);
        else await tests.start(run, [{ package: path, test: name.join(" > "), name: [...name] }]);
        return;
      }
      case "python": {
        if (debug) return this.app.announcer.announce(NO_PY_DEBUG);
        const run = nearestConfig(await this.runs(), path, PYTEST);
        if (run === undefined) return this.tell(ADD_PYTEST);
        await tests.start(run, [{ package: path, test: name.join("::"), name: [...name] }]);
        return;
      }
    }
  }

  // The folder's "go run ." configuration, saved first when there is none; a
  // second ask while saving waits for the same save.
  private goProgram(folder: string): Promise<RunConfig | undefined> {
    const pending = this.saving.get(folder);
    if (pending !== undefined) return pending;
    const work = (async () => {
      const had = goRunConfig(await this.runs(), folder);
      if (had !== undefined) return had;
      try {
        return await this.app.services.get(Runs).save({ id: "", name: goRunName(folder), command: "go run .", folder });
      } catch (e) {
        this.app.failed("", e);
        return undefined;
      }
    })();
    this.saving.set(folder, work);
    void work.finally(() => this.saving.delete(folder));
    return work;
  }
}

const runners = new WeakMap<AppModel, MarkerRunner>();
export function markerRunner(app: AppModel): MarkerRunner {
  let r = runners.get(app);
  if (r === undefined) runners.set(app, (r = new MarkerRunner(app)));
  return r;
}
