// The session tab: one Claude Code session's head (name, state, usage, menu),
// its notices, the queue form and queued prompt, and its terminal.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { Session } from "../proto.gen";
import type { TabViewProps } from "../desk/registry";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { type MenuItem, openMenu } from "../ui/menu";
import { TerminalView } from "../term/view";
import { Team } from "../team/store";
import { CLOSED_PARENT, buildTeam } from "../team/tree";
import { askFind } from "../term/finder";
import * as act from "./actions";
import { useBlip } from "./blip";
import { LimitChoice } from "./limit";
import { predictedConflicts } from "./lists";
import { QueueForm, QueuedPrompt, queueFormFor } from "./queue";
import { sessionSummary } from "./usage";
import { UsageInfo } from "./usageservice";
import { announcedState, dotOf, helpersLine, isWaiting, plural, stateSentence, touchedFiles } from "./vocab";
import { useService } from "../ui/service";
import { Forecasts } from "../git/forecast";
import "../theme/views.css";
import { Sessions } from "./service";
import { StuckBanner } from "./stuck";

const lastPart = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? p;

export function StateDot({ s }: { s: Session }): JSX.Element {
  return <span class={`state-dot is-${dotOf(s)}`} role="img" aria-label={stateSentence(s)} />;
}

// The session menu, as the tab head and every list offer it.
export function sessionMenu(model: AppModel, s: Session): MenuItem[] {
  const owner = !model.watchOnly;
  const ro = model.readOnly;
  const exited = s.state === "exited";
  const items: MenuItem[] = [];
  if (owner) {
    items.push({ label: "Rename...", disabled: ro, run: () => act.rename(model, s) });
    items.push({ label: s.pinned ? "Unpin session" : "Pin session to top", disabled: ro, run: () => act.pin(model, s) });
    items.push(exited ? { label: "Resume", disabled: ro, run: () => void model.attempt(() => act.resume(model, s.projectId, conversationOf(s))) } : { label: "Restart", disabled: ro, run: () => act.restart(model, s) });
  }
  items.push({ label: "Session info", run: () => model.open({ kind: "sessionInfo", id: s.id }) });
  items.push({ label: "What it did on its branch", run: () => model.open({ kind: "branchSummary", id: s.id }) });
  if (owner) {
    const st = model.store.get();
    if (ownBranch(s)) {
      items.push({ label: "Review its branch", disabled: ro, run: () => atFolder(model, s, () => model.open({ kind: "review", checkout: s.checkout })) });
      items.push({ label: "Merge its branch...", disabled: ro, run: () => atFolder(model, s, () => model.open({ kind: "merge", checkout: s.checkout })) });
    } else if (s.checkout === "" && s.projectId === st.projectId && (st.repos?.length ?? 0) === 1) items.push({ label: "Review its changes", disabled: ro, run: () => model.desk().showPane("changes") });
  }
  if (owner) {
    items.push({
      label: "Queue prompt...",
      disabled: ro,
      run: () => {
        model.openSession(s.id);
        queueFormFor.set(s.id);
      },
    });
    const why = act.interruptReason(s);
    items.push({ label: "Interrupt", disabled: ro || why !== undefined, ...(why !== undefined ? { hint: why } : {}), run: () => void model.attempt(() => act.interrupt(model, s.id)) });
    const aw = act.attachReason(s);
    items.push({ label: "Attach image...", disabled: ro || aw !== undefined, ...(aw !== undefined ? { hint: aw } : {}), run: () => pickImage((f) => void model.attempt(() => act.attachImage(model, s, f))) });
    items.push({ label: "Export transcript", disabled: ro, run: () => void model.attempt(() => act.exportTranscript(model, s.projectId, conversationOf(s))) });
  }
  items.push({
    label: "Find in terminal",
    run: () => {
      model.openSession(s.id);
      askFind(model, s.termId);
    },
  });
  if (predictedConflicts(s, model.services.get(Forecasts).store.get().forecast, model.services.get(Sessions).store.get().sessions ?? []).length > 0) items.push({ label: "Show the conflict forecast", run: () => model.desk().showPane("trees") });
  if (owner) items.push({ label: exited ? "Remove from list..." : "End session...", separated: true, danger: true, disabled: ro, run: () => act.end(model, s) });
  return items;
}

