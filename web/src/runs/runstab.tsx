// The run configurations page: the list with its run buttons, the editor of
// one configuration, and the commands found in the project to add as ones.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { useDesk } from "../desk/context";
import { shortcutLabel } from "../desk/keys";
import type { RunConfig } from "../proto.gen";
import { Banner } from "../ui/banner";
import { Button, OwnerButton } from "../ui/button";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { useService, useServiceOf } from "../ui/service";
import { type Found, commandHint, envText, extras, parseEnv, whyNotCoverage, whyNotDebug, whyNotTests } from "./commands";
import { Debug } from "../debug/model";
import { Runs, readLastRun } from "./model";
import "../theme/views.css";

type Editing = { run?: RunConfig } | undefined;

export function RunsTab(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const access = useAccess();
  const projectId = useStore((s) => s.projectId);
  const lastRun = readLastRun(useStore((s) => s.lastRun));
  const st = useService(Runs, (s) => s);
  const runs = useServiceOf(Runs);
  const [editing, setEditing] = useState<Editing>(undefined);
  useEffect(() => {
    void runs.load();
  }, [projectId]);
  useEffect(() => {
    if (!model.watchOnly) void runs.adapters();
  }, [runs]);

  if (projectId === undefined) return <p class="runs-page placeholder">Open a project to run its commands.</p>;
  if (editing !== undefined) return <RunEditor run={editing.run} noJSDebug={st.noJSDebug} done={() => setEditing(undefined)} />;

  const rerunKeys = shortcutLabel("rerun", desk.settings(), desk.o.mac) ?? "Run the last configuration again";
  const list = st.runs ?? [];
  const ro = access.readOnly ? (model.whyReadOnly ?? "Only an Owner device can do this") : undefined;
  const notYet = (why: string | undefined) => ro ?? why;
  const add = (f: Found) =>
    model.attempt(async () => {
      await runs.save({ id: "", name: f.name, command: f.command, folder: f.folder });
      model.announcer.announce(`Added ${f.name}.`);
    });
  return (
    <div class="runs-page">
      <h2 class="runs-heading">Run configurations</h2>
      <p class="runs-text">{`Each runs its command in a new terminal, in the checkout open now. ${rerunKeys} runs the last one again.`}</p>
      {st.unreadable !== "" && (
        <Banner tone="warning" title="Your run configurations could not be read" actions={<OwnerButton small label="OK" onClick={() => runs.told()} />}>
          {visible(`Quillmere started without them. The file is kept at ${st.unreadable}.`)}
        </Banner>
      )}
      {st.error !== undefined && (
        <Banner tone="error" title="Cannot list the run configurations" actions={<Button small label="Try again" onClick={() => runs.load()} />}>
          {visible(st.error)}
        </Banner>
      )}
      {st.runs === undefined && st.error === undefined && (
        <p class="placeholder" role="status">
          Loading...
        </p>
      )}
      {st.runs !== undefined && list.length === 0 && (
        <p class="runs-text">No run configurations yet. A run configuration is a command to run in the project, such as a build or a server. Add one with New run configuration.</p>
      )}
      {list.length > 0 && (
        <div class="runs-scroll">
          <table class="runs-table">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Command</th>
                <th scope="col">Folder</th>
                <th scope="col">
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {list.map((r) => {
                const last = lastRun !== undefined && lastRun.projectId === projectId && lastRun.id === r.id;
                const more = extras(r);
                return (
                  <tr key={r.id}>
                    <th scope="row" class="runs-name">
                      {visible(r.name)}
                      {last && <span class="runs-last"> (last run)</span>}
                    </th>
                    <td>
                      {model.watchOnly ? <span class="runs-hidden">Hidden from a watching device</span> : <code class="runs-command">{visible(r.command)}</code>}
                      {more !== "" && <div class="runs-extras">{visible(more)}</div>}
                    </td>
                    <td>{(r.folder ?? "") === "" ? "top" : visible(r.folder!)}</td>
                    <td class="runs-actions">
                      <Button small label="Run" aria-label={visible(`Run ${r.name}`)} disabledReason={ro} onClick={() => runs.start(r)} />
                      <Button small label="Test" aria-label={visible(`Run ${r.name} in the test runner`)} disabledReason={notYet(whyNotTests(r.command))} onClick={() => runs.test(r, false)} />
                      <Button small label="Coverage" aria-label={visible(`Run ${r.name} with coverage`)} disabledReason={notYet(whyNotCoverage(r.command))} onClick={() => runs.test(r, true)} />
                      <Button small label="Debug" aria-label={visible(`Debug ${r.name}`)} disabledReason={notYet(whyNotDebug(r.command, st.noJSDebug))} onClick={() => model.services.get(Debug).start(r)} />
                      <Button small label="Edit" aria-label={visible(`Edit ${r.name}`)} disabledReason={ro} onClick={() => setEditing({ run: r })} />
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      <div class="runs-new">
        <Button label="New run configuration" variant="primary" disabledReason={ro} onClick={() => setEditing({})} />
      </div>
      {!model.watchOnly && <FoundSections found={st.found ?? []} add={add} ro={ro} />}
    </div>
  );
}

const SECTIONS: { kind: Found["kind"]; title: string; text: string; cols: [string, string] }[] = [
  { kind: "script", title: "From package.json", text: "Scripts in this folder's package.json. Add one to make it a run configuration.", cols: ["Script", "In package.json"] },
  { kind: "target", title: "From the Makefile", text: "Targets of this folder's Makefile. Add one to make it a run configuration.", cols: ["Target", "Recipe"] },
  { kind: "program", title: "Go programs", text: "Folders with a Go program's func main. Add one to run it with go run.", cols: ["Program", "File"] },
];

function FoundSections({ found, add, ro }: { found: Found[]; add: (f: Found) => unknown; ro: string | undefined }): JSX.Element {
  return (
    <>
      {SECTIONS.map((sec) => {
        const rows = found.filter((f) => f.kind === sec.kind);
        if (rows.length === 0) return null;
        return (
          <section key={sec.kind} class="runs-found" aria-label={sec.title}>
            <h3 class="runs-subheading">{sec.title}</h3>
            <p class="runs-text">{sec.text}</p>
            <div class="runs-scroll">
              <table class="runs-table">
                <thead>
                  <tr>
                    <th scope="col">{sec.cols[0]}</th>
                    <th scope="col">{sec.cols[1]}</th>
                    <th scope="col">Runs</th>
                    <th scope="col">
                      <span class="sr-only">Actions</span>
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((f) => (
                    <tr key={`${f.folder}\n${f.name}`}>
                      <th scope="row" class="runs-name">
                        {visible(f.name)}
                      </th>
                      <td>
                        <code class="runs-command">{visible(f.shown)}</code>
                        {f.with.map((w) => (
                          <div key={w} class="runs-extras">
                            {visible(w)}
                          </div>
                        ))}
                      </td>
                      <td>
                        <code class="runs-command">{visible(f.command)}</code>
                      </td>
                      <td class="runs-actions">
                        <Button small label="Add" aria-label={visible(`Add ${f.name}`)} disabledReason={ro} onClick={() => add(f)} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </section>
        );
      })}
    </>
  );
}

function RunEditor({ run, noJSDebug, done }: { run: RunConfig | undefined; noJSDebug: string; done: () => void }): JSX.Element {
  const model = useModel();
  const runs = useServiceOf(Runs);
  const [name, setName] = useState(run?.name ?? "");
  const [command, setCommand] = useState(run?.command ?? "");
  const [folder, setFolder] = useState(run?.folder ?? "");
  const [envFile, setEnvFile] = useState(run?.envFile ?? "");
  const [env, setEnv] = useState(envText(run?.env));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const parsed = parseEnv(env);
  const envError = "error" in parsed ? parsed.error : undefined;
  const why = saving ? "Saving..." : name.trim() === "" ? "Name the configuration" : command.trim() === "" ? "Write the command" : envError;
  const save = async (copy: boolean) => {
    if (why !== undefined || "error" in parsed) return;
    setSaving(true);
    setError(undefined);
    const newName = copy && run !== undefined && name.trim() === run.name ? `${run.name} copy` : name.trim();
    try {
      await runs.save({ id: copy ? "" : (run?.id ?? ""), name: newName, command: command.trim(), folder: folder.trim(), envFile: envFile.trim(), env: parsed.env });
      done();
    } catch (e) {
      setError(sentence(e, model.machine));
    } finally {
      setSaving(false);
    }
  };
  const remove = () =>
    model.openDialog({
      kind: "confirm",
      title: `Delete ${run!.name}?`,
      text: "Its shell stays open if it is running.",
      action: "Delete",
      busy: "Deleting...",
      danger: true,
      run: async () => {
        await runs.remove(run!.id);
        done();
      },
    });
  return (
    <form
      class="runs-page runs-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void save(false);
      }}
    >
      <h2 class="runs-heading">{run === undefined ? "New run configuration" : "Edit run configuration"}</h2>
      <div class="field">
        <label class="field-label" for="run-name">
          Name
        </label>
        <input id="run-name" class="input" value={name} aria-invalid={error !== undefined} aria-describedby={error !== undefined ? "run-name-error" : undefined} autoComplete="off" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        {error !== undefined && (
          <span id="run-name-error" class="field-error" role="alert">
            {visible(error)}
          </span>
        )}
      </div>
      <div class="field">
        <label class="field-label" for="run-command">
          Command
        </label>
        <input id="run-command" class="input runs-mono" value={command} spellcheck={false} autoComplete="off" aria-describedby="run-command-hint" onInput={(e) => setCommand((e.target as HTMLInputElement).value)} />
        <span id="run-command-hint" class="runs-hint" aria-live="polite">
          {visible(commandHint(command, noJSDebug))}
        </span>
      </div>
      <label class="field">
        <span class="field-label">Folder to run in, from the top of the project</span>
        <input class="input" value={folder} spellcheck={false} autoComplete="off" onInput={(e) => setFolder((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">Env file in this folder</span>
        <input class="input" value={envFile} spellcheck={false} autoComplete="off" onInput={(e) => setEnvFile((e.target as HTMLInputElement).value)} />
      </label>
      <div class="field">
        <label class="field-label" for="run-env">
          Environment variables, one NAME=value a line
        </label>
        <textarea id="run-env" class="input runs-mono runs-env" rows={3} value={env} spellcheck={false} aria-invalid={envError !== undefined} aria-describedby={envError !== undefined ? "run-env-error" : undefined} onInput={(e) => setEnv((e.target as HTMLTextAreaElement).value)} />
        {envError !== undefined && (
          <span id="run-env-error" class="field-error">
            {visible(envError)}
          </span>
        )}
      </div>
      <p class="runs-hint">The env file is read each time the configuration runs, tests or debugs. The variables here are set over it.</p>
      <div class="runs-buttons">
        <Button label="Save" variant="primary" submit disabledReason={why} />
        {run !== undefined && <Button label="Save as new" disabledReason={why} onClick={() => save(true)} />}
        {run !== undefined && <Button label="Delete..." variant="danger" onClick={remove} />}
        <Button label="Cancel" onClick={done} />
      </div>
    </form>
  );
}
