// The app model: the one object every view reaches (through `AppContext`, see
// ui/context.ts). It owns the state store and the typed host, reacts to the
// host's events, reloads everything after each connect, enters and switches
// projects and checkouts, routes "open this" requests to the desk, and turns
// host failures into sentences (ui/sentences.ts).
//
//   const model = new AppModel({ link, storage: webStorage(localStorage), width: innerWidth, height: innerHeight });
//   model.start();                      // subscribes to the link; the link starts itself
//   model.say("Saved.");                // a toast
//   await model.attempt(() => model.host.call("projects.rename", { id, name }));
//
// Views read state with `useStore(model.store, (s) => s.member)`; they call the
// host only through `model.host` (typed from the method table).

import { HostError } from "../link/errors";
import { FEATURES, type FeatureName, hasFeature } from "../link/features";
import { type Hello, type HostLink, type LinkState, type Timers, systemTimers } from "../link/link";
import type { Project } from "../proto.gen";
import { Announcer } from "../notify/announce";
import type { Bridge, MenuAction } from "../notify/bridge";
import { messages } from "../notify/bridge";
import { pageOutdated } from "../notify/build";
import { type Notifier, Notices } from "../notify/notices";
import { Quiet } from "../notify/quiet";
import { Forecasts, newClashText } from "../git/forecast";
import { type Host, typedHost } from "../link/host";
import type { PipelinedRequest } from "../link/link";
import { type Buffers, type Desk, type DeskMaker, noBuffers, type Phone } from "./desk";
import type { ClaudeStatus, FilesChanged, Session } from "../proto.gen";
import { sessionName } from "../notify/sentences";
import { isObj } from "../base/json";
import { RepoStatus } from "../git/repostatus";
import { notInThisVersion, sentence } from "../ui/sentences";
import { applyAccent } from "./settings";
import { UserSettings } from "../settings/service";
import { type AppState, type DialogRecord, emptyLayout, initialState, type NotifyChoices, type Tab, type ToastAction, widthClass, type WindowSize } from "./state";
import { type DeviceStorage, KEYS, keyOf, readObject } from "./storage";
import { Store } from "../base/store";
import { Services } from "../ui/service";
import { Requests } from "../sessions/requests";
import { Sessions } from "../sessions/service";
import { UsageInfo } from "../sessions/usageservice";
import { Providers } from "../settings/providerlist";
import type { DeviceIdentity } from "../settings/grants";

export const STILL_WAITING_MS = 10_000;

export interface ModelOptions {
  link: HostLink;
  storage: DeviceStorage;
  width: number;
  height?: number; // the window's height (the width's, when absent)
  coarse?: boolean; // the main pointer is coarse (a finger)
  timers?: Timers;
  notifier?: Notifier;
  bridge?: Bridge;
  buffers?: Buffers;
  announcer?: Announcer;
  // Whether the page is hidden and focused (the document's, by default).
  visibility?: () => { hidden: boolean; focused: boolean };
  root?: { style: { setProperty(k: string, v: string): void; removeProperty(k: string): void } };
  mac?: boolean;
  reloadPage?: () => void;
  focusWindow?: () => void;
  isOutdated?: () => Promise<boolean>;
  report?: (what: string, e: unknown) => void;
}

// Failure reports while re-entering a project are held until the project list shows it still exists.
type Report = (err: unknown, prefix?: string) => void;

// The release name of a version string: without "ide-" and a "v" before a digit.
export function releaseName(version: string): string {
  let v = version.startsWith("ide-") ? version.slice(4) : version;
  if (/^v\d/.test(v)) v = v.slice(1);
  return v;
}

export function notifyDefaults(desktop: boolean): NotifyChoices {
  return { inApp: true, browser: desktop, finished: false, helpers: true, names: false };
}

export function readNotify(st: DeviceStorage, desktop: boolean): NotifyChoices {
  const d = notifyDefaults(desktop);
  const o = readObject(st, KEYS.notify) ?? {};
  const pick = (k: keyof NotifyChoices) => (typeof o[k] === "boolean" ? (o[k] as boolean) : d[k]);
  return { inApp: pick("inApp"), browser: pick("browser"), finished: pick("finished"), helpers: pick("helpers"), names: pick("names") };
}

const DESK_MISSING = "The desk is attached by the desktop window (attachDesk) before it is used.";

export class AppModel {
  readonly store: Store<AppState>;
  readonly host: Host;
  readonly link: HostLink;
  readonly storage: DeviceStorage;
  readonly notices: Notices;
  readonly notifier: Notifier;
  // The host's machine id, known only to a page that reaches the host through the relay.
  machineId: string | undefined;
  // This device's identity for its grants, given with the machine id by the
  // software that carries the page through the relay.
  identity: DeviceIdentity | undefined;
  readonly quiet: Quiet;
  readonly announcer: Announcer;
  readonly bridge: Bridge | undefined;
  readonly services: Services = new Services(() => this);
  readonly stillWaiting = STILL_WAITING_MS;
  buffers: Buffers;

