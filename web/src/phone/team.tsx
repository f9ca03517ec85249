// The phone's Team page (the asks waiting, each project's team as rows that
// expand to their actions, message box and results) and its "runs on" page
// (what new sessions of the project and of each role run on).

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { AgentRole, Project, Session } from "../proto.gen";
import { useModel, useStore } from "../app/context";
import { Sessions } from "../sessions/service";
import { Button, OwnerButton } from "../ui/button";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { useService } from "../ui/service";
import * as act from "../sessions/actions";
import { plural } from "../sessions/vocab";
import { UsageInfo } from "../sessions/usageservice";
import { AskRows } from "../team/asks";
import { MessageBox, Results } from "../team/results";
import { managerRole, RoleRunsOn, runsOnText, useRoles } from "../team/roles";
import { Team } from "../team/store";
import { buildTeam, dotOfNode, nodeLine, noHelpersText, type TeamNode } from "../team/tree";
import { AFTER_TEXT } from "../team/views";
import { Providers } from "../settings/providerlist";
import { isBuiltin } from "../settings/providers";
import { RunsOn as ProjectRunsOn } from "../settings/project";
import { usePhone } from "./context";

const MAX_DEPTH = 2;

export function PhoneTeam(): JSX.Element {
  const model = useModel();
  const { nav } = usePhone();
  const tree = useService(Team, (s) => s.team);
  const { sessions, projects } = { ...useStore((s) => ({ projects: s.projects })), sessions: useService(Sessions, (s) => s.sessions) };
  const roles = useRoles();
  const usage = useService(UsageInfo, (s) => s.usage);
  const [picked, setPicked] = useState<string | undefined>(undefined);
  const teams = (projects ?? []).map((p) => ({ p, team: buildTeam(p.id, sessions ?? [], tree) })).filter((t) => t.team.nodes.length > 0);
  const mayAct = !model.readOnly;
  const manager = roles.value !== undefined ? managerRole(roles.value.roles) : undefined;
  const line = (n: TeamNode) => {
    const role = roles.value?.roles.find((r) => r.id === n.roleId)?.name ?? "";
    const cost = usage?.sessions.find((x) => x.id === n.id)?.costUsd;
    return nodeLine(n, { role, ...(cost !== undefined && cost > 0 ? { cost: `~$${cost.toFixed(2)}` } : {}) });
  };
  return (
    <div class="phone-page phone-team">
      <AskRows />
      {teams.length === 0 ? (
        <div class="phone-empty">
          <p>{noHelpersText}</p>
          {mayAct && (
            <Button
              label="Start a team"
              variant="primary"
              {...(roles.value !== undefined && manager === undefined ? { disabledReason: "No role can start helpers. Roles are made in Team on the desk." } : {})}
              onClick={() => nav.tab("start", { startMode: "new", ...(manager !== undefined ? { startRole: manager.id } : {}) })}
            />
          )}
        </div>
      ) : (
        teams.map(({ p, team }) => (
          <section key={p.id} class="phone-section" aria-label={visible(p.name)}>
            <h2 class="phone-group-title">{visible(p.name)}</h2>
            <ul class="phone-rows">
              {team.nodes.map((n) => {
                const parent = team.byId.get(n.parentId);
                const deep = n.depth > MAX_DEPTH;
                const provider = n.provider !== "" && !isBuiltin(n.provider) ? n.provider : "";
                return (
                  <li key={n.id} class="phone-row is-column" style={{ paddingLeft: `${12 + 16 * Math.min(n.depth, MAX_DEPTH)}px` }}>
                    <button type="button" class="phone-row-main" aria-expanded={picked === n.id} onClick={() => setPicked(picked === n.id ? undefined : n.id)}>
                      <span class={`state-dot is-${dotOfNode(n)}`} role="img" aria-label={visible(n.doing ?? n.state)} />
                      <span class="phone-row-text">
                        <strong>{visible(n.name)}</strong>
                        {provider !== "" && <span class="phone-row-provider">{` ${visible(provider)}`}</span>}
                        <span class="phone-row-line">{visible(line(n))}</span>
                        {parent !== undefined && <span class={deep ? "phone-row-line" : "sr-only"}>{visible(`started by ${parent.name}`)}</span>}
                      </span>
                    </button>
                    {picked === n.id && <NodeDetail n={n} />}
                  </li>
                );
              })}
            </ul>
          </section>
        ))
      )}
      <p class="phone-note">{AFTER_TEXT}</p>
      <Button variant="link" label="Back to sessions" onClick={() => nav.close()} />
    </div>
  );
}

