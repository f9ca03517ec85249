// Status reads of a project's repositories, for the Changes view when the
// project folder holds several: each repository has a freshness number raised
// whenever it changes or is acted on; at most two "vcs.status" reads run at a
// time, the selected repository first, then the most recently changed, then any
// queued one.
//
// `RepoStatus` is the service that holds the git status of the checkout git
// works in (or the marker of a folder that is no repository) and these reads,
// and follows the file and git events that make them old.
//
//   const status = useService(RepoStatus, (s) => s.status);
//   await useServiceOf(RepoStatus).now();

import type { Change, StatusResult } from "../proto.gen";
import type { Core } from "../ui/context";
import { failureClass, notInThisVersion, sentenceWithDetail } from "../ui/sentences";
import { Service, type ServiceKind } from "../ui/service";

export interface RepoRead {
  status?: StatusResult;
  error?: string;
  reading: boolean;
  stale: boolean;
}

export const READS_AT_ONCE = 2;

export interface RepoStatusPort {
  read(projectId: string, repo: string): Promise<StatusResult>; // "vcs.status" of that repository
  sentence(err: unknown): string; // with git detail
  projectId(): string | undefined;
  selected(): string;
  shown(): boolean; // the grouped Changes view is on screen
  folded(repo: string): boolean;
  publish(repo: string, r: RepoRead): void;
  selectedStatus(status: StatusResult): void; // the selected repository's status, while grouped
}

export class RepoStatusReader {
  private fresh = new Map<string, number>();
  private changedAt = new Map<string, number>();
  private queued = new Set<string>();
  private running = new Set<string>();
  private reads = new Map<string, RepoRead>();
  private tick = 0;
  private generation = 0;

  constructor(private readonly port: RepoStatusPort) {}

  // A new project: every read is forgotten.
  reset(): void {
    this.generation++;
    this.fresh.clear();
    this.changedAt.clear();
    this.queued.clear();
    this.running.clear();
    this.reads.clear();
  }

  read(repo: string): RepoRead | undefined {
    return this.reads.get(repo);
  }

  // The repository changed on disk or in git.
  changed(repo: string): void {
    this.raise(repo);
    this.changedAt.set(repo, ++this.tick);
    this.update(repo, { stale: true });
    if (this.port.shown() && !this.port.folded(repo)) this.queue(repo);
  }

  // The user acted on it: always read it again.
  actedOn(repo: string): void {
    this.raise(repo);
    this.queue(repo);
  }

  queue(repo: string): void {
    this.queued.add(repo);
    this.pump();
  }

  private raise(repo: string): void {
    this.fresh.set(repo, (this.fresh.get(repo) ?? 0) + 1);
  }

  private update(repo: string, patch: Partial<RepoRead>): void {
    const old = this.reads.get(repo) ?? { reading: false, stale: false };
    const next = { ...old, ...patch };
    this.reads.set(repo, next);
    this.port.publish(repo, next);
  }

  private next(): string | undefined {
    const free = (r: string) => this.queued.has(r) && !this.running.has(r);
    const sel = this.port.selected();
    if (free(sel)) return sel;
    let best: string | undefined;
    let bestAt = -1;
    for (const r of this.queued) {
      if (!free(r)) continue;
      const at = this.changedAt.get(r) ?? 0;
      if (at > bestAt) {
        best = r;
        bestAt = at;
      }
    }
    return best;
  }

  private pump(): void {
    while (this.running.size < READS_AT_ONCE) {
      const repo = this.next();
      if (repo === undefined) return;
      this.queued.delete(repo);
      this.start(repo);
    }
  }

  private start(repo: string): void {
    const projectId = this.port.projectId();
    if (projectId === undefined) return;
    const gen = this.generation;
    const fresh = this.fresh.get(repo) ?? 0;
    this.running.add(repo);
    this.update(repo, { reading: true });
    const done = (patch: Partial<RepoRead>) => {
      if (gen !== this.generation || this.port.projectId() !== projectId) return;
      this.running.delete(repo);
      // Changed again while reading: the answer is already old.
      const stale = (this.fresh.get(repo) ?? 0) !== fresh;
      this.update(repo, { ...patch, reading: false, stale });
      if (patch.status !== undefined && repo === this.port.selected() && this.port.shown()) this.port.selectedStatus(patch.status);
      this.pump();
    };
    this.port.read(projectId, repo).then(
      (status) => done({ status, error: undefined }),
      (err) => done({ error: this.port.sentence(err) }),
    );
  }
}

// A status read asked for soon waits this long at least, and till this long after the last read.
export const STATUS_SOON_MIN_MS = 250;
export const STATUS_SPACING_MS = 2000;

export interface RepoStatusState {
  status?: StatusResult | "nogit"; // the git checkout's status, or the marker of a folder that is no repository
  statusError?: string;
  repoStatus: Readonly<Record<string, RepoRead>>; // each repository of the project folder, for the grouped Changes view
  collapsedRepos: ReadonlySet<string>;
}

type Report = (err: unknown) => void;

export class RepoStatusService extends Service<RepoStatusState> {
  private readonly reader: RepoStatusReader;
  private seq = 0;
  private timer: unknown = null;
  private readAt = -Infinity;
  private grouped = false;

