// The client's git model for the Changes tool and the views that reuse it: what
// a status entry means, the commit rules and their texts, the recent commit
// messages, and the git actions (commit, amend, unstage, revert, fetch, pull,
// push, undo of the last commit) with their failures worded.

import type { AppModel } from "../app/model";
import { failureClass, sentenceWithDetail } from "../ui/sentences";
import type { AppState } from "../app/state";
import { HostError } from "../link/errors";
import { hasFeature } from "../link/features";
import type { Change, LastCommit, StatusResult } from "../proto.gen";
import { namedFiles } from "../files/tree";
import { plural } from "../sessions/vocab";
import { RepoStatus, type RepoStatusService } from "./repostatus";

const LETTERS = /^[MADRCTU]$/;
const letter = (s: string) => LETTERS.test(s);

export const isUntracked = (c: Change) => c.index === "?" || c.worktree === "?";
export const isStaged = (c: Change) => letter(c.index);
export const isPartlyStaged = (c: Change) => isStaged(c) && letter(c.worktree);
export const isNewToGit = (c: Change) => c.index === "R" || c.worktree === "R" || c.index === "A" || c.index === "C" || c.worktree === "A";
export const unstageOffered = (c: Change) => isStaged(c) && !c.conflict && !isNewToGit(c);

export type Side = "staged" | "unstaged";

// The sides a change has, the first being the default.
export function sidesOf(c: Change | undefined): Side[] {
  if (c === undefined) return [];
  const out: Side[] = [];
  if (isStaged(c)) out.push("staged");
  if (isUntracked(c) || letter(c.worktree)) out.push("unstaged");
  return out;
}

// The paths a change stands for in a request: a rename's old path, then its new one.
export const pathsOf = (c: Change): string[] => (c.from !== undefined && c.from !== "" ? [c.from, c.path] : [c.path]);

// Once anything is staged, the index is the user's pick: files with nothing
// staged start unticked, so the default commit holds what was staged.
export const tickedByDefault = (s: StatusResult, c: Change) => isStaged(c) || !s.changes.some(isStaged);
export const isChecked = (s: StatusResult, c: Change, st: Pick<AppState, "unchecked" | "ticked">) => (tickedByDefault(s, c) ? !st.unchecked.has(c.path) : st.ticked.has(c.path));

export { plural };
export const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

export function statusOf(st: { status?: StatusResult | "nogit" }): StatusResult | undefined {
  return typeof st.status === "object" ? st.status : undefined;
}

// ---- commit rules ----

export interface CommitFacts {
  status: StatusResult;
  checked: readonly Change[];
  message: string;
  amending: boolean;
  stagedCommit: boolean; // the host commits staged parts only
}

const opWithoutChanges = (s: StatusResult) => (s.operation === "merge" || s.operation === "cherry-pick" || s.operation === "revert" || s.merging === true) && s.changes.length === 0;

// Why committing is refused now, if it is.
export function commitBlocked(f: CommitFacts): string | undefined {
  if (f.status.operation === "rebase") return "Continue the rebase instead";
  if (f.checked.length === 0 && !f.amending && !opWithoutChanges(f.status)) return "No file is checked";
  if (f.message.trim() === "") return "Write a commit message";
  return undefined;
}

// Staged parts go alone when a checked file is partly staged and the host can.
export function commitWay(f: CommitFacts): "whole" | "staged" {
  return f.stagedCommit && f.checked.some(isPartlyStaged) ? "staged" : "whole";
}

export function commitLabel(f: CommitFacts, way = commitWay(f)): string {
  // A checked file with nothing staged goes whole, so the commit is not staged parts alone.
  if (way === "staged" && f.checked.every(isStaged)) return f.amending ? "Amend with staged parts" : "Commit staged parts";
  const n = f.checked.length;
  if (f.amending) return n === 0 ? "Amend" : `Amend with ${n}`;
  return n === 0 ? "Commit" : `Commit ${n}`;
}

// The note under the box when partly staged files are committed whole by an older host.
export function partlyStagedNote(f: CommitFacts, machine: string): string | undefined {
  if (f.stagedCommit) return undefined;
  const partly = f.checked.filter(isPartlyStaged);
  if (partly.length === 0) return undefined;
  const head = partly.length === 1 ? `${baseName(partly[0]!.path)} is partly staged, and Commit takes it whole.` : `${partly.length} checked files are partly staged, and Commit takes them whole.`;
  return `${head} To commit only the staged parts, update Quillmere on ${machine}.`;
}

