// The runs' part of the desk: the run configurations page and the key that
// runs the last configuration again.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import type { Core } from "../ui/context";
import { Service, type ServiceKind } from "../ui/service";

// The key's end of the runs model, so the model's code loads only when used.
class RerunKey extends Service<object> {
  constructor(core: Core) {
    super(core, {});
  }

  async rerun(): Promise<void> {
    const { Runs } = await import("./model");
    await this.core.services.get(Runs).rerun();
  }
}

const Rerun: ServiceKind<RerunKey> = { name: "rerunKey", make: (core) => new RerunKey(core) };

export function contribute(r: Registry<DeskCore>): void {
  r.pane("runs", () => import("./runstab"), (m) => m.RunsTab, "Loading run configurations...");
  r.source("runs", Rerun);
}
