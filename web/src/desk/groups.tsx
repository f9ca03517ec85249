// The editor groups: up to three side by side, each a tab strip over the active
// tab's view, with borders that move width between them; groups that do not
// fit the window are shown merged into the last strip.

import { type ComponentType, Fragment, type JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Tab } from "../app/state";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useContextMenu } from "../ui/contextmenu";
import type { MenuItem } from "../ui/menu";
import { visible } from "../ui/escape";
import { useDesk, useDeskSessions, useDeskSettings, useDeskStatus } from "./context";
import type { DeskCore } from "./desk";
import { viewOf as viewFor } from "./loaded";
import { Icon } from "./icons";
import { shortcutLabel } from "./keys";
import { dragBorder, fileHints, groupsAllowed, isPinned, mergedLabel, mergedTip, MIN_GROUP_PX, type Strip, strips, tabKey, tabTitle } from "./layout";
import { EditorPane } from "./docks";
import { PANE_TITLES, paneOfTab } from "./panes";
import { tabMenu } from "./tabmenu";

export function Groups(): JSX.Element {
  const desk = useDesk();
  const home = desk.o.registry.homePage();
  const Home = home !== undefined ? viewFor(home) : undefined;
  const { layout, width, projects } = useStore((s) => ({ layout: s.layout, width: s.width, projects: s.projects }));
  const allowed = groupsAllowed(width);
  const shown = strips(layout, allowed);
  const ref = useRef<HTMLDivElement>(null);
  const ratios = shown.map((s) => s.groups.reduce((a, g) => a + (layout.ratios[g] ?? 1), 0));
  const firstOpen = projects !== undefined && projects.length === 0 && !layout.groups.some((g) => g.tabs.some((t) => ["projects", "settings", "log", "signin", "signinHelp"].includes(t.kind)));
  return (
    <div ref={ref} class="groups" data-region="editor">
      {projects === undefined ? (
        <div class="placeholder" role="status">
          Loading...
        </div>
      ) : firstOpen ? (
        Home !== undefined && <Home />
      ) : (
        shown.map((s, k) => (
          <Fragment key={s.groups.join(",")}>
            {k > 0 && <GroupBorder at={k - 1} total={() => ref.current?.clientWidth ?? 0} />}
            <Group strip={s} grow={ratios[k] ?? 1} />
          </Fragment>
        ))
      )}
    </div>
  );
}

