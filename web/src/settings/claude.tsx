// The "Claude and API keys" settings page: Claude Code's state on the machine,
// its sign-in and update run in a terminal of the host, and the API keys the
// host gives to each project's sessions. A key's value is sent once and never
// shown again: the dialog's field is emptied whether the save works or not.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { ClaudeStatus, Key, KeyList } from "../proto.gen";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { registerDialog } from "../ui/dialogs";
import { visible } from "../ui/escape";
import { Failed, Row, Section, TableHead } from "./rows";
import "../theme/views.css";

const INSTALL_URL = "https://docs.anthropic.com/en/docs/claude-code/setup";
const NAME = /^(ANTHROPIC_|CLAUDE_CODE_)[A-Z0-9_]+$/;

export const needsSignIn = (c: ClaudeStatus) => c.signedIn === false && !c.apiKey;

// "Not installed", or the version and what is known of the sign-in.
export function stateText(c: ClaudeStatus): string {
  if (!c.installed) return "Not installed";
  const sign = c.signedIn === true ? "signed in" : c.apiKey ? "an API key is set" : c.signedIn === undefined ? "sign-in unknown" : "signed out";
  return [c.version ?? "", c.needs ? `too old: needs ${c.needs}` : "", sign].filter((x) => x !== "").join(", ");
}

export function keyNameError(name: string): string | undefined {
  return NAME.test(name) ? undefined : "Start with ANTHROPIC_ or CLAUDE_CODE_, in capitals";
}

interface KeyDialogRecord extends DialogRecord {
  kind: "apiKey";
  key?: Key; // replacing this one
  done: (l: KeyList) => void;
}

