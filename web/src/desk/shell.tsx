// The desk shell: what the page shows before the first connection, then the
// toolbar, the banners, the stripes and dock areas around the editor groups,
// floating panes, the status bar and the command box.

import type { JSX } from "preact";
import { useLayoutEffect, useMemo } from "preact/hooks";
import type { Session } from "../proto.gen";
import { isObj } from "../base/json";
import { Button, OwnerButton } from "../ui/button";
import { useClock } from "../ui/clock";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import { openMenu } from "../ui/menu";
import { registerDialog } from "../ui/dialogs";
import { HostBanners, Overlays } from "../app/overlays";
import { Banner } from "../ui/banner";
import { MenuHost } from "../ui/menu";
import { useService } from "../ui/service";
import { DeskContext, useDesk, useDeskSessions, useDeskSettings, useDeskStatus, useLsp } from "./context";
import { DeskCore, type DeskOptions } from "./desk";
import { KeyDispatcher } from "./dispatch";
import { DockArea, DropZone, Floats, Stripe } from "./docks";
import { Groups } from "./groups";
import { Icon, Mark } from "./icons";
import { shortcutLabel } from "./keys";
import { activeTab } from "./layout";
import { trackRegions } from "./regions";
import { quietViewOf, viewOf } from "./loaded";
import type { Slot } from "./registry";

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// The page before it has ever been connected, and whenever it is outdated.
function BeforeDesk(): JSX.Element {
  const model = useModel();
  const conn = useStore((s) => s.conn);
  let title: string;
  let text = "";
  let action: JSX.Element | null = null;
  if (conn.kind === "outdated") {
    title = "Update this page";
    action = <Button label="Reload" variant="primary" onClick={() => location.reload()} />;
  } else if (conn.kind === "unauthorized") {
    title = "Open the address Quillmere printed";
    text = "This page has no valid access token. Open the address printed in the terminal that started Quillmere, or run quillmere with no command to open it.";
  } else if (conn.kind === "disconnected") {
    title = `Cannot reach Quillmere on ${model.machine}. If it was stopped, start it again. Trying again...`;
    action = <Button label="Try again" variant="primary" onClick={() => model.link.retryNow()} />;
  } else title = "Connecting...";
  return (
    <main class="link-state" data-state={conn.kind}>
      <div class="link-card">
        <h1 class="link-brand">Quillmere</h1>
        <p class="link-title" role="status">
          {visible(title)}
        </p>
        {text !== "" && <p class="link-detail">{text}</p>}
        {action}
      </div>
    </main>
  );
}

export function Shell(props: DeskOptions): JSX.Element {
  const model = useModel();
  const { ever, conn } = useStore((s) => ({ ever: s.everConnected, conn: s.conn.kind }));
  const desk = useMemo(() => {
    for (const [kind, view] of props.registry.dialogs()) registerDialog(kind, viewOf(view));
    return model.attachDesk((ctx) => new DeskCore(model, ctx, props)) as DeskCore;
  }, [model]);
  // Keys are heard from the desk's first drawing on: its code may come after
  // the connection, when that drawing already shows the project.
  useLayoutEffect(() => {
    const d = new KeyDispatcher({
      mac: props.mac,
      desktopWindow: props.desktopWindow,
      settings: () => desk.settings(),
      recording: () => model.store.get().recording,
      dialogOpen: () => model.store.get().dialog !== undefined,
      connected: () => model.connected,
      now: () => Date.now(),
      run: (id) => desk.run(id),
      escape: (t) => desk.escape(t),
    });
    const down = (e: KeyboardEvent) => d.keyDown(e);
    const pointer = () => d.pointerDown();
    const focus = () => void desk.status().now();
    window.addEventListener("keydown", down, true);
    window.addEventListener("pointerdown", pointer, true);
    window.addEventListener("focus", focus);
    const untrack = trackRegions();
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("pointerdown", pointer, true);
      window.removeEventListener("focus", focus);
      untrack();
    };
  }, [desk]);
  const outdated = conn === "outdated";
  return (
    <DeskContext.Provider value={desk}>
      {!ever || outdated ? <BeforeDesk /> : <Desk />}
      <Overlays />
      <Parts slot="page" />
      <MenuHost />
    </DeskContext.Provider>
  );
}

