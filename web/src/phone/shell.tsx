// The phone layout: one column of a status strip, a head with the back button
// and the title, the body, and a bar of five tabs. It installs its handlers on
// the app model while it is shown, keeps the navigation tied to the browser's
// history, and opens what needs the user when the page came from a notification.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Session } from "../proto.gen";
import { useModel, useStore } from "../app/context";
import { Sessions } from "../sessions/service";
import { Announcer, HostBanners, ToastView } from "../app/overlays";
import { DialogHost, registerDialog } from "../ui/dialogs";
import { Button } from "../ui/button";
import { Dialog, DialogButtons } from "../ui/dialog";
import { FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { lazyView } from "../ui/lazy";
import { useService } from "../ui/service";
import { useSelected } from "../ui/context";
import { storeToken, tokenOfAddress } from "../link/token";
import { Requests } from "../sessions/requests";
import { Team } from "../team/store";
import { RepoStatus } from "../git/repostatus";
import { PhoneContext, type Phone, type PhoneOps, useNav, usePhone } from "./context";
import { browserHistory, PhoneNav, type Screen, TABS } from "./nav";
import { CONNECTING_AFTER_MS, decideOpening, DIALOGS_AFTER_MS, lastSeen, sameFolder, stripText, waitingCount } from "./rules";
import { SessionList } from "./list";
import { TeamAsks } from "../team/askwatch";
import { SessionScreen } from "./screen";
import { whenTapped } from "../notify/worker";
import "./phone.css";

const More = lazyView(() => import("./more"), (m) => m.More);
const WhatsNew = lazyView(() => import("./more"), (m) => m.WhatsNewScreen);
const RunsOnPage = lazyView(() => import("./team"), (m) => m.RunsOn);
const TeamPage = lazyView(() => import("./team"), (m) => m.PhoneTeam);
const Branch = lazyView(() => import("./branch"), (m) => m.Branch);
const Conversation = lazyView(() => import("./branch"), (m) => m.ConversationScreen);
const WhatsNewOffer = lazyView(() => import("../settings/offer"), (m) => m.WhatsNewOffer, "");
const Cards = lazyView(() => import("./screen"), (m) => m.CardsScreen);
const ReviewTab = lazyView(() => import("./tabs"), (m) => m.ReviewTab, "Loading changes...");
const FilesTab = lazyView(() => import("./tabs"), (m) => m.FilesTab);
const StartTab = lazyView(() => import("./tabs"), (m) => m.StartTab);

// The desk's dialogs the phone can open too.
const asks = () => import("../team/asks");
registerDialog("teamAsk", lazyView(asks, (m) => m.AskDialog, ""));
registerDialog("roleEdit", lazyView(() => import("../team/roles"), (m) => m.RoleEditor, ""));

export interface PhoneShellProps {
  fromPush: boolean;
  bandAfter: number;
}

// Typing: on a touch device, the focus in a text field that takes input.
const NOT_TEXT = new Set(["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"]);
export function takesText(el: Element | null): boolean {
  if (el === null) return false;
  if (el instanceof HTMLTextAreaElement) return !el.readOnly;
  if (el instanceof HTMLInputElement) return !el.readOnly && !NOT_TEXT.has(el.type);
  return (el as HTMLElement).isContentEditable === true;
}

export function PhoneShell(props: PhoneShellProps): JSX.Element {
  const model = useModel();
  const phone = useMemo<Phone>(() => {
    const nav = new PhoneNav(browserHistory(history, window));
    const switchTo = (s: Session) => {
      const st = model.store.get();
      if (s.projectId !== "" && s.projectId !== st.projectId && (st.projects ?? []).some((p) => p.id === s.projectId)) void model.switchProject(s.projectId);
    };
    const find = (id: string) => model.services.get(Sessions).store.get().sessions?.find((s) => s.id === id);
    const hasOpenRequests = (id: string) => model.services.get(Requests).store.get().requests.some((r) => r.sessionId === id && r.outcome === "open");
    const ops: PhoneOps = {
      openSession(id) {
        const s = find(id);
        if (s === undefined) return;
        switchTo(s);
        nav.open({ kind: "session", sessionId: id, cards: hasOpenRequests(id) }, "sessions");
      },
      openBranch(id, worktrees, worktree) {
        const s = find(id);
        if (s === undefined) return;
        switchTo(s);
        const list = worktrees !== undefined && worktrees.length > 0 ? [...worktrees] : undefined;
        nav.open({ kind: "branch", sessionId: id, ...(list !== undefined ? { worktrees: list, worktree: worktree ?? list[0] } : {}) }, "sessions");
      },
      openTeam() {
        nav.open({ kind: "team" }, "sessions");
      },
      reviewSession(s, file) {
        model.store.set({ reviewCheckout: s.checkout });
        const root = model.store.get().projects?.find((p) => p.id === s.projectId)?.root ?? "";
        const base = s.checkout !== "" ? s.checkout : root;
        const rel = file === undefined ? undefined : base !== "" && file.startsWith(`${base}/`) ? file.slice(base.length + 1) : file;
        // A worktree of its own also has its branch diff opened among the merges.
        const tree = s.checkout !== "" && !sameFolder(s.checkout, root) ? s.checkout : undefined;
        nav.tab("review", { ...(rel !== undefined ? { reviewFile: rel } : {}), ...(tree !== undefined ? { focusReview: tree } : {}) });
      },
      openFile(path, line, checkout) {
        nav.open({ kind: "file", path, ...(line !== undefined ? { line } : {}), checkout: checkout ?? model.store.get().checkout }, "files");
      },
    };
    return { nav, ops };
  }, [model]);
  const { nav, ops } = phone;

  // The app model's hooks, for the shell's lifetime.
  useEffect(() => {
    model.attachPhone({
      openSession: (id) => ops.openSession(id),
      openFile: (t) => {
        if (phone.stack !== undefined) return phone.stack(t);
        ops.openFile(String(t.path ?? ""), typeof t.line === "number" ? t.line : undefined, typeof t.checkout === "string" ? t.checkout : undefined);
      },
      openTab: (t) => {
        if (phone.stack !== undefined) phone.stack(t);
        else if (t.kind === "whatsNew") nav.open({ kind: "whatsNew" }, "more");
        else if (t.kind === "team") ops.openTeam();
        else if (t.kind === "review") nav.tab("review");
      },
      onScreen: () => {
        const s = nav.store.get().screen;
        return s?.kind === "session" ? [s.sessionId] : [];
      },
    });
    const off = nav.store.subscribe(() => model.showing());
    return () => {
      off();
      model.attachPhone(undefined);
      nav.dispose();
    };
  }, [model, nav]);

  // Focus back on the row a screen was opened from, when nothing else has it.
  useEffect(() => {
    nav.restoreFocus = (key) =>
      requestAnimationFrame(() => {
        const a = document.activeElement;
        const lost = a === null || a === document.body || (a as HTMLButtonElement).disabled === true || !a.isConnected;
        if (!lost) return;
        const el = key !== undefined ? document.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(key)}"]`) : null;
        (el ?? document.querySelector<HTMLElement>(".phone-title"))?.focus();
      });
    const down = (e: Event) => {
      const el = (e.target as Element | null)?.closest?.("[data-focus-key]");
      nav.tapped(el?.getAttribute("data-focus-key") ?? undefined);
    };
    window.addEventListener("pointerdown", down, true);
    window.addEventListener("keydown", down, true);
    return () => {
      window.removeEventListener("pointerdown", down, true);
      window.removeEventListener("keydown", down, true);
    };
  }, [nav]);

  // Screens whose session is gone close; a file screen closes with its project.
  const { sessions, projectId } = { ...useStore((s) => ({ projectId: s.projectId })), sessions: useService(Sessions, (s) => s.sessions) };
  const screen = useSelected(nav.store, (s) => s.screen);
  const project0 = useRef(projectId);
  useEffect(() => {
    if (screen === undefined) return;
    if ((screen.kind === "session" || screen.kind === "branch") && sessions !== undefined && !sessions.some((s) => s.id === screen.sessionId)) nav.close();
  }, [sessions, screen]);
  useEffect(() => {
    if (project0.current !== projectId && screen?.kind === "file") nav.close();
    project0.current = projectId;
  }, [projectId]);
  // A toast about the open session goes.
  const toast = useStore((s) => s.toast);
  useEffect(() => {
    if (screen?.kind === "session" && toast?.sessionId === screen.sessionId) model.store.set({ toast: undefined });
  }, [toast, screen]);

  useNotificationOpening(props.fromPush, phone);
  useEffect(() => {
    // the dialogs' and toasts' code, fetched once the shell stands
    const t = setTimeout(() => void asks().catch(() => {}), DIALOGS_AFTER_MS);
    return () => clearTimeout(t);
  }, []);

  return (
    <PhoneContext.Provider value={phone}>
      <Frame bandAfter={props.bandAfter} />
    </PhoneContext.Provider>
  );
}

