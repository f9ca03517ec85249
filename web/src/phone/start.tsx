// The phone's Start tab: open a project, start a new session in it (a first
// message, photos, options, a new worktree), or read, reopen, resume, fork or
// export an earlier conversation.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { Banner } from "../ui/banner";
import { Button, OwnerButton } from "../ui/button";
import { useAccess, useSelected } from "../ui/context";
import { visible } from "../ui/escape";
import { sentence, sentenceWithDetail } from "../ui/sentences";
import { useService, useServiceOf } from "../ui/service";
import type { ConversationMatch, EarlierConversation, Session } from "../proto.gen";
import { RepoStatus } from "../git/repostatus";
import { Providers } from "../settings/providerlist";
import { ModelField, ProviderStatusLine } from "../settings/providerviews";
import * as act from "../sessions/actions";
import { EFFORTS, MODELS, PERMISSION_MODES, SETUP_PAGE, optionsSummary } from "../sessions/form";
import { SEARCH_AFTER_MS } from "../sessions/lists";
import { BlockerBanner, Choice, portOf } from "../sessions/newsession";
import { NewSessionForm, type Place, derive } from "../sessions/newsessionform";
import { OpenFolderForm } from "../sessions/projects";
import { useLimits } from "../sessions/moveback";
import { limitTitle } from "../sessions/usage";
import { Sessions } from "../sessions/service";
import { useNav, usePhone } from "./context";
import { ProjectChoice } from "./pick";
import { dayOf, earlierSearches, resumeRefusals, startBlocked } from "./startrules";

export function Start(): JSX.Element {
  const model = useModel();
  const { nav } = usePhone();
  const mode = useNav((s) => s.startMode ?? "new");
  const projectId = useStore((s) => s.projectId);
  const m = model.machine;
  if (model.watchOnly)
    return (
      <div class="phone-page">
        <p>Only an Owner device can do this.</p>
        <p>{visible(`To act from this device, make it an Owner: on ${m} or an Owner device, open Settings > Devices and choose Make Owner.`)}</p>
      </div>
    );
  if (projectId === undefined)
    return (
      <div class="phone-page">
        <h2>Open a project</h2>
        <p>{visible(`No project is open on ${m}. Choose a folder of code there, or type its path, and sessions start in it.`)}</p>
        <BlockerBanner />
        <OpenFolderForm label={`Folder path on ${m}`} />
      </div>
    );
  return (
    <div class="phone-page phone-start">
      {mode === "resume" && <BlockerBanner />}
      <div class="phone-filter" role="group" aria-label="New or earlier">
        <button type="button" class="btn btn-small" aria-pressed={mode === "new"} onClick={() => nav.store.set({ startMode: "new" })}>
          New
        </button>
        <button type="button" class="btn btn-small" aria-pressed={mode === "resume"} onClick={() => nav.store.set({ startMode: "resume" })}>
          Earlier
        </button>
      </div>
      <ProjectChoice />
      {mode === "new" ? <NewForm key={projectId} projectId={projectId} /> : <Earlier key={projectId} projectId={projectId} />}
    </div>
  );
}

// ---- the new-session form ----

