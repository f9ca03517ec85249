// The "This project" settings page: the switches of the project open in the
// window, each answered by the host with the project record put in place.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { Project } from "../proto.gen";
import { sentence } from "../app/sentences";
import { Button } from "../ui/button";
import { useModel, useStore } from "../ui/context";
import { visible } from "../ui/escape";
import { Section, Switch, useWhyNot } from "./rows";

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
