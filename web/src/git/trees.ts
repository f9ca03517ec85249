// The texts of the worktrees page: each worktree's state, overlaps and merge
// forecast as table cells, the branch it would be rebased onto, the files two
// sessions share in one folder, and the sentences of removing, discarding and
// pruning (ignored files included).

import type { Session } from "../proto.gen";
import type { Forecast } from "./forecast";
import type { Worktree } from "../proto.gen";
import type { IgnoredFiles } from "../proto.gen";
import { bytesText, names, plural } from "../sessions/vocab";
import { inCheckout } from "./notices";

export const STALE_BEHIND = 20;

export const baseName = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? p;

// "<folder>" or, for a repository of a worktree set, "<set folder>/<repository>".
export function treeLabel(w: Pick<Worktree, "path" | "repo">): string {
  const p = w.path.replace(/\/+$/, "");
  if (w.repo !== undefined && w.repo !== "" && p.endsWith(`/${w.repo}`)) return `${baseName(p.slice(0, p.length - w.repo.length - 1))}/${w.repo}`;
  return baseName(p);
}

// The branch of the main worktree of the same repository.
export function projectBranch(all: readonly Worktree[], w: Worktree): string {
  return all.find((x) => x.main && (x.repo ?? "") === (w.repo ?? ""))?.branch ?? "";
}

// The branch to rebase onto, if any: the project branch, when it is a branch.
export function rebaseOnto(all: readonly Worktree[], w: Worktree): string | undefined {
  const b = projectBranch(all, w);
  if (b === "" || b.startsWith("(")) return undefined;
  return b;
}

export function stateText(all: readonly Worktree[], w: Worktree): { text: string; stale: boolean } {
  const parts = [w.prunable ? "folder is gone" : (w.dirty ?? 0) > 0 ? `${w.dirty} changed` : w.merged ? "merged" : "clean"];
  const behind = w.behind ?? 0;
  const stale = !w.main && behind >= STALE_BEHIND;
  if (!w.main && behind > 0) {
    const base = rebaseOnto(all, w) ?? "the project folder's commit";
    parts.push(`${plural(behind, "commit")} behind ${base}${stale ? ", stale" : ""}`);
  }
  return { text: parts.join(", "), stale };
}

const filesWord = (files: readonly string[]) => (files.length === 1 ? files[0]! : `${files.length} files`);

// Another worktree, as the cells name it.
function otherName(all: readonly Worktree[], path: string): string {
  const o = all.find((x) => x.path === path);
  if (o?.main === true) return o.branch !== "" ? o.branch : "the project folder";
  return o !== undefined ? treeLabel(o) : baseName(path);
}

export function overlapText(f: Forecast, w: Worktree, shared: readonly string[]): string {
  const parts: string[] = [];
  if (shared.length > 0) parts.push(`${filesWord(shared)} shared`);
  for (const o of f.overlaps) {
    if (o.a !== w.path && o.b !== w.path) continue;
    const other = otherName(f.worktrees, o.a === w.path ? o.b : o.a);
    const c = o.conflicts ?? [];
    parts.push(c.length > 0 ? `will conflict with ${other} in ${filesWord(c)}` : `${filesWord(o.files)} shared with ${other}`);
  }
  return parts.join("; ");
}

export function mergeText(f: Forecast, w: Worktree): string {
  const o = f.order.find((x) => x.path === w.path);
  if (o === undefined || w.main) return "";
  if (!o.clean) return `conflicts with ${projectBranch(f.worktrees, w) || "the project folder"}: rebase it first`;
  const breaks = o.breaks ?? [];
  if (breaks.length === 0) return "merges cleanly now";
  const them = breaks.map((b) => `${otherName(f.worktrees, b.path)} (${filesWord(b.files)})`).join(", ");
  return `merges cleanly now; then ${them} ${breaks.length === 1 ? "needs" : "need"} a rebase`;
}

// "Can land first, breaking no other branch: <names>." when it says something.
export function orderNote(f: Forecast): string | undefined {
  if (f.order.length < 2) return undefined;
  const first = f.order.filter((o) => o.clean && (o.breaks ?? []).length === 0).map((o) => otherName(f.worktrees, o.path));
  return first.length > 0 ? `Can land first, breaking no other branch: ${first.join(", ")}.` : undefined;
}

// The folder a session works in: its own, or the project folder.
export const folderOf = (s: Pick<Session, "checkout">, root: string) => (s.checkout !== "" ? s.checkout : root);

