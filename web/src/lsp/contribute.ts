// The language client's part of the desk: the language features of file
// editors (loaded with the first language file), the results dock, the
// Structure tool and the edits dialog.

import type { DeskCore } from "../desk/desk";
import { isLanguageFile } from "../desk/lsp";
import type { Registry } from "../desk/registry";
import { answersShortcuts, offerLanguageFeatures } from "../editor/hooks";
import { LANGUAGE_KEYS } from "./keys";

export function contribute(r: Registry<DeskCore>): void {
  answersShortcuts(LANGUAGE_KEYS);
  r.pane("results", () => import("./results"), (m) => m.ResultsDock, "Loading...");
  r.pane("structure", () => import("./structure"), (m) => m.StructureTool, "Loading...");
  r.dialog("edits", () => import("./editsdialog"), (m) => m.EditsPreview);
  r.tab("external", () => import("./external"), (m) => m.ExternalTab, "Opening...");
  let loaded = false;
  r.started((d) => {
    const off = offerLanguageFeatures((file) => {
      if (!isLanguageFile(file.path) || d.ctx.watchOnly()) return undefined;
      loaded = true;
      return import("./editor").then((m) => m.languageFeatures(d, file));
    });
    return () => {
      off();
      if (loaded) void import("./client").then((m) => m.dropClient(d));
    };
  });
  // After a reconnect the host is given every text again.
  r.connect(async (d) => {
    if (loaded) (await import("./client")).clientOf(d).sync.resend();
  });
}