  readonly timers: Timers;
  private readonly opts: ModelOptions;
  private readonly report: (what: string, e: unknown) => void;
  private deskObj: Desk | undefined;
  private phone: Phone | undefined;
  private layoutUnread = false; // the project was entered with no desk to read its tabs from
  private laterTabs: Tab[] = []; // asked for before the desk attached
  private firstVersion: string | undefined;
  private lastMachine: string | undefined;
  private lastShowing = "";
  private claudeCache = new Map<string, ClaudeStatus>();
  private readonly hadProjectAtLoad: boolean;
  private menuProvider: (() => MenuAction[]) | undefined;
  private offs: (() => void)[] = [];
  private onScreenIds: string[] = [];
  private shortcutRunner: ((id: string) => void) | undefined;

  constructor(o: ModelOptions) {
    this.opts = o;
    this.link = o.link;
    this.storage = o.storage;
    this.timers = o.timers ?? systemTimers;
    this.report = o.report ?? ((what, e) => console.error(what, e));
    this.host = typedHost(o.link);
    this.buffers = o.buffers ?? noBuffers;
    this.bridge = o.bridge;
    this.announcer = o.announcer ?? new Announcer(this.timers);
    this.hadProjectAtLoad = o.storage.get(KEYS.project) !== undefined;
    const desktop = o.notifier?.desktop ?? false;
    this.store = new Store(initialState(o.link.state, readNotify(o.storage, desktop), o.storage.get(KEYS.screenReader) === "on", { w: o.width, h: o.height ?? o.width, coarse: o.coarse ?? false }), this.report);
    const notifier: Notifier = o.notifier ?? { desktop: false, permission: () => "unsupported", request: async () => "unsupported", show: () => undefined, test: () => false };
    this.notifier = notifier;
    this.notices = new Notices({
      store: this.store,
      timers: this.timers,
      notifier,
      onScreen: (id) => this.onScreen().includes(id),
      pageHidden: () => this.visibility().hidden,
      announce: (t) => this.announcer.announce(t),
      name: (s) => this.nameIn(s),
      providers: () => this.services.get(Providers).count(),
      ownerDevice: () => !this.watchOnly,
      session: (id) => this.sessions.find(id),
      sessions: () => this.sessions.store.get().sessions ?? [],
      openSession: (id) => this.openSession(id),
      focusWindow: () => (o.focusWindow ?? (() => window.focus()))(),
    });
    this.quiet = new Quiet(
      {
        hold: () => {
          this.store.hold();
          this.services.hold();
        },
        release: () => {
          this.store.release();
          this.services.release();
        },
        narrow: (names) => this.link.narrow(names),
        shownAgain: () => this.shownAgain(),
      },
      this.timers,
    );
    this.offs.push(
      this.forecasts.onNewConflicts((overlaps, worktrees) => {
        const st = this.store.get();
        if (!st.notify.inApp || st.toast?.waiting === true) return;
        const text = newClashText(overlaps, worktrees);
        if (st.width === "phone") this.say(text);
        else this.say(text, { label: "Worktrees", run: () => this.desk().showPane("trees") });
      }),
    );
    // The page's accent and the window's menu follow the settings.
    const settings = this.services.get(UserSettings).store;
    let shown = settings.get().settings;
    this.offs.push(
      settings.subscribe((s) => {
        if (s.settings === shown) return;
        shown = s.settings;
        applyAccent(s.settings, o.root ?? (typeof document !== "undefined" ? document.documentElement : undefined));
        this.postMenu();
      }),
    );
    // Following the file and git events from the start.
    this.services.get(RepoStatus);
    // Read after every connect from the start: the chip shows the usage, the
    // notices count the providers and the session cards show the requests.
    this.services.get(UsageInfo);
    this.services.get(Providers);
    this.services.get(Requests);
    // What the sessions' changes mean to the page (the service goes with the model).
    this.sessions.follow({
      changed: (prev, next) => this.sessionChanged(prev, next),
      gone: (s) => this.gone(s),
      exited: (id) => this.notices.dropSession(id),
      listed: () => this.bridge?.post(messages.ready()),
    });
  }

  // Subscribes to the link and its events and plans the early requests.
  start(): void {
    this.offs.push(this.link.watchState((s) => this.linkChanged(s)));
    this.offs.push(this.link.pipeline(() => this.earlyRequests()));
    this.listen();
    this.postNotify();
    this.postMenu();
    if (this.link.state.kind === "connected") this.linkChanged(this.link.state);
  }

  dispose(): void {
    for (const off of this.offs.splice(0)) off();
    this.services.dispose();
  }

  private get forecasts() {
    return this.services.get(Forecasts);
  }

  private get repoStatus() {
    return this.services.get(RepoStatus);
  }

  private get sessions() {
    return this.services.get(Sessions);
  }

  // ---- derived values ----

