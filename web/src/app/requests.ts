// The permission and question requests list: every open request is kept; of the
// closed ones, the 20 most recently opened per session.

import type { PendingRequest } from "./records";

export const CLOSED_KEPT = 20;

const openedAt = (r: PendingRequest) => Date.parse(r.openedAt) || 0;

export function pruneRequests(list: readonly PendingRequest[]): PendingRequest[] {
  const closed = new Map<string, PendingRequest[]>();
  for (const r of list) {
    if (r.outcome === "open") continue;
    let l = closed.get(r.sessionId);
    if (l === undefined) closed.set(r.sessionId, (l = []));
    l.push(r);
  }
  const kept = new Set<PendingRequest>();
  for (const l of closed.values()) {
    l.sort((a, b) => openedAt(b) - openedAt(a));
    for (const r of l.slice(0, CLOSED_KEPT)) kept.add(r);
  }
  return list.filter((r) => r.outcome === "open" || kept.has(r));
}

// Inserts or replaces a request by id, then prunes.
export function mergeRequest(list: readonly PendingRequest[], r: PendingRequest): PendingRequest[] {
  const i = list.findIndex((x) => x.id === r.id);
  const next = i < 0 ? [...list, r] : list.map((x, k) => (k === i ? r : x));
  return pruneRequests(next);
}