// A checkout of its own: neither the scratch folder nor the project folder.
export const ownBranch = (s: Session): boolean => s.checkout !== "" && s.checkout !== "scratch";

// Switches the client to the session's project and folder, then acts there.
// A helper whose answer went back to the session that started it.
function FinishedHelper({ s }: { s: Session }): JSX.Element | null {
  const model = useModel();
  const tree = useService(Team, (s) => s.team);
  const sessions = useService(Sessions, (st) => st.sessions);
  const team = buildTeam(s.projectId, sessions ?? [], tree);
  const node = team.byId.get(s.id);
  if (node === undefined || !node.helper || !node.finished) return null;
  const parent = team.byId.get(node.parentId);
  const to = parent !== undefined && parent.name !== CLOSED_PARENT ? parent.name : "the session that started it";
  const ownBranch = node.checkout !== "" && node.checkout !== (parent?.checkout ?? "");
  return (
    <p class="session-notice">
      {visible(`Finished. Its answer went back to ${to}.`)}{" "}
      {ownBranch && !model.watchOnly && <OwnerButton small variant="primary" label="Review its branch" onClick={() => atFolder(model, s, () => model.open({ kind: "review", checkout: node.checkout }))} />}
    </p>
  );
}

export function atFolder(model: AppModel, s: Session, then: () => void): void {
  model.switchProject(s.projectId, () => {
    if (model.store.get().checkout !== s.checkout) model.setCheckout(s.checkout);
    then();
  });
}

export function conversationOf(s: Session): string {
  return s.conversationId !== "" ? s.conversationId : s.id;
}

export function pickImage(then: (f: File) => void): void {
  const input = document.createElement("input");
  input.type = "file";
  input.accept = act.IMAGE_TYPES.join(",");
  input.onchange = () => {
    const f = input.files?.[0];
    if (f !== undefined) then(f);
  };
  input.click();
}

export function SessionTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const id = String(tab.id ?? "");
  const sessions = useService(Sessions, (s) => s.sessions);
  const s = sessions?.find((x) => x.id === id);
  if (sessions === undefined) return <p class="view-note">Loading sessions...</p>;
  if (s === undefined) return <p class="view-note">This session is gone.</p>;
  void model;
  return <SessionView s={s} />;
}

