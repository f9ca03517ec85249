// The plan's usage: its limit windows and each session's context and cost, read
// after each connect and followed through "usage.changed".
//
//   const usage = useService(UsageInfo, (s) => s.usage);

import type { Usage } from "../proto.gen";
import type { Core } from "../ui/context";
import { Service, type ServiceKind } from "../ui/service";

export class UsageService extends Service<{ usage?: Usage }> {
  private seq = 0; // a read's answer older than the last event is dropped

  constructor(core: Core) {
    super(core, {});
    this.offs.push(
      core.host.on("usage.changed", (u) => {
        this.seq++;
        this.store.set({ usage: u });
      }),
    );
  }

  override async reload(): Promise<void> {
    const seq = ++this.seq;
    try {
      const u = await this.core.host.call("usage.get", {});
      if (seq === this.seq) this.store.set({ usage: u });
    } catch {
      // no usage to show
    }
  }

  // Whether Claude Code's status line reports usage; false when the host refused.
  async setStatusLine(on: boolean): Promise<boolean> {
    try {
      this.store.set({ usage: await this.core.host.call("usage.setStatusLine", { on }) });
      return true;
    } catch (e) {
      this.core.failed("", e);
      return false;
    }
  }
}

export const UsageInfo: ServiceKind<UsageService> = { name: "usage", make: (core) => new UsageService(core) };