export function noChangesText(s: StatusResult): string {
  return s.checkout.branch !== "" ? `No changes in ${s.checkout.branch}` : "No changes";
}

export function firstLineNote(message: string): string | undefined {
  const first = message.split("\n", 1)[0] ?? "";
  const n = [...first].length;
  return n > 72 ? `The first line is ${n} characters. Git log and most tools show about 72; the rest can go below a blank line.` : undefined;
}

export function aheadBehind(c: StatusResult["checkout"] & { newBranch?: boolean }): string {
  const parts: string[] = [];
  if (c.newBranch === true) parts.push("new branch");
  if (c.ahead > 0) parts.push(`${c.ahead} ahead`);
  if (c.behind > 0) parts.push(`${c.behind} behind`);
  return parts.length === 0 ? "up to date" : parts.join(", ");
}

// ---- recent messages ----

const RECENT_MAX = 20;
const RECENT_LONGEST = 10000;
const recentKey = (projectId: string) => `quillmere.commitMessages.${projectId}`;

export function readRecent(raw: string | undefined): string[] {
  try {
    const v: unknown = JSON.parse(raw ?? "[]");
    if (!Array.isArray(v)) return [];
    const out: string[] = [];
    for (const m of v) if (typeof m === "string" && m.trim() !== "" && m.length <= RECENT_LONGEST && !out.includes(m)) out.push(m);
    return out.slice(0, RECENT_MAX);
  } catch {
    return [];
  }
}

export function withRecent(list: readonly string[], message: string): string[] {
  if (message.trim() === "" || message.length > RECENT_LONGEST) return [...list];
  return [message, ...list.filter((m) => m !== message)].slice(0, RECENT_MAX);
}

// Each distinct first line once, with its first (newest) full message.
export function recentMenu(list: readonly string[]): { first: string; message: string }[] {
  const seen = new Set<string>();
  const out: { first: string; message: string }[] = [];
  for (const m of list) {
    const first = m.split("\n", 1)[0]!;
    if (seen.has(first)) continue;
    seen.add(first);
    out.push({ first, message: m });
  }
  return out;
}

// ---- revert confirmations ----

export interface Confirmation {
  title: string;
  text: string;
  action: string;
  busy: string;
  danger: boolean;
}

export function revertConfirmation(changes: readonly Change[]): Confirmation {
  if (changes.length === 1) {
    const c = changes[0]!;
    if (isUntracked(c)) return { title: `Delete ${c.path}?`, text: "It is not in git. Local history keeps the file as it was if it is text under 1 MB.", action: "Delete", busy: "Deleting...", danger: true };
    if (isNewToGit(c))
      return {
        title: `Unstage ${c.path}?`,
        text: "It is not in the last commit. This removes it from the index. The file stays on disk." + (c.from !== undefined && c.from !== "" ? ` ${c.from} is restored.` : ""),
        action: "Unstage",
        busy: "Unstaging...",
        danger: false,
      };
    return { title: `Revert ${c.path}?`, text: "Its uncommitted changes are thrown away. Local history keeps the file as it was if it is text under 1 MB.", action: "Revert", busy: "Reverting...", danger: true };
  }
  const untracked = changes.filter(isUntracked).length;
  const fresh = changes.filter((c) => !isUntracked(c) && isNewToGit(c)).length;
  const back = changes.length - untracked - fresh;
  const text: string[] = [];
  if (back > 0) text.push(back === 1 ? "1 file goes back to the last commit." : `${back} files go back to the last commit.`);
  if (fresh > 0) text.push(fresh === 1 ? "1 file not in the last commit leaves the index and stays on disk." : `${fresh} files not in the last commit leave the index and stay on disk.`);
  if (untracked > 0) text.push(untracked === 1 ? "1 file not in git is deleted." : `${untracked} files not in git are deleted.`);
  const loses = back + untracked > 0;
  if (loses) text.push("Local history keeps each text file under 1 MB as it was.");
  return { title: `Revert ${changes.length} files?`, text: text.join(" "), action: "Revert", busy: "Reverting...", danger: loses };
}

