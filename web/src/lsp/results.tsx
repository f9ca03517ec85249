// The results dock: the language servers' problems, the last usages or
// definitions search, the last hierarchy and the user's bookmarks, as tabs.
// Every row opens its file at its line; server text goes into text nodes.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { useDesk, useDeskStatus, useLsp, useNav } from "../desk/context";
import { activeTab } from "../desk/layout";
import type { DeskCore } from "../desk/desk";
import { shortcutLabel } from "../desk/keys";
import { DockHead } from "../desk/dockhead";
import { type FileRef, type Hierarchy, type HierarchyKind, type Severity, type Usages, dockTitle, refKey, severityKind } from "../desk/lsp";
import { problemGroups } from "./problems";
import type { Bookmark } from "../desk/nav";
import type { LSPDiagnostic, LSPHierarchyItem } from "../proto.gen";
import { Button } from "../ui/button";
import { copyText } from "../ui/clipboard";
import { TreeRow, useRovingList, useTabStrip } from "../ui/lists";
import { openMenu } from "../ui/menu";
import { sentence } from "../ui/sentences";
import { fileBuffers } from "../files/fileops";
import { systemTimers } from "../link/link";
import { readLines } from "../link/stream";
import { clientOf, failureSentence } from "./client";
import { type TodoHit, type TodoScope, TodoSearch, readTodo, shownTodos, todoGroups, todoHeading } from "./todos";
import "../theme/views.css";

const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

export const SEVERITY: Record<Severity, { word: string; label: string; mark: string }> = {
  errors: { word: "error", label: "Errors", mark: "●" },
  warnings: { word: "warning", label: "Warnings", mark: "▲" },
  info: { word: "note", label: "Information", mark: "i" },
};

const USAGE_NOUN: Record<string, string> = { definitions: "definition", implementations: "implementation", typeDefinitions: "type definition" };

export function usagesHeading(u: Usages): string {
  const noun = USAGE_NOUN[u.kind ?? ""] ?? "usage";
  const files = new Set(u.locations.map((l) => l.path)).size;
  const n = u.locations.length;
  return `${u.query} ${u.truncated ? "first " : ""}${count(n, noun)} in ${count(files, "file")}`;
}

export function problemLine(path: string, p: LSPDiagnostic): string {
  return `${path}:${p.range.start.line + 1}:${p.range.start.character + 1}: ${p.source !== undefined && p.source !== "" ? `${p.source}: ` : ""}${p.message}`;
}

function open(desk: DeskCore, ref: FileRef, line: number, col: number): void {
  desk.model.open({ kind: "file", projectId: ref.projectId, checkout: ref.checkout, path: ref.path, line, col });
}

// ---- problems ----