function GroupBorder({ at, total }: { at: number; total: () => number }): JSX.Element {
  const desk = useDesk();
  const [drag, setDrag] = useState<{ x: number } | null>(null);
  const base = useRef(desk.tabs.layout);
  return (
    <div
      class="group-border"
      aria-hidden="true"
      onPointerDown={(e) => {
        (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
        base.current = desk.tabs.layout;
        setDrag({ x: e.clientX });
      }}
      onPointerMove={(e) => {
        if (drag === null) return;
        const w = total();
        if (w < MIN_GROUP_PX * base.current.groups.length) return;
        desk.tabs.set(dragBorder(base.current, at, e.clientX - drag.x, w));
      }}
      onPointerUp={() => setDrag(null)}
    />
  );
}

function Group({ strip, grow }: { strip: Strip; grow: number }): JSX.Element {
  const desk = useDesk();
  const model = useModel();
  const layout = useStore((s) => s.layout);
  const sessions = useDeskSessions();
  const menu = useContextMenu();
  const focusedHere = strip.groups.includes(layout.focused);
  // The strip's entries: (group, index) pairs; a merged strip lists all its groups' tabs.
  const entries = strip.groups.flatMap((g) => (layout.groups[g]?.tabs ?? []).map((t, i) => ({ g, i, t })));
  const realGroup = focusedHere ? layout.focused : strip.groups[0]!;
  const rg = layout.groups[realGroup];
  const active = rg?.tabs[rg.active];
  const hints = fileHints(entries.map((e) => e.t));
  const conflicted = new Set(desk.status().conflicted());
  const facts = {
    sessionName: (id: string) => sessions?.find((s) => s.id === id)?.name,
    sessionMark: (id: string) => {
      const s = sessions?.find((x) => x.id === id);
      if (s === undefined) return undefined;
      if (s.state === "waiting") return "waiting";
      if (s.state === "exited") return "exited";
      if ((s.stuckSince !== undefined && s.stuckSince !== "")) return "may be stuck";
      return undefined;
    },
    unsaved: (t: Tab) => desk.tabs.unsaved(t),
    conflicted: (t: Tab) => typeof t.path === "string" && conflicted.has(model.gitFile(t.path)),
    paneName: (n: string) => PANE_TITLES[n as keyof typeof PANE_TITLES] ?? n,
  };
  const selectedKey = active !== undefined ? tabKey(active) : undefined;
  const tabEls = useRef(new Map<string, HTMLElement>());
  // Buffers change on every keystroke; draw again only when the set of unsaved ones does.
  const [, bump] = useState(0);
  useEffect(() => {
    let was = "";
    const check = () => {
      const now = model.buffers
        .unsaved()
        .map((b) => b.key)
        .join("\0");
      if (now !== was) {
        was = now;
        bump((n) => n + 1);
      }
    };
    check();
    return model.buffers.subscribe(check);
  }, [model]);
  // Tabs scrolled out of the strip, offered in a list; the active one is always scrolled into view.
  const stripEl = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState<readonly string[]>([]);
  const measure = () => {
    const box = stripEl.current?.getBoundingClientRect();
    if (box === undefined) return;
    const out: string[] = [];
    for (const [key, el] of tabEls.current) {
      const r = (el.parentElement ?? el).getBoundingClientRect();
      if (r.left < box.left - 1 || r.right > box.right + 1) out.push(key);
    }
    setHidden((h) => (h.length === out.length && h.every((k, i) => k === out[i]) ? h : out));
  };
  const order = entries.map((e) => tabKey(e.t)).join("\0");
  // Again when the list's button comes or goes, as it changes the strip's width.
  useEffect(() => {
    const el = selectedKey !== undefined ? tabEls.current.get(selectedKey) : undefined;
    // The whole entry, with its cross.
    (el?.parentElement ?? el)?.scrollIntoView({ block: "nearest", inline: "nearest" });
    measure();
  }, [selectedKey, order, hidden.length > 0]);
  useEffect(() => {
    const el = stripEl.current;
    if (el === null || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => measure());
    ro.observe(el);
    return () => ro.disconnect();
  }, [entries.length > 0]);
  const go = (g: number, i: number, focus = true) => {
    desk.tabs.focus(g, i);
    if (focus) requestAnimationFrame(() => tabEls.current.get(tabKey(layout.groups[g]!.tabs[i]!))?.focus());
  };
  const onKey = (e: KeyboardEvent, k: number) => {
    const n = entries.length;
    const to = e.key === "ArrowRight" ? (k + 1) % n : e.key === "ArrowLeft" ? (k - 1 + n) % n : e.key === "Home" ? 0 : e.key === "End" ? n - 1 : -1;
    if (to >= 0) {
      e.preventDefault();
      go(entries[to]!.g, entries[to]!.i);
      return;
    }
    if (e.key === "Delete") {
      const x = entries[k]!;
      if (isPinned(layout.groups[x.g]!, x.i)) return;
      e.preventDefault();
      desk.close(x.g, x.i);
      requestAnimationFrame(() => desk.focusEditor());
    }
  };
  const View = active !== undefined ? viewOf(desk, active) : undefined;
  return (
    <section
      class={`group${focusedHere ? " is-focused" : ""}`}
      style={{ flexGrow: grow, flexBasis: 0 }}
      aria-label={strip.merged ? `Editor groups ${strip.groups.map((g) => g + 1).join(", ")}` : `Editor group ${strip.groups[0]! + 1}`}
      onFocusIn={() => !focusedHere && rg !== undefined && desk.tabs.focus(realGroup)}
      onPointerDown={() => !focusedHere && rg !== undefined && desk.tabs.focus(realGroup)}
    >
      {entries.length > 0 && (
        <div class="tabstrip" ref={menu.node}>
          <div class="tabs" role="tablist" aria-label="Tabs" ref={stripEl} onScroll={measure}>
            {entries.map((x, k) => {
              const key = tabKey(x.t);
              const title = tabTitle(x.t, facts);
              const on = key === selectedKey;
              const pinned = isPinned(layout.groups[x.g]!, x.i);
              const hint = hints.get(k);
              const tip = typeof x.t.path === "string" && x.t.path !== "" ? x.t.path : title.text;
              return (
                <div class={`tab${on ? " is-active" : ""}${pinned ? " is-pinned" : ""}${hidden.includes(key) && !on ? " is-cut" : ""}`} key={key}>
                  <div
                    role="tab"
                    class="tab-main"
                    data-tab-key={key}
                    aria-selected={on ? "true" : "false"}
                    tabIndex={on || (selectedKey === undefined && k === 0) ? 0 : -1}
                    title={visible(tip)}
                    ref={(el) => {
                      if (el === null) tabEls.current.delete(key);
                      else tabEls.current.set(key, el);
                    }}
                    onClick={() => go(x.g, x.i, false)}
                    onAuxClick={(e) => {
                      if (e.button === 1 && !pinned) {
                        e.preventDefault();
                        desk.close(x.g, x.i);
                      }
                    }}
                    onKeyDown={(e) => onKey(e, k)}
                    onContextMenu={(e) => menu.open(e, tabMenu(desk, x.g, x.i))}
                  >
                    <span class="tab-title">{visible(title.text)}</span>
                    {title.unsaved && <span class="tab-unsaved"> •</span>}
                    {title.mark !== undefined && <span class={`tab-mark is-${title.mark.replace(/\s/g, "-")}`}>{title.mark}</span>}
                    {hint !== undefined && <span class="tab-hint">{visible(hint)}</span>}
                  </div>
                  {!pinned && (
                    <span class="tab-close" aria-hidden="true" title="Close" onClick={() => desk.close(x.g, x.i)}>
                      <Icon name="close" size={12} />
                    </span>
                  )}
                </div>
              );
            })}
          </div>
          {hidden.length > 0 && (
            <button
              type="button"
              class="tabs-hidden"
              aria-haspopup="menu"
              aria-label={hidden.length === 1 ? "1 hidden tab" : `${hidden.length} hidden tabs`}
              title="Show the tabs that do not fit"
              onClick={(e) => {
                const items: MenuItem[] = entries
                  .filter((x) => hidden.includes(tabKey(x.t)))
                  .map((x) => {
                    const t = tabTitle(x.t, facts);
                    return { label: visible(t.unsaved ? `${t.text} •` : t.text), run: () => go(x.g, x.i) };
                  });
                menu.open(e, items);
              }}
            >
              <Icon name="chevron" size={12} />
              <span>{hidden.length}</span>
            </button>
          )}
          {strip.merged && (
            <span class="merged-note" title={mergedTip(strip.groups.length)}>
              {mergedLabel(strip.groups.length)}
            </span>
          )}
        </div>
      )}
      <div class="group-body" role={active !== undefined ? "tabpanel" : undefined} aria-label={active !== undefined ? tabTitle(active, facts).text : undefined}>
        {active === undefined || View === undefined ? <EmptyGroup /> : <View key={tabKey(active)} tab={active} group={realGroup} />}
      </div>
    </section>
  );
}

function PaneTab({ tab }: { tab: Tab; group: number }): JSX.Element | null {
  const p = paneOfTab(tab);
  return p === undefined ? null : <EditorPane pane={p} />;
}

// The view of a tab: a pane's spot for tabs of panes, else the one registered for its kind.
function viewOf(desk: DeskCore, t: Tab): ComponentType<{ tab: Tab; group: number }> | undefined {
    if (paneOfTab(t) !== undefined) return PaneTab;
  const v = desk.o.registry.tabView(t.kind);
  return v !== undefined ? viewFor(v) : undefined;
}

// A group without tabs: what to do next in this project.
export function EmptyGroup(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const sessions = useDeskSessions();
  const { projectId, repos, conn } = useStore((s) => ({
    projectId: s.projectId,
    repos: s.repos,
    conn: s.conn.kind,
  }));
  const status = useDeskStatus();
  const settings = useDeskSettings();
  const [earlier, setEarlier] = useState(false);
  useEffect(() => {
    setEarlier(false);
    if (projectId === undefined || model.watchOnly || conn !== "connected") return;
    let live = true;
    model.host.call("sessions.listEarlier", { projectId }).then(
      (r) => live && setEarlier(Array.isArray((r as { conversations?: unknown[] })?.conversations) && ((r as { conversations: unknown[] }).conversations.length ?? 0) > 0),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [projectId, conn]);
  const project = model.project;
  const mine = (sessions ?? []).filter((s) => s.projectId === projectId);
  const any = mine.length > 0;
  const resumable = any || earlier;
  const keys = shortcutLabel("commandBox", settings, desk.o.mac);
  let git: string;
  if ((repos?.length ?? 0) > 1) git = `This folder holds ${repos!.length} repositories. A new session works on its own branch of the one you pick.`;
  else if (status === "nogit") git = "This folder is not a git repository, so sessions share it and get no branch or worktree of their own.";
  else git = "A new session gets its own branch and worktree, so sessions do not overwrite each other.";
  return (
    <div class="empty-group">
      <div class="empty-card">
        <h2 class="empty-group-title">{visible(any ? "No tab is open" : `No sessions in ${project?.name ?? "this project"}`)}</h2>
        <p class="empty-group-text">{resumable ? "Start Claude, resume an earlier conversation, or open a file." : "Start Claude, or open a file."}</p>
        {!any && <p class="empty-group-note">{git}</p>}
        <div class="empty-group-buttons">
          <OwnerButton label="New session" variant="primary" onClick={() => model.open({ kind: "newSession" })} />
          {resumable && <Button label="Resume" onClick={() => desk.panes.show("sessions")} />}
          <Button label="Go to file" {...(keys !== undefined ? { shortcut: keys } : {})} onClick={() => desk.openCommand({ chip: "Files" })} />
        </div>
      </div>
    </div>
  );
}