function NewForm({ projectId }: { projectId: string }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const { nav } = usePhone();
  const startRole = useNav((s) => s.startRole);
  const st = { ...useStore((s) => ({ conn: s.conn.kind, projects: s.projects, repos: s.repos, repo: s.repo })), status: useService(RepoStatus, (s) => s.status), providers: useService(Providers, (s) => s.list) };
  const providers = useServiceOf(Providers);
  const form = useMemo(() => new NewSessionForm(portOf(model), projectId, st.repo), [projectId]);
  const f = useSelected(form.store, (s) => s);
  const project = st.projects?.find((p) => p.id === projectId);
  const place: Place = {
    projectId,
    checkout: "",
    status: st.status,
    ...(st.repos !== undefined ? { repos: st.repos } : {}),
    ...(project !== undefined ? { project } : {}),
    ...(st.providers !== undefined ? { providers: st.providers } : {}),
    hasProviders: model.has("providers"),
    ...(access.why !== undefined ? { why: access.why } : {}),
  };
  // no name field on the phone
  const d = derive({ ...f, name: "" }, place);
  const limits = useLimits();
  const providerName = (id: string) => d.providerList.find((p) => p.id === id)?.name ?? (id === "anthropic" ? "Anthropic" : id);
  const blocked = startBlocked({ why: access.why, projectId, uploading: f.uploading, branchWhy: d.branchWhy, previewNote: f.preview?.note });
  const camera = useRef<HTMLInputElement>(null);
  const photos = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (st.conn !== "connected") return;
    return form.loadBranches(projectId, d.chosenRepo);
  }, [projectId, d.chosenRepo, st.conn]);
  useEffect(() => {
    if (st.conn === "connected") void providers.read();
  }, [st.conn]);
  useEffect(() => form.loadProviderModels(d.runsOn, d.onAnthropic || st.conn !== "connected" || model.readOnly), [d.runsOn, st.conn]);
  useEffect(() => (st.conn === "connected" ? form.loadRoles() : undefined), [st.conn]);
  useEffect(() => {
    if (access.readOnly) return;
    return form.previewSoon(d.params);
  }, [d.key, access.readOnly]);
  // A role asked for by the team page is taken once the list holds it.
  useEffect(() => {
    if (startRole === undefined || f.roles === undefined || !f.roles.some((r) => r.id === startRole)) return;
    form.chooseRole(startRole, place);
    nav.store.set({ startRole: undefined });
  }, [startRole, f.roles]);

  const start = () => form.start(place, (raw) => void act.started(model, raw));
  const attach = (files: FileList | null) => form.attach(Array.from(files ?? []), projectId);
  const error = f.error;
  const mentionsClaude = error !== undefined && `${error.message}\n${error.detail}`.includes("Claude Code");
  const roleHint = f.roles !== undefined && f.roles.length === 0 ? "Roles are made in Team on the desk." : d.role?.maySpawn === true ? "This starts a team: the session can start helpers on branches of their own, each with your approval. It works in the project folder." : "A role gives the session a briefing to start from, and says whether it may start helpers.";
  const modeHint = PERMISSION_MODES.find((x) => x[0] === f.permission)?.[2];
  return (
    <form
      class="phone-form"
      aria-label="New session"
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
    >
      <BlockerBanner />
      {d.onAnthropic && limits?.limited === true && (
        <Banner tone="warning" title={limitTitle(limits.reason ?? "", limits.resetsAt)}>
          {`A session on Anthropic would stop at its first prompt. ${d.providerList.length > 1 ? "Choose another provider under More, or wait." : "Add a provider in Settings to run on another model meanwhile."}`}
        </Banner>
      )}
      <label class="field" for="ph-prompt">
        <span class="field-label">First message</span>
        <textarea id="ph-prompt" class="input" rows={4} value={f.prompt} onInput={(e) => form.setPrompt((e.currentTarget as HTMLTextAreaElement).value, projectId)} />
      </label>
      <div class="phone-buttons phone-photos">
        <Button small label="Camera" onClick={() => camera.current?.click()} />
        <Button small label="Photos" onClick={() => photos.current?.click()} />
        <input ref={camera} type="file" class="sr-only" tabIndex={-1} aria-hidden="true" accept={act.IMAGE_TYPES.join(",")} capture="environment" onChange={(e) => attach((e.currentTarget as HTMLInputElement).files)} />
        <input ref={photos} type="file" class="sr-only" tabIndex={-1} aria-hidden="true" multiple accept={act.IMAGE_TYPES.join(",")} onChange={(e) => attach((e.currentTarget as HTMLInputElement).files)} />
        {f.images.map((i) => (
          <span class="phone-photo" key={i.path}>
            {visible(i.name)}
            <button type="button" class="btn btn-small" aria-label={visible(`Remove ${i.name}`)} onClick={() => form.removeImage(i.path)}>
              ×
            </button>
          </span>
        ))}
        {f.uploading > 0 && <span role="status">Uploading...</span>}
        {f.imageProblem !== undefined && <span class="field-error">{visible(f.imageProblem)}</span>}
      </div>
      <details class="phone-options">
        <summary>{`Options: ${optionsSummary({ provider: f.provider !== "" ? providerName(f.provider) : "", model: f.modelName, role: d.role?.name ?? "", mode: f.permission, effort: f.effort })}`}</summary>
        {d.providerList.length > 1 && (
          <Choice id="ph-provider" label="Provider" value={f.provider} options={[["", `${providerName(d.inherited)} (default)`], ...d.providerList.filter((p) => p.id !== d.inherited).map((p): [string, string] => [p.id, p.name])]} onChange={(id) => form.chooseProvider(id, place)} />
        )}
        {d.onAnthropic ? (
          <Choice id="ph-model" label="Model" value={f.modelName} options={MODELS} onChange={(modelName) => form.set({ modelName })} />
        ) : (
          <ModelField value={f.modelName} onInput={(modelName) => form.set({ modelName })} providerId={d.runsOn} models={f.providerModels} hint={`Empty runs the model ${providerName(d.runsOn)} is set to.`} />
        )}
        {f.roles !== undefined && <Choice id="ph-role" label="Role" value={d.role?.id ?? ""} options={[["", "No role"], ...f.roles.map((r): [string, string] => [r.id, r.name])]} onChange={(id) => form.chooseRole(id, place)} hint={roleHint} />}
        <Choice id="ph-mode" label="Permission mode" value={f.permission} options={PERMISSION_MODES.map(([v, l]) => [v, l])} onChange={(permission) => form.set({ permission })} hint={modeHint} />
        <Choice id="ph-effort" label="Effort" value={f.effort} options={EFFORTS} onChange={(effort) => form.set({ effort })} />
      </details>
      {d.runsOnRecord !== undefined && d.runsOnRecord.kind === "ollama" && <ProviderStatusLine provider={d.runsOnRecord} named />}
      {!d.notGit && !d.hasHead && typeof st.status === "object" && (
        <p class="phone-note">Nothing is committed yet, so the session works in the project folder: a new worktree starts from a commit and would have none of the files. Commit them first to give sessions worktrees of their own.</p>
      )}
      {d.worktreePossible && (
        <label class="check">
          <input type="checkbox" checked={f.mode === "worktree"} onChange={(e) => form.set({ mode: (e.currentTarget as HTMLInputElement).checked ? "worktree" : "shared" })} /> New worktree
        </label>
      )}
      {d.makesWorktree && d.severalRepos && (
        <>
          <Choice id="ph-repo" label="Repository" value={d.chosenRepo} options={d.repoPaths.map((r) => [r, r === "" ? "The project folder" : r])} onChange={(repo) => form.set({ repo })} />
          <fieldset class="phone-group">
            <legend class="field-label">Also work in</legend>
            {d.repoPaths
              .filter((r) => r !== d.chosenRepo)
              .map((r) => (
                <label class="check" key={r}>
                  <input type="checkbox" checked={f.ticked.has(r)} onChange={() => form.toggleRepo(r)} /> {visible(r === "" ? "The project folder" : r)}
                </label>
              ))}
          </fieldset>
        </>
      )}
      {d.makesWorktree && (
        <label class="field" for="ph-branch">
          <span class="field-label">Branch</span>
          <input id="ph-branch" class="input" value={f.branch} placeholder={d.branchName} autoCapitalize="off" spellcheck={false} autoComplete="off" aria-invalid={f.branch !== "" && d.branchWhy !== undefined} aria-describedby={f.branch !== "" && d.branchWhy !== undefined ? "ph-branch-error" : undefined} onInput={(e) => form.set({ branch: (e.currentTarget as HTMLInputElement).value })} />
          {f.branch !== "" && d.branchWhy !== undefined && (
            <span id="ph-branch-error" class="field-error">
              {d.branchWhy}
            </span>
          )}
        </label>
      )}
      {error !== undefined && (
        <div class="phone-note is-bad" role="alert">
          <p>{visible(error.message)}</p>
          {f.showOutput && error.detail.trim() !== "" && (
            <pre class="git-output phone-output" tabIndex={0}>
              {visible(error.detail.trim())}
            </pre>
          )}
          <div class="phone-buttons">
            {error.detail.trim() !== "" && <Button small label={f.showOutput ? "Hide output" : "Show output"} aria-expanded={f.showOutput ? "true" : "false"} onClick={() => form.set({ showOutput: !f.showOutput })} />}
            {mentionsClaude && !model.readOnly && (
              <a class="btn btn-small btn-link" href={SETUP_PAGE} target="_blank" rel="noopener">
                How to install and sign in
              </a>
            )}
          </div>
        </div>
      )}
      <div class="phone-buttons">
        <Button label="Start session" variant="primary" submit busy={f.busy} busyLabel="Starting..." {...(blocked !== undefined ? { disabledReason: blocked } : {})} />
        {blocked !== undefined && <span class="phone-why">{visible(blocked)}</span>}
      </div>
    </form>
  );
}

