// Status reads of a project's repositories, for the Changes view when the
// project folder holds several: each repository has a freshness number raised
// whenever it changes or is acted on; at most two "vcs.status" reads run at a
// time, the selected repository first, then the most recently changed, then any
// queued one.

import type { StatusResult } from "../proto.gen";
import type { RepoRead } from "./state";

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
