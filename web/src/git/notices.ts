// What the sessions of a checkout mean for the next commit: files that two or
// more of them edited, and sessions writing checked files right now.

import type { Session } from "../proto.gen";

const WRITES_WINDOW_MS = 5 * 60 * 1000;

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);
const named = (s: Session) => (s.name !== "" ? s.name : "A session");
const busy = (s: Session) => s.state === "working" || s.state === "starting";

// A path a session names (absolute, or relative to its own folder) as a path of the checkout.
export function inCheckout(path: string, s: Session, folder: string): string {
  const abs = path.startsWith("/") ? path : `${s.checkout.replace(/\/+$/, "")}/${path}`;
  const f = folder.replace(/\/+$/, "");
  return abs.startsWith(`${f}/`) ? abs.slice(f.length + 1) : abs;
}

const within = (folder: string, inner: string) => inner === folder || inner.startsWith(`${folder.replace(/\/+$/, "")}/`);

export function age(ms: number): string {
  const s = Math.floor(ms / 1000);
  return s < 60 ? `${Math.max(1, s)} s ago` : `${Math.floor(s / 60)} min ago`;
}

export interface Overlap {
  title: string;
  text: string;
}

// Files touched by two or more live sessions of this checkout.
export function overlaps(sessions: readonly Session[], folder: string, checkoutName: string): Overlap[] {
  const live = sessions.filter((s) => s.state !== "exited" && s.checkout === folder);
  const by = new Map<string, Set<string>>();
  for (const s of live)
    for (const p of s.filesTouched ?? []) {
      const k = inCheckout(p, s, folder);
      if (!by.has(k)) by.set(k, new Set());
      by.get(k)!.add(s.id);
    }
  // Files shared by the same sessions make one card.
  const cards = new Map<string, string[]>();
  for (const [path, ids] of by) {
    if (ids.size < 2) continue;
    const key = [...ids].sort().join(",");
    cards.set(key, [...(cards.get(key) ?? []), path]);
  }
  return [...cards.entries()].map(([ids, paths]) => {
    const n = ids.split(",").length;
    return { title: `Overlap: ${paths.map(baseName).join(", ")}`, text: `${n === 2 ? "Two sessions" : `${n} sessions`} edited ${paths.length === 1 ? "it" : "them"} in ${checkoutName}.` };
  });
}

// The notice under the message box about sessions writing checked files, or none.
export function writingNotice(sessions: readonly Session[], projectId: string, folder: string, checked: ReadonlySet<string>, now: number): string | undefined {
  const mine = sessions.filter((s) => s.projectId === projectId && s.state !== "exited" && within(s.checkout, folder));
  const lines: string[] = [];
  let working = 0;
  let workingOnly = 0;
  for (const s of mine) {
    const writes = (s.writes ?? [])
      .map((w) => ({ path: inCheckout(w.path, s, folder), at: Date.parse(w.at) }))
      .filter((w) => checked.has(w.path) && Number.isFinite(w.at) && now - w.at <= WRITES_WINDOW_MS)
      .sort((a, b) => b.at - a.at);
    const files = [...new Set(writes.map((w) => w.path))];
    const wrote = files.length === 0 ? "" : `${baseName(files[0]!)} ${age(now - writes[0]!.at)}${files.length > 1 ? ` and ${files.length - 1} other checked file${files.length === 2 ? "" : "s"}` : ""}`;
    if (busy(s)) {
      working++;
      if (wrote === "") workingOnly++;
      lines.push(wrote === "" ? `${named(s)} is working in this checkout.` : `${named(s)} is working in this checkout, and wrote ${wrote}.`);
    } else if (wrote !== "") lines.push(`${named(s)} wrote ${wrote}.`);
  }
  if (lines.length === 0) return undefined;
  const ending = working === 0 ? "Check the diff to see that it is finished." : `A file being written now would be committed half done: check the diff, or commit once ${working === 1 ? "it stops" : "they stop"}.`;
  if (workingOnly > 1 && workingOnly === lines.length) return `${workingOnly} sessions are working in this checkout. ${ending}`;
  return `${lines.join(" ")} ${ending}`;
}