  get connected(): boolean {
    return this.store.get().conn.kind === "connected";
  }
  get role(): string | undefined {
    const c = this.store.get().conn;
    return c.kind === "connected" ? c.hello.role : undefined;
  }
  get watchOnly(): boolean {
    const r = this.role;
    return r !== undefined && r !== "owner";
  }
  get readOnly(): boolean {
    return !this.connected || this.watchOnly;
  }
  get whyReadOnly(): string | undefined {
    if (this.watchOnly) return "Only an Owner device can do this";
    if (!this.connected) return "Not connected";
    return undefined;
  }
  get machine(): string {
    const c = this.store.get().conn;
    if (c.kind === "connected") return c.hello.machine;
    return this.lastMachine ?? "this machine";
  }
  get project(): Project | undefined {
    const st = this.store.get();
    return st.projects?.find((p) => p.id === st.projectId);
  }
  has(f: FeatureName): boolean {
    return hasFeature(this.store.get().conn, f);
  }
  feature(f: FeatureName): { gate: number; update?: string } {
    return FEATURES[f];
  }

  // ---- messages ----

  say(text: string, action?: ToastAction): void {
    this.notices.say(text, action);
  }

  // Runs the work; a failure becomes a toast with its sentence (silent for
  // "unavailable" while not connected). Returns whether it succeeded.
  async attempt<T>(work: () => Promise<T>): Promise<boolean> {
    try {
      await work();
      return true;
    } catch (e) {
      this.failed("", e);
      return false;
    }
  }

  failed(prefix: string, err: unknown): void {
    if (err instanceof HostError && err.code === "unavailable" && !this.connected) return;
    const s = sentence(err, this.machine);
    this.say(prefix === "" ? s : `${prefix}: ${s}`);
  }

  // Failures of loads the page makes by itself: silent for a method this host
  // does not have yet (the view shows the feature as absent).
  private background(err: unknown, prefix = ""): void {
    if (notInThisVersion(err)) return;
    this.failed(prefix, err);
  }

  openDialog(d: DialogRecord): void {
    this.store.set({ dialog: d });
  }

  closeDialog(): void {
    this.store.set({ dialog: undefined });
  }

  // ---- connection ----

  private visibility(): { hidden: boolean; focused: boolean } {
    if (this.opts.visibility) return this.opts.visibility();
    if (typeof document === "undefined") return { hidden: false, focused: true };
    return { hidden: document.visibilityState === "hidden", focused: document.hasFocus() };
  }

  private linkChanged(s: LinkState): void {
    const was = this.store.get().conn;
    if (s.kind !== "connected") {
      this.store.set({ conn: s });
      return;
    }
    if (was.kind === "connected" && was.hello === s.hello) return;
    this.connectedWith(s, s.hello);
  }

  private connectedWith(s: LinkState, hello: Hello): void {
    this.lastMachine = hello.machine;
    this.store.set({ conn: s, everConnected: true, relayDown: undefined, diskFull: undefined, quit: false });
    this.lastShowing = "";
    void this.reload();
    const name = releaseName(hello.version);
    if (this.firstVersion === undefined) this.firstVersion = hello.version;
    else if (hello.version !== this.firstVersion) {
      this.say(`Quillmere was updated to ${name}. Reload this window to use the new version.`, { label: "Reload", run: () => this.reloadPage() });
    }
    void this.offerWhatsNew(hello.version);
    if (this.watchOnly) this.store.set({ stateNotices: [] });
    else
      this.host.call("state.notices", {}).then(
        (r) => this.store.set({ stateNotices: Array.isArray(r?.notices) ? r.notices : [] }),
        () => this.store.set({ stateNotices: [] }),
      );
    this.showing();
  }

  private reloadPage(): void {
    (this.opts.reloadPage ?? (() => location.reload()))();
  }

  private knownProject(): string | undefined {
    return this.store.get().projectId ?? this.storage.get(KEYS.project);
  }

  private statusParams(projectId: string): { projectId: string; checkout: string } {
    return { projectId, checkout: this.gitCheckout() };
  }

  // Asked for right behind every hello, so their answers are there when reload asks.
  private earlyRequests(): PipelinedRequest[] {
    const list: PipelinedRequest[] = [
      { method: "projects.list", params: {} },
      { method: "sessions.list", params: {} },
      { method: "usage.get", params: {} },
      { method: "requests.list", params: {} },
    ];
    const id = this.knownProject();
    if (id !== undefined) list.push({ method: "vcs.repos", params: { projectId: id } }, { method: "vcs.status", params: this.statusParams(id) });
    return list;
  }

  // Reads everything again after a connect (or when the page is shown again).
  async reload(): Promise<void> {
    if (!this.connected) return;
    this.store.set((s) => ({ treeTick: s.treeTick + 1 }));
    this.buffers.recheck();
    const known = this.knownProject();
    let holding = known !== undefined;
    const held: { err: unknown; prefix: string | undefined }[] = [];
    const report: Report = (err, prefix) => {
      if (holding) held.push({ err, prefix });
      else this.background(err, prefix);
    };
    const flush = (keep: (e: unknown) => boolean) => {
      holding = false;
      for (const h of held.splice(0)) if (keep(h.err)) this.background(h.err, h.prefix);
    };
    const entering = known !== undefined ? this.enter(known, report) : Promise.resolve();
    const rest = Promise.all([
      this.checkSignin(),
      this.services.reload(),
      this.deskObj?.onConnect().catch((e) => this.background(e)),
    ]);
    try {
      const r = await this.host.call("projects.list", {});
      const projects = Array.isArray(r?.projects) ? r.projects : [];
      this.store.set({ projects });
      if (known !== undefined && projects.some((p) => p.id === known)) {
        flush(() => true);
        await entering;
      } else {
        await entering.catch(() => {});
        flush((e) => !(e instanceof HostError && e.code === "not_found"));
        const first = projects[0];
        if (first !== undefined) await this.enter(first.id, (e, p) => this.background(e, p));
        else this.leaveProject();
      }
    } catch (e) {
      flush(() => true);
      this.background(e);
    }
    await rest;
  }