// A tap on a notification (from the address or the service worker) opens what
// needs the user, once the sessions and the requests are read.
function useNotificationOpening(fromPush: boolean, phone: Phone): void {
  const model = useModel();
  const [pending, setPending] = useState(fromPush);
  useEffect(() => whenTapped(() => setPending(true)), []);
  const sessions = useService(Sessions, (s) => s.sessions);
  const read = useService(Requests, (s) => s.read);
  const team = useService(Team, (s) => s.team);
  useEffect(() => {
    if (!pending || sessions === undefined || !read) return;
    setPending(false);
    const decide = (devices: Parameters<typeof decideOpening>[0]) => {
      const all = model.services.get(Sessions).store.get().sessions ?? [];
      const finished = new Set((team?.helpers ?? []).filter((h) => h.finished).map((h) => h.sessionId));
      const o = decideOpening(devices, all, finished, Date.now());
      const { nav, ops } = phone;
      if (o.kind === "more") nav.tab("more");
      else if (o.kind === "session") ops.openSession(o.id);
      else if (o.kind === "branch") ops.openBranch(o.id, all.find((s) => s.id === o.id)?.worktrees);
      else if (o.kind === "team") ops.openTeam();
      else nav.tab("sessions");
    };
    model.host.call("devices.list", {}).then(
      (r) => decide(r.devices),
      () => decide(undefined),
    );
  }, [pending, sessions, read]);
}

