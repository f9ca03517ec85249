// The command box: one field that finds files, symbols, sessions, actions,
// settings, text in files, recent files and places, and bookmarks, and goes to
// a line. It floats over the desk while the store's `command` asks for it, and
// the same content lives docked in the Search tool window.

import { Fragment, type JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { Session } from "../proto.gen";
import { KEYS, keyOf, readTextList, writeTextList } from "../app/storage";
import { Button } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useService } from "../ui/service";
import { visible } from "../ui/escape";
import { FocusReturn, focusables } from "../ui/focus";
import { useDesk, useLsp, useNav } from "../desk/context";
import type { DeskCore } from "../desk/desk";
import { shortcutLabel } from "../desk/keys";
import { activeTab } from "../desk/layout";
import { finderOf, termToSearch } from "../term/finder";
import type { Bookmark, FileRef, PlaceRef } from "../desk/nav";
import { BUILT_PAGES } from "../settings/pages";
import { UserSettings } from "../settings/service";
import { APP_SHORTCUTS } from "../desk/keys";
import { type Action, actionList } from "./actions";
import { type Match, merge, type Source, withSynonyms } from "./fuzzy";
import { HITS_LIMIT, type Hit, hitSpan, type Modes, useFileNames, useSymbols, useTextSearch } from "./sources";
import { RepoStatus } from "../git/repostatus";
import "../theme/views.css";
import { Sessions } from "../sessions/service";

export const CHIPS = ["Everything", "Files", "Symbols", "Sessions", "Actions", "Text in files"] as const;
const ONLY_WHILE_CHOSEN = ["Recent files", "Recent locations", "Bookmarks"];
const RECENT_ACTIONS = 20;
const LIST_MAX = 50;
// Below the other actions of the same kind of match, above the looser ones.
const LAYOUT_PENALTY = 5;

export interface Row {
  id: string;
  kind: string;
  label: string;
  detail?: string;
  off?: string;
  mark?: readonly number[] | [number, number];
  header?: boolean; // a text search's file heading: not a choice
  action?: boolean;
  run: () => void;
}

const baseName = (p: string) => p.split("/").at(-1) ?? p;
const folderOf = (p: string) => {
  const i = p.lastIndexOf("/");
  return i < 0 ? "" : p.slice(0, i);
};
const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// Positions of the label within a matched text that starts with the label.
const within = (m: Match, offset: number, len: number) => m.at.map((i) => i - offset).filter((i) => i >= 0 && i < len);

export function readModes(model: AppModel): Modes {
  const v = model.storage.get(KEYS.searchModes) ?? "";
  return { caseSensitive: v.includes("c"), wholeWord: v.includes("w"), regex: v.includes("r") };
}

export function writeModes(model: AppModel, m: Modes): void {
  model.storage.set(KEYS.searchModes, `${m.caseSensitive ? "c" : ""}${m.wholeWord ? "w" : ""}${m.regex ? "r" : ""}`);
}

export function readMask(model: AppModel, scope: string): string {
  const v = model.storage.get(keyOf.searchMask(scope)) ?? "";
  return v.length > 1000 ? "" : v;
}

export function writeMask(model: AppModel, scope: string, mask: string): void {
  model.storage.set(keyOf.searchMask(scope), mask);
}

// Sessions for an empty query: those needing the user, then the recently
// changed, then the rest; the active one last.
function sessionOrder(model: AppModel, active: string | undefined): Session[] {
  const all = model.services.get(Sessions).store.get().sessions ?? [];
  const recent = model.services.get(Sessions).recent(all.length);
  const waiting = recent.filter((s) => s.state === "waiting");
  const rest = recent.filter((s) => s.state !== "waiting");
  const list = [...waiting, ...rest];
  const a = list.find((s) => s.id === active);
  return a === undefined ? list : [...list.filter((s) => s !== a), a];
}

interface BoxProps {
  docked?: boolean;
  close?: () => void;
  chip0?: string;
  query0?: string;
  mask0?: string;
}

