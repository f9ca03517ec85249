// The tests' part of the desk: the tests dock and its word in the status bar,
// the "▶" markers and coverage in the editors of test and program files (their
// code loads with the first such file), and rerun on save, which loads the
// tests model only for a project that has it on.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { answersShortcuts, offerFileMarks } from "../editor/hooks";
import { TestsStatus } from "./status";

// The files a finder may find markers in; the finders decide the rest.
const MAYBE_MARKED = /\.(go|py|[cm]?[jt]sx?)$/i;

export function contribute(r: Registry<DeskCore>): void {
  answersShortcuts(["runTest", "debugTest"]);
  r.pane("tests", () => import("./dock"), (m) => m.TestsDock, "Loading the tests...");
  r.part("status", TestsStatus);
  r.started((d) =>
    offerFileMarks((file) => {
      if (file.projectId === "" || d.ctx.watchOnly() || !MAYBE_MARKED.test(file.path)) return undefined;
      return import("./gutter").then((g) => g.testMarkers(file, d.model));
    }),
  );
  r.started((d) =>
    d.ctx.buffers.afterSave((ref) => {
      if (ref.projectId === "" || d.ctx.project()?.id !== ref.projectId || d.ctx.project()?.rerunOnSave !== true) return;
      void import("./model").then((m) => d.model.services.get(m.Tests).saved(ref.projectId));
    }),
  );
}