function Problems(): JSX.Element {
  const desk = useDesk();
  const here = useStore((s) => ({ projectId: s.projectId, checkout: s.checkout }));
  const version = useLsp((l) => l.version);
  const lsp = desk.lsp;
  const shown = lsp.problemsShown;
  const counts = lsp.counts();
  const { groups, cut } = problemGroups(lsp.problems.values(), shown);
  void version;
  const [folded, setFolded] = useState<ReadonlySet<string>>(new Set());
  const ids: string[] = [];
  for (const g of groups) {
    const k = refKey(g.ref);
    ids.push(`f\n${k}`);
    if (!folded.has(k)) g.problems.forEach((_p, i) => ids.push(`p\n${k}\n${i}`));
  }
  const nav = useRovingList({ ids });
  const total = counts.errors + counts.warnings + counts.info;
  void here;
  return (
    <div class="results-view">
      <div class="results-bar" role="group" aria-label="Kinds of problems shown">
        {(["errors", "warnings", "info"] as Severity[]).map((k) => (
          <label key={k} class="check results-filter">
            <input type="checkbox" checked={shown.has(k)} onChange={(e) => lsp.setShown(k, (e.target as HTMLInputElement).checked)} />
            {`${SEVERITY[k].label} ${counts[k]}`}
          </label>
        ))}
      </div>
      {groups.length === 0 ? (
        <div class="results-empty">
          {total > 0 ? (
            <>
              <p>No problems of the kinds shown</p>
              <Button small label="Show every kind" onClick={() => lsp.showEvery()} />
            </>
          ) : (
            <p>No problems. The language servers report errors and warnings here.</p>
          )}
        </div>
      ) : (
        <div class="results-list" role="tree" aria-label="Problems">
          {groups.map((g, gi) => {
            const k = refKey(g.ref);
            const isOpen = !folded.has(k);
            const toggle = (on: boolean) => setFolded((f) => {
              const n = new Set(f);
              if (on) n.delete(k);
              else n.add(k);
              return n;
            });
            return (
              <div key={k} role="none">
                <TreeRow id={`f\n${k}`} level={0} pos={gi + 1} size={groups.length} expanded={isOpen} nav={nav} onToggle={toggle} onActivate={() => toggle(!isOpen)} {...(isOpen && g.problems.length > 0 ? { firstChild: `p\n${k}\n0` } : {})}>
                  <span class="results-twisty" aria-hidden="true">{isOpen ? "▾" : "▸"}</span>
                  <span class="results-path">{g.ref.path}</span>
                  <span class="results-muted">{` ${count(g.problems.length, "problem")}`}</span>
                </TreeRow>
                {isOpen &&
                  g.problems.map((p, i) => {
                    const kind = severityKind(p.severity);
                    const first = p.message.split("\n")[0] ?? "";
                    const go = () => open(desk, g.ref, p.range.start.line + 1, p.range.start.character + 1);
                    return (
                      <TreeRow
                        key={i}
                        id={`p\n${k}\n${i}`}
                        level={1}
                        pos={i + 1}
                        size={g.problems.length}
                        nav={nav}
                        parent={`f\n${k}`}
                        onActivate={go}
                        onContextMenu={(e) => {
                          e.preventDefault();
                          openMenu({
                            at: { x: e.clientX, y: e.clientY },
                            label: "Problem",
                            items: [
                              { label: "Go to the problem", run: go },
                              { label: "Copy problem", run: () => void copyText(problemLine(g.ref.path, p)).catch(() => {}) },
                            ],
                          });
                        }}
                      >
                        <span class={`results-mark is-${kind}`} aria-hidden="true">{SEVERITY[kind].mark}</span>
                        <span class="sr-only">{`${SEVERITY[kind].word}:`}</span>
                        <span class="results-text" {...(p.message.includes("\n") ? { title: p.message } : {})}>{` ${first}`}</span>
                        <span class="results-muted">{` ${p.source !== undefined ? `${p.source} · ` : ""}${p.range.start.line + 1}:${p.range.start.character + 1}`}</span>
                      </TreeRow>
                    );
                  })}
              </div>
            );
          })}
          {cut && <p class="results-note">Only the first 1000 problems are listed.</p>}
        </div>
      )}
    </div>
  );
}

// ---- usages ----

function UsagesView({ u }: { u: Usages }): JSX.Element {
  const desk = useDesk();
  const projectId = useStore((s) => s.projectId ?? "");
  const ids = u.locations.map((_l, i) => String(i));
  const nav = useRovingList({ ids });
  return (
    <div class="results-view">
      <p class="results-head">{usagesHeading(u)}</p>
      <div class="results-list" role="tree" aria-label={usagesHeading(u)}>
        {u.locations.map((l, i) => (
          <TreeRow
            key={i}
            id={String(i)}
            level={0}
            pos={i + 1}
            size={u.locations.length}
            nav={nav}
            onActivate={() => clientOf(desk).openLocation({ projectId, checkout: u.checkout, path: l.path }, l)}
          >
            <span class="results-path">{`${baseName(l.path)}:${l.range.start.line + 1}`}</span>
            <span class="results-preview">{` ${l.preview.trim()}`}</span>
          </TreeRow>
        ))}
      </div>
    </div>
  );
}

// ---- hierarchy ----

const HIERARCHY_TITLE: Record<HierarchyKind, string> = { callers: "Callers", callees: "Callees", supertypes: "Supertypes", subtypes: "Subtypes" };
const PAIR: Record<HierarchyKind, [HierarchyKind, HierarchyKind]> = {
  callers: ["callers", "callees"],
  callees: ["callers", "callees"],
  supertypes: ["supertypes", "subtypes"],
  subtypes: ["supertypes", "subtypes"],
};

