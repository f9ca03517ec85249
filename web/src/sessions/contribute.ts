// The sessions' part of the desk: the projects page shown before any project,
// the session, conversation and new-session tabs, the Sessions and Needs you
// tool windows, the usage chip of the status bar, and the command box's ways
// to start: a new session, signing in to Claude, the projects; and the
// sessions themselves, for what the desk's bars count of them.

import type { DeskCore } from "../desk/desk";
import type { Registry } from "../desk/registry";
import { Sessions } from "./service";
import { UsageChip } from "./usagechip";

export function contribute(r: Registry<DeskCore>): void {
  const projects = () => import("./projects");
  const tool = () => import("./sessionstool");
  r.home(projects, (m) => m.FirstOpenPage);
  r.tab("projects", projects, (m) => m.ProjectsTab);
  r.tab("newSession", () => import("./newsession"), (m) => m.NewSessionTab);
  r.tab("sessionInfo", () => import("./info"), (m) => m.SessionInfoTab, "Loading sessions...");
  r.tab("conversation", () => import("./conversation"), (m) => m.ConversationTab, "Loading the conversation...");
  r.tab("session", () => import("./sessiontab"), (m) => m.SessionTab, "Loading sessions...");
  r.pane("sessions", tool, (m) => m.SessionsPane, "Loading sessions...");
  r.pane("needs", tool, (m) => m.NeedsPane, "Loading sessions...");
  r.source("sessions", Sessions);
  // Always drawn, so it comes with the shell.
  r.part("status", UsageChip);
  const ro = (d: DeskCore) => d.model.whyReadOnly;
  r.command({ id: "newSession", label: "New session", box: "start", off: ro, run: (d) => d.model.open({ kind: "newSession" }) });
  r.command({ id: "signIn", label: "Sign in to Claude", box: "start", off: ro, run: (d) => void d.model.signIn() });
  r.command({ id: "projects", label: "Projects", box: "start", run: (d) => d.model.open({ kind: "projects" }) });
}
