// The Review tool window: the project's checks for the folder under review,
// allowed once for the exact checks file and run on its commit, with each
// check's state and output; the merge card below.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import { HostError } from "../link/errors";
import type { CheckRun, ChecksState } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import type { PaneViewProps } from "../desk/registry";
import { lazyView } from "../ui/lazy";
import { checkState } from "./checks";
import "../theme/views.css";

// Loaded apart, as only a worktree's review shows it.
const MergeCard = lazyView(() => import("./mergecard"), (m) => m.MergeCard);

export const NO_CHECKS = "No checks yet. Checks are commands, such as tests or a linter, that run before a merge. Each is a name and a command in .quillmere/checks.json.";
const CHECKS_FILE = ".quillmere/checks.json";
export const NEW_CHECKS_FILE = `${JSON.stringify({ checks: [{ name: "tests", command: "" }] }, null, 2)}\n`;

export function ReviewPane(_: PaneViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const { projectId, conn, place, projects } = useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind, place: s.reviewCheckout !== "" ? s.reviewCheckout : s.checkout, projects: s.projects }));
  const [checks, setChecks] = useState<{ s?: ChecksState; error?: string }>({});
  const [reads, setReads] = useState(0);
  const [output, setOutput] = useState<{ name: string; text: string; truncated: boolean } | undefined>(undefined);
  const project = projects?.find((p) => p.id === projectId);

  useEffect(() => {
    if (conn !== "connected" || projectId === undefined) return;
    let live = true;
    model.host.call("checks.get", { projectId, checkout: place }).then(
      (s) => live && setChecks({ s }),
      (e) => live && setChecks({ error: sentence(e, model.machine) }),
    );
    return () => {
      live = false;
    };
  }, [conn, projectId, place, reads]);

  // Every change of a run reads the checks again.
  useEffect(() => model.host.on("check.changed", (r) => (r as CheckRun | undefined)?.projectId === projectId && setReads((n) => n + 1)), [projectId]);

  const where = { projectId: projectId ?? "", checkout: place };
  const s = checks.s;

  const run = async () => {
    if (s === undefined) return;
    if (s.allowed) return void (await model.attempt(() => model.host.call("checks.run", where)));
    model.openDialog({
      kind: "confirm",
      title: `Run these checks for ${project?.name ?? "this project"}?`,
      text: `The file ${CHECKS_FILE} in this project lists:`,
      code: s.checks.map((c) => `${c.name}: ${c.command}`).join("\n"),
      note: `They run on ${model.machine} with your permissions.`,
      action: "Allow and run",
      busy: "Starting...",
      run: async () => {
        await model.host.call("checks.allow", { ...where, hash: s.hash ?? "" });
        await model.host.call("checks.run", where);
        setReads((n) => n + 1);
      },
    });
  };

  const create = async () => {
    const top = { projectId: projectId ?? "", checkout: "" };
    try {
      // What is there already is fine: the folder, or the file itself.
      const made = (e: unknown) => {
        if (!(e instanceof HostError && e.code === "conflict")) throw e;
      };
      await model.host.call("files.create", { ...top, path: ".quillmere", kind: "dir" }).catch(made);
      await model.host.call("files.create", { ...top, path: CHECKS_FILE, kind: "file", content: NEW_CHECKS_FILE }).catch(made);
    } catch (e) {
      return model.failed("", e);
    }
    model.open({ kind: "file", ...top, path: CHECKS_FILE });
    if (place !== "") model.say(`Made ${CHECKS_FILE} in the project folder. A branch has its checks once it has the committed file.`);
    setReads((n) => n + 1);
  };

  const showOutput = async (name: string, r: CheckRun) => {
    if (output?.name === name) return setOutput(undefined);
    try {
      const o = await model.host.call("checks.output", { projectId: projectId ?? "", logFile: r.logFile });
      setOutput({ name, text: o.text, truncated: o.truncated });
    } catch (e) {
      model.failed("", e);
    }
  };

  let body: JSX.Element;
  if (checks.error !== undefined) body = <p class="review-error">{checks.error}</p>;
  else if (s === undefined) body = <p class="placeholder" role="status">Loading checks...</p>;
  else {
    const running = s.runs.some((r) => r.running && r.commit === s.commit);
    body = (
      <>
        {s.problem !== undefined && s.problem !== "" && <p class="review-error">{s.problem}</p>}
        {s.checks.length === 0 && (
          <div class="review-none">
            <p>{NO_CHECKS}</p>
            {!access.watchOnly && <OwnerButton small label="Create checks.json" onClick={create} />}
          </div>
        )}
        {s.checks.length > 0 && (
          <ul class="checks-list" aria-label="Checks">
            {s.checks.map((c) => {
              const { state, run: r } = checkState(c.name, s.runs, s.commit);
              return (
                <li key={c.name} class="check-row">
                  <span class={`check-dot is-${state.replace(" ", "-")}`} aria-hidden="true" />
                  <span class="check-name">{visible(`${c.name}, ${state}`)}</span>
                  {r !== undefined && !r.running && <Button small variant="link" label="Output" aria-label={`Output of ${c.name}`} pressed={output?.name === c.name} onClick={() => showOutput(c.name, r)} />}
                </li>
              );
            })}
          </ul>
        )}
        {output !== undefined && (
          <section class="check-output" aria-label={`Output of ${output.name}`}>
            <h3 class="shelf-title">{`Output of ${output.name}`}</h3>
            {output.truncated && <p class="shelf-note">Only the end is shown.</p>}
            <pre class="git-output" tabIndex={0}>{output.text === "" ? "No output." : output.text}</pre>
          </section>
        )}
        {s.checks.length > 0 && (
          <div class="checks-run">
            {s.dirty && <p class="shelf-note">There are uncommitted changes.</p>}
            <OwnerButton
              small
              variant="primary"
              label={`Run checks on ${s.commit.slice(0, 8)}`}
              {...(running ? { disabledReason: "Running" } : s.dirty ? { disabledReason: "Commit your changes first. Checks run on a commit." } : {})}
              onClick={run}
            />
          </div>
        )}
      </>
    );
  }
  return (
    <div class="review-tool">
      <section class="review-checks" aria-label="Checks of the review">
        <h3 class="shelf-title">Checks</h3>
        {body}
      </section>
      {place !== "" && (
        <div class="review-merge">
          <MergeCard checkout={place} />
        </div>
      )}
    </div>
  );
}
