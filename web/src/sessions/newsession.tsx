// The new session form: where the session works (a new worktree on a new
// branch, or the open folder), its first message, images and options, the
// command the host will run, and Claude Code's readiness.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { blocker } from "../app/claude";
import { useMaybeDesk } from "../desk/context";
import { tabKey } from "../desk/layout";
import type { TabViewProps } from "../desk/registry";
import { Button, OwnerButton } from "../ui/button";
import { isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess, useSelected } from "../ui/context";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { openShell } from "../term/shells";
import * as act from "./actions";
import { EFFORTS, MODELS, PERMISSION_MODES, SETUP_PAGE, SET_MAX, defaultBranch, optionsSummary } from "./form";
import { NewSessionForm, type NewSessionPort, type Place, derive } from "./newsessionform";
import { ModelField, ProviderStatusLine } from "../settings/providerviews";
import { teamAsk } from "../team/store";
import { useLimits } from "./moveback";
import { limitTitle } from "./usage";
import { useService, useServiceOf } from "../ui/service";
import { Providers } from "../settings/providerlist";
import { RepoStatus } from "../git/repostatus";
import "../theme/views.css";
import { Sessions } from "./service";


// Claude Code's readiness: not installed, too old or signed out.
export function BlockerBanner(): JSX.Element | null {
  const model = useModel();
  const st = useStore((s) => ({ claude: s.claude, conn: s.conn.kind, projectId: s.projectId }));
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    if (st.conn === "connected" && !model.watchOnly) void model.checkClaude();
  }, [st.conn, st.projectId]);
  if (model.watchOnly) return null;
  const b = blocker(st.claude, model.machine);
  if (b === undefined) return null;
  const c = st.claude!;
  const m = model.machine;
  // This build serves the client only over loopback, so a device that may act is on the machine itself.
  const here = !model.readOnly;
  const again = (
    <Button
      small
      label="Check again"
      busy={checking}
      busyLabel="Checking..."
      onClick={async () => {
        setChecking(true);
        await model.checkClaude(true);
        setChecking(false);
      }}
    />
  );
  const text =
    b.kind === "notInstalled"
      ? `Sessions run Claude Code. Install it from ${SETUP_PAGE}, then choose Check again.`
      : b.kind === "tooOld"
        ? here
          ? `Quillmere needs ${c.needs} or later. Update it in a terminal here, then choose Check again.`
          : `Quillmere needs ${c.needs} or later. Run claude update in a terminal on ${m}, then choose Check again.`
        : here
          ? `Sessions need it signed in. Sign in here, or run claude auth login in a terminal on ${m}.`
          : `Sessions need it signed in. Sign in from Quillmere on ${m}, or run claude auth login in a terminal on ${m}.`;
  return (
    <Banner
      tone="warning"
      title={b.title}
      actions={
        <>
          {b.kind === "notInstalled" && <Button small label="Install Claude Code" onClick={() => window.open(SETUP_PAGE, "_blank", "noopener")} />}
          {b.kind === "tooOld" && here && <OwnerButton small label="Update Claude Code" onClick={() => void model.attempt(() => updateClaude(model))} />}
          {b.kind === "signedOut" && here && <OwnerButton small label="Sign in" onClick={() => void model.signIn()} />}
          {again}
        </>
      }
    >
      {visible(text)}
    </Banner>
  );
}

// Shows the terminal dock and types "claude update" into a new shell there.
async function updateClaude(model: ReturnType<typeof useModel>): Promise<void> {
  model.desk().showPane("terminal");
  const t = await openShell(model);
  if (t !== undefined) await model.host.call("term.input", { id: t.id, data: "claude update\r" });
}


// One labelled choice of the form; the phone's start form uses it too.
export function Choice({ id, label, value, options, onChange, hint }: { id: string; label: string; value: string; options: [string, string][]; onChange: (v: string) => void; hint?: string | undefined }): JSX.Element {
  return (
    <label class="field" for={id}>
      <span class="field-label">{label}</span>
      <select id={id} class="input" value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
      {hint !== undefined && <span class="field-hint">{hint}</span>}
    </label>
  );
}

export function NewSessionTab(_: TabViewProps): JSX.Element {
  return <NewSession />;
}