// ---- the frame ----

function Frame({ bandAfter }: { bandAfter: number }): JSX.Element {
  const model = useModel();
  const { conn, ever, offered } = useStore((s) => ({ conn: s.conn, ever: s.everConnected, offered: s.whatsNew?.offered === true }));
  const [offline, setOffline] = useState(conn.kind === "disconnected");
  const [lost, setLost] = useState(false);
  const [back, setBack] = useState("");
  const seen = useRef<number | undefined>(undefined);
  if (conn.kind === "disconnected" && conn.lastSeen !== undefined) seen.current = conn.lastSeen;
  useEffect(() => {
    if (conn.kind === "disconnected") {
      setOffline(true);
      setBack("");
    } else if (conn.kind !== "connecting") {
      if (offline && conn.kind === "connected") setBack(`Connected to ${model.machine} again.`);
      setOffline(false);
    }
  }, [conn.kind]);
  useEffect(() => {
    if (!offline || !ever) {
      setLost(false);
      return;
    }
    const t = setTimeout(() => setLost(true), bandAfter);
    return () => clearTimeout(t);
  }, [offline, ever]);
  const typing = useTyping();
  useViewport();
  return (
    <div class={`phone${typing ? " is-typing" : ""}`} data-typing={typing ? "" : undefined}>
      <StatusStrip offline={offline} />
      <Head />
      {lost && <LostPage overlay seen={seen.current} />}
      <HostBanners />
      <div class="sr-only" role="status" aria-live="polite">
        {back}
      </div>
      <main class="phone-body">
        <Body offline={offline} seen={seen.current} />
      </main>
      <DialogHost />
      <Announcer />
      <TeamAsks />
      {offered && <WhatsNewOffer />}
      <ToastView />
      {!typing && <TabBar />}
    </div>
  );
}

function useTyping(): boolean {
  const [typing, setTyping] = useState(false);
  useEffect(() => {
    const coarse = () => window.matchMedia?.("(pointer: coarse)").matches ?? false;
    const check = () => {
      const on = coarse() && takesText(document.activeElement);
      setTyping(on);
      if (on) document.activeElement?.scrollIntoView({ block: "nearest" });
    };
    // on leaving, the focus lands after focusout: look once it has
    const later = () => setTimeout(check, 0);
    document.addEventListener("focusin", check);
    document.addEventListener("focusout", later);
    return () => {
      document.removeEventListener("focusin", check);
      document.removeEventListener("focusout", later);
    };
  }, []);
  return typing;
}