function Desk(): JSX.Element {
  const { width, projects, conn } = useStore((s) => ({ width: s.width, projects: s.projects, conn: s.conn.kind }));
  const docks = projects === undefined || projects.length > 0;
  return (
    <div class="desk" data-width={width}>
      <Toolbar />
      <div class="banners-slot">
        <RelayBanner />
        <HostBanners />
      </div>
      <div class="desk-body">
        <Stripe bar="left" />
        <main class="work" data-state={conn}>
          {docks && <DockArea area="left" />}
          <div class="center">
            <Groups />
            {docks && <DockArea area="bottom" />}
          </div>
          {docks && <DockArea area="right" />}
        </main>
        <Stripe bar="right" />
      </div>
      <StatusBar />
      <Floats />
      <DropZone />
      <Parts slot="desk" />
    </div>
  );
}

// The parts the features registered for a slot, each while its condition holds.
function Parts({ slot }: { slot: Slot }): JSX.Element {
  const desk = useDesk();
  const parts = desk.o.registry.parts(slot);
  const on = useStore((s) => parts.map((p) => p.when === undefined || p.when(s)).join());
  const shown = on.split(",");
  return (
    <>
      {parts.map((p, i) => {
        if (shown[i] !== "true") return null;
        const V = quietViewOf(p.view);
        return <V key={i} />;
      })}
    </>
  );
}

// ---- toolbar ----

function Toolbar(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const st = { ...useStore((s) => ({ projects: s.projects, projectId: s.projectId, conn: s.conn.kind, checkout: s.checkout })), sessions: useDeskSessions() };
  const status = useDeskStatus();
  const settings = useDeskSettings();
  const project = model.project;
  const keys = shortcutLabel("commandBox", settings, desk.o.mac);
  const projectMenu = (anchor: Element) =>
    openMenu({
      anchor,
      label: "Projects",
      items: [
        ...(st.projects ?? []).map((p) => {
          const live = (st.sessions ?? []).filter((s) => s.projectId === p.id && s.state !== "exited").length;
          return { label: p.name, hint: p.id === st.projectId ? "current" : live > 0 ? String(live) : "", run: () => model.switchProject(p.id) };
        }),
        { label: "Projects", separated: true, run: () => model.open({ kind: "projects" }) },
        { label: "Team and roles", run: () => model.showTeam() },
        { label: "Claude and API keys", run: () => model.openSettings("claude") },
      ],
    });
  const branch = branchOf(status);
  const root = project?.root ?? "";
  const branchMenu = (anchor: Element) => {
    const folders = [...new Set((st.sessions ?? []).filter((s) => s.projectId === st.projectId && s.checkout !== "" && s.checkout !== root).map((s) => s.checkout))];
    // Switching, creating and merging branches start here, from the name shown.
    openMenu({
      anchor,
      label: `Branch ${branch}`,
      items: [
        { label: "Branches...", owner: true, run: () => model.openDialog({ kind: "branches" }) },
        { label: `${project?.name ?? "Project"} (project folder)`, separated: true, ...(st.checkout === "" ? { hint: "current" } : {}), run: () => model.setCheckout("") },
        { label: "Worktrees", run: () => desk.panes.show("trees") },
        ...folders.map((f) => ({ label: f.split("/").at(-1) ?? f, ...(st.checkout === f ? { hint: "current" } : {}), run: () => model.setCheckout(f) })),
      ],
    });
  };
  return (
    <header class="toolbar" data-region="toolbar">
      <Mark />
      <h1 class="sr-only">Quillmere</h1>
      <button type="button" class="chip-button" aria-haspopup="menu" onClick={(e) => projectMenu(e.currentTarget as Element)}>
        <span class="chip-text">{visible(project?.name ?? "No project")}</span>
        <Icon name="chevron" size={14} />
      </button>
      {branch !== undefined && (
        <button type="button" class="chip-button is-branch" aria-haspopup="menu" aria-label={`Branch ${branch}`} onClick={(e) => branchMenu(e.currentTarget as Element)}>
          <Icon name="branch" size={14} />
          <span class="chip-text">{visible(branch)}</span>
          <Icon name="chevron" size={14} />
        </button>
      )}
      <div class="toolbar-middle">
        <button type="button" class="search-field" onClick={() => desk.openCommand({ chip: "Everything" })}>
          <Icon name="search" size={14} />
          <span class="search-placeholder">Go to file, symbol, session or action</span>
          {keys !== undefined && <kbd class="search-keys">{keys}</kbd>}
        </button>
      </div>
      {project !== undefined && <OwnerButton small variant="primary" label="+ New session" class="toolbar-new" onClick={() => model.open({ kind: "newSession" })} />}
    </header>
  );
}