export function NewSession({ checkout: fixed }: { checkout?: string }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const st = { ...useStore((s) => ({ projectId: s.projectId, checkout: s.checkout, conn: s.conn.kind, projects: s.projects, repos: s.repos, repo: s.repo })), status: useService(RepoStatus, (s) => s.status), providers: useService(Providers, (s) => s.list) };
  const providers = useServiceOf(Providers);
  const projectId = st.projectId;
  const desk = useMaybeDesk();
  const formRef = useRef<HTMLFormElement>(null);
  const form = useMemo(() => new NewSessionForm(portOf(model), projectId, st.repo), []);
  const f = useSelected(form.store, (s) => s);
  const { mode, branch, branches, name, modelName, provider, providerModels, ticked, roles, permission, moreModes, effort, prompt, images, uploading, imageProblem, preview, busy, error, showOutput } = f;
  const project = st.projects?.find((p) => p.id === projectId);
  const place: Place = {
    projectId: projectId ?? "",
    checkout: st.checkout,
    ...(fixed !== undefined ? { fixed } : {}),
    status: st.status,
    ...(st.repos !== undefined ? { repos: st.repos } : {}),
    ...(project !== undefined ? { project } : {}),
    ...(st.providers !== undefined ? { providers: st.providers } : {}),
    hasProviders: model.has("providers"),
    ...(access.why !== undefined ? { why: access.why } : {}),
  };
  const d = derive(f, place);
  const { notGit, hasHead, worktreePossible, makesWorktree, branchWhy, repoPaths, severalRepos, chosenRepo, inSet, providerList, role, inherited, runsOn, onAnthropic, runsOnRecord, blockedBy } = d;
  const limits = useLimits();
  const providerName = (id: string) => providerList.find((p) => p.id === id)?.name ?? (id === "anthropic" ? "Anthropic" : id);
  const folderLabel = st.checkout !== "" ? st.checkout.split("/").pop() ?? st.checkout : project?.name ?? "the project";

  useEffect(() => {
    if (projectId === undefined || st.conn !== "connected") return;
    return form.loadBranches(projectId, chosenRepo);
  }, [projectId, st.checkout, chosenRepo, st.conn]);

  useEffect(() => {
    if (st.conn === "connected") void providers.read();
  }, [st.conn]);

  useEffect(() => form.loadProviderModels(runsOn, onAnthropic || st.conn !== "connected" || model.readOnly), [runsOn, st.conn]);

  useEffect(() => {
    if (st.conn !== "connected" || model.watchOnly) return;
    return form.loadRoles();
  }, [st.conn]);

  useEffect(() => {
    if (access.readOnly || projectId === undefined) return;
    return form.previewSoon(d.params);
  }, [d.key, access.readOnly]);

  if (model.watchOnly) return <p class="view-note">Only an Owner device can do this.</p>;
  if (projectId === undefined) return <p class="view-note">No project is open</p>;

  const chooseProvider = (id: string) => form.chooseProvider(id, place);
  const chooseRole = (id: string) => form.chooseRole(id, place);
  const start = () =>
    form.start(place, (raw) => {
      desk?.tabs.closeIfOpen(tabKey({ kind: "newSession" }));
      const s = act.started(model, raw);
      if (s !== undefined) focusTerminalOf(model, s.id);
    });
  const attach = (files: FileList | null) => form.attach(Array.from(files ?? []), projectId);

  const modeHint = PERMISSION_MODES.find((m) => m[0] === permission)?.[2];
  const startKeys = isMac() ? "Cmd+Enter" : "Ctrl+Enter";
  return (
    <form
      ref={formRef}
      class="ns-form"
      aria-label="New session"
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter" && (isMac() ? e.metaKey : e.ctrlKey)) {
          e.preventDefault();
          void start();
        }
      }}
    >
      <h2 class="ns-title">New session</h2>
      {error === undefined && <BlockerBanner />}
      {error === undefined && onAnthropic && limits?.limited === true && (
        <Banner tone="warning" title={limitTitle(limits.reason ?? "", limits.resetsAt)}>
          {`A session on Anthropic would stop at its first prompt. ${providerList.length > 1 ? "Choose another provider under Options, or wait." : "Add a provider in Settings to run on another model meanwhile."}`}
        </Banner>
      )}
      {error !== undefined && (
        <Banner
          tone="error"
          title={error.code === "claude" ? "Claude did not start" : "The session did not start"}
          actions={
            <>
              {error.detail !== "" && <Button small label={showOutput ? "Hide output" : "Show output"} onClick={() => form.set({ showOutput: !showOutput })} />}
              {error.code === "claude" && (
                <>
                  <a class="btn btn-small btn-link" href={SETUP_PAGE} target="_blank" rel="noopener">
                    How to install and sign in
                  </a>
                  <OwnerButton small label="Sign in from here" onClick={() => void model.signIn()} />
                </>
              )}
            </>
          }
        >
          {visible(error.message)}
          {showOutput && error.detail !== "" && <pre class="ns-output">{visible(error.detail)}</pre>}
        </Banner>
      )}
      {fixed === undefined && !notGit && !hasHead && st.status !== undefined && (
        <p class="ns-note">Nothing is committed yet, so the session works in the project folder: a new worktree starts from a commit and would have none of the files. Commit them first to give sessions worktrees of their own.</p>
      )}
      {fixed === undefined && notGit && <p class="ns-note">This folder is not a git repository, so sessions share it and get no branch or worktree of their own.</p>}
      {worktreePossible && (
        <fieldset class="ns-group">
          <legend class="field-label">Folder</legend>
          <label class="check">
            <input type="radio" name="ns-folder" checked={mode === "worktree"} onChange={() => form.set({ mode: "worktree" })} /> New worktree
          </label>
          <label class="check">
            <input type="radio" name="ns-folder" checked={mode === "shared"} onChange={() => form.set({ mode: "shared" })} /> {visible(`${folderLabel} (shared)`)}
          </label>
          <span class="field-hint">{mode === "worktree" ? "Its own branch and files, so sessions do not overwrite each other." : "Works in the folder you have open."}</span>
        </fieldset>
      )}
      {makesWorktree && severalRepos && (
        <>
          <Choice id="ns-repo" label="Repository" value={chosenRepo} options={repoPaths.map((r) => [r, r === "" ? "The project folder" : r])} onChange={(repo) => form.set({ repo })} />
          <fieldset class="ns-group">
            <legend class="field-label">Also work in</legend>
            {repoPaths
              .filter((r) => r !== chosenRepo)
              .map((r) => {
                const on = ticked.has(r);
                const full = !on && (inSet?.length ?? 1) >= SET_MAX;
                return (
                  <label class="check" key={r} title={full ? "A worktree set holds at most 8 repositories." : undefined}>
                    <input
                      type="checkbox"
                      checked={on}
                      disabled={full}
                      onChange={() => form.toggleRepo(r)}
                    />{" "}
                    {visible(r === "" ? "The project folder" : r)}
                  </label>
                );
              })}
            <span class="field-hint">
              {(inSet?.length ?? 1) >= SET_MAX ? "A worktree set holds at most 8 repositories. " : ""}Each one ticked gets the same branch in its own worktree, reviewed and merged on its own.
            </span>
          </fieldset>
        </>
      )}
      {makesWorktree && (
        <label class="field" for="ns-branch">
          <span class="field-label">Branch</span>
          <input id="ns-branch" class="input" value={branch} placeholder={defaultBranch(branches)} spellcheck={false} autoComplete="off" aria-invalid={branchWhy !== undefined} aria-describedby={branchWhy !== undefined ? "ns-branch-error" : undefined} onInput={(e) => form.set({ branch: (e.currentTarget as HTMLInputElement).value })} />
          {branchWhy !== undefined && (
            <span id="ns-branch-error" class="field-error">
              {branchWhy}
            </span>
          )}
        </label>
      )}
      <label class="field" for="ns-prompt">
        <span class="field-label">First message</span>
        <textarea id="ns-prompt" rows={4} value={prompt} aria-describedby="ns-prompt-hint" onInput={(e) => form.setPrompt((e.currentTarget as HTMLTextAreaElement).value, projectId)} />
        <span id="ns-prompt-hint" class="field-hint">{`Optional. Left empty, Claude starts and waits for you in its terminal. ${startKeys} starts the session.`}</span>
      </label>
      <details class="ns-options">
        <summary>{`Options: ${optionsSummary({ provider: provider !== "" ? providerName(provider) : "", model: modelName, role: role?.name ?? "", mode: permission, effort })}`}</summary>
        <label class="field" for="ns-name">
          <span class="field-label">Name</span>
          <input id="ns-name" class="input" value={name} autoComplete="off" onInput={(e) => form.set({ name: (e.currentTarget as HTMLInputElement).value })} />
        </label>
        {roles !== undefined && (
          <div class="field">
            <Choice id="ns-role" label="Role" value={role?.id ?? ""} options={[["", "No role"], ...roles.map((r): [string, string] => [r.id, r.name])]} onChange={chooseRole} hint={role?.maySpawn === true ? "This starts a team: the session can start helpers on branches of their own, each with your approval. It works in the project folder." : "A role gives the session a briefing to start from, and says whether it may start helpers."} />
            <span class="ns-edit-roles">
              <Button small variant="link" label="Edit roles" onClick={() => model.open({ kind: "team" })} />
            </span>
          </div>
        )}
        {providerList.length > 1 && <Choice id="ns-provider" label="Provider" value={provider} options={[["", `${providerName(inherited)} (default)`], ...providerList.filter((p) => p.id !== inherited).map((p): [string, string] => [p.id, p.name])]} onChange={chooseProvider} />}
        {onAnthropic ? (
          <Choice id="ns-model" label="Model" value={modelName} options={MODELS} onChange={(modelName) => form.set({ modelName })} />
        ) : (
          <ModelField value={modelName} onInput={(modelName) => form.set({ modelName })} providerId={runsOn} models={providerModels} hint={`Empty runs the model ${providerName(runsOn)} is set to.`} />
        )}
        {runsOnRecord !== undefined && runsOnRecord.kind === "ollama" && <ProviderStatusLine provider={runsOnRecord} named />}
        {permission === "" && !moreModes ? (
          <div class="field">
            <span class="field-label">Permission mode</span>
            <span>Your setting (recommended)</span>
            <span class="field-hint">{PERMISSION_MODES[0]![2]}</span>
            <button type="button" class="btn btn-link btn-small" onClick={() => form.set({ moreModes: true })}>
              More modes
            </button>
          </div>
        ) : (
          <Choice id="ns-mode" label="Permission mode" value={permission} options={PERMISSION_MODES.map(([v, l]) => [v, l])} onChange={(permission) => form.set({ permission })} {...(modeHint !== undefined ? { hint: modeHint } : {})} />
        )}
        <Choice id="ns-effort" label="Effort" value={effort} options={EFFORTS} onChange={(effort) => form.set({ effort })} hint="How much Claude thinks before it acts. Higher is slower and uses more of your usage. Your setting is Claude Code's own." />
      </details>
      <div class="ns-images">
        <label class="btn btn-small">
          Attach image
          <input type="file" class="sr-only" multiple accept={act.IMAGE_TYPES.join(",")} onChange={(e) => attach((e.currentTarget as HTMLInputElement).files)} />
        </label>
        {images.map((i) => (
          <span class="ns-image" key={i.path}>
            {visible(i.name)}
            <button type="button" class="btn btn-small" aria-label={`Remove ${i.name}`} onClick={() => form.removeImage(i.path)}>
              ×
            </button>
          </span>
        ))}
        {uploading > 0 && <span>Uploading...</span>}
        {imageProblem !== undefined && <span class="field-error">{visible(imageProblem)}</span>}
      </div>
      {preview !== undefined && preview.command !== "" && (
        <div class="field">
          <span class="field-label">Command</span>
          <code class="ns-command">{visible(preview.command)}</code>
        </div>
      )}
      <div class="form-buttons">
        <Button label="Start session" variant="primary" submit busy={busy} busyLabel="Starting..." {...(blockedBy !== undefined ? { disabledReason: blockedBy } : {})} />
        {roles?.some((r) => r.maySpawn) === true && (
          <Button
            label="Start a team instead"
            onClick={() => {
              model.showTeam();
              teamAsk.set({ task: prompt });
            }}
          />
        )}
        {blockedBy !== undefined && <span class="ns-why">{visible(blockedBy)}</span>}
      </div>
      {roles?.some((r) => r.maySpawn) === true && <p class="ns-note">A team splits up a task: its lead session starts helpers, each on a branch of its own, with your approval.</p>}
    </form>
  );
}

// Focuses the new session's terminal input once it exists (for up to 5 s, and
// only while the user has not moved the focus elsewhere).
function focusTerminalOf(model: ReturnType<typeof useModel>, id: string): void {
  const from = document.activeElement;
  const until = Date.now() + 5000;
  const step = () => {
    if (Date.now() > until || (document.activeElement !== from && document.activeElement !== document.body)) return;
    const termId = model.services.get(Sessions).store.get().sessions?.find((s) => s.id === id)?.termId ?? "";
    const ta = termId !== "" ? document.querySelector<HTMLTextAreaElement>(`[data-terminal="${termId}"] textarea`) : null;
    if (ta !== null) ta.focus();
    else requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

// The form's reach into the app.
export function portOf(model: ReturnType<typeof useModel>): NewSessionPort {
  return {
    host: model.host,
    timers: model.timers,
    storage: model.storage,
    get machine() {
      return model.machine;
    },
    start: (call, started) => act.withMemoryQuestion(model, call, started),
    upload: (projectId, file) => act.uploadImage(model, projectId, "", file),
    imageProblem: (file) => act.imageProblem(file),
  };
}
