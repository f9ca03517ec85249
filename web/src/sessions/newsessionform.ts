// The new session form apart from its view: the choices, what it loads (the
// branches, the roles, another provider's models), the command preview, the
// first message's draft, the images and the start. The view reads the store,
// passes where the form stands (`Place`) and calls the actions.
//
//   const form = new NewSessionForm(port, projectId);
//   const d = derive(form.store.get(), place);          // the request, the blocker, the choices
//   const cancel = form.previewSoon(d.params);          // on each change of d.key
//   await form.start(place);

import { Store } from "../base/store";
import { HostError } from "../link/errors";
import type { Host } from "../link/host";
import type { Timers } from "../link/link";
import type { Project, Provider, ProviderList, Session, StatusResult } from "../proto.gen";
import type { DeviceStorage } from "../app/storage";
import { sentence } from "../ui/sentences";
import { type Role, branchProblem, defaultBranch, effectiveProvider, readRoles, setRepos } from "./form";

export const PREVIEW_WAIT_MS = 300;

export interface StartError {
  code: string;
  message: string;
  detail: string;
}

export interface NewSessionFields {
  mode: "worktree" | "shared";
  branch: string;
  branches: string[];
  name: string;
  modelName: string;
  provider: string;
  providerModels: string[];
  repo: string;
  ticked: ReadonlySet<string>;
  roleId: string;
  roles?: Role[];
  permission: string;
  moreModes: boolean;
  effort: string;
  prompt: string;
  images: { name: string; path: string }[];
  uploading: number;
  imageProblem?: string;
  preview?: { command: string; note?: string };
  busy: boolean;
  error?: StartError;
  showOutput: boolean;
}

// Where the form stands: the app's current place and what the host said of it.
export interface Place {
  projectId: string;
  checkout: string; // the current checkout
  fixed?: string; // the checkout the form is bound to (a session's own form)
  status?: StatusResult | "nogit"; // the checkout's git status
  repos?: readonly { path: string }[];
  project?: Project;
  providers?: ProviderList;
  hasProviders: boolean; // the host keeps providers
  why?: string; // why this device may not act
}

export interface NewSessionPort {
  host: Host;
  timers: Timers;
  storage: DeviceStorage;
  machine: string;
  // Starts the session with these params (asking about memory first when the host
  // warns of it); `started` takes the host's answer.
  start(call: (startAnyway: boolean) => Promise<Session>, started: (s: Session) => void): Promise<void>;
  upload(projectId: string, file: File): Promise<string>;
  imageProblem(file: File): string | undefined;
}

export interface Derived {
  notGit: boolean;
  hasHead: boolean;
  worktreePossible: boolean;
  makesWorktree: boolean;
  branchName: string;
  branchWhy?: string;
  repoPaths: string[];
  severalRepos: boolean;
  chosenRepo: string;
  inSet?: string[];
  providerList: { id: string; name: string }[];
  role?: Role;
  inherited: string;
  runsOn: string;
  onAnthropic: boolean;
  runsOnRecord?: Provider;
  params: Record<string, unknown>;
  key: string; // the params as text: a change asks for a new preview
  blockedBy?: string;
}

