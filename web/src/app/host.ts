// The host as views see it: the link's typed calls and events only. Method
// names, params and results come from the generated method table (proto.gen.ts),
// so a renamed method or field fails the type check; the link's untyped
// `request`/`onAny` stay out of reach of views.
//
//   const { projects } = await model.host.call("projects.list");
//   const off = model.host.on("settings.changed", (s) => apply(s));
//   const { stream } = await model.host.call("files.find", params);  // then readLines(model.host.stream(stream), ...)

import type { HostLink } from "../link/link";

export type { EventData, EventName, MethodName, Params, Result } from "../proto.gen";

export type Host = Pick<HostLink, "call" | "on" | "state" | "stream">;

export function typedHost(link: HostLink): Host {
  return link;
}