  // Re-entered after the page was quiet, and the build check.
  private shownAgain(): void {
    if (this.connected) void this.reload();
    void (this.opts.isOutdated ?? (() => pageOutdated()))().then((out) => {
      if (out) this.say("Quillmere was updated since this page opened. Reload to use the new version.", { label: "Reload", run: () => this.reloadPage() });
    });
    this.showing();
  }

  // ---- sessions ----

  private gone(s: Session): void {
    if (s.termId !== undefined && s.termId !== "") this.deskObj?.dropTerminal(s.termId);
    this.notices.dropSession(s.id);
    this.deskObj?.closeSessionTabs(s.id);
  }

  private sessionChanged(prev: Session | undefined, next: Session): void {
    const st = this.store.get();
    this.notices.sessionChanged(prev, next);
    if (prev !== undefined && prev.termId !== undefined && prev.termId !== "" && prev.termId !== next.termId) this.deskObj?.dropTerminal(prev.termId);
    if (next.projectId === st.projectId && next.checkout === this.checkoutFolder()) {
      const touched = (a?: string[]) => (a ?? []).join("\u0000");
      if (
        prev === undefined ||
        prev.state !== next.state ||
        prev.tool !== next.tool ||
        prev.background !== next.background ||
        touched(prev.filesTouched) !== touched(next.filesTouched)
      )
        this.repoStatus.soon();
    }
  }

  private nameIn(s: Session): string {
    const st = this.store.get();
    const name = sessionName(s);
    if ((st.projects?.length ?? 0) > 1) {
      const p = st.projects?.find((x) => x.id === s.projectId);
      if (p !== undefined) return `${name} in ${p.name}`;
    }
    return name;
  }

  // Sessions on screen, as the desk or the phone reports them.
  onScreen(): string[] {
    if (this.phone && !this.store.get().fullIde) return this.phone.onScreen();
    if (this.deskObj) return this.deskObj.onScreen();
    return this.onScreenIds;
  }

  // Views outside the desk report what they show here; the page calls `showing` after.
  setOnScreen(ids: string[]): void {
    this.onScreenIds = ids;
    this.showing();
  }

  // Tells the host which sessions are on screen, so it does not push for them.
  showing(): void {
    if (!this.connected) return;
    const v = this.visibility();
    const sessions = v.hidden ? [] : this.onScreen();
    const focused = !v.hidden && v.focused && this.has("pushFocus");
    const key = JSON.stringify([sessions, focused]);
    if (key === this.lastShowing) return;
    this.lastShowing = key;
    this.host.call("push.showing", focused ? { sessions, focused: true } : { sessions }).catch(() => {});
  }

  // ---- settings ----

  setNotify(changes: Partial<NotifyChoices>): void {
    const notify = { ...this.store.get().notify, ...changes };
    this.storage.set(KEYS.notify, JSON.stringify(notify));
    this.store.set(notify.inApp ? { notify } : { notify, toast: undefined });
    this.postNotify();
  }

  setScreenReader(on: boolean): void {
    if (on) this.storage.set(KEYS.screenReader, "on");
    else this.storage.remove(KEYS.screenReader);
    this.store.set({ screenReader: on });
  }

  // ---- what's new ----

  private async offerWhatsNew(version: string): Promise<void> {
    const name = releaseName(version);
    if (!/^\d+\.\d+\.\d+$/.test(name)) return;
    const stored = this.storage.get(KEYS.whatsNew);
    if (stored === name) return;
    this.storage.set(KEYS.whatsNew, name);
    if (stored === undefined && !this.hadProjectAtLoad) return;
    await this.loadWhatsNew(true);
  }

  async loadWhatsNew(offer = false): Promise<void> {
    try {
      const w = await this.host.call("app.whatsNew", {});
      if (w.notes !== "") this.store.set({ whatsNew: { version: w.version, notes: w.notes, offered: offer } });
    } catch {
      // nothing to offer
    }
  }

  showWhatsNew(): void {
    this.open({ kind: "whatsNew" });
  }

  dismissWhatsNew(): void {
    const w = this.store.get().whatsNew;
    if (w !== undefined) this.store.set({ whatsNew: { ...w, offered: false } });
  }

  // ---- the window program ----

  // Whether the page runs in the desktop window program.
  get inWindow(): boolean {
    return this.bridge !== undefined;
  }

  private postNotify(): void {
    const n = this.store.get().notify;
    this.bridge?.post(messages.notify(n));
  }

  // The application menu's items come from the shortcut table, which the desk registers.
  setMenuProvider(fn: () => MenuAction[]): void {
    this.menuProvider = fn;
    this.postMenu();
  }