export function CommandBoxView(p: BoxProps): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const st = {
    ...useStore((s) => ({
      conn: s.conn.kind,
      projectId: s.projectId,
      checkout: s.checkout,
      layout: s.layout,
      projects: s.projects,
      repos: s.repos,
      runs: s.runs,
    })),
    sessions: useService(Sessions, (s) => s.sessions),
  };
  const settings = useService(UserSettings, (s) => s.settings);
  const status = useService(RepoStatus, (s) => s.status);
  const [chip, setChip] = useState(p.chip0 ?? "Everything");
  const [query, setQuery] = useState(p.query0 ?? "");
  const [sel, setSel] = useState(0);
  const [said, setSaid] = useState<string | undefined>(undefined);
  const [modes, setModes] = useState<Modes>(() => readModes(model));
  const scope = st.projectId ?? "";
  const [mask, setMask] = useState(() => p.mask0 ?? readMask(model, scope));
  const bookmarks = useNav((n) => n.bookmarks);
  const recentFiles = useNav((n) => n.recentFiles);
  const recentPlaces = useNav((n) => n.recentPlaces);
  const lspRunning = useLsp((l) => l.running());
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const idBase = useRef(`cb-${Math.random().toString(36).slice(2, 8)}`).current;

  const tab = activeTab(st.layout);
  const fileTab = tab?.kind === "file" && typeof tab.path === "string" ? tab : undefined;
  const q = query.trim();
  const goToLine = fileTab !== undefined && chip === "Everything" && /^:\d*$/.test(q);
  const wantNames = (chip === "Files" || (chip === "Everything" && q !== "")) && !goToLine && st.conn === "connected";
  const names = useFileNames(model, wantNames, st.projectId, st.checkout, q);
  const wantSymbols = st.conn === "connected" && (chip === "Symbols" || (chip === "Everything" && lspRunning && q.replace(/\s/g, "").length >= 2));
  const symbols = useSymbols(model, wantSymbols && q !== "", st.projectId, st.checkout, q);
  const text = useTextSearch(model, chip === "Text in files" && st.conn === "connected", st.projectId, st.checkout, query, modes, mask);

  useEffect(() => {
    setSel(0);
    setSaid(undefined);
  }, [query, chip]);

  const recentActions = () => readTextList(model.storage, KEYS.recentActions);
  const choose = (r: Row | undefined) => {
    if (r === undefined || r.header) return;
    if (r.off !== undefined) {
      setSaid(`${r.label}: ${r.off}.`);
      return;
    }
    if (r.action) writeTextList(model.storage, KEYS.recentActions, [r.label, ...recentActions().filter((x) => x !== r.label)].slice(0, RECENT_ACTIONS));
    if (!p.docked) p.close?.();
    r.run();
  };

  const openFile = (f: FileRef & { line?: number; col?: number }) =>
    model.open({ kind: "file", ...model.here(), checkout: f.checkout, path: f.path, ...(f.line !== undefined ? { line: f.line, col: f.col ?? 1 } : {}) });

  const rows = useMemo((): Row[] => {
    const here = st.checkout;
    const activePath = fileTab?.path;
    const sessionRow = (s: Session, m?: Match): Row => ({
      id: `s:${s.id}`,
      kind: "Session",
      label: s.name !== "" ? s.name : "Session",
      detail: s.checkout !== "" ? baseName(s.checkout) : (st.projects?.find((x) => x.id === s.projectId)?.name ?? ""),
      ...(m ? { mark: m.at } : {}),
      run: () => model.openSession(s.id),
    });
    const fileRow = (path: string, m?: Match, checkout = here): Row => ({
      id: `f:${checkout}:${path}`,
      kind: "File",
      label: baseName(path),
      detail: folderOf(path),
      ...(m ? { mark: within(m, path.length - baseName(path).length, baseName(path).length) } : {}),
      run: () => openFile({ checkout, path }),
    });
    const actionRows = (limit: number): Source<Action, Row> => {
      const recent = recentActions();
      return {
        items: actionList(desk),
        text: (a) => withSynonyms(a.label, q),
        limit,
        boost: (a) => {
          const r = recent.indexOf(a.label);
          return (r < 0 ? 0 : 9 - 0.4 * r) - (a.layout === true ? LAYOUT_PENALTY : 0);
        },
        row: (a, m) => ({
          id: `a:${a.label}`,
          kind: "Action",
          label: a.label,
          ...(a.detail !== undefined ? { detail: a.detail } : {}),
          ...(a.off !== undefined ? { off: a.off } : {}),
          mark: within(m, 0, a.label.length),
          action: true,
          run: a.run,
        }),
      };
    };
    const openFiles = st.layout.groups.flatMap((g) => g.tabs).filter((t) => t.kind === "file" && typeof t.path === "string" && String(t.checkout ?? "") === here).map((t) => t.path as string);
    const rankOf = (path: string) => {
      const r = recentFiles.findIndex((f) => f.path === path && f.checkout === here);
      if (r >= 0) return r;
      return openFiles.includes(path) ? recentFiles.length + openFiles.indexOf(path) : -1;
    };
    const filesSource = (limit: number): Source<string, Row> => ({
      items: names.names,
      text: (x) => x,
      limit,
      boost: (x) => {
        const r = rankOf(x);
        return r < 0 ? 0 : 5 - r / 1000;
      },
      row: (x, m) => fileRow(x, m),
    });
    const sessionsSource: Source<Session, Row> = { items: st.sessions ?? [], text: (s) => s.name, limit: 10, row: (s, m) => sessionRow(s, m) };
    const settingsSource: Source<{ name: string; aliases: string; page: string; id: string }, Row> = {
      items: BUILT_PAGES.flatMap((pg) => [
        ...pg.names.map((n) => ({ name: n.name, aliases: (n.aliases ?? []).join(" "), page: pg.label, id: pg.id })),
        ...(pg.id === "keys" ? APP_SHORTCUTS.map((a) => ({ name: a.label, aliases: "", page: pg.label, id: pg.id })) : []),
      ]),
      text: (x) => (x.aliases === "" ? x.name : `${x.name} ${x.aliases}`),
      limit: 5,
      row: (x, m) => ({ id: `set:${x.id}:${x.name}`, kind: "Setting", label: x.name, detail: x.page, mark: within(m, 0, x.name.length), run: () => model.openSettings(x.id, x.name) }),
    };
    const symbolSource: Source<(typeof symbols.symbols)[number], Row> = {
      items: symbols.symbols,
      text: (s) => (s.container !== "" ? `${s.container}.${s.name}` : s.name),
      limit: 8,
      row: (s) => ({
        id: `y:${s.path}:${s.line}:${s.name}`,
        kind: "Symbol",
        label: s.container !== "" ? `${s.container}.${s.name}` : s.name,
        detail: `${s.path}:${s.line}`,
        run: () => openFile({ checkout: here, path: s.path, line: s.line }),
      }),
    };
    const placeRow = (pl: PlaceRef | Bookmark, m: Match | undefined, kind: string): Row => {
      const mn = (pl as Bookmark).mnemonic;
      return {
        id: `${kind}:${pl.checkout}:${pl.path}:${pl.line}`,
        kind: "Line",
        label: `${mn !== undefined ? `${mn}  ` : ""}${baseName(pl.path)}:${pl.line}`,
        detail: folderOf(pl.path),
        ...(m && mn === undefined ? { mark: [] } : {}),
        run: () => openFile(pl),
      };
    };
    switch (chip) {
      case "Everything": {
        if (goToLine) {
          const n = Number(q.slice(1));
          if (q === ":" || !(n >= 1)) return [];
          return [{ id: "goto", kind: "Line", label: `Go to line ${n}`, detail: fileTab!.path as string, run: () => openFile({ checkout: String(fileTab!.checkout ?? ""), path: fileTab!.path as string, line: n, col: 1 }) }];
        }
        if (q === "") {
          const activeSession = tab?.kind === "session" ? tab.id : undefined;
          const files = [...recentFiles.filter((f) => f.checkout === here).map((f) => f.path), ...openFiles].filter((x, i, a) => x !== activePath && a.indexOf(x) === i);
          return [...sessionOrder(model, activeSession).map((s) => sessionRow(s)), ...files.map((f) => fileRow(f))];
        }
        return merge<Row>([sessionsSource, filesSource(30), actionRows(8), settingsSource, ...(wantSymbols ? [symbolSource] : [])], q);
      }
      case "Files":
        return merge<Row>([filesSource(30)], q);
      case "Sessions":
        return merge<Row>([{ ...sessionsSource, limit: LIST_MAX }], q);
      case "Actions":
        return merge<Row>([actionRows(50)], q);
      case "Symbols":
        return merge<Row>([{ ...symbolSource, limit: LIST_MAX }], q);
      case "Recent files":
        return merge<Row>([{ items: recentFiles.filter((f) => !(f.path === activePath && f.checkout === String(fileTab?.checkout ?? ""))), text: (f: FileRef) => f.path, limit: LIST_MAX, row: (f: FileRef, m: Match) => fileRow(f.path, m, f.checkout) }], q);
      case "Recent locations":
        return merge<Row>([{ items: recentPlaces, text: (x: PlaceRef) => `${x.path}:${x.line}`, limit: LIST_MAX, row: (x: PlaceRef, m: Match) => placeRow(x, m, "p") }], q);
      case "Bookmarks": {
        const rowsOf = merge<Row>([{ items: bookmarks, text: (x: Bookmark) => `${x.path}:${x.line}`, limit: LIST_MAX, row: (x: Bookmark, m: Match) => placeRow(x, m, "b") }], q);
        const byMnemonic = q.length === 1 ? bookmarks.find((b) => b.mnemonic === q.toUpperCase()) : undefined;
        if (byMnemonic === undefined) return rowsOf;
        const first = placeRow(byMnemonic, undefined, "b");
        return [first, ...rowsOf.filter((r) => r.id !== first.id)];
      }
      case "Text in files":
        return textRows(text.hits, query, modes, (h) => openFile({ checkout: here, path: h.path, line: h.line, col: h.col }));
    }
    return [];
  }, [chip, q, query, names.names, symbols, text.hits, st, settings, status, bookmarks, recentFiles, recentPlaces, modes, wantSymbols, goToLine]);

  const choosable = rows.filter((r) => !r.header);
  const selected = choosable[Math.min(sel, choosable.length - 1)];

  // The message under the field.
  let message: string;
  if (said !== undefined) message = said;
  else if (st.conn !== "connected") message = "Not connected";
  else if (goToLine && q === ":") message = "Type a line number, then press Enter.";
  else if (chip === "Symbols" && symbols.running) message = "Searching...";
  else if (chip === "Symbols" && symbols.error !== undefined) message = symbols.error;
  else if (chip === "Symbols" && symbols.truncated) message = "More results. Narrow the search.";
  else if (chip === "Symbols" && q !== "" && symbols.symbols.length === 0) message = "No matches";
  else if (chip === "Text in files" && text.error !== undefined) message = text.error;
  else if (chip === "Text in files" && text.limited) message = `More than ${HITS_LIMIT} results. Narrow the search.`;
  else if (chip === "Text in files" && text.running && text.hits.length === 0) message = "Searching...";
  else if (chip === "Text in files" && text.hits.length > 0) {
    const files = new Set(text.hits.map((h) => h.path)).size;
    message = `${plural(text.hits.length, "match", "matches")} in ${plural(files, "file")}${text.running ? " so far" : ""}`;
  } else if (chip === "Bookmarks" && q === "" && bookmarks.length === 0)
    message = `No bookmarks. ${shortcutLabel("toggleBookmark", settings, desk.o.mac) ?? ""} bookmarks the caret's line.`;
  else if ((chip === "Recent files" || chip === "Recent locations") && q === "" && choosable.length === 0) message = "Nothing yet. Files and places you open are listed here.";
  else if (names.error !== undefined && (chip === "Files" || chip === "Everything") && choosable.length === 0) message = names.error;
  else if (choosable.length === 0) message = chip === "Text in files" && q === "" ? "" : q !== "" ? `No matches for "${q}".` : "No matches";
  else message = chip === "Text in files" ? "" : `${plural(choosable.length, "result")}.`;
  const note = names.error !== undefined && (chip === "Files" || chip === "Everything") && choosable.length > 0 ? names.error : undefined;

  useLayoutEffect(() => {
    if (selected === undefined) return;
    document.getElementById(`${idBase}-${choosable.indexOf(selected)}`)?.scrollIntoView({ block: "nearest" });
  }, [selected?.id]);

  const key = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = choosable.length;
      if (n === 0) return;
      const cur = Math.min(sel, n - 1);
      setSel(Math.max(0, Math.min(n - 1, cur + (e.key === "ArrowDown" ? 1 : -1))));
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(selected);
    }
  };

  const chips = [...CHIPS, ...(ONLY_WHILE_CHOSEN.includes(chip) ? [chip] : [])];
  const activeId = selected !== undefined ? `${idBase}-${choosable.indexOf(selected)}` : undefined;
  const listId = `${idBase}-list`;
  const setModesKept = (m: Modes) => {
    setModes(m);
    writeModes(model, m);
  };

  return (
    <div class={`cbox${p.docked ? " is-docked" : ""}`}>
      <div class="cbox-chips" role="group" aria-label="Search in">
        {chips.map((c) => (
          <button type="button" key={c} class={`chip${c === chip ? " is-on" : ""}`} aria-pressed={c === chip ? "true" : "false"} onClick={() => (setChip(c), field.current?.focus())}>
            {c}
          </button>
        ))}
      </div>
      <div class="cbox-field">
        <input
          ref={field}
          class="input cbox-input"
          role="combobox"
          aria-label={chip === "Text in files" ? "Text to find" : "Search"}
          aria-expanded="true"
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={activeId}
          aria-describedby={`${idBase}-msg`}
          placeholder={chip === "Text in files" ? "Text to find" : "Go to file, symbol, session or action"}
          spellcheck={false}
          autoComplete="off"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          onKeyDown={key}
          data-initial-focus=""
        />
      </div>
      {chip === "Text in files" && (
        <TextControls
          modes={modes}
          setModes={setModesKept}
          mask={mask}
          setMask={(m) => {
            setMask(m);
            writeMask(model, scope, m);
          }}
          query={query}
          close={p.close}
        />
      )}
      <p id={`${idBase}-msg`} class="cbox-message" role="status" aria-live="polite">
        {visible(message)}
      </p>
      {note !== undefined && <p class="cbox-note">{visible(note)}</p>}
      <div ref={list} id={listId} class="cbox-list" role="listbox" aria-label="Results">
        {rows.map((r) => {
          if (r.header)
            return (
              <div key={r.id} class="cbox-header" role="presentation">
                <span class="cbox-header-path">{visible(r.label)}</span>
                <span class="cbox-header-count">{r.detail}</span>
              </div>
            );
          const i = choosable.indexOf(r);
          const on = r === selected;
          return (
            <div
              key={r.id}
              id={`${idBase}-${i}`}
              role="option"
              aria-selected={on ? "true" : "false"}
              aria-disabled={r.off !== undefined ? "true" : undefined}
              class={`cbox-row${on ? " is-selected" : ""}${r.off !== undefined ? " is-off" : ""}`}
              onMouseDown={(e) => e.preventDefault()}
              onMouseMove={() => i !== sel && setSel(i)}
              onClick={() => choose(r)}
            >
              <span class="cbox-kind">{r.kind}</span>
              <span class="cbox-label">
                <Marked text={r.label} mark={r.mark} />
              </span>
              <span class={`cbox-detail${r.off !== undefined ? " is-reason" : ""}`}>{visible(r.off ?? r.detail ?? "")}</span>
            </div>
          );
        })}
      </div>
      {chip === "Text in files" && <ScopeLine />}
    </div>
  );
}

