// The session information page: what the session is, runs on and does.

import type { JSX } from "preact";
import type { TabViewProps } from "../desk/registry";
import { OwnerButton } from "../ui/button";
import { useModel } from "../app/context";
import { visible } from "../ui/escape";
import * as act from "./actions";
import { conversationOf } from "./sessiontab";
import { UsageInfo } from "./usageservice";
import { useStats } from "./usagepopover";
import { processFigures, stateSentence } from "./vocab";
import { useService } from "../ui/service";
import "../theme/views.css";
import { Sessions } from "./service";

// "<now>, <mode>", or how the model differs from the one asked for at start.
export function modelAndMode(start: string, now: string, mode: string): string {
  const st = start === "" ? "Claude's own" : start;
  const m = mode === "" ? "your setting" : mode;
  if (now === "") return `${st}, ${m} (set at start; change with /model)`;
  if (now === st) return `${now}, ${m}`;
  return `${now} (started with ${st}), ${m}`;
}

export function SessionInfoTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const sessions = useService(Sessions, (s) => s.sessions);
  const usage = useService(UsageInfo, (s) => s.usage);
  const s = sessions?.find((x) => x.id === tab.id);
  const stats = useStats(model, s !== undefined);
  if (sessions === undefined) return <p class="view-note">Loading sessions...</p>;
  if (s === undefined) return <p class="view-note">This session is gone.</p>;
  const st = stats?.find((x) => x.id === s.id);
  const now = usage?.sessions.find((x) => x.id === s.id)?.model ?? "";
  const effort = s.effort ?? "";
  const provider = s.provider === undefined || s.provider === "" || s.provider === "anthropic" ? "Anthropic" : s.provider;
  const facts: [string, string][] = [
    ["State", stateSentence(s)],
    ["Background work", s.background > 0 ? String(s.background) : "none"],
    ["Process", st !== undefined ? processFigures(st) : "not running"],
    ["Session id", s.id],
    ["Provider", provider],
    ["Model and mode", modelAndMode(s.model ?? "", now, s.permissionMode ?? "")],
    ["Effort", effort !== "" ? `${effort} (set at start)` : "your setting"],
    ["Started", `by ${s.startedBy || "you"}`],
    ["Folder", s.checkout],
  ];
  const exited = s.state === "exited";
  return (
    <div class="projects-tab">
      <h2 class="ns-title">{visible(s.name)}</h2>
      <dl class="facts">
        {facts.map(([k, v]) => (
          <div class="fact" key={k}>
            <dt>{k}</dt>
            <dd>{visible(v)}</dd>
          </div>
        ))}
      </dl>
      <div class="form-buttons">
        <OwnerButton small label="Rename..." onClick={() => act.rename(model, s)} />
        {exited ? <OwnerButton small label="Resume" onClick={() => model.attempt(() => act.resume(model, s.projectId, conversationOf(s)))} /> : <OwnerButton small label="Restart" onClick={() => act.restart(model, s)} />}
        <OwnerButton small variant="danger" label={exited ? "Remove from list..." : "End session..."} onClick={() => act.end(model, s)} />
      </div>
      <p class="field-hint">Closing a tab leaves the session running. Ending it stops Claude. You can resume the conversation, but not the turn in progress.</p>
    </div>
  );
}
