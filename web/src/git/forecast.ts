// The worktree forecast: conflicts predicted between a project's worktrees.
// Listings ("vcs.worktrees.list") are kept per repository; a run lists the
// repositories marked dirty (all at first), at most four at once, and publishes
// the merged lists. Runs never overlap (a request during one makes one more
// after it), are at least 250 ms apart, and one caused by file or ref changes
// comes at least 10 s after the run before it.
//
// `Forecasts` is the service that holds the published forecast and follows the
// file and git events that mark repositories dirty; the model starts and stops
// it as projects are entered and left.
//
//   const f = useService(Forecasts, (s) => s.forecast);

import type { Timers } from "../link/link";
import type { Overlap, Worktree, WorktreeList } from "../proto.gen";
import type { Core } from "../ui/context";
import { sentence } from "../ui/sentences";
import { Service, type ServiceKind } from "../ui/service";

export interface Forecast {
  worktrees: WorktreeList["worktrees"];
  overlaps: WorktreeList["overlaps"];
  order: WorktreeList["order"];
  error?: string;
}

export const LISTINGS_AT_ONCE = 4;
export const RUN_GAP_MS = 250;
export const CHANGE_GAP_MS = 10_000;

export interface ForecastPort {
  list(projectId: string, repo: string): Promise<WorktreeList>;
  repos(): string[] | undefined; // the project's repositories ("" for the root); undefined until read
  sentence(err: unknown): string;
  publish(f: Forecast | undefined): void;
  newConflicts(overlaps: Overlap[], worktrees: Worktree[]): void;
  active(): boolean; // false on watch-only devices
}

const overlapKey = (o: Overlap) => [o.a, o.b].sort().join("\u0000");

export class WorktreeForecast {
  private projectId: string | undefined;
  private lists = new Map<string, WorktreeList>();
  private dirty = new Set<string>();
  private allDirty = true;
  private running = false;
  private again = false;
  private againByChange = false;
  private lastRun = -Infinity;
  private timer: unknown = null;
  private timerForChange = false;
  private known = new Set<string>(); // conflicting pairs already told
  private first = true;

  constructor(
    private readonly port: ForecastPort,
    private readonly timers: Timers,
  ) {}

  // Starts (or restarts) the forecast for a project: everything is listed again.
  start(projectId: string): void {
    if (this.projectId !== projectId) {
      this.lists.clear();
      this.known.clear();
      this.first = true;
    }
    this.projectId = projectId;
    this.allDirty = true;
    this.request(false);
  }

  stop(): void {
    this.projectId = undefined;
    this.cancelTimer();
    this.port.publish(undefined);
  }

  // Folders changed (absolute paths, or repository-relative with `repo`): only the
  // repositories whose worktrees hold them are listed again.
  changed(paths: readonly string[]): void {
    let any = false;
    for (const [repo, l] of this.lists) {
      if (l.worktrees.some((w) => paths.some((p) => p === w.path || p.startsWith(w.path.endsWith("/") ? w.path : w.path + "/")))) {
        this.dirty.add(repo);
        any = true;
      }
    }
    if (any) this.request(true);
  }

  // A repository is to be listed again (a ref or worktree event named it).
  touch(repo: string): void {
    this.dirty.add(repo);
    this.request(true);
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private request(byChange: boolean): void {
    if (this.projectId === undefined || !this.port.active()) return;
    if (this.running) {
      // The run asked for during this one waits the change gap only when every
      // ask since it began came from a change.
      this.againByChange = this.again ? this.againByChange && byChange : byChange;
      this.again = true;
      return;
    }
    const now = this.timers.now();
    let at = Math.max(now, this.lastRun + RUN_GAP_MS);
    if (byChange) at = Math.max(at, this.lastRun + CHANGE_GAP_MS);
    if (this.timer !== null) {
      // A run is planned; a change never brings it forward past its own gap.
      if (!byChange && this.timerForChange) {
        this.cancelTimer();
      } else return;
    }
    this.timerForChange = byChange;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.run();
    }, at - now);
  }

  private async run(): Promise<void> {
    const projectId = this.projectId;
    const repos = this.port.repos();
    if (projectId === undefined || repos === undefined) return;
    this.running = true;
    this.again = false;
    const now = this.timers.now();
    this.lastRun = now;
    for (const r of [...this.lists.keys()]) if (!repos.includes(r)) this.lists.delete(r);
    const todo = repos.filter((r) => this.allDirty || this.dirty.has(r) || !this.lists.has(r));
    this.allDirty = false;
    for (const r of todo) this.dirty.delete(r);
    let error: string | undefined;
    let i = 0;
    const worker = async () => {
      while (i < todo.length) {
        const repo = todo[i++]!;
        try {
          const l = await this.port.list(projectId, repo);
          if (this.projectId === projectId) this.lists.set(repo, l);
        } catch (e) {
          error = this.port.sentence(e);
          this.dirty.add(repo);
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(LISTINGS_AT_ONCE, todo.length) }, worker));
    this.running = false;
    // Another project may have been entered meanwhile; its run waits for this one.
    if (this.projectId === projectId) this.report(repos, error);
    if (this.again) this.request(this.againByChange);
  }

  // The run's lists merged and published; pairs newly predicted to conflict told.
  private report(repos: readonly string[], error: string | undefined): void {
    const merged: Forecast = { worktrees: [], overlaps: [], order: [] };
    for (const r of repos) {
      const l = this.lists.get(r);
      if (l === undefined) continue;
      merged.worktrees.push(...l.worktrees);
      merged.overlaps.push(...l.overlaps);
      merged.order.push(...l.order);
    }
    if (error !== undefined) merged.error = error;
    this.port.publish(merged);
    const conflicting = merged.overlaps.filter((o) => (o.conflicts ?? []).length > 0);
    const fresh = conflicting.filter((o) => !this.known.has(overlapKey(o)));
    this.known = new Set(conflicting.map(overlapKey));
    if (!this.first && fresh.length > 0) this.port.newConflicts(fresh, merged.worktrees);
    if (error === undefined) this.first = false;
  }
}

