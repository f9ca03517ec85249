// The settings' part of the desk: the settings record (its keys for the desk's
// shortcuts), the Settings tool window, the keyboard help and its command, the
// notifications dialog, the log and what's new, the sign-in tabs, and the offer
// of what's new after an update; the Devices list and its dialogs, with the
// status bar's device notice.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { UserSettings } from "./service";

export function contribute(r: Registry<DeskCore>): void {
  const help = () => import("./help");
  const signin = () => import("./signin");
  r.source("settings", UserSettings);
  r.pane("settings", () => import("./frame"), (m) => m.SettingsTab, "Loading settings...");
  r.tab("whatsNew", help, (m) => m.WhatsNewView);
  r.tab("log", help, (m) => m.LogTab);
  r.tab("signin", signin, (m) => m.SigninTab);
  r.tab("signinHelp", signin, (m) => m.SigninHelpTab);
  r.dialog("help", help, (m) => m.KeyboardHelp);
  r.dialog("notifications", () => import("./notifications"), (m) => m.NotificationsDialog);
  const devices = () => import("./devices");
  r.dialog("devices", devices, (m) => m.DevicesDialog);
  r.dialog("device", devices, (m) => m.DeviceRecordDialog);
  r.lazyPart("status", (s) => s.conn.kind === "connected", () => import("./devicestatus"), (m) => m.DeviceStatus);
  r.lazyPart("page", (s) => s.whatsNew?.offered === true, () => import("./offer"), (m) => m.WhatsNewOffer);
  r.command({ id: "help", label: "Keyboard shortcuts", detail: "F1", run: (d) => d.model.openDialog({ kind: "help" }) });
}
