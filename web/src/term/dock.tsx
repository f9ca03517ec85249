// The terminal dock: the open project's shells as tabs, the active one shown.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useDesk } from "../desk/context";
import { shortcutLabel } from "../desk/keys";
import type { Terminal } from "../proto.gen";
import { isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { UserSettings } from "../settings/service";
import { useService } from "../ui/service";
import { useAccess } from "../ui/context";
import { useContextMenu } from "../ui/contextmenu";
import { visible } from "../ui/escape";
import type { MenuItem } from "../ui/menu";
import { askFind } from "./finder";
import { closeShell, dockAfterList, openShell, shellTitles } from "./shells";
import { TerminalView } from "./view";
import "../theme/views.css";

export function TerminalDock(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const access = useAccess();
  const st = useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind, terms: s.dockTerms, active: s.dockActive, signin: s.signinTerm, wants: s.dockWantsShell === true }));
  const settings = useService(UserSettings, (s) => s.settings);
  const [records, setRecords] = useState<Record<string, Terminal>>({});
  // The project whose shells the last list answer gave.
  const [listedFor, setListedFor] = useState<string | undefined>(undefined);
  const body = useRef<HTMLDivElement>(null);
  const menu = useContextMenu();

  // Read the project's shells on connect, on a project switch and when one is added.
  const known = st.terms.every((id) => records[id] !== undefined);
  useEffect(() => {
    if (st.conn !== "connected") return;
    let live = true;
    model.host.call("term.list", { projectId: st.projectId ?? "" }).then(
      (r) => {
        if (!live) return;
        setRecords(Object.fromEntries(r.terminals.map((t) => [t.id, t])));
        const s = model.store.get();
        const next = dockAfterList(r.terminals, s.dockActive, s.signinTerm);
        if (next.terms.join("\n") !== s.dockTerms.join("\n") || next.active !== s.dockActive) model.store.set({ dockTerms: next.terms, dockActive: next.active });
        setListedFor(st.projectId ?? "");
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [st.conn, st.projectId, known]);

  useEffect(
    () =>
      model.host.on("term.renamed", (t) => setRecords((r) => (r[t.id] === undefined ? r : { ...r, [t.id]: t }))),
    [],
  );

  // Toggled open: once the project's shells are known, open one if there is
  // none, and put the focus into the active shell.
  useEffect(() => {
    if (!st.wants || st.conn !== "connected" || listedFor !== (st.projectId ?? "")) return;
    model.store.set({ dockWantsShell: false });
    const focus = () => focusTerminal(body);
    if (model.store.get().dockTerms.length > 0) return focus();
    if (model.readOnly) return;
    void model.attempt(async () => {
      if ((await openShell(model)) !== undefined) focus();
    });
  }, [st.wants, st.conn, listedFor, st.projectId]);

  const shells = st.terms.map((id) => records[id] ?? { id, title: "", cols: 80, rows: 8 });
  const titles = shellTitles(shells);
  const active = st.active !== undefined && st.terms.includes(st.active) ? st.active : st.terms.at(-1);
  const newShell = () => void model.attempt(() => openShell(model));
  const close = (id: string) => void model.attempt(() => closeShell(model, id));
  const rename = (t: Terminal) =>
    model.openDialog({
      kind: "rename",
      title: "Rename shell",
      value: t.title,
      run: async (title: string) => {
        const r = await model.host.call("term.rename", { id: t.id, title });
        setRecords((x) => ({ ...x, [r.id]: r }));
      },
    });
  const tabMenu = (t: Terminal): MenuItem[] => [
    { label: "Close shell", run: () => close(t.id) },
    ...(model.has("renameShell") ? [{ label: "Rename shell...", disabled: access.readOnly, run: () => rename(t) }] : []),
    { label: "Close other shells", disabled: shells.length < 2, run: () => shells.filter((x) => x.id !== t.id).forEach((x) => close(x.id)) },
    { label: "New shell", disabled: access.readOnly, run: newShell },
  ];
  const hideKeys = shortcutLabel("dock", settings, isMac());
  return (
    <div class="term-dock">
      <div class="term-dock-head">
        <div class="term-tabs" role="tablist" aria-label="Shells">
          {shells.map((t, i) => (
            <button
              type="button"
              role="tab"
              key={t.id}
              class={`term-tab${t.id === active ? " is-active" : ""}`}
              aria-selected={t.id === active}
              onClick={() => model.store.set({ dockActive: t.id })}
              onContextMenu={(e) => menu.open(e, tabMenu(t), { x: e.clientX, y: e.clientY })}
            >
              {visible(titles[i]!)}
            </button>
          ))}
        </div>
        <span class="term-dock-actions">
          <button type="button" class="btn btn-small" disabled={access.readOnly} title={access.why} onClick={newShell}>
            New shell
          </button>
          <button
            type="button"
            class="btn btn-small"
            disabled={active === undefined}
            onClick={() => askFind(model, active)}
          >
            Find in terminal
          </button>
          <button type="button" class="btn btn-small" onClick={() => desk.panes.hide("terminal")}>
            {hideKeys !== undefined ? `Hide terminal (${hideKeys})` : "Hide terminal"}
          </button>
        </span>
      </div>
      {active === undefined ? (
        <p class="term-none">No shell is open.</p>
      ) : (
        <div ref={body} class="term-dock-body" role="tabpanel" aria-label={titles[shells.findIndex((t) => t.id === active)]}>
          <TerminalView key={active} id={active} kind="shell" name={titles[shells.findIndex((t) => t.id === active)]} />
        </div>
      )}
    </div>
  );
}

const FOCUS_TRY_MS = 1000;

// The focus into the active shell's input, waiting for the emulator to be drawn.
function focusTerminal(body: { current: HTMLElement | null }): void {
  const start = Date.now();
  const from = document.activeElement;
  const step = () => {
    const input = body.current?.querySelector<HTMLElement>("textarea");
    const a = document.activeElement;
    // the user has moved on elsewhere: the focus is theirs
    if (a !== from && a !== document.body && !(a !== null && a.closest("[data-pane='terminal']") !== null)) return;
    if (input != null && input.isConnected) return input.focus();
    if (Date.now() - start < FOCUS_TRY_MS) setTimeout(step, 50);
  };
  step();
}

export function TerminalPane(): JSX.Element {
  return <TerminalDock />;
}