  private postMenu(): void {
    if (this.bridge === undefined || !this.opts.mac || this.menuProvider === undefined) return;
    this.bridge.post(messages.menu(this.menuProvider()));
  }

  // The shortcut table registers how a shortcut's action runs where the focus is.
  setShortcutRunner(fn: (id: string) => void): void {
    this.shortcutRunner = fn;
  }

  // A shortcut asked for by the window program: not while a dialog is open or the link is down.
  runShortcut(id: string): void {
    if (this.store.get().dialog !== undefined || !this.connected) return;
    this.shortcutRunner?.(id);
  }

  // ---- projects and checkouts ----

  private leaveProject(): void {
    this.forecasts.stop();
    this.repoStatus.left();
    this.store.set({ projectId: undefined, repos: undefined, checkout: "", repo: "" });
  }

  private commitReset(projectId: string | undefined, checkout: string, repo: string): Partial<AppState> {
    const draft = projectId === undefined ? undefined : this.storage.get(keyOf.commitDraft(projectId, checkout, repo));
    return {
      commitMessage: draft ?? "",
      unchecked: new Set(),
      ticked: new Set(),
      amending: undefined,
      gitError: undefined,
      pushRejected: undefined,
    };
  }

  // Enters a project (or, for the current one, watches it again).
  private async enter(id: string, report: Report): Promise<void> {
    const st = this.store.get();
    if (id !== st.projectId) {
      const layout = this.deskObj?.layoutOf(id) ?? emptyLayout();
      this.deskObj?.entering(id, layout);
      this.layoutUnread = this.deskObj === undefined;
      this.repoStatus.entered();
      this.store.set({
        projectId: id,
        checkout: "",
        repo: "",
        reviewCheckout: "",
        repos: undefined,
        changesRepo: undefined,
        layout,
        ...this.commitReset(id, "", ""),
        dockTerms: [],
        dockActive: undefined,
      });
      this.storage.set(KEYS.project, id);
    }
    await this.watchProject(report);
  }

  private async watchProject(report: Report): Promise<void> {
    const st = this.store.get();
    const id = st.projectId;
    if (id === undefined) return;
    this.forecasts.start(id);
    await Promise.all([
      this.loadRepos(report).then((ok) => {
        if (!ok) return;
        this.forecasts.start(id);
        return this.repoStatus.refresh(report);
      }),
      this.deskObj?.projectLoads(id, st.checkout).catch((e) => report(e)),
      this.watchOnly
        ? undefined
        : this.host.call("files.watch", { projectId: id, checkout: st.checkout }).then(
            () => {
              this.store.set((s) => ({ treeTick: s.treeTick + 1 }));
              this.buffers.recheck();
            },
            (e) => report(e, "Reload the page to see changes on disk"),
          ),
      this.repoStatus.refresh(report),
    ]);
  }

  async loadRepos(report: Report = (e) => this.background(e)): Promise<boolean> {
    const id = this.store.get().projectId;
    if (id === undefined) return false;
    try {
      const repos = (await this.host.call("vcs.repos", { projectId: id })).repos;
      if (this.store.get().projectId === id) this.store.set({ repos });
      return true;
    } catch (e) {
      report(e);
      return false;
    }
  }

  // Switches to another project; unsaved buffers are offered for saving first.
  switchProject(id: string, then: () => void = () => {}): void {
    if (id === this.store.get().projectId) {
      then();
      return;
    }
    const go = () => {
      this.buffers.forgetAll();
      void this.enter(id, (e, p) => this.background(e, p)).then(then);
    };
    const unsaved = this.buffers.unsaved();
    if (unsaved.length > 0) this.openDialog({ kind: "unsaved", keys: unsaved.map((b) => b.key), then: go });
    else go();
  }

  replaceProject(p: Project): void {
    this.store.set((s) => ({ projects: (s.projects ?? []).map((x) => (x.id === p.id ? p : x)) }));
  }

  async openProject(path: string): Promise<Project | undefined> {
    let p: Project | undefined;
    const ok = await this.attempt(async () => {
      p = await this.openFolder(path);
    });
    return ok ? p : undefined;
  }

  // Opens a folder as a project and switches to it (`then` once entered); a failure is the caller's.
  async openFolder(path: string, then?: () => void): Promise<Project> {
    const p = await this.host.call("projects.open", { path });
    this.store.set((s) => ({ projects: [...(s.projects ?? []).filter((x) => x.id !== p.id), p] }));
    this.switchProject(p.id, then);
    return p;
  }

  // The user opened a session whose project was closed: offer to open the project again.
  private async offerReopen(s: Session): Promise<void> {
    const t = this.store.get().toast;
    if (t !== undefined && (t.sessionId === s.id || t.burst?.includes(s.id))) this.notices.dismiss();
    const away = () => this.say(`Open the project again to reach ${s.name}.`);
    if (this.watchOnly) return away();
    let closed: Project[];
    try {
      closed = (await this.host.call("projects.closed", {})).projects;
    } catch {
      return away(); // a host that cannot list them: the user reopens it from Projects
    }
    const p = closed.find((x) => x.id === s.projectId);
    if (p === undefined) return away();
    this.openDialog({
      kind: "confirm",
      title: `Reopen ${p.name}?`,
      text: `${s.name} runs in a project that was closed. Opening it again brings its sessions back.`,
      facts: [["Folder", p.root]],
      action: "Reopen project",
      busy: "Opening...",
      run: async () => {
        await new Promise<void>((done, fail) => void this.openFolder(p.root, done).catch(fail));
        this.openSession(s.id);
      },
    });
  }