export function liveIn(sessions: readonly Session[], path: string, root: string): Session[] {
  const p = path.replace(/\/+$/, "");
  return sessions.filter((s) => s.state !== "exited" && folderOf(s, root).replace(/\/+$/, "") === p);
}

// Files two or more live sessions of one folder both touched, with who touched each.
export function sharedFiles(live: readonly Session[], folder: string): { path: string; by: Session[] }[] {
  const by = new Map<string, Session[]>();
  for (const s of live)
    for (const p of new Set((s.filesTouched ?? []).map((x) => inCheckout(x, s, folder)))) by.set(p, [...(by.get(p) ?? []), s]);
  return [...by.entries()].filter(([, ss]) => ss.length >= 2).map(([path, ss]) => ({ path, by: ss }));
}

// The card of a folder where running sessions share files.
export function sharingCard(folder: string, shared: readonly { path: string; by: Session[] }[]): { title: string; text: string } {
  const who = new Set(shared.flatMap((f) => f.by));
  const n = who.size;
  const title = `${n === 2 ? "Two sessions are" : `${n} sessions are`} sharing ${folder}`;
  if (n === 2 && shared.length === 1) {
    const [a, b] = shared[0]!.by;
    return { title, text: `${a!.name} and ${b!.name} both edited ${shared[0]!.path}.` };
  }
  return { title, text: `${n} sessions edited ${shared.length} of the same files.` };
}

// "It also deletes <n> ignored files, <size>, that git does not keep: <paths>."
export function ignoredSentence(i: IgnoredFiles | undefined): string {
  if (i === undefined) return "Its ignored files, which git does not keep, could not be counted.";
  if (i.count === 0 && !i.more) return "";
  const many = i.more === true;
  const head = many ? `more than ${plural(i.count, "ignored file")}, at least ${bytesText(i.bytes)}` : `${plural(i.count, "ignored file")}, ${bytesText(i.bytes)}`;
  const among = many || i.paths.length >= 5 || i.paths.length < i.count ? ", among them" : "";
  return `It also deletes ${head}, that git does not keep${among}: ${i.paths.join(", ")}.`;
}

// "<name> is" or "<n> sessions are", for a warning's title.
export const whoRuns = (live: readonly Session[]) => (live.length === 1 ? `${live[0]!.name} is` : `${live.length} sessions are`);

export const runningNote = (live: readonly Session[]) => (live.length === 0 ? "" : live.length === 1 ? " A session is running in it." : ` ${live.length} sessions are running in it.`);

// The discard confirmation's text, "with" only as far as it applies.
export function discardText(w: Worktree, into: string, live: readonly Session[], ignored: string): string {
  const ahead = w.ahead ?? 0;
  const dirty = w.dirty ?? 0;
  const withs = [ahead > 0 ? `${plural(ahead, "commit")} not merged into ${into || "the project folder"}` : "", dirty > 0 ? `${plural(dirty, "file")} not committed` : ""].filter((x) => x !== "");
  const what = withs.length > 0 ? `, with ${withs.join(" and ")}` : "";
  const ended = live.length > 0 ? ` ${names(live.map((s) => s.name))} ${live.length === 1 ? "is" : "are"} ended first.` : "";
  return `Deletes the folder ${w.path} and its branch ${w.branch}${what}. The work is deleted, not merged. The audit log names a commit that holds it for 30 days.${ended}${ignored !== "" ? ` ${ignored}` : ""}`;
}

export const DISCARD_KEPT = ["not merged", "uncommitted work", "a session is running in it"];

export const offersDiscard = (w: Worktree) => w.made === true && (w.kept === "not merged" || w.kept === "uncommitted work");

// Why discarding is refused, if it is.
export function discardRefusal(w: Worktree): string | undefined {
  if (w.made && DISCARD_KEPT.includes(w.kept ?? "")) return undefined;
  if (w.kept !== undefined && w.kept !== "") return `${treeLabel(w)} is kept: ${w.kept}.`;
  return `${treeLabel(w)} has no work left to discard; remove it instead.`;
}

// Unsaved buffers inside these folders, as the refusal names them.
export function unsavedRefusal(unsaved: readonly { folder: string; path: string }[]): string | undefined {
  if (unsaved.length === 0) return undefined;
  return `Save or close ${unsaved.map((u) => `${baseName(u.path)} in ${baseName(u.folder)}`).join(", ")} first.`;
}