// ---- failures ----

// git's own words for a rejected push, or the host's sentence in their place.
const REJECTED = /\[rejected\]|fetch first|non-fast-forward|push rejected: the remote has commits/i;

const HINTS: [RegExp, string][] = [
  [REJECTED, "The remote has commits you do not have. Pull them, then push."],
  [
    /Authentication failed|could not read Username|terminal prompts disabled|Permission denied \(publickey\)|invalid username or password|HTTP Basic: Access denied/i,
    "Git could not sign in to the remote. Sign in with git in a terminal on the machine running Quillmere, through your credential helper or SSH key, then try again.",
  ],
  [/Repository not found|does not appear to be a git repository/, "The remote was not found, or this account cannot see it. Check the remote's address in Git settings."],
  [/Could not resolve host|Connection timed out|Connection refused|unable to access/, "The remote could not be reached. Check that machine's network connection, then try again."],
];

export function gitHint(output: string): string | undefined {
  for (const [re, hint] of HINTS) if (re.test(output)) return hint;
  return undefined;
}

export const isRejectedPush = (output: string) => REJECTED.test(output);

export type GitRun = "fetch" | "pull" | "push";
const BUSY: Record<GitRun, string> = { fetch: "fetch", pull: "pull", push: "push" };

// ---- the model ----

export class Git {
  constructor(private readonly m: AppModel) {}

  private get st(): AppState {
    return this.m.store.get();
  }

  private get repos(): RepoStatusService {
    return this.m.services.get(RepoStatus);
  }

  private where(): { projectId: string; checkout: string } {
    return { projectId: this.st.projectId ?? "", checkout: this.m.gitCheckout() };
  }

  refreshStatus(): Promise<void> {
    return this.repos.refresh();
  }

  refreshStatusSoon(): void {
    this.repos.soon();
  }

  statusNow(): Promise<void> {
    return this.repos.now();
  }

  recent(): string[] {
    const id = this.st.projectId;
    return id === undefined ? [] : readRecent(this.m.storage.get(recentKey(id)));
  }

  rememberMessage(message: string): void {
    const id = this.st.projectId;
    if (id !== undefined) this.m.storage.set(recentKey(id), JSON.stringify(withRecent(this.recent(), message)));
  }

  facts(checked: readonly Change[]): CommitFacts | undefined {
    const status = statusOf(this.repos.store.get());
    if (status === undefined) return undefined;
    return { status, checked, message: this.st.commitMessage, amending: this.st.amending !== undefined, stagedCommit: hasFeature(this.st.conn, "stagedCommit") };
  }

  // Ticks or unticks files for the next commit.
  setChecked(paths: readonly string[], on: boolean): void {
    this.m.store.set((s) => {
      const u = new Set(s.unchecked);
      const t = new Set(s.ticked);
      for (const p of paths) {
        if (on) {
          u.delete(p);
          t.add(p);
        } else {
          u.add(p);
          t.delete(p);
        }
      }
      return { unchecked: u, ticked: t };
    });
  }

  checked(): Change[] {
    const s = statusOf(this.repos.store.get());
    return s === undefined ? [] : s.changes.filter((c) => isChecked(s, c, this.st));
  }

  // Commits the checked files (whole, or only their staged parts).
  async commit(changes: readonly Change[], whole: boolean): Promise<boolean> {
    const f = this.facts(changes);
    if (f === undefined || commitBlocked(f) !== undefined || this.st.gitBusy !== undefined) return false;
    const amending = this.amendingCommit();
    const way = whole ? "whole" : commitWay(f);
    this.m.store.set({ gitBusy: "commit", gitError: undefined });
    try {
      await this.m.host.call("vcs.commit", {
        ...this.where(),
        paths: changes.flatMap(pathsOf),
        message: f.message,
        expectedHead: amending?.id ?? f.status.head,
        ...(amending !== undefined ? { amend: true } : {}),
        ...(way === "staged" ? { staged: true } : {}),
      });
      this.rememberMessage(f.message);
      this.m.setCommitMessage("");
      this.m.store.set({ unchecked: new Set(), ticked: new Set(), amending: undefined });
      return true;
    } catch (e) {
      if (e instanceof HostError && e.code === "conflict")
        this.m.store.set({ gitError: amending !== undefined ? "The branch moved since amending began. Turn Amend off and on to amend the commit now last." : "The branch moved since it was shown. Check the changes and commit again." });
      else this.m.store.set({ gitError: sentenceWithDetail(e, this.m.machine) });
      return false;
    } finally {
      this.m.store.set({ gitBusy: undefined });
      void this.statusNow();
    }
  }