  async renameProject(id: string, name: string): Promise<boolean> {
    return this.attempt(async () => this.replaceProject(await this.host.call("projects.rename", { id, name })));
  }

  async closeProject(id: string): Promise<boolean> {
    const ok = await this.attempt(() => this.host.call("projects.close", { id }));
    if (!ok) return false;
    const rest = (this.store.get().projects ?? []).filter((p) => p.id !== id);
    this.store.set({ projects: rest });
    if (this.store.get().projectId === id) {
      if (rest[0] !== undefined) this.switchProject(rest[0].id);
      else {
        const leave = () => {
          this.buffers.forgetAll();
          this.storage.remove(KEYS.project);
          this.leaveProject();
        };
        const unsaved = this.buffers.unsaved();
        if (unsaved.length > 0) this.openDialog({ kind: "unsaved", keys: unsaved.map((b) => b.key), then: leave });
        else leave();
      }
    }
    return true;
  }

  async reopenProject(root: string): Promise<Project | undefined> {
    return this.openProject(root);
  }

  setCheckout(checkout: string): void {
    const st = this.store.get();
    this.repoStatus.forget();
    this.store.set({ checkout, ...this.commitReset(st.projectId, checkout, st.repo), treeTick: st.treeTick + 1 });
    void this.watchProject((e, p) => this.background(e, p));
  }

  setRepo(repo: string): void {
    const st = this.store.get();
    if (repo === st.repo) return;
    this.repoStatus.forget();
    this.store.set({ repo, ...this.commitReset(st.projectId, st.checkout, repo) });
    void this.repoStatus.refresh();
  }

  setChangesRepo(repo: string | undefined): void {
    this.store.set({ changesRepo: repo });
  }

  // The worktrees of the project are listed again soon (after an action on them).
  readWorktreesAgain(): void {
    const id = this.store.get().projectId;
    if (id !== undefined) this.forecasts.start(id);
  }

  checkoutRemoved(path: string): void {
    if (this.store.get().checkout === path) this.setCheckout("");
  }

  // The commit message of the form; drafts are kept per place while not amending.
  setCommitMessage(text: string): void {
    const st = this.store.get();
    this.store.set({ commitMessage: text });
    if (st.amending || st.projectId === undefined) return;
    const key = keyOf.commitDraft(st.projectId, st.checkout, st.repo);
    if (text.trim() === "") this.storage.remove(key);
    else this.storage.set(key, text);
  }

  // Absolute folder of a repository of the project ("" is the project folder).
  repoFolder(repo: string): string {
    const root = this.project?.root ?? "";
    return repo === "" ? root : `${root.replace(/\/+$/, "")}/${repo}`;
  }

  // The folder the current checkout stands for ("" for the project folder).
  private checkoutFolder(): string {
    return this.store.get().checkout;
  }

  // The checkout git works in: the worktree or scratch folder, else the selected repository of the project folder.
  gitCheckout(): string {
    const st = this.store.get();
    if (st.checkout !== "") return st.checkout;
    return st.repo === "" ? "" : this.repoFolder(st.repo);
  }

  // The repository of the project folder that holds a path (relative to the project).
  repoHolding(path: string): string {
    let best = "";
    for (const r of this.store.get().repos ?? []) {
      if (r.path === "") continue;
      if ((path === r.path || path.startsWith(r.path + "/")) && r.path.length > best.length) best = r.path;
    }
    return best;
  }

  private severalRepos(): boolean {
    return (this.store.get().repos?.length ?? 0) > 1;
  }

  here(): { projectId?: string; checkout: string } {
    const st = this.store.get();
    return st.projectId === undefined ? { checkout: st.checkout } : { projectId: st.projectId, checkout: st.checkout };
  }

  fileRef(path: string): { projectId?: string; checkout: string; path: string } {
    return { ...this.here(), path };
  }

  // A file of the project folder, whatever the current checkout.
  projectFile(path: string): { projectId?: string; checkout: string; path: string } {
    const id = this.store.get().projectId;
    return id === undefined ? { checkout: "", path } : { projectId: id, checkout: "", path };
  }

  // A path of the git checkout as a path of the current checkout (a sub-repository's
  // paths are relative to it, the project's to the project folder).
  gitFile(path: string): string {
    const st = this.store.get();
    return st.checkout === "" && st.repo !== "" ? `${st.repo}/${path}` : path;
  }

  showTeam(): void {
    this.open({ kind: "team" });
  }

  newScratch(): void {
    this.openDialog({ kind: "newScratch" });
  }

  // A scratch file was made: shown in the Files tool and opened.
  scratchMade(path: string): void {
    this.selectInFiles(path, true);
    this.open({ kind: "file", ...this.here(), checkout: "scratch", path });
  }

  // ---- opening ----