function HierarchyView({ h }: { h: Hierarchy }): JSX.Element {
  const desk = useDesk();
  const model = useModel();
  const [below, setBelow] = useState<Map<string, { items: LSPHierarchyItem[]; truncated: boolean } | "reading">>(new Map());
  const [openRows, setOpen] = useState<ReadonlySet<string>>(new Set());
  const ids: string[] = [];
  const walk = (items: readonly LSPHierarchyItem[], prefix: string) => {
    items.forEach((_it, i) => {
      const id = `${prefix}${i}`;
      ids.push(id);
      const b = below.get(id);
      if (openRows.has(id) && b !== undefined && b !== "reading") walk(b.items, `${id}.`);
    });
  };
  walk(h.items, "");
  const nav = useRovingList({ ids });
  const other = async (kind: HierarchyKind) => {
    try {
      const ref = { projectId: h.projectId, checkout: h.checkout, path: h.root.location.path };
      await clientOf(desk).hierarchy(kind, ref, h.root.location.range.start);
    } catch (e) {
      model.say(failureSentence(e, model.machine));
    }
  };
  const expand = (id: string, it: LSPHierarchyItem, on: boolean) => {
    setOpen((s) => {
      const n = new Set(s);
      if (on) n.add(id);
      else n.delete(id);
      return n;
    });
    if (!on || below.has(id)) return;
    setBelow((m) => new Map(m).set(id, "reading"));
    clientOf(desk)
      .hierarchyBelow(h.kind, h, it)
      .then(
        (r) => setBelow((m) => new Map(m).set(id, r)),
        () => setBelow((m) => new Map(m).set(id, { items: [], truncated: false })),
      );
  };
  const rows = (items: readonly LSPHierarchyItem[], prefix: string, level: number, parent?: string): JSX.Element[] =>
    items.flatMap((it, i) => {
      const id = `${prefix}${i}`;
      const b = below.get(id);
      const isOpen = openRows.has(id);
      const canOpen = !it.location.external;
      const ref = { projectId: h.projectId, checkout: h.checkout, path: it.location.path };
      const out = [
        <TreeRow
          key={id}
          id={id}
          level={level}
          pos={i + 1}
          size={items.length}
          nav={nav}
          {...(parent !== undefined ? { parent } : {})}
          {...(canOpen ? { expanded: isOpen, onToggle: (on: boolean) => expand(id, it, on) } : {})}
          {...(isOpen && b !== undefined && b !== "reading" && b.items.length > 0 ? { firstChild: `${id}.0` } : {})}
          onActivate={() => clientOf(desk).openLocation(ref, it.location)}
        >
          {canOpen ? (
            <button type="button" tabIndex={-1} class="results-twisty is-button" aria-hidden="true" onClick={(e) => (e.stopPropagation(), expand(id, it, !isOpen))}>
              {isOpen ? "▾" : "▸"}
            </button>
          ) : (
            <span class="results-twisty" aria-hidden="true" />
          )}
          <span class="results-text">{it.name}</span>
          <span class="results-muted">{` ${it.detail !== undefined && it.detail !== "" ? `${it.detail} · ` : ""}${it.location.path}:${it.location.range.start.line + 1}`}</span>
        </TreeRow>,
      ];
      if (isOpen && b === "reading") out.push(<p key={`${id}r`} class="results-note" style={{ paddingLeft: `${22 + 12 * (level + 1)}px` }}>Reading...</p>);
      if (isOpen && b !== undefined && b !== "reading") {
        if (b.items.length === 0) out.push(<p key={`${id}n`} class="results-note" style={{ paddingLeft: `${22 + 12 * (level + 1)}px` }}>None found</p>);
        out.push(...rows(b.items, `${id}.`, level + 1, id));
        if (b.truncated) out.push(<p key={`${id}t`} class="results-note">Only the first are listed.</p>);
      }
      return out;
    });
  const [a, b] = PAIR[h.kind];
  return (
    <div class="results-view">
      <div class="results-bar">
        <p class="results-head">{`${HIERARCHY_TITLE[h.kind]} of ${h.root.name}`}</p>
        {[a, b].map((k) => (
          <Button key={k} small label={HIERARCHY_TITLE[k]} {...(k === h.kind ? { disabledReason: "Shown" } : {})} onClick={() => void other(k)} />
        ))}
      </div>
      {h.items.length === 0 ? (
        <p class="results-empty">None found</p>
      ) : (
        <div class="results-list" role="tree" aria-label={`${HIERARCHY_TITLE[h.kind]} of ${h.root.name}`}>
          {rows(h.items, "", 0)}
        </div>
      )}
      {h.truncated && <p class="results-note">Only the first are listed.</p>}
    </div>
  );
}

// ---- bookmarks ----