// The label with its matched letters marked.
function Marked({ text, mark }: { text: string; mark?: readonly number[] | [number, number] }): JSX.Element {
  if (mark === undefined || mark.length === 0) return <>{visible(text)}</>;
  const set = new Set(mark);
  const parts: JSX.Element[] = [];
  let run = "";
  let on = false;
  const flush = (k: number) => {
    if (run === "") return;
    parts.push(on ? <mark key={k}>{visible(run)}</mark> : <Fragment key={k}>{visible(run)}</Fragment>);
    run = "";
  };
  [...text].forEach((ch, i) => {
    const m = set.has(i);
    if (m !== on) {
      flush(i);
      on = m;
    }
    run += ch;
  });
  flush(text.length);
  return <>{parts}</>;
}

// Text hits grouped by file, in order of first appearance, each file's hits by line and column.
const CUT = "\u2026";
// How far into a row a match may start before the row's start is cut off, and
// how much of the line is kept before it: a long line's match stays in view.
const EXCERPT_AT = 24;
const EXCERPT_BEFORE = 16;

// A hit's line as shown: trimmed, and cut before the match when it starts far
// in. `from` is the line's index of the first character kept, `shift` the
// length of the mark put before it.
export function excerpt(line: string, at: number | undefined): { text: string; from: number; shift: number } {
  const lead = line.length - line.trimStart().length;
  if (at === undefined || at - lead <= EXCERPT_AT) return { text: line.trim(), from: lead, shift: 0 };
  const from = at - EXCERPT_BEFORE;
  return { text: CUT + line.slice(from).trimEnd(), from, shift: CUT.length };
}