  open(tab0: Tab): void {
    let tab = { ...tab0 };
    const st = this.store.get();
    if (tab.kind === "replace") this.store.set({ replaceSearch: { ...tab, kind: "replace" } });
    if (this.deskObj?.showsAsTool(tab)) return;
    if (st.checkout === "" && this.severalRepos()) tab = this.toRepo(tab);
    if (tab.kind === "file" && (tab.checkout ?? "") === "" && typeof tab.path === "string" && this.severalRepos()) {
      const repo = this.repoHolding(tab.path);
      if (st.commitMessage === "" && st.unchecked.size === 0 && st.ticked.size === 0 && repo !== st.repo) this.setRepo(repo);
    }
    // The phone layout, while it is shown, takes what it can show itself; a
    // tab asked for while the desk's code is on its way opens once it attaches.
    if (this.deskObj === undefined) {
      const phone = this.phone !== undefined && !this.store.get().fullIde ? this.phone : undefined;
      if (phone === undefined) this.laterTabs.push(tab);
      else if (tab.kind === "file") phone.openFile(tab);
      else if (tab.kind === "session" && tab.id !== undefined) phone.openSession(tab.id);
      else phone.openTab?.(tab);
      return;
    }
    if (this.phone !== undefined && !this.store.get().fullIde) {
      if (tab.kind === "file") this.phone.openFile(tab);
      else if (tab.kind === "session" && tab.id !== undefined) this.phone.openSession(tab.id);
      else this.phone.openTab?.(tab);
      return;
    }
    this.deskObj.openTab(tab);
  }

  // Tabs that point into git go to the right repository of the project folder.
  private toRepo(tab: Tab): Tab {
    const pathKinds = ["diff", "compareRef", "fileAt", "lineHistory", "conflict"];
    const gitKinds = ["commit", "stashes", "compareTree", "compareCommits", "compareBranches", "review", "merge"];
    if (tab.kind === "compareRef" && typeof tab.top === "string" && tab.top !== "") return tab;
    if (pathKinds.includes(tab.kind) && (tab.checkout ?? "") === "" && typeof tab.path === "string") {
      const repo = this.repoHolding(tab.path);
      if (repo === "") return { ...tab, checkout: this.repoFolder("") };
      return { ...tab, checkout: this.repoFolder(repo), path: tab.path.slice(repo.length + 1) };
    }
    if (tab.kind === "gitLog") {
      if (typeof tab.path !== "string" || tab.path === "") return { ...tab, checkout: this.gitCheckout() };
      const repo = this.repoHolding(tab.path);
      return { ...tab, checkout: this.repoFolder(repo), path: repo === "" ? tab.path : tab.path.slice(repo.length + 1) };
    }
    // A commit of a named repository stays there; others go to the selected one.
    if (gitKinds.includes(tab.kind)) return { ...tab, checkout: typeof tab.checkout === "string" && tab.checkout !== "" ? tab.checkout : this.gitCheckout() };
    return tab;
  }

  openFile(path: string, extra: Partial<Tab> = {}): void {
    this.open({ kind: "file", ...this.fileRef(path), ...extra });
  }

  openSession(id: string): void {
    const st = this.store.get();
    const s = this.sessions.find(id);
    if (s !== undefined && s.projectId !== "" && st.projects !== undefined && !st.projects.some((p) => p.id === s.projectId)) {
      // its project was closed: offered to be opened again first
      void this.offerReopen(s);
      return;
    }
    if (this.phone !== undefined && !st.fullIde) {
      this.phone.openSession(id);
      return;
    }
    this.open({ kind: "session", id });
  }

  selectInFiles(path: string, scratch = false): void {
    this.store.set((s) => ({ selectInFiles: { path, n: (s.selectInFiles?.n ?? 0) + 1, scratch } }));
  }

  showReview(checkout?: string): void {
    if (checkout !== undefined) this.store.set({ reviewCheckout: checkout });
    this.open({ kind: "review" });
  }

  reviewAt(checkout: string): void {
    this.showReview(checkout);
  }

  // Settings at a page; `find` names a setting the page then finds and marks.
  openSettings(page = "general", find?: string): void {
    this.store.set({ settingsPage: page, settingsFind: find });
    this.open({ kind: "settings" });
  }

  private quitAsked = false;

  // Settings at the updates page, with a flag the page takes once.
  askQuit(): void {
    this.quitAsked = true;
    this.openSettings("updates");
  }

  takeQuitAsk(): boolean {
    const q = this.quitAsked;
    this.quitAsked = false;
    return q;
  }

  async openPairing(): Promise<void> {
    try {
      const r = await this.host.call("remote.get", {});
      this.openSettings(isObj(r) && r.enabled === false ? "remote" : "devices");
    } catch {
      this.openSettings("devices");
    }
  }

  // ---- Claude Code ----

  async checkClaude(force = false): Promise<ClaudeStatus | undefined> {
    const id = this.store.get().projectId ?? "";
    if (!force || this.readOnly) {
      const c = this.claudeCache.get(id);
      if (c !== undefined || this.readOnly) {
        this.store.set({ claude: c });
        return c;
      }
    }
    try {
      const c = await this.host.call("claude.status", id === "" ? {} : { projectId: id });
      this.claudeCache.set(id, c);
      this.store.set({ claude: c });
      return c;
    } catch {
      this.claudeCache.delete(id);
      return undefined;
    }
  }