export function ClaudePage(): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const projects = useStore((s) => s.projects ?? []);
  const projectId = useStore((s) => s.projectId);
  const status = useData((h) => h.call("claude.status", projectId !== undefined ? { projectId } : {}) as Promise<ClaudeStatus>, [projectId], { skip: access.watchOnly });
  const keys = useData((h) => h.call("keys.list", {}), [], { skip: access.watchOnly });
  if (access.watchOnly) return <p class="setting-intro">{`${access.why ?? "Only an Owner device can do this"}.`}</p>;
  const c = status.value;
  const machine = model.machine;
  const projectName = (id: string) => projects.find((p) => p.id === id)?.name ?? "a closed project";
  const openKey = (key?: Key) => model.openDialog({ kind: "apiKey", ...(key !== undefined ? { key } : {}), done: (l: KeyList) => keys.set(l) } as KeyDialogRecord);
  const run = async (command: string) => {
    await model.attempt(async () => {
      const t = await model.host.call("term.open", { projectId: projectId ?? "", checkout: "", cols: 100, rows: 30 });
      const id = (t as { id?: unknown }).id;
      if (typeof id !== "string") return;
      model.store.set((s) => ({ dockTerms: [...s.dockTerms.filter((x) => x !== id), id], dockActive: id }));
      model.desk().showPane("terminal");
      await model.host.call("term.input", { id, data: `${command}\r` });
    });
  };
  const list = keys.value?.keys ?? [];
  return (
    <div class="settings-page">
      <Section title="Sign-in">
        <Row
          label={`Claude Code on ${visible(machine)}`}
          help={
            c?.installed ? (
              <Button variant="link" label={needsSignIn(c) ? "Sign in" : "Sign in again"} onClick={() => run("claude auth login")} />
            ) : undefined
          }
        >
          {() => (
            <span class="claude-state">
              {c?.installed && <span class={`dot ${needsSignIn(c) ? "is-failed" : "is-finished"}`} aria-hidden="true" />}
              <span>{c !== undefined ? stateText(c) : status.error === undefined ? "checking..." : "not known"}</span>
              {c !== undefined && !c.installed && (
                <a class="link" href={INSTALL_URL} target="_blank" rel="noopener noreferrer">
                  Install Claude Code
                </a>
              )}
            </span>
          )}
        </Row>
        {c?.installed && (
          <Row label="Update Claude Code">
            {() => <OwnerButton label="Run in a terminal" onClick={() => run("claude update")} />}
          </Row>
        )}
      </Section>
      <Section title="API keys">
        {list.length === 0 ? (
          <p class="setting-intro">No API keys. Claude uses its own sign-in.</p>
        ) : (
          <table class="setting-table">
            <TableHead columns={["Name", "Key", "Used by"]} actions />
            <tbody>
              {list.map((k) => (
                <tr>
                  <td>
                    <code>{k.name}</code>
                  </td>
                  <td>
                    <code>{k.masked}</code>
                  </td>
                  <td>{visible(projectName(k.projectId))}</td>
                  <td>
                    <div class="setting-table-actions">
                      <OwnerButton small label="Replace" aria-label={`Replace ${k.name} of ${projectName(k.projectId)}`} onClick={() => openKey(k)} />
                      <OwnerButton
                        small
                        variant="danger"
                        label="Remove..."
                        aria-label={`Remove ${k.name} of ${projectName(k.projectId)}`}
                        onClick={() =>
                          model.openDialog({
                            kind: "confirm",
                            title: `Remove ${k.name}?`,
                            text: `Used by ${projectName(k.projectId)}. Its next session uses the Claude sign-in. Running sessions keep the key until they restart.`,
                            action: "Remove",
                            busy: "Removing...",
                            danger: true,
                            run: async () => keys.set(await model.host.call("keys.remove", { name: k.name, projectId: k.projectId })),
                          })
                        }
                      />
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <div class="setting-actions">
          <OwnerButton label="Add key" disabledReason={projectId === undefined ? "Open a project first" : undefined} onClick={() => openKey()} />
        </div>
        <p class="setting-intro">A key set here overrides a subscription sign-in. Keys are never shown again after saving.</p>
      </Section>
      {keys.error !== undefined && <Failed text={`The API keys could not be read: ${keys.error}`} again={() => keys.again()} />}
      {status.error !== undefined && <Failed text={`Claude Code's state could not be read: ${status.error}`} again={() => status.again()} label="Check again" />}
    </div>
  );
}

function KeyDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const r = record as KeyDialogRecord;
  const projects = useStore((s) => s.projects ?? []);
  const current = useStore((s) => s.projectId);
  const [name, setName] = useState(r.key?.name ?? "ANTHROPIC_API_KEY");
  const [value, setValue] = useState("");
  const [project, setProject] = useState(r.key?.projectId ?? current ?? projects[0]?.id ?? "");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const nameError = keyNameError(name);
  const why = saving ? "Saving..." : name === "" || value === "" ? "Fill in the name and the key" : nameError;
  const save = async () => {
    if (why !== undefined) return;
    setSaving(true);
    setError(undefined);
    const sent = value;
    setValue("");
    try {
      const l = await model.host.call("keys.set", { name, projectId: project, value: sent });
      r.done(l);
      close();
    } catch (e) {
      setError(sentence(e, model.machine));
      setSaving(false);
    }
  };
  return (
    <Dialog title={r.key !== undefined ? "Replace API key" : "Add API key"} onCancel={close}>
      <form
        class="dialog-body"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label class="field">
          <span class="field-label">Name</span>
          <input
            class="input"
            value={name}
            readOnly={r.key !== undefined}
            spellcheck={false}
            autoComplete="off"
            aria-invalid={nameError !== undefined ? "true" : undefined}
            aria-describedby={nameError !== undefined ? "key-name-error" : undefined}
            data-initial-focus={r.key === undefined ? "" : undefined}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
        </label>
        <FieldError id="key-name-error" text={name === "" ? undefined : nameError} />
        <label class="field">
          <span class="field-label">Key</span>
          <input
            class="input"
            type="password"
            value={value}
            autoComplete="off"
            spellcheck={false}
            data-initial-focus={r.key !== undefined ? "" : undefined}
            onInput={(e) => setValue((e.target as HTMLInputElement).value)}
          />
        </label>
        <label class="field">
          <span class="field-label">Use for</span>
          <select class="input" value={project} disabled={r.key !== undefined} onChange={(e) => setProject((e.target as HTMLSelectElement).value)}>
            {r.key !== undefined && !projects.some((p) => p.id === r.key!.projectId) && <option value={r.key.projectId}>a closed project</option>}
            {projects.map((p) => (
              <option value={p.id}>{visible(p.name)}</option>
            ))}
          </select>
        </label>
        <p class="dialog-note">{visible(`Stored on ${model.machine}. It is not shown again. Sessions started after you save use it. Running sessions keep the key they had until they restart.`)}</p>
        <FieldError text={error} />
        <DialogButtons>
          <Button label="Save" variant="primary" submit disabledReason={why} busy={saving} />
          <Button label="Cancel" onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}

export function registerKeyDialog(): void {
  registerDialog("apiKey", KeyDialog);
}