  constructor(core: Core) {
    super(core, { repoStatus: {}, collapsedRepos: new Set() });
    this.reader = new RepoStatusReader({
      read: (projectId, repo) => core.host.call("vcs.status", { projectId, checkout: core.repoFolder(repo) }),
      sentence: (e) => sentenceWithDetail(e, core.machine),
      projectId: () => core.store.get().projectId,
      selected: () => core.store.get().repo,
      shown: () => this.grouped,
      folded: (r) => this.store.get().collapsedRepos.has(r),
      publish: (repo, r) => this.store.set((s) => ({ repoStatus: { ...s.repoStatus, [repo]: r } })),
      selectedStatus: (status) => this.store.set({ status }),
    });
    const ours = (projectId: string) => projectId === core.store.get().projectId;
    this.offs.push(
      core.host.on("vcs.changed", (d) => {
        if (!ours(d.projectId)) return;
        this.changedIn(d.checkout ?? "");
        this.soon();
      }),
      core.host.on("files.changed", (d) => {
        if (!ours(d.projectId)) return;
        const checkout = d.checkout ?? "";
        if (checkout === "") for (const r of new Set(d.paths.map((p) => core.repoHolding(p)))) this.reader.changed(r);
        else this.changedIn(checkout);
        this.soon();
      }),
    );
  }

  // Failures of reads the page makes by itself: silent for a method this host does not have yet.
  private background(err: unknown): void {
    if (!notInThisVersion(err)) this.core.failed("", err);
  }

  // The repository of the project folder whose folder this is, if any.
  private repoOfFolder(folder: string): string | undefined {
    for (const r of this.core.store.get().repos ?? []) if (this.core.repoFolder(r.path) === folder) return r.path;
    return undefined;
  }

  private changedIn(checkout: string): void {
    const repo = checkout === "" ? this.core.store.get().repo : this.repoOfFolder(checkout);
    if (repo !== undefined) this.reader.changed(repo);
  }

  // The git status of the git checkout (or the marker "nogit").
  async refresh(report: Report = (e) => this.background(e)): Promise<void> {
    const id = this.core.store.get().projectId;
    if (id === undefined) return;
    const params = { projectId: id, checkout: this.core.gitCheckout() };
    const seq = ++this.seq;
    this.readAt = this.core.timers.now();
    const here = () => seq === this.seq && this.core.store.get().projectId === id;
    try {
      const status = await this.core.host.call("vcs.status", params);
      if (here()) this.store.set({ status, statusError: undefined });
    } catch (e) {
      if (!here()) return;
      if (failureClass(e) === "notRepo") this.store.set({ status: "nogit", statusError: undefined });
      else if (notInThisVersion(e)) this.store.set({ status: undefined });
      else {
        this.store.set({ statusError: sentenceWithDetail(e, this.core.machine) });
        report(e);
      }
    }
  }

  // Soon, gathering bursts of changes into one read, and reads at most one in
  // 2 s while git is busy in the folder.
  soon(): void {
    if (this.timer !== null) return;
    const wait = Math.max(STATUS_SOON_MIN_MS, this.readAt + STATUS_SPACING_MS - this.core.timers.now());
    this.timer = this.core.timers.setTimeout(() => {
      this.timer = null;
      void this.refresh();
    }, wait);
  }

  now(): Promise<void> {
    if (this.timer !== null) {
      this.core.timers.clearTimeout(this.timer);
      this.timer = null;
    }
    return this.refresh();
  }

  // Another checkout or repository is worked in: its status is not known yet.
  forget(): void {
    this.store.set({ status: undefined, statusError: undefined });
  }

  // The project was left: nothing of it is known.
  left(): void {
    this.reader.reset();
    this.store.set({ status: undefined });
  }

  // A project is entered: every read of the last one is forgotten.
  entered(): void {
    this.reader.reset();
    this.store.set({ status: undefined, statusError: undefined, repoStatus: {}, collapsedRepos: new Set() });
  }

  toggleRepo(repo: string): void {
    this.store.set((s) => {
      const c = new Set(s.collapsedRepos);
      if (c.has(repo)) c.delete(repo);
      else c.add(repo);
      return { collapsedRepos: c };
    });
    if (!this.store.get().collapsedRepos.has(repo) && this.reader.read(repo)?.stale !== false) this.reader.queue(repo);
  }

  // The grouped Changes view is shown (or hidden): its repositories are read as they change.
  showGrouped(on: boolean): void {
    this.grouped = on;
    if (!on) return;
    for (const r of this.core.store.get().repos ?? []) if (!this.store.get().collapsedRepos.has(r.path)) this.reader.queue(r.path);
  }

  // The user acted on a repository: it is read again.
  actedOn(repo: string): void {
    this.reader.actedOn(repo);
  }

  // The status entry of a path of the git checkout, if it has changes.
  changeOf(path: string): Change | undefined {
    const s = this.store.get().status;
    return typeof s === "object" ? s.changes.find((c) => c.path === path) : undefined;
  }

  // Paths in conflict in the git checkout.
  conflicted(): string[] {
    const s = this.store.get().status;
    return typeof s === "object" ? s.changes.filter((c) => c.conflict).map((c) => c.path) : [];
  }

  override dispose(): void {
    if (this.timer !== null) this.core.timers.clearTimeout(this.timer);
    this.timer = null;
    super.dispose();
  }
}

export const RepoStatus: ServiceKind<RepoStatusService> = { name: "status", make: (core) => new RepoStatusService(core) };
