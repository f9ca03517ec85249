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
import { EVENT_RECORDS, type EventData, type EventName, type MethodName, RESULT_RECORDS, type Result, readRecord } from "../proto.gen";

export type { EventData, EventName, MethodName, Params, Result } from "../proto.gen";

export type Host = Pick<HostLink, "call" | "on" | "state" | "stream">;

export function typedHost(link: HostLink): Host {
  return {
    call<M extends MethodName>(method: M, ...params: ParamsArg<M>): Promise<Result<M>> {
      const name = RESULT_RECORDS[method];
      const answer = link.request(method, params[0]);
      return (name === undefined ? answer : answer.then((v) => readRecord(name, v))) as Promise<Result<M>>;
    },
    on<E extends EventName>(name: E, fn: (data: EventData<E>) => void): () => void {
      const record = EVENT_RECORDS[name];
      return link.onAny(name, record === undefined ? (fn as (data: unknown) => void) : (data) => fn(readRecord(record, data) as EventData<E>));
    },
    get state() {
      return link.state;
    },
    stream: (id) => link.stream(id),
  };
}
