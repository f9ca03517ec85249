// What the debugger's state reads as.

import type { DebugState } from "../proto.gen";

export const NOT_DEBUGGING = "Not debugging. Debug a run configuration from Run configurations.";

const fileName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

export function statusText(s: DebugState | undefined): string {
  if (s === undefined) return NOT_DEBUGGING;
  switch (s.state) {
    case "starting":
      return "Starting...";
    case "running":
      return "Running";
    case "stopped": {
      const r = s.reason ?? "";
      const head = r === "breakpoint" ? "Stopped at a breakpoint" : r === "step" ? "Stopped after a step" : r === "pause" ? "Paused" : `Stopped: ${r === "" ? "paused" : r}`;
      return s.path !== undefined && s.path !== "" && s.line !== undefined ? `${head}, ${fileName(s.path)} line ${s.line}` : head;
    }
    case "ended":
      if ((s.error ?? "") !== "") return `Ended: ${s.error}`;
      if (s.exitCode !== undefined && s.exitCode !== null) return `Ended with exit code ${s.exitCode}`;
      return "Ended";
    default:
      return s.state;
  }
}