function Bookmarks(): JSX.Element {
  const desk = useDesk();
  const model = useModel();
  const marks = useNav((n) => n.bookmarks);
  const settings = desk.settings();
  const ids = marks.map((b) => `${b.checkout}\n${b.path}\n${b.line}`);
  const nav = useRovingList({ ids });
  if (marks.length === 0) return <p class="results-empty">{`No bookmarks. ${shortcutLabel("toggleBookmark", settings, desk.o.mac) ?? ""} bookmarks the caret's line.`}</p>;
  const files = new Map<string, Bookmark[]>();
  for (const b of marks) {
    const k = `${b.checkout}\n${b.path}`;
    files.set(k, [...(files.get(k) ?? []), b]);
  }
  const projectId = model.store.get().projectId ?? "";
  const lineText = (b: Bookmark) => {
    const buf = fileBuffers(model).get({ projectId, checkout: b.checkout, path: b.path });
    return buf?.status === "ready" ? (buf.text.split(/\r\n|\r|\n/)[b.line - 1] ?? "").trim() : "";
  };
  const remove = (b: Bookmark) => {
    const i = marks.indexOf(b);
    desk.nav.removeBookmark(b);
    const next = ids[i + 1] ?? ids[i - 1];
    if (next !== undefined) nav.focusRow(next);
  };
  return (
    <div class="results-list" role="tree" aria-label="Bookmarks">
      {[...files].map(([k, list]) => (
        <div key={k} role="group" aria-label={list[0]!.path}>
          <p class="results-group">{list[0]!.path}</p>
          {[...list].sort((x, y) => x.line - y.line).map((b, i) => {
            const id = `${b.checkout}\n${b.path}\n${b.line}`;
            return (
              <TreeRow key={id} id={id} level={0} pos={i + 1} size={list.length} nav={nav} onActivate={() => open(desk, { projectId, checkout: b.checkout, path: b.path }, b.line, b.col)} onDelete={() => remove(b)}>
                <span class="results-text">{`${b.mnemonic !== undefined ? `${b.mnemonic} ` : ""}line ${b.line}`}</span>
                <span class="results-preview">{` ${lineText(b)}`}</span>
                <button type="button" tabIndex={-1} class="results-delete" title={`Delete the bookmark on line ${b.line} of ${baseName(b.path)}`} onClick={(e) => (e.stopPropagation(), remove(b))}>
                  Delete
                </button>
              </TreeRow>
            );
          })}
        </div>
      ))}
    </div>
  );
}

// ---- the dock ----

export function dockTabs(usages: boolean, hierarchy: boolean): string[] {
  return [...(usages ? ["usages"] : []), ...(hierarchy ? ["hierarchy"] : []), "problems", "todo", "bookmarks"];
}

export function ResultsDock(): JSX.Element {
  const desk = useDesk();
  const view = useStore((s) => s.dockView);
  const usages = useLsp((l) => l.usages);
  const hierarchy = useLsp((l) => l.hierarchy);
  const counts = useLsp((l) => l.counts());
  const tabs = dockTabs(usages !== undefined, hierarchy !== undefined);
  const current = tabs.includes(view) ? view : "problems";
  const strip = useTabStrip({ ids: tabs, selected: current, select: (id) => desk.ctx.store.set({ dockView: id }) });
  const title: Record<string, string> = {
    usages: "Usages",
    hierarchy: "Hierarchy",
    problems: `Problems ${counts.errors + counts.warnings}`,
    todo: "TODO",
    bookmarks: "Bookmarks",
  };
  return (
    <div class="results-dock">
      <DockHead pane="results" title={dockTitle(view, usages?.kind)} hide="Hide results" terminal>
        <div class="results-strip" role="tablist" aria-label="Results">
          {tabs.map((t) => (
            <button key={t} type="button" class={`results-tab${t === current ? " is-current" : ""}`} id={`results-tab-${t}`} aria-controls="results-panel" {...(strip.tabProps(t) as object)}>
              {title[t]}
            </button>
          ))}
        </div>
      </DockHead>
      <div class="results-panel" id="results-panel" role="tabpanel" aria-labelledby={`results-tab-${current}`}>
        {current === "usages" && usages !== undefined ? (
          <UsagesView u={usages} />
        ) : current === "hierarchy" && hierarchy !== undefined ? (
          <HierarchyView h={hierarchy} />
        ) : current === "bookmarks" ? (
          <Bookmarks />
        ) : current === "todo" ? (
          <TodoView />
        ) : (
          <Problems />
        )}
      </div>
    </div>
  );
}

// ---- TODO ----

const SCOPES: { id: TodoScope; label: string }[] = [
  { id: "project", label: "Project" },
  { id: "file", label: "Current file" },
  { id: "changed", label: "Changed files" },
];