export function derive(f: NewSessionFields, p: Place): Derived {
  const notGit = p.status === "nogit";
  const hasHead = typeof p.status === "object" && p.status.head !== "";
  const worktreePossible = p.fixed === undefined && !notGit && hasHead;
  const makesWorktree = worktreePossible && f.mode === "worktree";
  const branchName = f.branch === "" ? defaultBranch(f.branches) : f.branch;
  const branchWhy = makesWorktree ? branchProblem(branchName, f.branches) : undefined;
  const repoPaths = p.checkout === "" && p.fixed === undefined ? (p.repos ?? []).map((r) => r.path) : [];
  const severalRepos = repoPaths.length > 1;
  const chosenRepo = severalRepos && repoPaths.includes(f.repo) ? f.repo : severalRepos ? repoPaths[0]! : "";
  const inSet = makesWorktree && severalRepos && [...f.ticked].some((r) => r !== chosenRepo && repoPaths.includes(r)) ? setRepos(repoPaths, chosenRepo, f.ticked) : undefined;
  const all = p.providers?.providers ?? [];
  const providerList = p.hasProviders ? all.map((x) => ({ id: x.id, name: x.name })).filter((x) => x.id !== "") : [];
  const role = f.roles?.find((r) => r.id === f.roleId);
  const inherited = effectiveProvider("", role?.provider, p.project?.provider);
  const runsOn = effectiveProvider(f.provider, role?.provider, p.project?.provider);
  const onAnthropic = runsOn === "anthropic";
  const runsOnRecord = onAnthropic ? undefined : all.find((x) => x.id === runsOn);
  const params: Record<string, unknown> = {
    projectId: p.projectId,
    checkout: p.fixed ?? p.checkout,
    ...(f.name.trim() !== "" ? { name: f.name.trim() } : {}),
    ...(f.prompt.trim() !== "" ? { prompt: f.prompt } : {}),
    ...(f.modelName !== "" ? { model: f.modelName } : {}),
    ...(f.provider !== "" ? { provider: f.provider } : {}),
    ...(role !== undefined ? { roleId: role.id } : {}),
    ...(f.permission !== "" ? { permissionMode: f.permission } : {}),
    ...(f.effort !== "" ? { effort: f.effort } : {}),
    ...(makesWorktree ? { newBranch: branchName, ...(inSet !== undefined ? { repos: inSet } : chosenRepo !== "" ? { repo: chosenRepo } : {}) } : {}),
    ...(f.images.length > 0 ? { images: f.images.map((i) => i.path) } : {}),
    cols: 80,
    rows: 24,
  };
  const blockedBy = p.why ?? (f.uploading > 0 ? "Waiting for the image to upload" : undefined) ?? branchWhy ?? f.preview?.note;
  return {
    notGit,
    hasHead,
    worktreePossible,
    makesWorktree,
    branchName,
    ...(branchWhy !== undefined ? { branchWhy } : {}),
    repoPaths,
    severalRepos,
    chosenRepo,
    ...(inSet !== undefined ? { inSet } : {}),
    providerList,
    ...(role !== undefined ? { role } : {}),
    inherited,
    runsOn,
    onAnthropic,
    ...(runsOnRecord !== undefined ? { runsOnRecord } : {}),
    params,
    key: JSON.stringify(params),
    ...(blockedBy !== undefined ? { blockedBy } : {}),
  };
}

export const draftKey = (machine: string, projectId: string) => `quillmere.draft.${machine}.start.${projectId}`;

export class NewSessionForm {
  readonly store: Store<NewSessionFields>;

  constructor(
    private readonly port: NewSessionPort,
    projectId: string | undefined,
    repo: string,
  ) {
    const prompt = projectId !== undefined ? port.storage.get(draftKey(port.machine, projectId)) ?? "" : "";
    this.store = new Store<NewSessionFields>({
      mode: "worktree",
      branch: "",
      branches: [],
      name: "",
      modelName: "",
      provider: "",
      providerModels: [],
      repo,
      ticked: new Set(),
      roleId: "",
      permission: "",
      moreModes: false,
      effort: "",
      prompt,
      images: [],
      uploading: 0,
      busy: false,
      showOutput: false,
    });
  }

  set(patch: Partial<NewSessionFields>): void {
    this.store.set(patch);
  }

  // The first message, kept as a draft of the project on this device.
  setPrompt(prompt: string, projectId: string | undefined): void {
    this.store.set({ prompt });
    if (projectId === undefined) return;
    const key = draftKey(this.port.machine, projectId);
    if (prompt === "") this.port.storage.remove(key);
    else this.port.storage.set(key, prompt);
  }

  // Another provider runs another model: the model typed for the old one goes.
  chooseProvider(id: string, p: Place): void {
    const f = this.store.get();
    const role = f.roles?.find((r) => r.id === f.roleId);
    const was = effectiveProvider(f.provider, role?.provider, p.project?.provider);
    const now = effectiveProvider(id, role?.provider, p.project?.provider);
    this.store.set({ provider: id, ...(now !== was ? { modelName: "" } : {}) });
  }

