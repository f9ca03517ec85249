// The Structure tool: the symbols of the active file tab as a tree, the one
// holding the caret selected, and a filter that lists matches flat with the
// path of their containers. Read on opening and again once the text rests.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { useDesk } from "../desk/context";
import { activeTab } from "../desk/layout";
import { isLanguageFile } from "../desk/lsp";
import { useBuffer } from "../files/filetab";
import type { LSPDocumentSymbol } from "../proto.gen";
import { useAccess } from "../ui/context";
import { Button } from "../ui/button";
import { TreeRow, useRovingList } from "../ui/lists";
import { sentence } from "../ui/sentences";
import { clientOf } from "./client";
import "../theme/views.css";

export const STRUCTURE_PACE_MS = 600;
const CONTAINER_MAX = 200;

export interface FlatSymbol {
  id: string;
  symbol: LSPDocumentSymbol;
  container: string;
}

export function containerPath(parts: readonly string[]): string {
  const p = parts.join(".");
  return p.length <= CONTAINER_MAX ? p : `...${p.slice(p.length - (CONTAINER_MAX - 3))}`;
}

// Every symbol with its container path, in tree order.
export function flatten(symbols: readonly LSPDocumentSymbol[], parents: string[] = [], prefix = ""): FlatSymbol[] {
  return symbols.flatMap((s, i) => {
    const id = `${prefix}${i}`;
    return [{ id, symbol: s, container: containerPath(parents) }, ...flatten(s.children ?? [], [...parents, s.name], `${id}.`)];
  });
}

export function matches(f: FlatSymbol, filter: string): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter((w) => w !== "");
  const text = `${f.container} ${f.symbol.name}`.toLowerCase();
  return words.every((w) => text.includes(w));
}

const inside = (s: LSPDocumentSymbol, line: number, ch: number) => {
  const a = s.range.start;
  const b = s.range.end;
  return (line > a.line || (line === a.line && ch >= a.character)) && (line < b.line || (line === b.line && ch <= b.character));
};

// The innermost symbol holding the caret.
export function symbolAt(all: readonly FlatSymbol[], line: number, ch: number): string | undefined {
  let best: FlatSymbol | undefined;
  for (const f of all) if (inside(f.symbol, line, ch) && (best === undefined || f.id.length > best.id.length)) best = f;
  return best?.id;
}