// ---- earlier conversations ----

type Row = EarlierConversation & { snippets?: string[]; sessionId?: string };

function Earlier({ projectId }: { projectId: string }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const { nav } = usePhone();
  const lastRead = useNav((s) => s.lastRead);
  const conn = useStore((s) => s.conn.kind);
  const sessions = useService(Sessions, (s) => s.sessions);
  const [query, setQuery] = useState("");
  const [list, setList] = useState<{ rows: EarlierConversation[] } | { error: string } | undefined>(undefined);
  const [found, setFound] = useState<{ query: string; rows: ConversationMatch[] } | { query: string; error: string } | undefined>(undefined);
  const [resuming, setResuming] = useState<string | undefined>(undefined);
  const [tick, setTick] = useState(0);
  const q = query.trim();
  const searching = earlierSearches(query);
  useEffect(() => {
    if (conn !== "connected") return;
    let live = true;
    model.host.call("sessions.listEarlier", { projectId }).then(
      (r) => live && setList({ rows: r.conversations }),
      (e) => live && setList({ error: sentenceWithDetail(e, model.machine) }),
    );
    return () => {
      live = false;
    };
  }, [conn, projectId, tick]);
  useEffect(() => {
    if (!searching || conn !== "connected") return;
    let live = true;
    const t = setTimeout(() => {
      model.host.call("sessions.search", { projectId, query: q }).then(
        (r) => live && setFound({ query: q, rows: r.matches }),
        (e) => live && setFound({ query: q, error: sentence(e, model.machine) }),
      );
    }, SEARCH_AFTER_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [searching, q, conn, projectId, tick]);
  // Back from reading: that row's first button takes the focus.
  const rowsShown = searching ? found : list;
  useEffect(() => {
    if (lastRead === undefined || rowsShown === undefined || "error" in rowsShown) return;
    const el = document.querySelector<HTMLElement>(`[data-conversation="${CSS.escape(lastRead)}"] button`);
    if (el !== null) {
      el.focus();
      el.scrollIntoView({ block: "center" });
    }
    nav.store.set({ lastRead: undefined });
  }, [lastRead, rowsShown]);

  const done = searching ? (found !== undefined && found.query === q ? found : undefined) : list;
  let body: JSX.Element;
  if (done === undefined) body = <p class="phone-note" role="status">{searching ? "Searching conversations..." : "Loading earlier conversations..."}</p>;
  else if ("error" in done)
    body = (
      <p class="phone-note is-bad" role="alert">
        {visible(done.error)}
      </p>
    );
  else if (done.rows.length === 0)
    body = searching ? (
      <div class="phone-note">
        <p>No conversation says that.</p>
        <Button small label="Clear search" onClick={() => setQuery("")} />
      </div>
    ) : (
      <p class="phone-note">No earlier conversations.</p>
    );
  else
    body = (
      <ul class="phone-rows" aria-label="Earlier conversations">
        {(done.rows as Row[]).map((c) => {
          const holder = sessions?.find((s: Session) => s.state !== "exited" && (s.id === c.sessionId || s.conversationId === c.conversationId));
          const no = resumeRefusals(resuming, c.conversationId, access.why);
          const resume = (fork: boolean) => async () => {
            setResuming(c.conversationId);
            try {
              await model.attempt(() => act.resume(model, projectId, c.conversationId, fork));
            } finally {
              setResuming(undefined);
              setTick((n) => n + 1);
            }
          };
          return (
            <li key={c.conversationId} class="phone-earlier" data-conversation={c.conversationId}>
              <span class="phone-row-title">{visible(`${c.title}${dayOf(c.updatedAt)}`)}</span>
              {(c.snippets ?? []).map((x, i) => (
                <span key={i} class="phone-row-line">
                  {visible(x)}
                </span>
              ))}
              <span class="phone-buttons">
                <Button small label="Read" aria-label={visible(`Read ${c.title}`)} onClick={() => nav.open({ kind: "conversation", projectId, conversationId: c.conversationId, title: c.title }, "start", { lastRead: c.conversationId })} />
                {holder !== undefined ? (
                  <Button small label="Open" aria-label={visible(`Open ${c.title}`)} onClick={() => model.openSession(holder.id)} />
                ) : (
                  <>
                    <OwnerButton small label="Resume" aria-label={visible(`Resume ${c.title}`)} busy={resuming === c.conversationId} busyLabel="Resuming..." {...(no.resume !== undefined ? { disabledReason: no.resume } : {})} onClick={resume(false)} />
                    <OwnerButton small label="Fork" aria-label={visible(`Fork ${c.title}`)} {...(no.fork !== undefined ? { disabledReason: no.fork } : {})} onClick={resume(true)} />
                  </>
                )}
                <OwnerButton small label="Export" aria-label={visible(`Export ${c.title}`)} onClick={() => model.attempt(() => act.exportTranscript(model, projectId, c.conversationId))} />
              </span>
            </li>
          );
        })}
      </ul>
    );
  return (
    <div class="phone-earlier-list">
      <label class="field">
        <span class="field-label">Search conversations</span>
        <input class="input" type="search" value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
      </label>
      {body}
    </div>
  );
}
