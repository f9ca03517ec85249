// What the phone's Review and Files tabs share: the placeholder without a
// project and the choice of the open project.

import type { JSX } from "preact";
import { useModel, useStore } from "../app/context";
import { Button } from "../ui/button";
import { visible } from "../ui/escape";
import { usePhone } from "./context";

export function NoProject(): JSX.Element {
  const model = useModel();
  const { nav } = usePhone();
  if (model.watchOnly)
    return (
      <div class="phone-page phone-empty">
        <p>No project is open.</p>
      </div>
    );
  return (
    <div class="phone-page phone-empty">
      <p>No project is open. Open one in Start to see its files and changes here.</p>
      <Button label="Open a project" variant="primary" onClick={() => nav.tab("start")} />
    </div>
  );
}

// With two or more open projects, the one shown.
export function ProjectChoice(): JSX.Element | null {
  const model = useModel();
  const { projects, projectId } = useStore((s) => ({ projects: s.projects, projectId: s.projectId }));
  if ((projects?.length ?? 0) < 2) return null;
  return (
    <label class="field phone-project">
      <span class="field-label">Project</span>
      <select class="input" value={projectId ?? ""} onChange={(e) => model.switchProject((e.target as HTMLSelectElement).value)}>
        {projects!.map((p) => (
          <option key={p.id} value={p.id}>
            {visible(p.name)}
          </option>
        ))}
      </select>
    </label>
  );
}
