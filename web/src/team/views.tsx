// The desk's Team tool window and Team tab: each project's sessions and
// helpers as a tree with their place limits, the asks waiting for an answer,
// the finished branches to review, a picked node's actions, message box and
// returned results, the roles and "Start a team". Names, tasks and answers
// come from models: they go into text nodes only.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { Session } from "../proto.gen";
import type { HelperResult } from "../proto.gen";
import type { PaneViewProps, TabViewProps } from "../desk/registry";
import * as act from "../sessions/actions";
import { sessionMenu } from "../sessions/sessiontab";
import { UsageInfo } from "../sessions/usageservice";
import { plural } from "../sessions/vocab";
import { isBuiltin, providerName } from "../settings/providers";
import { Button, OwnerButton } from "../ui/button";
import { useContextMenu } from "../ui/contextmenu";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { useRovingList } from "../ui/lists";
import { AskRows } from "./asks";
import { MessageBox, Results } from "./results";
import { RolesTable, SPAWN_LABEL, managerRole, useRoles } from "./roles";
import { Team, teamAsk } from "./store";
import { type ProjectTeam, type Row, type TeamNode, buildTeam, dotOfNode, finishedBranches, foldText, nextFinished, nodeLine, noHelpersText, rows, teamSummary } from "./tree";
import { useService } from "../ui/service";
import { Providers } from "../settings/providerlist";
import "../theme/views.css";
import { Sessions } from "../sessions/service";

export const AFTER_TEXT = "When a helper finishes, its final answer returns to the session that started it.";

function showInTeam(model: AppModel, node: TeamNode, projectId: string): void {
  const go = () => {
    model.showTeam();
    teamAsk.set({ pick: node.id });
  };
  if (model.store.get().projectId !== projectId) model.switchProject(projectId, go);
  else go();
}

function useTeamOf(projectId: string | undefined): { team: ProjectTeam | undefined; loaded: boolean } {
  const tree = useService(Team, (s) => s.team);
  const sessions = useService(Sessions, (s) => s.sessions);
  if (projectId === undefined) return { team: undefined, loaded: sessions !== undefined };
  return { team: buildTeam(projectId, sessions ?? [], tree), loaded: sessions !== undefined };
}

function Dot({ n }: { n: TeamNode }): JSX.Element {
  return <span class={`state-dot is-${dotOfNode(n)}`} role="img" aria-label={visible(n.doing ?? n.state)} />;
}

function useNodeText(): (n: TeamNode) => string {
  const roles = useRoles();
  const u = useService(UsageInfo, (s) => s.usage);
  return (n) => {
    const role = roles.value?.roles.find((r) => r.id === n.roleId)?.name ?? "";
    const cost = u?.sessions.find((x) => x.id === n.id)?.costUsd;
    return nodeLine(n, { role, ...(cost !== undefined && cost > 0 ? { cost: `~$${cost.toFixed(2)}` } : {}) });
  };
}

// The set with the id taken out when it was in, else put in.
function toggled(set: ReadonlySet<string>, id: string): Set<string> {
  const n = new Set(set);
  if (n.has(id)) n.delete(id);
  else n.add(id);
  return n;
}

const rowKey = (r: Row) => (r.kind === "node" ? r.node.id : `fold:${r.parent.id}`);

// ---- the tool window ----