  private amendingCommit(): LastCommit | undefined {
    return this.st.amending;
  }

  async startAmend(): Promise<void> {
    try {
      const last = await this.m.host.call("vcs.lastCommit", this.where());
      this.m.store.set({ amending: last });
      if (this.st.commitMessage.trim() === "") this.m.store.set({ commitMessage: last.message });
    } catch (e) {
      this.m.failed("", e);
    }
  }

  stopAmend(): void {
    const a = this.amendingCommit();
    this.m.store.set({ amending: undefined });
    if (a !== undefined && this.st.commitMessage === a.message) this.m.store.set({ commitMessage: "" });
  }

  amendNote(): { text: string; warn: boolean } | undefined {
    const a = this.amendingCommit();
    if (a === undefined) return undefined;
    if (a.pushed.length === 0) return { text: `Replaces "${a.subject}".`, warn: false };
    return { text: `Replaces "${a.subject}", which is already on ${a.pushed.join(", ")}. A plain push is then refused there; Push... offers to replace it with force with lease.`, warn: true };
  }

  // Why amend and undo are not offered now.
  amendBlocked(): string | undefined {
    const s = statusOf(this.repos.store.get());
    if (s === undefined) return undefined;
    if (s.operation !== undefined && s.operation !== "") return "Finish or abort the operation in progress first";
    if (s.head === "") return "Nothing is committed yet";
    return undefined;
  }

  async unstage(c: Change): Promise<void> {
    await this.m.attempt(() => this.m.host.call("vcs.unstage", { ...this.where(), paths: pathsOf(c) }));
    void this.statusNow();
  }

  // Asks, then reverts (or deletes, or unstages) the changes; in another
  // repository of the project folder when its folder and path are given.
  revert(changes: readonly Change[], checkout?: string, repo?: string): void {
    const c = revertConfirmation(changes);
    const where = checkout === undefined ? this.where() : { projectId: this.st.projectId ?? "", checkout };
    this.m.openDialog({
      kind: "confirm",
      ...c,
      run: async () => {
        try {
          await this.m.host.call("vcs.revert", { ...where, paths: changes.flatMap(pathsOf) });
        } finally {
          if (repo !== undefined) this.repos.actedOn(repo);
          else void this.statusNow();
        }
      },
    });
  }

  // A patch checked by the host first, then applied once confirmed; source names where it came from.
  async applyPatch(patch: string, source: string): Promise<void> {
    const at = this.where();
    let files: string[];
    try {
      files = (await this.m.host.call("vcs.applyPatch", { ...at, patch, check: true })).files;
    } catch (e) {
      return this.m.failed("", e);
    }
    this.m.openDialog({
      kind: "confirm",
      title: `Apply the patch from ${source}?`,
      text: `It changes ${namedFiles(files)}. Local history keeps each file as it is now.`,
      action: "Apply",
      busy: "Applying...",
      run: async () => {
        await this.m.host.call("vcs.applyPatch", { ...at, patch });
        this.m.say("Applied the patch.");
        void this.statusNow();
      },
    });
  }