const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function StructureTool(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const access = useAccess();
  const tab = useStore((s) => activeTab(s.layout));
  const projectId = useStore((s) => s.projectId ?? "");
  const cursor = useStore((s) => s.cursor);
  const isFile = tab?.kind === "file" && typeof tab.path === "string" && tab.checkout !== "scratch";
  const ref = { projectId: String(tab?.projectId ?? projectId), checkout: String(tab?.checkout ?? ""), path: isFile ? String(tab!.path) : "" };
  const b = useBuffer(ref, isFile && isLanguageFile(ref.path));
  const [state, setState] = useState<{ key: string; symbols?: LSPDocumentSymbol[]; truncated?: boolean; error?: string }>({ key: "" });
  const [filter, setFilter] = useState("");
  const [folded, setFolded] = useState<ReadonlySet<string>>(new Set());
  const key = `${ref.checkout}\n${ref.path}`;
  const text = b?.status === "ready" ? b.text : undefined;
  const first = useRef(true);
  useEffect(() => {
    first.current = true;
  }, [key]);
  useEffect(() => {
    if (!isFile || !isLanguageFile(ref.path) || access.watchOnly || text === undefined) return;
    let alive = true;
    const read = () =>
      clientOf(desk)
        .ask("lsp.symbols", ref)
        .then(
          (r) => alive && setState({ key, symbols: r.symbols, truncated: r.truncated }),
          (e) => alive && setState({ key, error: sentence(e, model.machine) }),
        );
    if (first.current) {
      first.current = false;
      void read();
      return () => void (alive = false);
    }
    const t = setTimeout(() => void read(), STRUCTURE_PACE_MS);
    return () => {
      alive = false;
      clearTimeout(t);
    };
  }, [key, text, access.watchOnly]);
  const symbols = state.key === key ? state.symbols : undefined;
  const flat = useMemo(() => flatten(symbols ?? []), [symbols]);
  const shown = filter.trim() === "" ? undefined : flat.filter((f) => matches(f, filter));
  const caretId = cursor !== undefined && symbols !== undefined ? symbolAt(flat, cursor.line - 1, cursor.col - 1) : undefined;
  const ids: string[] = [];
  if (shown !== undefined) ids.push(...shown.map((f) => f.id));
  else {
    const walk = (list: readonly LSPDocumentSymbol[], prefix: string) =>
      list.forEach((s, i) => {
        const id = `${prefix}${i}`;
        ids.push(id);
        if (!folded.has(id)) walk(s.children ?? [], `${id}.`);
      });
    walk(symbols ?? [], "");
  }
  const nav = useRovingList({ ids, ...(caretId !== undefined ? { current: caretId } : {}) });
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (caretId === undefined) return;
    list.current?.querySelector(`[data-symbol="${CSS.escape(caretId)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [caretId]);
  const go = (s: LSPDocumentSymbol) => desk.model.open({ kind: "file", projectId: ref.projectId, checkout: ref.checkout, path: ref.path, line: s.selection.start.line + 1, col: s.selection.start.character + 1 });

  if (access.watchOnly) return <p class="structure-empty">Only an Owner device can do this</p>;
  if (!isFile) return <p class="structure-empty">Open a file to see its structure.</p>;
  if (!isLanguageFile(ref.path)) return <p class="structure-empty">No language server reads this file.</p>;
  if (state.key === key && state.error !== undefined) return <p class="structure-empty">{state.error}</p>;
  if (symbols === undefined) return <p class="structure-empty" role="status">Reading the file's structure...</p>;
  if (symbols.length === 0) return <p class="structure-empty">The language server reports no symbols in this file.</p>;

  const row = (f: { id: string; symbol: LSPDocumentSymbol; container?: string }, level: number, pos: number, size: number, parent?: string): JSX.Element => {
    const s = f.symbol;
    const kids = shown === undefined ? (s.children ?? []) : [];
    const open = !folded.has(f.id);
    return (
      <div key={f.id} role="none">
        <TreeRow
          id={f.id}
          level={level}
          pos={pos}
          size={size}
          nav={nav}
          selected={f.id === caretId}
          {...(parent !== undefined ? { parent } : {})}
          {...(kids.length > 0
            ? {
                expanded: open,
                onToggle: (on: boolean) =>
                  setFolded((x) => {
                    const n = new Set(x);
                    if (on) n.delete(f.id);
                    else n.add(f.id);
                    return n;
                  }),
                ...(open ? { firstChild: `${f.id}.0` } : {}),
              }
            : {})}
          onActivate={() => go(s)}
        >
          <span data-symbol={f.id} class="results-twisty" aria-hidden="true">{kids.length > 0 ? (open ? "▾" : "▸") : ""}</span>
          <span class="results-text">{s.name}</span>
          <span class="results-muted">{` ${s.detail !== undefined && s.detail !== "" ? s.detail : s.kind}`}</span>
          {f.container !== undefined && f.container !== "" && <span class="results-muted">{` ${f.container}`}</span>}
        </TreeRow>
        {open && kids.length > 0 && (
          <div role="group">{kids.map((k, i) => row({ id: `${f.id}.${i}`, symbol: k }, level + 1, i + 1, kids.length, f.id))}</div>
        )}
      </div>
    );
  };

  return (
    <div class="structure">
      <input
        class="input structure-filter"
        type="search"
        aria-label="Filter symbols"
        placeholder="Filter symbols"
        value={filter}
        onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && filter !== "") {
            e.preventDefault();
            e.stopPropagation();
            setFilter("");
          } else if (e.key === "ArrowDown" && ids[0] !== undefined) {
            e.preventDefault();
            nav.focusRow(ids[0]);
          } else if (e.key === "Enter" && shown?.[0] !== undefined) {
            e.preventDefault();
            go(shown[0].symbol);
          }
        }}
      />
      {shown !== undefined && (
        <p class="structure-note" role="status">
          {shown.length === 0 ? "No symbols match." : `${count(shown.length, "symbol")} match.`}
          {shown.length === 0 && <Button small variant="link" label="Clear filter" onClick={() => setFilter("")} />}
        </p>
      )}
      <div ref={list} class="results-list" role="tree" aria-label="Structure">
        {shown !== undefined ? shown.map((f, i) => row(f, 0, i + 1, shown.length)) : symbols.map((s, i) => row({ id: String(i), symbol: s }, 0, i + 1, symbols.length))}
      </div>
      {state.truncated === true && <p class="structure-note">Not all of this file's symbols are shown.</p>}
    </div>
  );
}
