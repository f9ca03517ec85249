// The host as views see it: the link's typed calls and events only. Method
// names, params and results come from the generated method table (proto.gen.ts),
// so a renamed method or field fails the type check; each answer and each
// event's data is read by its record's generated reader, so it has the shape its
// type says whatever the host sent. The link's untyped `request`/`onAny` stay out
// of reach of views.
//
//   const { projects } = await model.host.call("projects.list");
//   const off = model.host.on("settings.changed", (s) => apply(s));
//   const { stream } = await model.host.call("files.find", params);  // then readLines(model.host.stream(stream), ...)

import type { HostLink, ParamsArg } from "../link/link";
import { EVENT_READERS, type EventData, type EventName, type MethodName, RESULT_READERS, type Result } from "../proto.gen";

export type { EventData, EventName, MethodName, Params, Result } from "../proto.gen";

export type Host = Pick<HostLink, "call" | "on" | "state" | "stream">;

export function typedHost(link: HostLink): Host {
  return {
    call<M extends MethodName>(method: M, ...params: ParamsArg<M>): Promise<Result<M>> {
      const read = RESULT_READERS[method] as ((v: unknown) => Result<M>) | undefined;
      const answer = link.request(method, params[0]);
      return (read === undefined ? answer : answer.then(read)) as Promise<Result<M>>;
    },
    on<E extends EventName>(name: E, fn: (data: EventData<E>) => void): () => void {
      const read = EVENT_READERS[name] as ((v: unknown) => EventData<E>) | undefined;
      return link.onAny(name, read === undefined ? (fn as (data: unknown) => void) : (data) => fn(read(data)));
    },
    get state() {
      return link.state;
    },
    stream: (id) => link.stream(id),
  };
}