function textRows(hits: readonly Hit[], query: string, modes: Modes, open: (h: Hit) => void): Row[] {
  const byFile = new Map<string, Hit[]>();
  for (const h of hits) byFile.set(h.path, [...(byFile.get(h.path) ?? []), h]);
  const out: Row[] = [];
  for (const [path, list] of byFile) {
    list.sort((a, b) => a.line - b.line || a.col - b.col);
    out.push({ id: `h:${path}`, kind: "", label: path, detail: plural(list.length, "match", "matches"), header: true, run: () => {} });
    for (const h of list) {
      const span = hitSpan(h.text, h.col, query, modes);
      const { text, from, shift } = excerpt(h.text, span?.[0]);
      const mark: number[] = [];
      if (span !== undefined) for (let i = Math.max(span[0], from); i < Math.min(span[1], from + text.length - shift); i++) mark.push(i - from + shift);
      out.push({ id: `t:${path}:${h.line}:${h.col}`, kind: `Line ${h.line}`, label: text, mark, run: () => open(h) });
    }
  }
  return out;
}

function TextControls(p: { modes: Modes; setModes: (m: Modes) => void; mask: string; setMask: (m: string) => void; query: string; close?: (() => void) | undefined }): JSX.Element {
  const model = useModel();
  const box = (label: string, k: keyof Modes) => (
    <label class="check cbox-check">
      <input type="checkbox" checked={p.modes[k]} onChange={(e) => p.setModes({ ...p.modes, [k]: (e.target as HTMLInputElement).checked })} />
      {label}
    </label>
  );
  return (
    <div class="cbox-controls">
      {box("Match case", "caseSensitive")}
      {box("Whole word", "wholeWord")}
      {box("Regex", "regex")}
      <input
        class="input cbox-mask"
        aria-label="File mask"
        placeholder="File mask: *.go, !vendor/"
        title="Files to search, such as *.go. ! leaves files out."
        value={p.mask}
        spellcheck={false}
        onInput={(e) => p.setMask((e.target as HTMLInputElement).value)}
      />
      {!model.watchOnly && (
        <Button
          small
          label="Replace..."
          disabledReason={model.whyReadOnly}
          onClick={() => {
            p.close?.();
            model.open({ kind: "replace", query: p.query, ...p.modes });
          }}
        />
      )}
    </div>
  );
}

