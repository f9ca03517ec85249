// The debugger's part of the desk: the debug dock, the breakpoint dialog, the run to cursor and
// evaluate keys, and the stepping keys, which act only while a program is stopped.

import type { AppModel } from "../app/model";
import type { DeskCore } from "../desk/desk";
import { activeTab } from "../desk/layout";
import { answersShortcuts, offerFileMarks } from "../editor/hooks";
import type { Registry } from "../desk/registry";
import type { Core } from "../ui/context";
import { Service, type ServiceKind } from "../ui/service";

type Stepper = { stoppedThread(): unknown; step(c: string): Promise<void> };

// The debug model once something made it; its code loads with the dock.
const made = (d: DeskCore) => d.model.services.named("debug") as unknown as Stepper | undefined;

const STEP_KEYS: Record<string, string> = { F9: "continue", F8: "next", F7: "stepIn", "Shift+F8": "stepOut" };

// The keys' end of the debug model, so the model's code loads only when used.
class DebugKeys extends Service<object> {
  constructor(core: Core) {
    super(core, {});
  }

  async runToCursor(): Promise<void> {
    const { Debug } = await import("./model");
    const st = (this.core as AppModel).store.get();
    const tab = activeTab(st.layout);
    const line = st.cursor?.line;
    const m = this.core.services.get(Debug);
    if (tab?.kind !== "file" || tab.path === undefined || line === undefined) return void m.runTo(undefined, "", 0);
    await m.runTo(String(tab.checkout ?? ""), tab.path, line);
  }

  async evaluate(): Promise<void> {
    const { Debug } = await import("./model");
    this.core.services.get(Debug).askEvaluate("");
  }
}

const Keys: ServiceKind<DebugKeys> = { name: "debugKeys", make: (core) => new DebugKeys(core) };

export function contribute(r: Registry<DeskCore>): void {
  answersShortcuts(["toggleBreakpoint", "editBreakpoint"]);
  r.pane("debug", () => import("./dock"), (m) => m.DebugDock, "Loading the debugger...");
  r.dialog("breakpoint", () => import("./dialog"), (m) => m.BreakpointDialog);
  r.source("debug", Keys);
  // Breakpoint marks in every file's editor; their code loads with the first editor.
  r.started((d) =>
    offerFileMarks((file) =>
      file.projectId === "" ? undefined : Promise.all([import("./gutter"), import("./model")]).then(([g, m]) => g.breakpointMarks(file, d.model.services.get(m.Debug))),
    ),
  );
  r.started((d) => {
    if (typeof window === "undefined") return;
    const key = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey) return;
      const command = STEP_KEYS[`${e.shiftKey ? "Shift+" : ""}${e.key}`];
      const m = made(d);
      if (command === undefined || m === undefined || m.stoppedThread() === undefined || d.model.readOnly) return;
      e.preventDefault();
      void m.step(command);
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  });
}