function SessionView({ s }: { s: Session }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const usage = useService(UsageInfo, (st) => st.usage);
  const projects = useStore((st) => st.projects);
  const all = useService(Sessions, (st) => st.sessions);
  const [queueOpen, setQueueOpen] = useState(queueFormFor.get() === s.id);
  const [uploading, setUploading] = useState(false);
  useEffect(() => queueFormFor.watch((open) => setQueueOpen(open === s.id)), [s.id]);
  const said = useBlip(announcedState(s), 5000) ?? "";
  const summary = sessionSummary(usage, s.id);
  const files = touchedFiles(s);
  const newest = files.inside[0];
  const project = projects?.find((p) => p.id === s.projectId);
  const checkout = project !== undefined && s.checkout === project.root ? "" : s.checkout;
  const waiting = isWaiting(s);
  const interruptWhy = act.interruptReason(s);
  const attachWhy = act.attachReason(s);
  const exitedShown = s.state === "exited" && (s.termId !== undefined && s.termId !== "") && !s.resuming;
  const resume = () => void model.attempt(() => act.resume(model, s.projectId, conversationOf(s)));
  const helpers = helpersLine(s, all ?? []);
  return (
    <div class="session-view" data-session={s.id}>
      <header class="session-head">
        <div class="session-line">
          <StateDot s={s} />
          <strong class="session-name">{visible(s.name)}</strong>
          {s.provider !== undefined && s.provider !== "" && s.provider !== "anthropic" && <span class="session-provider">{visible(s.provider)}</span>}
          <span class={`session-state${waiting ? " is-waiting" : ""}`}>{visible(stateSentence(s))}</span>
          {summary !== "" && <span class="session-usage">{visible(summary)}</span>}
          <span class="sr-only" role="status" aria-live="polite">
            {said}
          </span>
          <button
            type="button"
            class="btn btn-small session-menu"
            aria-label="Session menu"
            aria-haspopup="menu"
            onClick={(e) => openMenu({ items: sessionMenu(model, s), anchor: e.currentTarget as Element, label: "Session menu" })}
          >
            ⋯
          </button>
        </div>
        {s.notice !== undefined && s.notice !== "" && <p class="session-notice">{visible(s.notice)}</p>}
        <div class="session-line is-second">
          <span class="session-folder">{visible(lastPart(s.checkout))}</span>
          {newest !== undefined && (
            <button type="button" class="btn btn-link" onClick={() => model.open({ kind: "file", projectId: s.projectId, checkout, path: newest })}>
              {visible(newest)}
            </button>
          )}
          {files.inside.length > 1 && (
            <button type="button" class="btn btn-link" onClick={() => model.open({ kind: "branchSummary", id: s.id })}>
              {plural(files.inside.length, "file")} edited
            </button>
          )}
          {!model.watchOnly && (
            <span class="session-actions">
              <Button small label="Queue prompt" hint="Typed into the session once Claude waits at its prompt" pressed={queueOpen} disabled={access.readOnly} disabledReason={access.why} onClick={() => queueFormFor.set(queueOpen ? undefined : s.id)} />
              <Button small label="Interrupt" hint="Sends Esc to Claude, which stops its turn" disabled={access.readOnly || interruptWhy !== undefined} disabledReason={access.why ?? interruptWhy} onClick={() => model.attempt(() => act.interrupt(model, s.id))} />
              <Button
                small
                label="Attach image"
                busy={uploading}
                busyLabel="Uploading..."
                disabled={access.readOnly || attachWhy !== undefined}
                disabledReason={access.why ?? attachWhy}
                onClick={() =>
                  pickImage((f) => {
                    setUploading(true);
                    void model.attempt(() => act.attachImage(model, s, f)).finally(() => setUploading(false));
                  })
                }
              />
            </span>
          )}
        </div>
      </header>
      <LimitChoice s={s} />
      {(s.stuckSince !== undefined && s.stuckSince !== "") && s.state === "working" && (
        <StuckBanner s={s} />
      )}
      {helpers !== undefined && (
        <p class={`session-notice${helpers.waiting.length > 0 ? " is-waiting-text" : ""}`}>
          {visible(helpers.text)}{" "}
          {helpers.waiting[0] !== undefined && <Button small variant="link" label={`Open ${helpers.waiting[0].name}`} onClick={() => model.openSession(helpers.waiting[0]!.id)} />}
          <Button small variant="link" label="Show in Team" onClick={() => model.open({ kind: "team" })} />
        </p>
      )}
      {(s.parentId !== undefined && s.parentId !== "") && <FinishedHelper s={s} />}
      {queueOpen && <QueueForm s={s} close={() => queueFormFor.set(undefined)} />}
      {(s.queued !== undefined && s.queued !== "") && <QueuedPrompt s={s} />}
      {exitedShown && (
        <Banner
          tone="error"
          title="Claude exited"
          actions={
            <>
              <OwnerButton label="Resume" variant="primary" small onClick={resume} />
              <Button label="Close tab" small onClick={() => model.desk().closeSessionTabs(s.id)} />
            </>
          }
        >
          The conversation is saved. The running turn is lost.
        </Banner>
      )}
      <div class="session-body">
        {(s.termId !== undefined && s.termId !== "") ? (
          <TerminalView id={s.termId} kind="claude" name={s.name} />
        ) : s.resuming ? (
          <p class="view-note">Quillmere is starting this session again. It resumes its conversation.</p>
        ) : (
          <div class="view-note">
            <p>This session is not running. The conversation is saved.</p>
            <OwnerButton label="Resume" variant="primary" onClick={resume} />
          </div>
        )}
      </div>
    </div>
  );
}
