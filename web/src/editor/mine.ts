// The user's live templates as the editors see them: read on every connect
// (not on watch-only devices) and whenever the host says they changed.

import type { Host } from "../link/host";
import type { LiveTemplate } from "../proto.gen";

export class MyTemplates {
  mine: readonly LiveTemplate[] = [];
  unreadable: string | undefined;
  private off: () => void;

  constructor(
    private readonly host: Pick<Host, "call" | "on">,
    private readonly o: { watchOnly: () => boolean; failed: (prefix: string, err: unknown) => void },
  ) {
    this.off = host.on("templates.changed", () => void this.load());
  }

  async load(): Promise<void> {
    if (this.o.watchOnly()) return;
    try {
      const r = await this.host.call("templates.list", {});
      this.mine = r.templates;
      this.unreadable = r.unreadable;
    } catch (e) {
      this.o.failed("Your live templates could not be read", e);
    }
  }

  dispose(): void {
    this.off();
  }
}

// Each desk's templates, made when the desk starts (editor/contribute.ts).
const byDesk = new WeakMap<object, MyTemplates>();

export function templatesOf(desk: object | null): readonly LiveTemplate[] {
  return (desk !== null ? byDesk.get(desk)?.mine : undefined) ?? [];
}

export function keepTemplates(desk: object, t: MyTemplates): () => void {
  byDesk.set(desk, t);
  return () => {
    byDesk.delete(desk);
    t.dispose();
  };
}

export function loadTemplates(desk: object): Promise<void> {
  return byDesk.get(desk)?.load() ?? Promise.resolve();
}
