// The permission and question requests of every session, followed through their
// events, and this device's answers. Every open request is kept; of the closed
// ones, the 20 most recently opened per session.
//
//   const open = useService(Requests, (s) => s.requests.filter((r) => r.outcome === "open"));
//   const failed = await useServiceOf(Requests).answer(id, "allow");

import type { PendingRequest } from "../proto.gen";
import type { Core } from "../ui/context";
import { sentence, notInThisVersion } from "../ui/sentences";
import { Service, type ServiceKind } from "../ui/service";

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

function keepAnswers(answers: Readonly<Record<string, string>>, requests: readonly PendingRequest[]): Record<string, string> {
  const ids = new Set(requests.map((r) => r.id));
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(answers)) if (ids.has(k)) out[k] = v;
  return out;
}

export interface RequestsState {
  requests: PendingRequest[];
  read: boolean; // the list was read since the last connect
  answers: Readonly<Record<string, string>>; // the decisions this device gave, by request
}

export class RequestsService extends Service<RequestsState> {
  constructor(core: Core) {
    super(core, { requests: [], read: false, answers: {} });
    this.offs.push(
      core.host.on("request.opened", (r) => this.event(r)),
      core.host.on("request.changed", (r) => this.event(r)),
    );
  }

  override async reload(): Promise<void> {
    try {
      const r = (await this.core.host.call("requests.list", {})).requests.filter((x) => x.id !== "");
      this.store.set((s) => ({ requests: pruneRequests(r), read: true, answers: keepAnswers(s.answers, r) }));
    } catch (e) {
      this.store.set({ requests: [], read: false });
      if (!notInThisVersion(e)) this.core.failed("Waiting permission requests could not be listed", e);
    }
  }

  private event(r: PendingRequest): void {
    if (r.id === "") return;
    this.store.set((s) => {
      const requests = mergeRequest(s.requests, r);
      return { requests, answers: keepAnswers(s.answers, requests) };
    });
  }

  // Undefined once answered, else the sentence for the card to show. Only an
  // answer the host took is kept as this device's.
  async answer(id: string, decision: string, extra: Record<string, unknown> = {}): Promise<string | undefined> {
    try {
      const r = await this.core.host.call("requests.answer", { id, decision, ...extra });
      this.store.set((s) => {
        const answers = { ...s.answers, [id]: decision };
        const here = s.requests.find((x) => x.id === id);
        if (r.id === "" || (here !== undefined && here.outcome !== "open")) return { answers };
        return { answers, requests: mergeRequest(s.requests, r) };
      });
      return undefined;
    } catch (e) {
      return sentence(e, this.core.machine);
    }
  }
}

export const Requests: ServiceKind<RequestsService> = { name: "requests", make: (core) => new RequestsService(core) };
