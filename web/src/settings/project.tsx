// The "This project" settings page: the switches of the project open in the
// window, each answered by the host with the project record put in place.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { Project } from "../proto.gen";
import { sentence } from "../ui/sentences";
import { Button } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import { MODELS } from "../sessions/form";
import { isBuiltin, providersOf } from "./providers";
import { Choice, Section, Switch, useWhyNot } from "./rows";
import { useService } from "../ui/service";
import { Providers } from "./providerlist";
import "../theme/views.css";

// The provider and model new sessions of the project run on, each saved by the
// host; `hint` replaces the provider's own.
export function RunsOn({ project, change, why, hint }: { project: Project; change: (work: () => Promise<Project>) => () => Promise<void>; why: string | undefined; hint?: string }): JSX.Element | null {
  const model = useModel();
  const list = useService(Providers, (s) => s.list);
  if (!model.has("providers")) return null;
  const providers = providersOf(list);
  const current = isBuiltin(project.provider) ? "anthropic" : project.provider!;
  const items = [{ value: "anthropic", label: "Anthropic" }, ...providers.filter((p) => !isBuiltin(p.id)).map((p) => ({ value: p.id, label: visible(p.name) }))];
  const name = providers.find((p) => p.id === current)?.name ?? "another provider";
  const projectId = project.id;
  return (
    <>
      <Choice
        label="Provider for new sessions"
        help={hint ?? (items.length > 1 ? "A session or its role can name another." : "Add a local model or another service under Providers.")}
        items={items}
        value={current}
        fallback="-"
        {...(why !== undefined ? { disabledReason: why } : {})}
        onChange={(provider) => change(() => model.host.call("settings.setProvider", { projectId, provider }))()}
      />
      {current === "anthropic" ? (
        <Choice
          label="Model for new sessions"
          help="Claude's own default is the model Claude Code picks for your account, or the one its own settings name. Sessions already running keep the model they started with."
          items={MODELS.map(([value, label]) => ({ value, label }))}
          value={project.model ?? ""}
          fallback="-"
          {...(why !== undefined ? { disabledReason: why } : {})}
          onChange={(m) => change(() => model.host.call("settings.setModel", { projectId, model: m }) as Promise<Project>)()}
        />
      ) : (
        <p class="setting-intro">{visible(`New sessions run the model ${name} is set to, unless a session names another.`)}</p>
      )}
    </>
  );
}

export function ProjectPage(): JSX.Element {
  const model = useModel();
  const project = useStore((s) => s.projects?.find((p) => p.id === s.projectId));
  const why = useWhyNot();
  const [error, setError] = useState<string | undefined>(undefined);
  if (project === undefined) {
    return (
      <div class="settings-page">
        <p class="setting-intro">Open a project to change its settings.</p>
        <Button label="Open a project" variant="primary" onClick={() => model.open({ kind: "projects" })} />
      </div>
    );
  }
  const change = (work: () => Promise<Project>) => async () => {
    setError(undefined);
    try {
      model.replaceProject(await work());
    } catch (e) {
      setError(sentence(e, model.machine));
    }
  };
  const projectId = project.id;
  return (
    <div class="settings-page">
      <Section title="Sessions">
        <RunsOn project={project} change={change} why={why} />
        <Switch
          label="Ask before a session starts a helper"
          help="Off, a manager session starts its helpers without asking you first."
          on={project.spawnUnasked !== true}
          disabledReason={why}
          onChange={(ask) => change(() => model.host.call("team.setSpawnAsk", { projectId, ask }) as Promise<Project>)()}
        />
      </Section>
      <Section title="Saving files">
        <Switch
          label="Reformat files with the language server when they are saved"
          help="Only files whose language has a language server running."
          on={project.formatOnSave === true}
          disabledReason={why}
          onChange={(on) => change(() => model.host.call("projects.setFormatOnSave", { projectId, on }) as Promise<Project>)()}
        />
        <Switch
          label="Run the latest tests again when a file is saved"
          help="The tests you ran last, in the Tests view."
          on={project.rerunOnSave === true}
          disabledReason={why}
          onChange={(on) => change(() => model.host.call("projects.setRerunOnSave", { projectId, on }) as Promise<Project>)()}
        />
      </Section>
      {error !== undefined && (
        <p class="setting-failure" role="alert">
          {visible(error)}
        </p>
      )}
    </div>
  );
}
