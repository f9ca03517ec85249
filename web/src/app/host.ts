// Typed calls to the host. Every view reaches the host through `Host`, whose
// method names, params and results come from the generated method table
// (proto.gen.ts), so a renamed method or field fails the type check. The link's
// own string-typed `call` stays inside this file.
//
//   const h = typedHost(link);
//   const { projects } = await h.call("projects.list", {});
//   const off = h.on("settings.changed", (s) => apply(s));

import type { LinkState } from "../link/link";
import type { HostLink, PipelinedRequest } from "../link/link";
import type { EventData, EventName, MethodName, Params, Result } from "../proto.gen";

export type { EventData, EventName, MethodName, Params, Result };

export interface Host {
  call<M extends MethodName>(method: M, params: Params<M>): Promise<Result<M>>;
  on<E extends EventName>(event: E, fn: (data: EventData<E>) => void): () => void;
  readonly state: LinkState;
}

// One request to pipeline behind the hello, typed like a call.
export function early<M extends MethodName>(method: M, params: Params<M>): PipelinedRequest {
  return { method, params };
}

export function typedHost(link: HostLink): Host {
  return {
    call: (method, params) => link.call(method, params) as Promise<never>,
    on: (event, fn) => link.on(event, fn as (d: unknown) => void),
    get state() {
      return link.state;
    },
  };
}