function TodoView(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const projectId = useStore((s) => s.projectId);
  const checkout = useStore((s) => s.checkout);
  const tab = useStore((s) => activeTab(s.layout));
  const status = useDeskStatus();
  const [search, setSearch] = useState<TodoSearch | undefined>(undefined);
  const [, tick] = useState(0);
  const [scope, setScope] = useState<TodoScope>("project");
  const [filter, setFilter] = useState("");
  useEffect(() => {
    if (projectId === undefined) return;
    const t = new TodoSearch({
      timers: systemTimers,
      sentence: (e) => sentence(e, model.machine),
      search: async (hit) => {
        const r = await model.host.call("files.todos", { projectId, checkout });
        const st = model.host.stream(r.stream);
        await readLines(st, (line) => {
          if (line.trim() === "") return true;
          let h: TodoHit | undefined;
          try {
            h = readTodo(JSON.parse(line));
          } catch {
            h = undefined;
          }
          return h === undefined ? true : hit(h);
        });
      },
    });
    let was = false;
    const off = t.watch(() => {
      tick((n) => n + 1);
      if (was && !t.running) model.announcer.announce(t.error ?? (t.items.length === 0 ? "No TODO items" : todoHeading(t.items, t.cut)));
      was = t.running;
    });
    const offTree = model.host.on("files.changed", (d) => {
      if (d.projectId === projectId && (d.checkout ?? "") === checkout) t.tick();
    });
    setSearch(t);
    void t.run();
    return () => {
      off();
      offTree();
      t.dispose();
    };
  }, [projectId, checkout]);
  if (projectId === undefined) return <p class="results-empty">Open a project to see its TODO items.</p>;
  if (search === undefined) return <p class="results-empty" role="status">Searching...</p>;
  const current = tab?.kind === "file" && String(tab.checkout ?? "") === checkout && typeof tab.path === "string" ? tab.path : undefined;
  const changed = new Set(status !== undefined && status !== "nogit" ? status.changes.map((c) => c.path) : []);
  const shown = shownTodos(search.items, scope, current, changed, filter);
  const unfiltered = shownTodos(search.items, scope, current, changed, "");
  const groups = todoGroups(shown);
  const ids = groups.flatMap((g) => g.items.map((h) => `${h.path}\n${h.line}\n${h.col}`));
  return (
    <div class="results-view">
      <div class="results-bar">
        <label class="field results-scope">
          <span class="field-label">Show TODO items of</span>
          <select class="input" value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value as TodoScope)}>
            {SCOPES.map((o) => (
              <option key={o.id} value={o.id}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        {(search.items.length > 0 || filter !== "") && (
          <input class="input results-search" type="search" aria-label="Filter TODO items" placeholder="Filter TODO items" value={filter} onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
        )}
      </div>
      {search.error !== undefined ? (
        <p class="results-empty">{search.error}</p>
      ) : shown.length === 0 && !search.running ? (
        <div class="results-empty">
          {filter !== "" && unfiltered.length > 0 ? (
            <>
              <p>No TODO items match the filter.</p>
              <Button small label="Clear filter" onClick={() => setFilter("")} />
            </>
          ) : (
            <>
              <p>{scope === "project" ? "No TODO items" : scope === "file" ? "No TODO items in the current file" : "No TODO items in the changed files"}</p>
              {scope !== "project" && <Button small label="Show the whole project" onClick={() => setScope("project")} />}
            </>
          )}
        </div>
      ) : (
        <>
          <p class="results-head">
            {todoHeading(shown, search.cut)}
            {search.running ? " Searching..." : ""}
          </p>
          <TodoRows groups={groups} ids={ids} open={(h) => open(desk, { projectId, checkout, path: h.path }, h.line, h.col)} />
        </>
      )}
    </div>
  );
}

function TodoRows({ groups, ids, open: go }: { groups: { path: string; items: TodoHit[] }[]; ids: string[]; open: (h: TodoHit) => void }): JSX.Element {
  const nav = useRovingList({ ids });
  return (
    <div class="results-list" role="tree" aria-label="TODO items">
      {groups.map((g) => (
        <div key={g.path} role="group" aria-label={g.path}>
          <p class="results-group">{g.path}</p>
          {g.items.map((h, i) => (
            <TreeRow key={i} id={`${h.path}\n${h.line}\n${h.col}`} level={0} pos={i + 1} size={g.items.length} nav={nav} onActivate={() => go(h)}>
              <span class="results-muted">{`${h.line}`}</span>
              <span class="results-text">{` ${h.text.trim()}`}</span>
            </TreeRow>
          ))}
        </div>
      ))}
    </div>
  );
}
