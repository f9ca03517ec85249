// The page until the desk shell takes over: the connection's state before the
// first connect, then a plain frame with the host-wide banners. Every overlay
// (toast, dialogs, menus, the lost-connection dialog) is drawn above it.

import type { JSX } from "preact";
import type { LinkState } from "../link/link";
import { Button } from "../ui/button";
import { useClock } from "../ui/clock";
import { useModel, useStore } from "../ui/context";
import { visible } from "../ui/escape";
import { MenuHost } from "../ui/menu";
import { HostBanners, Overlays } from "../ui/overlays";

function describe(s: LinkState, ever: boolean, now: number): { title: string; detail: string } {
  switch (s.kind) {
    case "connecting":
      return { title: "Connecting...", detail: s.attempt > 0 ? `Attempt ${s.attempt + 1}` : "" };
    case "connected":
      return { title: `Connected to ${s.hello.machine}`, detail: `Quillmere ${s.hello.version} · ${s.hello.role === "owner" ? "Owner" : "Watch only"}` };
    case "disconnected": {
      const secs = Math.max(0, Math.ceil((s.retryAt - now) / 1000));
      return { title: ever ? "Not connected" : "Connecting...", detail: secs > 0 ? `Trying again in ${secs} s` : "Trying again..." };
    }
    case "unauthorized":
      return {
        title: "This page has no access",
        detail: "Open the address with its token that quillmere printed, or run quillmere with no command.",
      };
    case "outdated":
      return { title: "This page is out of date", detail: "Reload the page to update it." };
  }
}

export function Shell(): JSX.Element {
  const model = useModel();
  const { conn, ever, projects, projectId } = useStore((s) => ({ conn: s.conn, ever: s.everConnected, projects: s.projects, projectId: s.projectId }));
  const now = useClock(conn.kind === "disconnected", 1000);
  const { title, detail } = describe(conn, ever, now);
  const canRetry = !ever && (conn.kind === "disconnected" || conn.kind === "unauthorized");
  const project = projects?.find((p) => p.id === projectId);
  return (
    <div class="shell">
      {ever && (
        <header class="topbar">
          <span class="brand">Quillmere</span>
          <span class="topbar-machine">{visible(model.machine)}</span>
          {project !== undefined && <span class="topbar-project">{visible(project.name)}</span>}
        </header>
      )}
      <HostBanners />
      <main class="link-state" data-state={conn.kind}>
        <div class="link-card">
          <h1 class="link-brand">Quillmere</h1>
          <p class="link-title" role="status">
            {visible(title)}
          </p>
          {detail !== "" && <p class="link-detail">{visible(detail)}</p>}
          {canRetry && <Button label="Connect" variant="primary" onClick={() => model.link.retryNow()} />}
        </div>
      </main>
      <Overlays />
      <MenuHost />
    </div>
  );
}