function NodeDetail({ n }: { n: TeamNode }): JSX.Element {
  const model = useModel();
  const { ops } = usePhone();
  const running = n.helper && n.open && n.state !== "exited";
  const holding = n.holding.map((name) => n.children.find((k) => k.name === name)).filter((k): k is TeamNode => k?.session !== undefined);
  const atLimit = n.places !== undefined && n.places.includes("helpers running, the most at once");
  const branchOf = (w: string) => (w.startsWith(`${n.checkout}/`) ? w.slice(n.checkout.length + 1) : (w.split("/").pop() ?? w));
  return (
    <div class="phone-detail">
      <div class="phone-links">
        <Button small label="Open session" {...(!n.open ? { disabledReason: "The session has ended" } : {})} onClick={() => ops.openSession(n.id)} />
        {n.open && n.helper && n.checkout !== "" && n.worktrees.length === 0 && <Button small variant="primary" label="Branch and merge" onClick={() => ops.openBranch(n.id)} />}
        {n.open &&
          n.worktrees.map((w) => <Button key={w} small label={visible(`Branch and merge ${branchOf(w)}`)} onClick={() => ops.openBranch(n.id, n.worktrees, w)} />)}
        {running && n.session !== undefined && (
          <OwnerButton
            small
            variant="danger"
            label="End session..."
            hint={n.finished ? "It has answered: ending it frees its place for another helper. Its branch stays." : "Stops it before it answers. Its branch stays."}
            onClick={() => act.end(model, n.session!)}
          />
        )}
        {atLimit && holding.length > 0 && (
          <OwnerButton small label={`End ${plural(holding.length, "finished helper")}`} onClick={() => act.endFinished(model, holding.map((k): Session => ({ ...k.session!, state: k.session!.state === "exited" ? "exited" : "finished" })))} />
        )}
      </div>
      <MessageBox node={n} />
      <Results node={n} actions={() => null} />
    </div>
  );
}

// ---- runs on ----

export function RunsOn(): JSX.Element {
  const model = useModel();
  const { nav } = usePhone();
  const project = useStore((s) => s.projects?.find((p) => p.id === s.projectId));
  const providers = useService(Providers, (s) => s.list);
  const roles = useRoles();
  const [error, setError] = useState<string | undefined>(undefined);
  const [editing, setEditing] = useState<AgentRole | undefined>(undefined);
  if (project === undefined) return <p class="phone-note">Open a project to choose what its sessions run on.</p>;
  let body: JSX.Element;
  if (model.watchOnly) {
    const m = project.model !== undefined && project.model !== "" ? `the model ${project.model}` : "Claude's own default model";
    body = (
      <>
        <p>{isBuiltin(project.provider) ? visible(`New sessions run on Anthropic, ${m}.`) : "New sessions run on another provider."}</p>
        <p class="phone-note">Only an Owner device can do this: change what it runs on.</p>
      </>
    );
  } else if (!model.has("providers")) body = <p class="phone-note">{visible(model.feature("providers").update ?? "")}</p>;
  else {
    const change = (work: () => Promise<Project>) => async () => {
      setError(undefined);
      try {
        model.replaceProject(await work());
      } catch (e) {
        setError(sentence(e, model.machine));
      }
    };
    body = (
      <>
        <ProjectRunsOn project={project} change={change} why={model.readOnly ? model.whyReadOnly : undefined} hint="Add a local model or another service under Providers." />
        <FieldError text={error} />
        {(roles.value?.roles ?? []).map((r) => (
          <button key={r.id} type="button" class="phone-card" onClick={() => setEditing(r)}>
            <strong>{visible(r.name)}</strong>
            <span class="phone-row-line">{visible(`role, runs on ${runsOnText(r, providers)}`)}</span>
          </button>
        ))}
      </>
    );
  }
  return (
    <div class="phone-page phone-runs-on">
      <h2>{visible(project.name)}</h2>
      {body}
      {editing !== undefined && <RoleDialog role={editing} projectProvider={project.provider} close={() => setEditing(undefined)} done={() => roles.again()} />}
      <Button variant="link" label="Back to More" onClick={() => nav.close()} />
    </div>
  );
}

function RoleDialog({ role, projectProvider, close, done }: { role: AgentRole; projectProvider: string | undefined; close: () => void; done: () => void }): JSX.Element {
  const model = useModel();
  const [provider, setProvider] = useState(role.provider ?? "");
  const [m, setM] = useState(role.model ?? "");
  const [error, setError] = useState<string | undefined>(undefined);
  const save = async () => {
    setError(undefined);
    try {
      await model.host.call("team.roles.save", { ...role, provider, model: m });
      done();
      close();
    } catch (e) {
      setError(sentence(e, model.machine));
    }
  };
  return (
    <Dialog title={visible(`${role.name} runs on`)} onCancel={close}>
      <div class="dialog-body">
        <RoleRunsOn provider={provider} model={m} onProvider={setProvider} onModel={setM} projectProvider={projectProvider} />
        <FieldError text={error} />
      </div>
      <DialogButtons>
        <Button label="Save" variant="primary" busyLabel="Saving..." onClick={save} />
        <Button label="Cancel" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}
