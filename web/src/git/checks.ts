// The state of a check, as the review pane, the merge card and the branch
// summary show it, from the runs the host reports.

import type { CheckRun } from "../proto.gen";

export type CheckState = "running" | "passed" | "failed" | "not run";

// A check's state from the runs of the commit shown.
export function checkState(name: string, runs: readonly CheckRun[], commit: string): { state: CheckState; run?: CheckRun } {
  const mine = runs.filter((r) => r.name === name && r.commit === commit);
  const run = mine.find((r) => r.running) ?? mine.filter((r) => !r.running && r.exit !== -1).sort((a, b) => b.startedAt.localeCompare(a.startedAt))[0];
  if (run === undefined) return { state: "not run" };
  if (run.running) return { state: "running", run };
  return { state: run.exit === 0 ? "passed" : "failed", run };
}
