// The client's calls and events are typed from the method table: these lines
// must fail the type check, so a record that loses its types shows up there.
import type { HostLink } from "../src/link/link";

// Never called: only the type check reads it.
export function typedCalls(link: HostLink): void {
  void link.call("keys.set", { name: "ANTHROPIC_API_KEY", projectId: "p", value: "v" }).then((r) => r.keys.length);
  void link.call("projects.list");
  // @ts-expect-error a field the params record does not have
  void link.call("keys.set", { name: "A", projectId: "p", valu: "v" });
  // @ts-expect-error a method that is not in the table
  void link.call("keys.sett", {});
  // @ts-expect-error params that the method needs
  void link.call("keys.remove");
  // @ts-expect-error a field the result record does not have
  void link.call("settings.get").then((s) => s.accnt);
  link.on("settings.changed", (s) => void s.accent.length);
  // @ts-expect-error an event that is not in the table
  link.on("settings.chnaged", () => {});
}