// Where the text search looks.
export function ScopeLine(): JSX.Element {
  const model = useModel();
  const { checkout, repos } = useStore((s) => ({ checkout: s.checkout, repos: s.repos }));
  const sessions = useService(Sessions, (s) => s.sessions);
  const project = model.project?.name ?? "the project";
  const tail = " Files git ignores, binary files and links are not searched.";
  let line: string;
  if (checkout === "scratch") line = "In your scratch files.";
  else if (checkout !== "") {
    const s = sessions?.find((x) => x.checkout === checkout && x.state !== "exited");
    line = `In the worktree ${baseName(checkout)}${s !== undefined ? `, where ${s.name} works` : ""}, not the project folder.${tail}`;
  } else if ((repos?.length ?? 0) > 1) line = `In ${project}, all ${repos!.length} repositories.${tail}`;
  else line = `In ${project}.${tail}`;
  return <p class="cbox-scope">{visible(line)}</p>;
}

// The floating box, shown while the store asks for it.
export function CommandBox(): JSX.Element | null {
  const model = useModel();
  const desk = useDesk();
  const req = useStore((s) => s.command);
  if (req === undefined) return null;
  return <FloatingBox key={JSON.stringify(req)} desk={desk} model={model} />;
}

function FloatingBox({ desk, model }: { desk: DeskCore; model: AppModel }): JSX.Element {
  const req = model.store.get().command!;
  const ref = useRef<HTMLDivElement>(null);
  const close = () => model.store.set({ command: undefined });
  const [term] = useState(() => {
    const s = model.store.get();
    return termToSearch(req.term, s.layout, model.services.get(Sessions).store.get().sessions, s.dockActive, desk.panes.shown("terminal"));
  });
  useLayoutEffect(() => {
    const back = new FocusReturn();
    const box = ref.current;
    (req.find && term !== undefined ? box?.querySelector<HTMLElement>("[data-term-find]") : box?.querySelector<HTMLElement>("[data-initial-focus]"))?.focus();
    return () => {
      if (term !== undefined) finderOf(model)?.stop(term);
      queueMicrotask(() => {
        const before = document.activeElement;
        back.restore();
        if (document.activeElement !== before || (before !== document.body && before !== null)) return;
        if (term !== undefined) finderOf(model)?.focus(term);
        if (document.activeElement === before) desk.focusEditor();
      });
    };
  }, []);
  const key = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    if (e.key !== "Tab") return;
    const f = focusables(ref.current!);
    if (f.length === 0) return;
    const i = f.indexOf(document.activeElement as HTMLElement);
    if (e.shiftKey && i <= 0) {
      e.preventDefault();
      f[f.length - 1]!.focus();
    } else if (!e.shiftKey && (i === f.length - 1 || i < 0)) {
      e.preventDefault();
      f[0]!.focus();
    }
  };
  return (
    <div class="scrim cbox-scrim" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={ref} class="cbox-float" role="dialog" aria-modal="true" aria-label="Search" onKeyDown={key}>
        {term !== undefined && <TermFind model={model} term={term} />}
        <CommandBoxView close={close} {...(req.chip !== undefined ? { chip0: req.chip } : {})} {...(req.query !== undefined ? { query0: req.query } : {})} {...(req.mask !== undefined ? { mask0: req.mask } : {})} />
      </div>
    </div>
  );
}

// Find in a terminal's output: incremental, Enter for the next match and
// Shift+Enter for the previous one, with the live match status.
function TermFind({ model, term }: { model: AppModel; term: string }): JSX.Element {
  const [text, setText] = useState("");
  const [status, setStatus] = useState("");
  useEffect(() => finderOf(model)?.onMatches(term, setStatus), [term]);
  const find = (q: string, backwards: boolean, incremental = false) => finderOf(model)?.find(term, q, backwards, incremental);
  return (
    <div class="cbox-term" role="search">
      <input
        class="input"
        type="search"
        aria-label="Find in terminal"
        placeholder="Find in terminal"
        spellcheck={false}
        autoComplete="off"
        data-term-find=""
        value={text}
        onInput={(e) => {
          const q = (e.currentTarget as HTMLInputElement).value;
          setText(q);
          find(q, false, true);
        }}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          find(text, e.shiftKey);
        }}
      />
      <span class="cbox-term-status" role="status" aria-live="polite">
        {status}
      </span>
    </div>
  );
}

// The Search tool window: the same content, docked.
export function SearchPane(): JSX.Element {
  return <CommandBoxView docked />;
}
