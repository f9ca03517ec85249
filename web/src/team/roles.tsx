// Agent roles: the table of the Team tab, the role editor and the fields that
// choose what a role runs on. Saving and deleting replace the list with the
// host's answer; a refusal keeps the editor open with what was typed.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { AgentRole, RoleList } from "../proto.gen";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import { MODELS } from "../sessions/form";
import { isBuiltin, providerName, providersOf } from "../settings/providers";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { type Data, useData } from "../ui/data";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { useService } from "../ui/service";
import { Providers } from "../settings/providerlist";
import type { ProviderList } from "../proto.gen";
import "../theme/views.css";

export function useRoles(): Data<RoleList> {
  const access = useAccess();
  return useData((h) => h.call("team.roles.list", {}), [], { skip: access.watchOnly, share: "team.roles" });
}

// "<model or default>" on Anthropic (", Anthropic" when the role says so), else the provider's name.
export function runsOnText(r: Pick<AgentRole, "provider" | "model">, providers: ProviderList | undefined): string {
  if (isBuiltin(r.provider)) return `${r.model !== undefined && r.model !== "" ? r.model : "default"}${r.provider === "anthropic" ? ", Anthropic" : ""}`;
  return providerName(providers, r.provider);
}

export const firstLine = (t: string) => t.split("\n")[0] ?? "";

// The manager: the role named "manager" that may start helpers, else the first that may.
export function managerRole(roles: readonly AgentRole[]): AgentRole | undefined {
  return roles.find((r) => r.maySpawn && r.name.toLowerCase() === "manager") ?? roles.find((r) => r.maySpawn);
}

export const SPAWN_LABEL = "Can start helpers";

interface RoleRecord extends DialogRecord {
  kind: "roleEdit";
  role?: AgentRole;
  done: (l: RoleList) => void;
}

export function openRole(model: ReturnType<typeof useModel>, done: (l: RoleList) => void, role?: AgentRole): void {
  model.openDialog({ kind: "roleEdit", ...(role !== undefined ? { role } : {}), done } as RoleRecord);
}