// The frame follows the visual viewport, so the on-screen keyboard shrinks the page.
function useViewport(): void {
  useEffect(() => {
    const vv = window.visualViewport;
    if (vv === null || vv === undefined) return;
    const root = document.documentElement;
    const fit = () => {
      root.style.setProperty("--phone-height", `${vv.height}px`);
      root.style.setProperty("--phone-top", `${vv.offsetTop}px`);
      const a = document.activeElement;
      if (takesText(a)) a?.scrollIntoView({ block: "nearest" });
    };
    fit();
    vv.addEventListener("resize", fit);
    vv.addEventListener("scroll", fit);
    return () => {
      vv.removeEventListener("resize", fit);
      vv.removeEventListener("scroll", fit);
    };
  }, []);
}

function StatusStrip({ offline }: { offline: boolean }): JSX.Element {
  return (
    <div class={`phone-strip${offline ? " is-offline" : ""}`} role="status" aria-live="polite">
      {stripText(offline, location.hostname)}
    </div>
  );
}

function titleOf(model: ReturnType<typeof useModel>, screen: Screen | undefined, tab: string, ever: boolean, sessions: readonly Session[] | undefined, statusFolder: string | undefined): string {
  if (!ever) return model.machine;
  const name = (id: string) => sessions?.find((s) => s.id === id)?.name;
  if (screen?.kind === "session") {
    const n = name(screen.sessionId);
    if (n !== undefined) return n;
  }
  if (screen?.kind === "branch") {
    const n = name(screen.sessionId);
    if (n !== undefined) return `${n} on its branch`;
  }
  if (screen?.kind === "file") return screen.path.split("/").pop() ?? screen.path;
  if (screen?.kind === "conversation") return screen.title;
  if (screen?.kind === "team") return "Team";
  if (screen?.kind === "whatsNew") return "What's new";
  if (screen?.kind === "runsOn") return "Runs on";
  if (tab === "sessions") return model.machine;
  if (tab === "review") return statusFolder ?? model.project?.name ?? "Review";
  return TABS.find(([t]) => t === tab)?.[1] ?? "";
}

function Head(): JSX.Element {
  const model = useModel();
  const { nav } = usePhone();
  const { screen, tab } = useNav((s) => ({ screen: s.screen, tab: s.tab }));
  const { ever, sessions } = { ...useStore((s) => ({ ever: s.everConnected })), sessions: useService(Sessions, (s) => s.sessions) };
  const status = useService(RepoStatus, (s) => s.status);
  const folder = status !== undefined && status !== "nogit" && status.checkout.path !== "" ? status.checkout.path.replace(/\/+$/, "").split("/").pop() : undefined;
  const title = titleOf(model, screen, tab, ever, sessions, folder);
  const s = screen?.kind === "session" ? sessions?.find((x) => x.id === screen.sessionId) : undefined;
  const provider = s?.provider !== undefined && s.provider !== "" && s.provider !== "anthropic" ? s.provider : undefined;
  return (
    <header class="phone-head">
      {screen === undefined ? (
        <svg class="mark" width="22" height="22" viewBox="0 0 64 64" aria-hidden="true" focusable="false">
          <circle cx="31" cy="30" r="16" fill="none" stroke="var(--accent)" stroke-width="7" />
          <path d="M39 39 L50 50" stroke="var(--accent)" stroke-width="7" stroke-linecap="round" />
        </svg>
      ) : (
        <button type="button" class="phone-back" onClick={() => nav.close()}>
          <span aria-hidden="true">‹ </span>Back
        </button>
      )}
      <h1 class="phone-title" tabIndex={-1}>
        {visible(title)}
      </h1>
      {provider !== undefined && <span class="phone-provider">{visible(provider)}</span>}
    </header>
  );
}

function TabBar(): JSX.Element {
  const { nav } = usePhone();
  const tab = useNav((s) => s.tab);
  const waiting = useService(Sessions, (s) => waitingCount(s.sessions ?? []));
  return (
    <nav class="phone-tabs" aria-label="Sections">
      {TABS.map(([t, label]) => (
        <button key={t} type="button" class={`phone-tab${t === tab ? " is-current" : ""}`} aria-current={t === tab ? "page" : undefined} onClick={() => nav.tab(t)}>
          {label}
          {t === "sessions" && waiting > 0 && <span class="phone-waiting">{` ${waiting} waiting`}</span>}
        </button>
      ))}
    </nav>
  );
}

// ---- the body ----