function branchOf(status: unknown): string | undefined {
  if (!isObj(status) || !isObj(status.checkout)) return undefined;
  const b = status.checkout.branch;
  if (typeof b === "string" && b !== "") return b;
  const head = typeof status.head === "string" ? status.head : "";
  return head !== "" ? head.slice(0, 8) : undefined;
}

// ---- relay banner ----

function RelayBanner(): JSX.Element | null {
  const model = useModel();
  const down = useStore((s) => s.relayDown);
  if (down === undefined) return null;
  if (down === "refused")
    return (
      <Banner
        tone="warning"
        title={`Sign in again to reach ${model.machine} from your devices`}
        actions={
          <OwnerButton
            small
            label="Sign in again"
            busyLabel="Signing in..."
            onClick={async () => {
              if (await model.attempt(() => model.host.call("remote.set", { enabled: true }))) model.openSettings("remote");
            }}
          />
        }
      >
        Your paired devices connect again once you have signed in.
      </Banner>
    );
  return (
    <Banner
      tone="warning"
      title={`${model.machine} cannot reach the relay`}
      actions={
        <Button
          small
          label="Try again"
          busyLabel="Trying again..."
          onClick={() => Promise.all([model.attempt(() => model.host.call("remote.retry", {})), new Promise((r) => setTimeout(r, 3000))])}
        />
      }
    >
      Other devices cannot connect. Trying again.
    </Banner>
  );
}

// ---- status bar ----

function overlapCount(sessions: readonly Session[]): number {
  const by = new Map<string, Map<string, number>>();
  for (const s of sessions) {
    if (s.state === "exited" || s.filesTouched === undefined) continue;
    const k = `${s.projectId}\u0000${s.checkout}`;
    const files = by.get(k) ?? new Map<string, number>();
    for (const f of new Set(s.filesTouched)) files.set(f, (files.get(f) ?? 0) + 1);
    by.set(k, files);
  }
  let n = 0;
  for (const files of by.values()) for (const c of files.values()) if (c > 1) n++;
  return n;
}

