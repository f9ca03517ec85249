// Projects: the open-folder form with its folder browser, the Projects tab
// (open projects with their sessions, rename, close, recently closed), the
// first-open page, and closing a project with what still runs in it.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { isObj } from "../base/json";
import { sentence } from "../ui/sentences";
import type { TabViewProps } from "../desk/registry";
import type { Project } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { copyText } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useContextMenu } from "../ui/contextmenu";
import { visible } from "../ui/escape";
import { BlockerBanner } from "./newsession";
import { plural } from "./vocab";
import "../theme/views.css";
import { Sessions } from "./service";
import { useService } from "../ui/service";

// The makers' hosted web client, offered on the first-open page.
export const HOSTED_CLIENT = "https://app.quillmere.dev/";

// Opens a folder as a project and enters it; throws the host's refusal.
// What still runs in a project: its shells and its sessions with a terminal.
export async function closeProject(model: AppModel, p: Project): Promise<void> {
  const r = await model.host.call("term.list", { projectId: p.id });
  const shells = r.terminals.filter((t) => t.id !== model.store.get().signinTerm);
  const sessions = (model.services.get(Sessions).store.get().sessions ?? []).filter((s) => s.projectId === p.id && (s.termId !== undefined && s.termId !== "") && s.state !== "exited");
  const close = async () => {
    if (!(await model.closeProject(p.id))) return;
    model.say(`Closed ${p.name}.`, { label: "Undo", run: () => void model.openFolder(p.root).catch((e) => model.failed("", e)) });
  };
  if (sessions.length === 0 && shells.length === 0) return close();
  const still = [sessions.length > 0 ? `${plural(sessions.length, "Claude session")}` : "", shells.length > 0 ? plural(shells.length, "shell") : ""].filter((x) => x !== "").join(" and ");
  model.openDialog({
    kind: "confirm",
    title: `Close ${p.name}?`,
    text: `Still running: ${still}. If you keep them running, they are there when you reopen the project.`,
    action: "Close, keep running",
    busy: "Closing...",
    run: close,
    other: {
      action: "End them and close",
      run: async () => {
        await Promise.allSettled([...sessions.map((s) => model.host.call("sessions.end", { id: s.id })), ...shells.map((t) => model.host.call("term.close", { id: t.id }))]);
        await close();
        await model.services.get(Sessions).load();
      },
    },
  });
}