const files = (list: string[]) => (list.length <= 3 ? joinAnd(list) : `${list.slice(0, 3).join(", ")} and ${list.length - 3} more`);

function joinAnd(items: string[], last = " and "): string {
  if (items.length <= 1) return items.join("");
  return items.slice(0, -1).join(", ") + last + items.at(-1);
}

// The notice for conflicts the forecast newly predicts between worktrees.
export function newClashText(overlaps: Overlap[], worktrees: Worktree[]): string {
  const byPath = new Map(worktrees.map((w) => [w.path, w]));
  const name = (p: string) => {
    const w = byPath.get(p);
    return w !== undefined && w.branch !== "" ? w.branch : (p.split("/").filter(Boolean).at(-1) ?? p);
  };
  const pairs = overlaps.map((o, i) =>
    i === 0
      ? `${name(o.a)} and ${name(o.b)} are now predicted to conflict in ${files(o.conflicts ?? [])}`
      : `${name(o.a)} and ${name(o.b)} in ${files(o.conflicts ?? [])}`,
  );
  let text = joinAnd(pairs, ", and ");
  const isMain = (p: string) => byPath.get(p)?.main === true;
  const againstMain = overlaps.every((o) => isMain(o.a) !== isMain(o.b));
  if (againstMain) {
    const trees = [...new Set(overlaps.map((o) => (isMain(o.a) ? o.b : o.a)))];
    const branches = [...new Set(overlaps.map((o) => name(isMain(o.a) ? o.a : o.b)))];
    const tree = trees.length === 1 ? name(trees[0]!) : "each worktree";
    const onto = branches.length === 1 ? branches[0]! : "its project branch";
    const where = trees.length === 1 ? "its worktree" : "its own worktree";
    text += `. Rebase ${tree} onto ${onto} to resolve them in ${where}, before it merges.`;
  } else {
    text += ". Merging one first and rebasing the other keeps them apart.";
  }
  return text;
}

export interface ForecastState {
  forecast?: Forecast;
}

export class ForecastService extends Service<ForecastState> {
  readonly runs: WorktreeForecast;
  private readonly tellers = new Set<(overlaps: Overlap[], worktrees: Worktree[]) => void>();

  constructor(core: Core) {
    super(core, {});
    this.runs = new WorktreeForecast(
      {
        list: (projectId, repo) => core.host.call("vcs.worktrees.list", repo === "" ? { projectId } : { projectId, repo }),
        repos: () => core.store.get().repos?.map((r) => r.path),
        sentence: (e) => sentence(e, core.machine),
        publish: (f) => this.store.set({ forecast: f }),
        active: () => !core.watchOnly && core.connected,
        newConflicts: (overlaps, worktrees) => {
          for (const fn of [...this.tellers]) fn(overlaps, worktrees);
        },
      },
      core.timers,
    );
    const ours = (projectId: string) => projectId === core.store.get().projectId;
    this.offs.push(
      core.host.on("vcs.changed", (d) => {
        if (!ours(d.projectId)) return;
        const checkout = d.checkout ?? "";
        this.runs.touch(this.repoOfFolder(checkout) ?? "");
        if (checkout !== "") this.runs.changed([checkout]);
      }),
      core.host.on("files.changed", (d) => {
        if (!ours(d.projectId)) return;
        const checkout = d.checkout ?? "";
        if (checkout === "") this.runs.changed(d.paths.map((p) => `${core.repoFolder("").replace(/\/+$/, "")}/${p}`));
        else this.runs.changed([checkout, ...d.paths.map((p) => `${checkout.replace(/\/+$/, "")}/${p}`)]);
      }),
    );
  }

  // The repository of the project folder whose folder this is, if any.
  private repoOfFolder(folder: string): string | undefined {
    for (const r of this.core.store.get().repos ?? []) if (this.core.repoFolder(r.path) === folder) return r.path;
    return undefined;
  }

  // Listed again from the start for a project (entered, or its repositories read again).
  start(projectId: string): void {
    this.runs.start(projectId);
  }

  stop(): void {
    this.runs.stop();
  }

  // Pairs newly predicted to conflict, as each run finds them; returns the unsubscribe.
  onNewConflicts(fn: (overlaps: Overlap[], worktrees: Worktree[]) => void): () => void {
    this.tellers.add(fn);
    return () => void this.tellers.delete(fn);
  }

  override dispose(): void {
    this.runs.stop();
    this.tellers.clear();
    super.dispose();
  }
}

export const Forecasts: ServiceKind<ForecastService> = { name: "forecasts", make: (core) => new ForecastService(core) };