function timeOf(ms: number | undefined): string {
  if (ms === undefined) return "";
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

function StatusBar(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const st = {
    ...useStore((s) => ({
      conn: s.conn,
      width: s.width,
      relayDown: s.relayDown,
      cursor: s.cursor,
      layout: s.layout,
      fullIde: s.fullIde,
    })),
    sessions: useDeskSessions(),
  };
  const forecast = useService(desk.o.registry.sourceOf("forecast"), (s) => s.forecast);
  useDeskStatus(); // drawn again as the status changes: its conflicts are counted
  const failed = useLsp((l) => l.failed());
  const errors = useLsp((l) => l.errorCounts());
  useClock(false, 60_000);
  if (st.conn.kind !== "connected")
    return (
      <footer class="statusbar" data-region="status">
        <span class="status-item is-warn">Disconnected</span>
        {st.conn.kind === "disconnected" && st.conn.lastSeen !== undefined && <span class="status-item">{`last seen ${timeOf(st.conn.lastSeen)}`}</span>}
      </footer>
    );
  const small = st.width === "narrow" || st.width === "phone";
  const sessions = st.sessions ?? [];
  const waiting = desk.sessions().waiting();
  const onScreen = new Set(desk.onScreen());
  const firstOff = waiting.find((s) => !onScreen.has(s.id));
  const overlaps = overlapCount(sessions);
  const predicted = (forecast?.overlaps ?? []).filter((o) => (o.conflicts ?? []).length > 0).length;
  const running = new Set(sessions.filter((s) => s.state !== "exited").map((s) => s.checkout));
  const idle = (forecast?.worktrees ?? []).filter((w) => w.made && !w.main && !w.prunable && !running.has(w.path)).length;
  const conflicts = desk.status().conflicted().length;
  const working = sessions.filter((s) => s.state === "working").length;
  const tab = activeTab(st.layout);
  const item = (label: string, run?: () => void, tip?: string, cls = "") =>
    run !== undefined ? (
      <button type="button" class={`status-item status-button${cls}`} title={tip} onClick={run}>
        {visible(label)}
      </button>
    ) : (
      <span class={`status-item${cls}`} title={tip}>
        {visible(label)}
      </span>
    );
  const cur = st.cursor;
  return (
    <footer class="statusbar" data-region="status">
      <span class="sr-only" role="status" aria-live="polite">
        {waiting.length > 0 ? `${plural(waiting.length, "session")} waiting` : ""}
      </span>
      {st.width === "phone" && st.fullIde && item("Phone layout", () => model.store.set({ fullIde: false }))}
      {st.relayDown !== undefined && item(st.relayDown === "refused" ? "Relay refused" : "Relay offline", undefined, undefined, " is-warn")}
      {firstOff !== undefined && st.width !== "medium" && !small && item(`${firstOff.name} is waiting`, () => model.openSession(firstOff.id), undefined, " is-waiting")}
      {waiting.length > 0 && item(`${plural(waiting.length, "session")} waiting`, () => desk.panes.show("needs"), undefined, " is-waiting")}
      {!small && overlaps > 0 && item(plural(overlaps, "overlap warning"), () => desk.panes.show("trees"), undefined, " is-warn")}
      {!small && predicted > 0 && item(plural(predicted, "predicted conflict"), () => desk.panes.show("trees"), "Working trees whose work git predicts will conflict when merged. Opens Worktrees.", " is-warn")}
      {!small &&
        idle > 0 &&
        !model.watchOnly &&
        item(idle === 1 ? "1 worktree with no session" : `${idle} worktrees with no session`, () => desk.panes.show("trees"), "Worktrees Quillmere made that no session runs in: merge, remove or discard each. Opens Worktrees.")}
      {conflicts > 0 && item(plural(conflicts, "merge conflict"), () => desk.panes.show("changes"), undefined, " is-danger")}
      {!small && working > 0 && item(`${working} working`)}
      <span class="status-spacer" />
      {model.watchOnly && item("Watch only")}
      {failed.map((s) => (
        <button
          type="button"
          key={s.language}
          class="status-item status-button is-danger"
          title={s.message}
          onClick={() => {
            const here = model.here();
            if (here.projectId !== undefined) void model.attempt(() => model.host.call("lsp.restart", { projectId: here.projectId!, checkout: here.checkout, language: s.language }));
          }}
        >
          {visible(`${s.server} stopped. Restart`)}
        </button>
      ))}
      {errors.map((e) => (
        <button type="button" key={e.language} class="status-item status-button is-danger" onClick={() => desk.panes.toggleView("problems")}>
          {visible(`${e.language}: ${plural(e.count, "error")}`)}
        </button>
      ))}
      <Parts slot="status" />
      <button type="button" class="status-item status-button" aria-label="Notifications" title="Notifications" onClick={() => model.openDialog({ kind: "notifications" })}>
        <Icon name="bell" size={14} />
      </button>
      {!small &&
        tab?.kind === "file" &&
        item(
          `Ln ${cur?.line ?? (typeof tab.line === "number" ? tab.line : 1)}, Col ${cur?.col ?? (typeof tab.col === "number" ? tab.col : 1)}${cur !== undefined && cur.selected > 0 ? ` (${cur.selected} chars)` : ""}`,
          () => desk.openCommand({ chip: "Everything", query: ":" }),
        )}
      {tab?.kind === "file" && (st.width === "full" || st.width === "wide") && item("UTF-8")}
      {!small && item(model.machine, undefined, undefined, " is-machine")}
    </footer>
  );
}