function ToolRows({ team, projectId, unfolded, toggle }: { team: ProjectTeam; projectId: string; unfolded: Set<string>; toggle: (id: string) => void }): JSX.Element {
  const model = useModel();
  const menu = useContextMenu();
  const roles = useRoles();
  const list = rows(team, unfolded);
  const nav = useRovingList({ ids: list.map(rowKey), names: (id) => team.byId.get(id)?.name ?? "" });
  return (
    <ul class="team-tool-rows">
      {list.map((r) => {
        if (r.kind === "fold")
          return (
            <li key={rowKey(r)}>
              <button type="button" class="team-tool-row team-fold" style={{ paddingLeft: `${10 + 16 * r.depth}px` }} aria-expanded={r.open} {...nav.rowProps(rowKey(r))} onClick={() => toggle(r.parent.id)}>
                {foldText(r.count, r.open)}
              </button>
            </li>
          );
        const n = r.node;
        const role = roles.value?.roles.find((x) => x.id === n.roleId)?.name;
        return (
          <li key={n.id}>
            <button
              type="button"
              class="team-tool-row"
              style={{ paddingLeft: `${10 + 16 * n.depth}px` }}
              title={n.open ? undefined : "Show it in Team"}
              {...nav.rowProps(n.id)}
              onClick={() => (n.open ? model.openSession(n.id) : showInTeam(model, n, projectId))}
              onContextMenu={(e) => n.session !== undefined && menu.open(e, sessionMenu(model, n.session), { x: e.clientX, y: e.clientY })}
            >
              <Dot n={n} />
              <span class="team-tool-name">{visible(role !== undefined && role !== "" ? `${n.name} · ${role}` : n.name)}</span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function TeamPane(_: PaneViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const tree = useService(Team, (s) => s.team);
  const st = { ...useStore((s) => ({ projects: s.projects, projectId: s.projectId })), sessions: useService(Sessions, (s) => s.sessions) };
  const [all, setAll] = useState(false);
  const [unfolded, setUnfolded] = useState<Set<string>>(new Set());
  const toggle = (id: string) => setUnfolded((u) => toggled(u, id));
  const teams = (st.projects ?? []).map((p) => ({ p, team: buildTeam(p.id, st.sessions ?? [], tree) })).filter((x) => x.team.nodes.length > 0);
  const here = st.projectId !== undefined ? buildTeam(st.projectId, st.sessions ?? [], tree) : undefined;
  const others = teams.filter((x) => x.p.id !== st.projectId);
  const showAll = all && others.length > 0;
  const shown = showAll ? teams : here !== undefined && here.nodes.length > 0 && st.projectId !== undefined ? [{ p: st.projects!.find((p) => p.id === st.projectId)!, team: here }] : [];
  return (
    <div class="team-tool">
      {others.length > 0 && (
        <div class="team-show" role="group" aria-label="Show">
          <Button small label="This project" pressed={!showAll} onClick={() => setAll(false)} />
          <Button small label={`All projects ${teams.length}`} pressed={showAll} onClick={() => setAll(true)} />
        </div>
      )}
      {/* A helper waiting to be started is the team's first news, not "No helpers yet". */}
      <AskRows />
      {st.sessions === undefined ? (
        <p class="view-note">Loading the team...</p>
      ) : shown.length === 0 ? (
        (tree?.pending.length ?? 0) === 0 && <p class="view-note">{noHelpersText}</p>
      ) : (
        shown.map(({ p, team }) => (
          <section class="team-tool-project" key={p.id} aria-label={visible(p.name)}>
            {showAll ? (
              <div class="team-tool-head">
                <strong>{visible(p.name)}</strong>
                <span>{teamSummary(team.helpers)}</span>
                {p.id !== st.projectId && <Button small variant="link" label="Switch to" aria-label={visible(`Switch to ${p.name}`)} onClick={() => model.switchProject(p.id)} />}
              </div>
            ) : (
              <div class="team-tool-head">
                <span>{teamSummary(team.helpers)}</span>
                <Button small variant="link" label="Show in Team" onClick={() => model.showTeam()} />
              </div>
            )}
            <ToolRows team={team} projectId={p.id} unfolded={unfolded} toggle={toggle} />
          </section>
        ))
      )}
      <div class="team-tool-foot">
        <OwnerButton small variant="primary" label="New session" onClick={() => model.open({ kind: "newSession" })} />
        {!access.watchOnly && (
          <OwnerButton
            small
            label="Start a team"
            onClick={() => {
              model.showTeam();
              teamAsk.set({ focusTask: true });
            }}
          />
        )}
      </div>
    </div>
  );
}

// ---- the tab ----

function NodeActions({ node, inResults }: { node: TeamNode; inResults?: boolean }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const of = inResults === true ? ` of ${node.name}` : "";
  const running = node.helper && node.open && node.state !== "exited";
  const holding = node.holding.map((name) => node.children.find((k) => k.name === name)).filter((k): k is TeamNode => k?.session !== undefined);
  const atLimit = node.places !== undefined && node.places.includes("helpers running, the most at once");
  return (
    <div class="team-actions">
      <Button small label="Open session" aria-label={visible(`Open session${of}`)} {...(!node.open ? { disabledReason: "The session has ended" } : {})} onClick={() => model.openSession(node.id)} />
      {running && !access.watchOnly && node.session !== undefined && (
        <OwnerButton
          small
          variant={node.finished ? "secondary" : "danger"}
          label="End session..."
          aria-label={visible(`End session${of}...`)}
          hint={node.finished ? "It has answered: ending it frees its place for another helper. Its branch stays." : "Stops it before it answers. Its branch stays."}
          onClick={() => act.end(model, node.session!)}
        />
      )}
      {atLimit && holding.length > 0 && !access.watchOnly && (
        <OwnerButton small label={`End ${plural(holding.length, "finished helper")}`} onClick={() => act.endFinished(model, holding.map((k): Session => ({ ...k.session!, state: k.session!.state === "exited" ? "exited" : "finished" })))} />
      )}
      {node.checkout !== "" &&
        (node.worktrees.length === 0 ? (
          <Button small label="Review branch" aria-label={visible(`Review branch${of}`)} onClick={() => model.open({ kind: "review", checkout: node.checkout })} />
        ) : (
          node.worktrees.map((w) => {
            const label = `Review ${w.startsWith(`${node.checkout}/`) ? w.slice(node.checkout.length + 1) : w.split("/").pop() ?? w}`;
            return <Button small label={visible(label)} aria-label={visible(`${label}${of}`)} onClick={() => model.open({ kind: "review", checkout: w })} />;
          })
        ))}
    </div>
  );
}

function StartTeam({ projectName, focus, handed }: { projectName: string | undefined; focus: number; handed: { task: string; n: number } | undefined }): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const roles = useRoles();
  const projectId = useStore((s) => s.projectId);
  const [task, setTask] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (focus > 0) field.current?.focus();
  }, [focus]);
  useEffect(() => {
    if (handed !== undefined) setTask(handed.task);
  }, [handed?.n]);
  if (access.watchOnly || projectId === undefined) return null;
  const manager = roles.value !== undefined ? managerRole(roles.value.roles) : undefined;
  const why =
    access.why ??
    (roles.value === undefined ? "Reading roles..." : manager === undefined ? `No role can start helpers. Edit a role under Roles and tick "${SPAWN_LABEL}".` : task.trim() === "" ? "Describe the work" : undefined);
  const start = async () => {
    if (why !== undefined || manager === undefined || busy) return;
    setBusy(true);
    await model.attempt(() =>
      act.withMemoryQuestion(
        model,
        (startAnyway) => model.host.call("sessions.start", { projectId, checkout: "", roleId: manager.id, prompt: task, cols: 80, rows: 24, ...(startAnyway ? { startAnyway: true } : {}) } as never),
        (raw) => {
          setTask("");
          const s = act.started(model, raw);
          if (s !== undefined) model.openSession(s.id);
        },
      ),
    );
    setBusy(false);
  };
  return (
    <form
      class="team-start"
      aria-label="Start a team"
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
    >
      <h3 class="team-side-title">Start a team</h3>
      <label class="field-label" for="team-task">
        Describe the work for the manager to split up
      </label>
      <textarea id="team-task" ref={field} class="input" rows={4} value={task} aria-describedby="team-task-hint" onInput={(e) => setTask((e.currentTarget as HTMLTextAreaElement).value)} />
      <span id="team-task-hint" class="field-hint">
        {visible(`The manager works in ${projectName ?? "the project folder"} itself, and starts helpers on branches of their own, each with your approval.`)}
      </span>
      <div class="form-buttons">
        <Button label="Start manager session" variant="primary" submit busy={busy} busyLabel="Starting..." {...(why !== undefined && !busy ? { disabledReason: why } : {})} />
      </div>
    </form>
  );
}

export function TeamTab(_: TabViewProps): JSX.Element {
  const model = useModel();
  const st = { ...useStore((s) => ({ projectId: s.projectId, projects: s.projects })), providers: useService(Providers, (s) => s.list) };
  const { team, loaded } = useTeamOf(st.projectId);
  const tree = useService(Team, (s) => s.team);
  const roles = useRoles();
  const text = useNodeText();
  const menu = useContextMenu();
  const [picked, setPicked] = useState<string | undefined>(undefined);
  const [unfolded, setUnfolded] = useState<Set<string>>(new Set());
  const [reviewing, setReviewing] = useState<string | undefined>(undefined);
  const [focusTask, setFocusTask] = useState(0);
  const [handed, setHanded] = useState<{ task: string; n: number } | undefined>(undefined);
  const project = st.projects?.find((p) => p.id === st.projectId);

  useEffect(() => {
    const take = () => {
      const w = teamAsk.take();
      if (w.task !== undefined) setHanded({ task: w.task, n: w.n });
      if (w.focusTask === true || w.task !== undefined) setFocusTask((n) => n + 1);
      if (w.pick !== undefined) {
        const id = w.pick;
        setPicked(id);
        // Unfold its parent, so the node is in view.
        const parent = team?.byId.get(id)?.parentId;
        if (parent !== undefined) setUnfolded((u) => new Set([...u, parent]));
      }
    };
    take();
    return teamAsk.watch(take);
  }, [team !== undefined]);

  const list = team !== undefined ? rows(team, unfolded) : [];
  const nav = useRovingList({ ids: list.map(rowKey), names: (id) => team?.byId.get(id)?.name ?? "", ...(picked !== undefined ? { current: picked } : {}) });
  if (st.projectId === undefined || team === undefined) return <p class="view-note">{loaded ? "Open a project to see its team." : "Loading the team..."}</p>;
  const node = team.byId.get(picked ?? "") ?? team.nodes[0];
  const finished = finishedBranches(team.helpers);
  const at = finished.findIndex((f) => f.folder === reviewing);
  const next = nextFinished(finished, at >= 0 ? reviewing : undefined);
  const toggle = (id: string) => setUnfolded((u) => toggled(u, id));
  return (
    <div class="team-tab">
      <div class="team-main">
        <AskRows />
        {team.nodes.length === 0 ? (
          (tree?.pending.length ?? 0) === 0 && <p class="view-note">{noHelpersText}</p>
        ) : (
          <>
            <p class="team-summary">{teamSummary(team.helpers)}</p>
            {finished.length > 0 && next !== undefined && (
              <div class="team-review-strip">
                <span>{visible(at >= 0 ? `Reviewing ${at + 1} of ${finished.length} finished: ${finished[at]!.label}` : plural(finished.length, "finished branch", "finished branches") + " to review")}</span>
                <Button
                  small
                  label={at >= 0 ? "Next finished" : "Review finished"}
                  hint={visible(`Review ${next.label}`)}
                  {...(at >= 0 && finished.length === 1 ? { disabledReason: "It is the only finished branch" } : {})}
                  onClick={() => {
                    setPicked(next.helperId);
                    setReviewing(next.folder);
                    model.open({ kind: "review", checkout: next.folder });
                  }}
                />
              </div>
            )}
            <ul class="team-tree" aria-label="Team">
              {list.map((r) => {
                if (r.kind === "fold")
                  return (
                    <li key={rowKey(r)} style={{ marginLeft: `${Math.max(0, r.depth - 1) * 44}px` }}>
                      <button type="button" class="team-node team-fold" aria-expanded={r.open} {...nav.rowProps(rowKey(r))} onClick={() => toggle(r.parent.id)}>
                        {foldText(r.count, r.open)}
                      </button>
                    </li>
                  );
                const n = r.node;
                const on = n.id === node?.id;
                return (
                  <li key={n.id} style={{ marginLeft: `${Math.max(0, n.depth - 1) * 44}px` }}>
                    <button
                      type="button"
                      class={`team-node${on ? " is-picked" : ""}`}
                      aria-pressed={on}
                      {...nav.rowProps(n.id)}
                      onClick={() => setPicked(n.id)}
                      onDblClick={() => n.open && model.openSession(n.id)}
                      onContextMenu={(e) => n.session !== undefined && menu.open(e, sessionMenu(model, n.session), { x: e.clientX, y: e.clientY })}
                    >
                      <Dot n={n} />
                      <span class="team-node-text">
                        <strong class="team-node-name">
                          {visible(n.name)}
                          {!isBuiltin(n.provider) && <span class="session-provider">{visible(` ${providerName(st.providers, n.provider)}`)}</span>}
                        </strong>
                        <span class="team-node-line">{visible(text(n))}</span>
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
            {node !== undefined && (
              <section class="team-picked" aria-label={visible(node.name)}>
                <NodeActions node={node} />
                <MessageBox node={node} />
                <Results node={node} actions={(helper: TeamNode | undefined, _r: HelperResult) => (helper !== undefined ? <NodeActions node={helper} inResults /> : null)} />
              </section>
            )}
          </>
        )}
        <p class="view-note">{AFTER_TEXT}</p>
      </div>
      <aside class="team-side">
        <RolesTable roles={roles} />
        <StartTeam projectName={project?.name} focus={focusTask} handed={handed} />
      </aside>
    </div>
  );
}