  // A role that may start helpers works in the project folder.
  chooseRole(id: string, p: Place): void {
    const f = this.store.get();
    const old = f.roles?.find((r) => r.id === f.roleId);
    const r = f.roles?.find((x) => x.id === id);
    const was = effectiveProvider(f.provider, old?.provider, p.project?.provider);
    const now = effectiveProvider(f.provider, r?.provider, p.project?.provider);
    this.store.set({ roleId: id, ...(now !== was ? { modelName: "" } : {}), ...(r?.maySpawn === true ? { mode: "shared" as const } : {}) });
  }

  toggleRepo(repo: string): void {
    const next = new Set(this.store.get().ticked);
    if (next.has(repo)) next.delete(repo);
    else next.add(repo);
    this.store.set({ ticked: next });
  }

  // The branches of the repository the worktree branches from; the returned function drops a late answer.
  loadBranches(projectId: string, repo: string): () => void {
    let live = true;
    this.port.host.call("vcs.branches", { projectId, ...(repo !== "" ? { repo } : {}) }).then(
      (r) => live && this.store.set({ branches: r.branches.filter((b) => b !== "") }),
      () => live && this.store.set({ branches: [] }),
    );
    return () => void (live = false);
  }

  // The roles, when the host keeps them; without an answer the form has no Role field.
  loadRoles(): () => void {
    let live = true;
    this.port.host.call("team.roles.list", {}).then(
      (r) => live && this.store.set({ roles: readRoles(r) }),
      () => live && this.store.set({ roles: undefined }),
    );
    return () => void (live = false);
  }

  // The models another provider offers, as suggestions for its model field.
  loadProviderModels(runsOn: string, skip: boolean): () => void {
    this.store.set({ providerModels: [] });
    if (skip) return () => {};
    let live = true;
    this.port.host.call("providers.models", { id: runsOn }).then(
      (r) => live && this.store.set({ providerModels: r.models }),
      () => {},
    );
    return () => void (live = false);
  }

  // The command the host would run, asked for once the params rest a moment.
  previewSoon(params: Record<string, unknown>): () => void {
    let live = true;
    const t = this.port.timers.setTimeout(() => {
      this.port.host.call("sessions.preview", params as never).then(
        (r) => {
          if (live) this.store.set({ preview: { command: r.command, ...(r.note !== undefined && r.note !== "" ? { note: r.note } : {}) } });
        },
        () => live && this.store.set({ preview: undefined }),
      );
    }, PREVIEW_WAIT_MS);
    return () => {
      live = false;
      this.port.timers.clearTimeout(t);
    };
  }

  // Starts the session; `started` takes the host's answer once it did.
  async start(p: Place, started: (s: Session) => void): Promise<void> {
    const f = this.store.get();
    const d = derive(f, p);
    if (d.blockedBy !== undefined || f.busy) return;
    this.store.set({ busy: true, error: undefined });
    try {
      await this.port.start(
        (startAnyway) => this.port.host.call("sessions.start", { ...d.params, ...(startAnyway ? { startAnyway: true } : {}) } as never),
        (raw) => {
          this.setPrompt("", p.projectId);
          started(raw);
        },
      );
    } catch (e) {
      const he = e instanceof HostError ? e : undefined;
      this.store.set({ error: { code: he?.code ?? "", message: sentence(e, this.port.machine), detail: he?.detail ?? "" } });
    } finally {
      this.store.set({ busy: false });
    }
  }

  attach(files: readonly File[], projectId: string): void {
    for (const file of files) {
      const problem = this.port.imageProblem(file);
      if (problem !== undefined) {
        this.store.set({ imageProblem: problem });
        continue;
      }
      this.store.set((s) => ({ uploading: s.uploading + 1 }));
      this.port
        .upload(projectId, file)
        .then(
          (path) => this.store.set((s) => ({ images: [...s.images, { name: file.name, path }] })),
          (e) => this.store.set({ imageProblem: sentence(e, this.port.machine) }),
        )
        .finally(() => this.store.set((s) => ({ uploading: s.uploading - 1 })));
    }
  }

  removeImage(path: string): void {
    this.store.set((s) => ({ images: s.images.filter((i) => i.path !== path) }));
  }
}