  // Fetch, pull or push; one git action at a time.
  async run(what: GitRun, options: { mode?: string; confirm?: string; lease?: string; noUpstream?: boolean } = {}): Promise<boolean> {
    if (this.st.gitBusy !== undefined) return false;
    const where = this.where();
    const folder = `${where.projectId}\n${where.checkout}`;
    this.m.store.set({ gitBusy: BUSY[what], gitError: undefined });
    try {
      if (what === "fetch") await this.m.host.call("vcs.fetch", where);
      else if (what === "pull") {
        const r = await this.m.host.call("vcs.pull", { ...where, ...(options.mode !== undefined ? { mode: options.mode } : {}) });
        const conflicts = r.conflicts ?? [];
        if (conflicts.length > 0) {
          this.m.open({ kind: "conflict", checkout: where.checkout, path: conflicts[0]!.path });
          this.m.announcer.announce(`The pull stopped with ${plural(conflicts.length, "conflict")} to resolve.`);
        }
      } else
        await this.m.host.call("vcs.push", {
          ...where,
          ...(options.confirm !== undefined ? { confirm: options.confirm } : {}),
          ...(options.lease !== undefined ? { lease: options.lease } : {}),
          ...(options.noUpstream ? { noUpstream: true } : {}),
        });
      if (what !== "fetch") this.m.store.set({ pushRejected: undefined });
      return true;
    } catch (e) {
      this.failedRun(what, e, folder, options);
      return false;
    } finally {
      this.m.store.set({ gitBusy: undefined });
      void this.statusNow();
    }
  }

  private failedRun(what: GitRun, e: unknown, folder: string, options: { mode?: string }): void {
    const now = this.where();
    if (`${now.projectId}\n${now.checkout}` !== folder) {
      this.m.announcer.announce(sentenceWithDetail(e, this.m.machine));
      return;
    }
    const detail = e instanceof HostError ? e.detail : "";
    if (what === "push" && e instanceof HostError && e.code === "conflict" && detail !== "") {
      this.m.openDialog({
        kind: "confirm",
        title: "Push anyway?",
        text: `This repository's settings change what a push sends: ${detail}.`,
        action: "Push anyway",
        busy: "Pushing...",
        danger: true,
        run: () => this.run("push", { confirm: detail }),
      });
      return;
    }
    if (what === "pull" && e instanceof HostError && e.code === "conflict" && detail === "diverged" && options.mode === undefined) {
      this.m.openDialog({ kind: "pullChoice", message: e.message });
      return;
    }
    const text = sentenceWithDetail(e, this.m.machine);
    if (what === "push" && isRejectedPush(text)) this.m.store.set({ pushRejected: text });
    else this.m.store.set({ gitError: text });
  }

  async pullThenPush(): Promise<void> {
    if (await this.run("pull")) await this.run("push");
  }

  // Undo of the last commit: asked, then a soft reset to its parent; its message goes back in the box.
  async undoLastCommit(): Promise<void> {
    let last: LastCommit;
    try {
      last = await this.m.host.call("vcs.lastCommit", this.where());
    } catch (e) {
      this.m.failed("", e);
      return;
    }
    if (last.parents.length === 0) return this.m.say("The last commit is the first one, so there is nothing to go back to.");
    if (last.parents.length > 1) return this.m.say("The last commit is a merge. Reset the branch from the git log instead.");
    const pushed = last.pushed.length > 0;
    this.m.openDialog({
      kind: "confirm",
      title: `Undo "${last.subject}"?`,
      text:
        "The branch goes back one commit. Its changes stay in your files, staged, and its message goes back in the box." +
        (pushed ? ` It is already on ${last.pushed.join(", ")}, so a plain push is then refused there; Push... offers to replace it with force with lease.` : ""),
      action: "Undo commit",
      busy: "Undoing...",
      danger: pushed,
      run: async () => {
        try {
          await this.m.host.call("vcs.reset", { ...this.where(), commit: last.parents[0]!, mode: "soft", expectedHead: last.id });
          this.m.announcer.announce(`Undid the commit "${last.subject}".`);
          this.m.setCommitMessage(last.message);
        } finally {
          void this.statusNow();
        }
      },
    });
  }

  // Makes the project folder a git repository.
  async init(): Promise<void> {
    const ok = await this.m.attempt(() => this.m.host.call("vcs.init", { projectId: this.st.projectId ?? "", checkout: "" }));
    if (!ok) return;
    await this.m.loadRepos();
    await this.statusNow();
    this.m.announcer.announce("The project folder is now a git repository.");
  }

  notRepo(e: unknown): boolean {
    return failureClass(e) === "notRepo";
  }
}

// The model's one git model, made on first use.
const models = new WeakMap<AppModel, Git>();
export function gitOf(m: AppModel): Git {
  let g = models.get(m);
  if (g === undefined) models.set(m, (g = new Git(m)));
  return g;
}