function FolderBrowser({ done, cancel }: { done: (path: string) => void; cancel: () => void }): JSX.Element {
  const model = useModel();
  const [path, setPath] = useState("");
  const [list, setList] = useState<{ path: string; folders: string[]; parent: string; truncated: boolean } | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  useEffect(() => {
    let live = true;
    setList(undefined);
    model.host.call("files.browse", { path } as never).then(
      (r) => {
        if (!live || !isObj(r)) return;
        const here = String(r.path ?? path);
        const sep = /^[A-Za-z]:\\/.test(here) ? "\\" : "/";
        const names = Array.isArray(r.entries) ? r.entries.filter(isObj).map((e) => String(e.name ?? "")) : Array.isArray(r.folders) ? r.folders.map(String) : [];
        setList({ path: here, folders: names.map((n) => `${here.replace(/[\\/]+$/, "")}${sep}${n}`), parent: String(r.parent ?? ""), truncated: r.truncated === true });
        setError(undefined);
      },
      (e) => live && setError(sentence(e, model.machine)),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return (
    <div class="folder-browser" role="group" aria-label="Choose a folder">
      <p class="field-label">Choose a folder</p>
      {error !== undefined ? (
        <>
          <p class="field-error">{visible(error)}</p>
          <Button small label="Go to the home folder" onClick={() => setPath("")} />
        </>
      ) : (
        <>
          <code>{visible(list?.path || "Home folder")}</code>
          <p class="field-hint">Click a folder to go into it, then press Choose this folder to open the one shown.</p>
          <ul class="folder-list">
            {list !== undefined && list.parent !== "" && (
              <li>
                <button type="button" class="btn btn-link btn-small" title="Up to the folder above" onClick={() => setPath(list.parent)}>
                  ..
                </button>
              </li>
            )}
            {list?.folders.map((f) => (
              <li key={f}>
                <button type="button" class="btn btn-link btn-small" onClick={() => setPath(f)}>
                  {visible(f.split(/[\\/]/).pop() ?? f)}
                </button>
              </li>
            ))}
          </ul>
          {list !== undefined && list.folders.length === 0 && <p class="field-hint">No folders in here.</p>}
          {list?.truncated === true && <p class="field-hint">{`Only the first ${list.folders.length} folders are listed. Type the path to reach one further down.`}</p>}
        </>
      )}
      <div class="form-buttons">
        <Button small variant="primary" label="Choose this folder" {...(list === undefined ? { disabledReason: "Waiting for the folder list" } : {})} onClick={() => list !== undefined && done(list.path)} />
        <Button small label="Cancel" onClick={cancel} />
      </div>
    </div>
  );
}

export function OpenFolderForm({ label }: { label: string }): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const [path, setPath] = useState("");
  const [error, setError] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  if (model.watchOnly) return null;
  const empty = path.trim() === "";
  const submit = async (chosen = path) => {
    if (chosen.trim() === "" || busy) return;
    setBusy(true);
    try {
      await model.openFolder(chosen.trim());
      setPath("");
      setError(undefined);
    } catch (e) {
      setError(sentence(e, model.machine));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      class="open-folder"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label class="field" for="open-folder-path">
        <span class="field-label">{label}</span>
        <input id="open-folder-path" class="input" value={path} spellcheck={false} autoComplete="off" placeholder="~/code/app" aria-invalid={error !== undefined} aria-describedby={error !== undefined ? "open-folder-error" : undefined} onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)} />
        {error !== undefined && (
          <span id="open-folder-error" class="field-error">
            {visible(error)}
          </span>
        )}
      </label>
      <div class="form-buttons">
        <Button small label="Choose folder..." variant={empty ? "primary" : "secondary"} {...(access.why !== undefined ? { disabledReason: access.why } : {})} onClick={() => setBrowsing(true)} />
        <Button small submit label="Open" variant={empty ? "secondary" : "primary"} busy={busy} busyLabel="Opening..." {...(access.why ?? (empty ? "Enter a folder path" : undefined) ? { disabledReason: (access.why ?? "Enter a folder path")! } : {})} />
      </div>
      {browsing && (
        <FolderBrowser
          done={(p) => {
            setPath(p);
            setBrowsing(false);
            void submit(p);
          }}
          cancel={() => setBrowsing(false)}
        />
      )}
    </form>
  );
}

function RecentlyClosed(): JSX.Element | null {
  const model = useModel();
  const st = useStore((s) => ({ conn: s.conn.kind, projects: s.projects }));
  const [closed, setClosed] = useState<Project[]>([]);
  const [opening, setOpening] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (st.conn !== "connected" || model.watchOnly) return;
    let live = true;
    model.host.call("projects.closed", {}).then(
      (r) => live && setClosed(r.projects.slice(0, 10)),
      () => live && setClosed([]),
    );
    return () => {
      live = false;
    };
  }, [st.conn, st.projects]);
  if (model.watchOnly || closed.length === 0) return null;
  return (
    <section class="projects-closed" aria-label="Recently closed">
      <h3 class="field-label">Recently closed</h3>
      <ul class="s-rows">
        {closed.map((p) => (
          <li key={p.id} class="s-earlier-row">
            <span class="s-row-name">{visible(p.name)}</span>
            <code class="field-hint">{visible(p.root)}</code>
            <OwnerButton
              small
              label="Reopen"
              busy={opening === p.id}
              busyLabel="Opening..."
              onClick={async () => {
                setOpening(p.id);
                await model.attempt(() => model.openFolder(p.root));
                setOpening(undefined);
              }}
            />
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ProjectsTab(_: TabViewProps): JSX.Element {
  const model = useModel();
  const st = { ...useStore((s) => ({ projects: s.projects, projectId: s.projectId })), sessions: useService(Sessions, (s) => s.sessions) };
  const menu = useContextMenu();
  const rename = (p: Project) =>
    model.openDialog({
      kind: "rename",
      title: "Rename project",
      value: p.name,
      run: async (name: string) => {
        const r = await model.host.call("projects.rename", { id: p.id, name });
        model.replaceProject(r);
        model.store.set({ projects: (await model.host.call("projects.list", {})).projects });
      },
    });
  const close = (p: Project) => void model.attempt(() => closeProject(model, p));
  return (
    <div class="projects-tab">
      <h2 class="ns-title">Projects</h2>
      <OpenFolderForm label="Open a folder" />
      <table class="projects-table">
        <thead>
          <tr>
            <th scope="col">Project</th>
            <th scope="col">Path</th>
            <th scope="col">Sessions</th>
            {!model.watchOnly && (
              <th scope="col">
                <span class="sr-only">Actions</span>
              </th>
            )}
          </tr>
        </thead>
        <tbody>
          {(st.projects ?? []).map((p) => {
            const live = (st.sessions ?? []).filter((s) => s.projectId === p.id && s.state !== "exited");
            const waiting = live.filter((s) => s.state === "waiting" || s.state === "limited").length;
            return (
              <tr
                key={p.id}
                class={p.id === st.projectId ? "is-current" : ""}
                aria-current={p.id === st.projectId ? "true" : undefined}
                onContextMenu={(e) =>
                  menu.open(e, [
                    { label: "Open", run: () => model.switchProject(p.id) },
                    ...(!model.watchOnly ? [{ label: "Rename...", run: () => rename(p) }, { label: "Close", run: () => close(p) }] : []),
                    { label: "Copy path", run: () => void copyText(p.root).catch((er) => model.say(String((er as Error).message))) },
                  ])
                }
              >
                <td>
                  <button type="button" class="btn btn-link btn-small" onClick={() => model.switchProject(p.id)}>
                    {visible(p.name)}
                  </button>
                </td>
                <td>
                  <code>{visible(p.root)}</code>
                </td>
                <td>{`${live.length}${waiting > 0 ? `, ${waiting} waiting` : ""}`}</td>
                {!model.watchOnly && (
                  <td class="form-buttons">
                    <OwnerButton small label="Rename..." aria-label={`Rename ${p.name}`} onClick={() => rename(p)} />
                    <OwnerButton small label="Close" aria-label={`Close ${p.name}`} onClick={() => close(p)} />
                  </td>
                )}
              </tr>
            );
          })}
        </tbody>
      </table>
      <RecentlyClosed />
    </div>
  );
}

export function FirstOpenPage(): JSX.Element {
  const model = useModel();
  const m = model.machine;
  if (model.watchOnly)
    return (
      <div class="first-open">
        <h2 class="first-open-title">{visible(`No project is open on ${m}`)}</h2>
        <p class="first-open-text">{visible(`To act from this device, make it an Owner: on ${m} or an Owner device, open Settings > Devices and choose Make Owner.`)}</p>
      </div>
    );
  return (
    <div class="first-open">
      <h2 class="first-open-title">Open a project</h2>
      <p class="first-open-text">{visible(`A project is a folder of code on ${m}, usually a git repository, and sessions work in it. Choose the folder, or type its path, such as ~/code/app.`)}</p>
      <BlockerBanner />
      <OpenFolderForm label="Folder path" />
      <RecentlyClosed />
      <p class="first-open-text">
        <a class="link" href={HOSTED_CLIENT} target="_blank" rel="noopener noreferrer">
          Connect to another machine
        </a>
        {`: opens the Quillmere web client at ${new URL(HOSTED_CLIENT).host}, which reaches your other machines.`}
      </p>
    </div>
  );
}