  async signIn(): Promise<void> {
    this.claudeCache.clear();
    this.open({ kind: "signinHelp" });
    this.open({ kind: "signin" });
    if (this.store.get().signinTerm !== undefined || this.readOnly) return;
    await this.attempt(async () => {
      const t = await this.host.call("term.open", { projectId: "", checkout: "", cols: 80, rows: 24 });
      const id = t.id;
      if (id === "") return;
      this.store.set({ signinTerm: id });
      await this.host.call("term.input", { id, data: "claude auth login\r" });
    });
  }

  // The "signin" tab was closed: its terminal goes too.
  signinClosed(): void {
    const id = this.store.get().signinTerm;
    if (id === undefined) return;
    this.store.set({ signinTerm: undefined });
    this.host.call("term.close", { id }).catch(() => {});
  }

  private async checkSignin(): Promise<void> {
    const id = this.store.get().signinTerm;
    if (id === undefined) return;
    try {
      const r = await this.host.call("term.list", { projectId: "" });
      if (!r.terminals.some((t) => t.id === id)) this.store.set({ signinTerm: undefined });
    } catch {
      // kept until the list can be read
    }
  }

  // ---- the desk and the phone ----

  attachDesk(maker: DeskMaker): Desk {
    if (this.deskObj !== undefined) return this.deskObj;
    const desk = maker({
      store: this.store,
      host: this.host,
      link: this.link,
      storage: this.storage,
      buffers: this.buffers,
      readOnly: () => this.readOnly,
      watchOnly: () => this.watchOnly,
      say: (t, a) => this.say(t, a),
      attempt: (w) => this.attempt(w),
      failed: (p, e) => this.failed(p, e),
      here: () => this.here(),
      activeTab: () => {
        const l = this.store.get().layout;
        const g = l.groups[l.focused] ?? l.groups[0];
        return g?.tabs[g.active];
      },
      project: () => this.project,
      open: (t) => this.open(t),
      showDock: (v) => {
        if (v !== undefined) this.store.set({ dockView: v });
      },
      dockTerminal: (id) => this.store.set((s) => ({ dockTerms: [...s.dockTerms.filter((x) => x !== id), id], dockActive: id })),
      replaceProject: (p) => this.replaceProject(p),
      fileRef: (p) => this.fileRef(p),
      tabClosed: (t) => {
        if (t.kind === "signin") this.signinClosed();
      },
      terminalDropped: (id) => this.store.set((s) => ({ dockTerms: s.dockTerms.filter((x) => x !== id), dockActive: s.dockActive === id ? undefined : s.dockActive })),
    });
    this.deskObj = desk;
    const id = this.store.get().projectId;
    if (id !== undefined) {
      // a project entered before the desk's code came gets its stored tabs now
      const stored = this.layoutUnread ? desk.layoutOf(id) : undefined;
      if (stored !== undefined) this.store.set({ layout: stored });
      desk.entering(id, this.store.get().layout);
    }
    this.layoutUnread = false;
    for (const t of this.laterTabs.splice(0)) desk.openTab(t);
    if (this.connected) {
      desk.onConnect().catch((e) => this.background(e));
      if (id !== undefined) desk.projectLoads(id, this.store.get().checkout).catch((e) => this.background(e));
    }
    return desk;
  }

  // The phone layout's handlers while it is shown; undefined when it goes.
  attachPhone(p: Phone | undefined): void {
    this.phone = p;
    this.showing();
  }

  desk(): Desk {
    if (this.deskObj === undefined) throw new Error(DESK_MISSING);
    return this.deskObj;
  }

  get hasDesk(): boolean {
    return this.deskObj !== undefined;
  }

  // The window's size changed.
  setWidth(win: WindowSize): void {
    this.store.set({ width: widthClass(win) });
  }

  // ---- events ----

  private listen(): void {
    const h = this.host;
    const on = this.offs;
    on.push(
      h.on("host.notice", (n) => {
        const { kind, message } = n;
        if (kind === "offline") this.store.set({ relayDown: message === "" ? undefined : message === "refused" ? "refused" : "unreachable" });
        else if (kind === "updateReady") this.say(message);
        else if (kind === "diskFull") this.store.set({ diskFull: message === "" ? undefined : message });
      }),
    );
    on.push(h.on("files.changed", (d) => this.filesChanged(d)));
    on.push(
      h.on("vcs.repos", (d) => {
        if (d.projectId !== this.store.get().projectId) return;
        void this.loadRepos().then((ok) => {
          if (!ok) return;
          void this.repoStatus.refresh();
          const id = this.store.get().projectId;
          if (id !== undefined) this.forecasts.start(id);
        });
      }),
    );
  }

  private filesChanged(d: FilesChanged): void {
    const st = this.store.get();
    if (d.projectId !== st.projectId) return;
    const { paths } = d;
    this.buffers.recheck(paths);
    this.buffers.followMoves(paths);
    this.store.set((s) => ({ treeTick: s.treeTick + 1 }));
  }
}
