// The editor's part of the desk: the user's live templates, read on every
// connect and kept while the desk stands.

import { notInThisVersion } from "../ui/sentences";
import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { keepTemplates, loadTemplates, MyTemplates } from "./mine";

export function contribute(r: Registry<DeskCore>): void {
  r.started((d) =>
    keepTemplates(d, new MyTemplates(d.ctx.host, { watchOnly: () => d.ctx.watchOnly(), failed: (p, e) => notInThisVersion(e) || d.ctx.failed(p, e) })),
  );
  r.connect((d) => loadTemplates(d));
}