export function RolesTable({ roles }: { roles: Data<RoleList> }): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const providers = useService(Providers, (s) => s.list);
  if (access.watchOnly) return null;
  const list = roles.value?.roles ?? [];
  return (
    <section class="team-roles" aria-label="Roles">
      <h3 class="team-side-title">Roles</h3>
      {roles.error !== undefined && <p class="setting-failure">{visible(`The roles could not be read: ${roles.error}`)}</p>}
      {list.length > 0 && (
        <table class="setting-table team-roles-table">
          <thead>
            <tr>
              <th scope="col">Role</th>
              <th scope="col">Runs on</th>
              <th scope="col">{SPAWN_LABEL}</th>
              <th scope="col">Briefing</th>
              <th scope="col">
                <span class="sr-only">Edit</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {list.map((r) => (
              <tr key={r.id}>
                <th scope="row">{visible(r.name)}</th>
                <td>{visible(runsOnText(r, providers))}</td>
                <td>{r.maySpawn ? "yes" : "no"}</td>
                <td title={visible(r.briefing)}>{visible(firstLine(r.briefing))}</td>
                <td>
                  <OwnerButton small label="Edit" aria-label={visible(`Edit ${r.name}`)} onClick={() => openRole(model, (l) => roles.set(l), r)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <OwnerButton small label="New role" onClick={() => openRole(model, (l) => roles.set(l))} />
    </section>
  );
}

// What a role runs on: the provider (when there are several) and on Anthropic its model.
export function RoleRunsOn({ provider, model: m, onProvider, onModel, projectProvider }: { provider: string; model: string; onProvider: (p: string) => void; onModel: (m: string) => void; projectProvider: string | undefined }): JSX.Element {
  const list = useService(Providers, (s) => s.list);
  const model = useModel();
  const providers = model.has("providers") ? providersOf(list) : [];
  const runs = provider !== "" ? provider : projectProvider ?? "";
  return (
    <>
      {providers.length > 1 && (
        <label class="field">
          <span class="field-label">Provider</span>
          <select class="input" value={provider} onChange={(e) => onProvider((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">The project's</option>
            {providers.map((p) => (
              <option value={p.id}>{visible(p.name)}</option>
            ))}
          </select>
        </label>
      )}
      {isBuiltin(runs) ? (
        <label class="field">
          <span class="field-label">Model</span>
          <select class="input" value={m} onChange={(e) => onModel((e.currentTarget as HTMLSelectElement).value)}>
            {!MODELS.some(([v]) => v === m) && <option value={m}>{visible(m)}</option>}
            {MODELS.map(([v, l]) => (
              <option value={v}>{l}</option>
            ))}
          </select>
        </label>
      ) : (
        <p class="field-hint">{visible(`Sessions of this role run the model ${providerName(list, runs)} is set to.`)}</p>
      )}
    </>
  );
}

export function RoleEditor({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const r = record as RoleRecord;
  const project = useStore((s) => s.projects?.find((p) => p.id === s.projectId));
  const [name, setName] = useState(r.role?.name ?? "");
  const [provider, setProvider] = useState(r.role?.provider ?? "");
  const [m, setM] = useState(r.role?.model ?? "");
  const [maySpawn, setMaySpawn] = useState(r.role?.maySpawn ?? false);
  const [briefing, setBriefing] = useState(r.role?.briefing ?? "");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const why = saving ? "Saving..." : name.trim() === "" ? "Name the role" : undefined;
  const runs = provider !== "" ? provider : project?.provider ?? "";
  const save = async () => {
    if (why !== undefined) return;
    setSaving(true);
    setError(undefined);
    try {
      const role: AgentRole = { id: r.role?.id ?? "", name: name.trim(), maySpawn, briefing, ...(provider !== "" ? { provider } : {}), ...(isBuiltin(runs) && m !== "" ? { model: m } : {}) };
      r.done(await model.host.call("team.roles.save", role));
      close();
    } catch (e) {
      setError(sentence(e, model.machine));
      setSaving(false);
    }
  };
  const remove = () => {
    const role = r.role!;
    model.openDialog({
      kind: "confirm",
      title: `Delete role ${role.name}?`,
      text: "Running sessions keep their briefing.",
      action: "Delete role",
      busy: "Deleting...",
      danger: true,
      run: async () => r.done(await model.host.call("team.roles.delete", { id: role.id })),
    });
  };
  return (
    <Dialog title={r.role !== undefined ? "Edit role" : "New role"} onCancel={saving ? undefined : close}>
      <form
        class="dialog-body role-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label class="field">
          <span class="field-label">Name</span>
          <input class="input" value={name} data-initial-focus="" autoComplete="off" aria-invalid={error !== undefined ? "true" : undefined} aria-describedby={error !== undefined ? "role-error" : undefined} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <FieldError id="role-error" text={error} />
        <RoleRunsOn provider={provider} model={m} onProvider={setProvider} onModel={setM} projectProvider={project?.provider} />
        <label class="check">
          <input type="checkbox" checked={maySpawn} aria-describedby="role-spawn-hint" onChange={(e) => setMaySpawn((e.currentTarget as HTMLInputElement).checked)} /> {SPAWN_LABEL}
        </label>
        <span id="role-spawn-hint" class="field-hint">
          A session in this role can start helpers to take parts of its task, each with your approval. A manager needs it.
        </span>
        <label class="field">
          <span class="field-label">Briefing</span>
          <textarea class="input" rows={6} value={briefing} aria-describedby="role-briefing-hint" onInput={(e) => setBriefing((e.currentTarget as HTMLTextAreaElement).value)} />
          <span id="role-briefing-hint" class="field-hint">
            Instructions every session in this role gets before its task, such as what it may change and how it reports back.
          </span>
        </label>
        <DialogButtons>
          <Button label="Save" variant="primary" submit busy={saving} busyLabel="Saving..." {...(why !== undefined && !saving ? { disabledReason: why } : {})} />
          {r.role !== undefined && <OwnerButton label="Delete role..." variant="danger" {...(saving ? { disabledReason: "Saving..." } : {})} onClick={remove} />}
          <Button label="Cancel" {...(saving ? { disabledReason: "Saving..." } : {})} onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}