function Body({ offline, seen }: { offline: boolean; seen: number | undefined }): JSX.Element {
  const model = useModel();
  const { nav } = usePhone();
  const { conn, ever } = useStore((s) => ({ conn: s.conn.kind, ever: s.everConnected }));
  const { tab, screen } = useNav((s) => ({ tab: s.tab, screen: s.screen }));
  if (conn === "outdated") return <OutdatedPage />;
  if (conn === "unauthorized") return <UnauthorizedPage />;
  if (offline && !ever) return <LostPage seen={seen} />;
  if (!ever) return <ConnectingPage />;
  if (screen?.kind === "session" && screen.cards) return <Cards sessionId={screen.sessionId} />;
  if (screen?.kind === "session") return <SessionScreen sessionId={screen.sessionId} />;
  if (screen?.kind === "file" || (screen === undefined && tab === "files")) return <FilesTab />;
  if (screen?.kind === "branch") return <Branch />;
  if (screen?.kind === "team") return <TeamPage />;
  if (screen?.kind === "runsOn") return <RunsOnPage />;
  if (screen === undefined && tab === "sessions") return <SessionList />;
  if (screen?.kind === "conversation" && !model.watchOnly) return <Conversation />;
  if (screen === undefined && tab === "start") return <StartTab />;
  if (screen === undefined && tab === "review") return <ReviewTab />;
  if (screen?.kind === "whatsNew") return <WhatsNew />;
  void nav;
  return <More />;
}

function OutdatedPage(): JSX.Element {
  const model = useModel();
  const m = model.machine;
  return (
    <div class="phone-page">
      <h2>Update this page</h2>
      <p>{visible(`This page and ${m} run different versions of Quillmere. Reload the page. If that does not help, update Quillmere on ${m}.`)}</p>
      <Button label="Reload" variant="primary" onClick={() => location.reload()} />
    </div>
  );
}

function UnauthorizedPage(): JSX.Element {
  const model = useModel();
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | undefined>(undefined);
  const connect = (e: Event) => {
    e.preventDefault();
    // only an address of this page's own origin with a token; nothing else is stored or followed
    const token = tokenOfAddress(address, location.origin);
    if (token === undefined) {
      setError(`Paste the full address, starting ${location.origin}/. If the address has changed, copy your unsaved text first.`);
      return;
    }
    setError(undefined);
    storeToken(sessionStorage, token);
    model.link.retryNow();
  };
  return (
    <form class="phone-page" onSubmit={connect}>
      <h2>This page's access token no longer works</h2>
      <p>Paste the new address Quillmere printed on the machine, or run quillmere there with no command.</p>
      <label class="field">
        <span class="field-label">New address</span>
        <input
          class="input"
          value={address}
          autoComplete="off"
          spellcheck={false}
          aria-invalid={error !== undefined ? "true" : undefined}
          aria-describedby={error !== undefined ? "phone-address-error" : undefined}
          onInput={(e) => setAddress((e.target as HTMLInputElement).value)}
        />
      </label>
      <FieldError id="phone-address-error" text={error} />
      <Button label="Connect" variant="primary" submit />
    </form>
  );
}

function ConnectingPage(): JSX.Element {
  const model = useModel();
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setSlow(true), CONNECTING_AFTER_MS);
    return () => clearTimeout(t);
  }, []);
  const m = model.machine;
  return (
    <div class="phone-page" role="status">
      <p>{visible(`Connecting to ${m}...`)}</p>
      {slow && (
        <>
          <p>{visible(`This is taking longer than usual. Check that Quillmere is running on ${m} and that it is online.`)}</p>
          <Button label="Try again" variant="primary" onClick={() => model.link.retryNow()} />
        </>
      )}
    </div>
  );
}

function LostPage({ overlay = false, seen }: { overlay?: boolean; seen: number | undefined }): JSX.Element {
  const model = useModel();
  const connecting = useStore((s) => s.conn.kind === "connecting");
  const title = visible(`Cannot reach ${model.machine}`);
  const text = `${lastSeen(seen, Date.now())}Check that it is on, awake and online. Still trying.${overlay ? " What is on screen is as it was when the connection dropped." : ""}`;
  const retry = <Button label="Try again" variant="primary" busy={connecting} busyLabel="Trying..." onClick={() => model.link.retryNow()} />;
  if (overlay)
    return (
      <Dialog title={title} describedBy="phone-lost-text">
        <div class="dialog-body">
          <p id="phone-lost-text" class="dialog-text">
            {text}
          </p>
        </div>
        <DialogButtons>{retry}</DialogButtons>
      </Dialog>
    );
  return (
    <div class="phone-page">
      <h2>{title}</h2>
      <p>{text}</p>
      {retry}
    </div>
  );
}
