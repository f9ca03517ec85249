// The command box's remote sources: file names (streamed by "files.find", or
// the whole list of "files.names" on hosts without the finder), text in files
// (streamed by "files.search") and language symbols. Every lookup waits 200 ms
// after the last change and is cancelled when a newer one starts.

import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { isObj } from "../base/json";
import { sentence } from "../ui/sentences";
import { readLines } from "../link/stream";

export const LOOKUP_WAIT_MS = 200;
export const NAMES_LIMIT = 20_000;
export const NAMES_EMPTY_LIMIT = 50;
export const HITS_LIMIT = 500;

// Redraws at most once a frame while a stream fills a list: the value is taken
// when the frame comes. `now` sets it at once (and drops a pending one).
function useBatched<T>(initial: T): [T, (take: () => T) => void, (v: T) => void] {
  const [v, setV] = useState(initial);
  const pending = useRef<(() => T) | null>(null);
  const later = (take: () => T) => {
    const first = pending.current === null;
    pending.current = take;
    if (first)
      requestAnimationFrame(() => {
        const p = pending.current;
        pending.current = null;
        if (p !== null) setV(p());
      });
  };
  const now = (x: T) => {
    pending.current = null;
    setV(x);
  };
  return [v, later, now];
}

export interface Names {
  names: readonly string[];
  error?: string;
  running: boolean;
}

const wholeLists = new Map<string, Promise<string[]>>();

// File names of the current checkout for a query.
export function useFileNames(model: AppModel, on: boolean, projectId: string | undefined, checkout: string, query: string): Names {
  const [names, namesSoon, setNames] = useBatched<readonly string[]>([]);
  const [error, setError] = useState<string | undefined>(undefined);
  const [running, setRunning] = useState(false);
  const finder = model.has("findFiles");
  const q = finder ? query : "";
  useEffect(() => {
    if (!on || projectId === undefined) return;
    let live = true;
    let cancel: (() => void) | undefined;
    const failed = (e: unknown) => {
      if (!live) return;
      setError(`File names are not available: ${sentence(e, model.machine)}`);
      setRunning(false);
    };
    const t = setTimeout(
      async () => {
        setRunning(true);
        setError(undefined);
        if (!finder) {
          const key = `${projectId}\u0000${checkout}`;
          let p = wholeLists.get(key);
          if (p === undefined) {
            p = model.host.call("files.names", { projectId, checkout }).then((r) => (isObj(r) && Array.isArray(r.paths) ? r.paths.filter((x): x is string => typeof x === "string") : []));
            wholeLists.set(key, p);
            p.catch(() => wholeLists.delete(key));
          }
          try {
            const all = await p;
            if (live) {
              setNames(all);
              setRunning(false);
            }
          } catch (e) {
            failed(e);
          }
          return;
        }
        try {
          const r = await model.host.call("files.find", { projectId, checkout, query: q });
          if (!live) return;
          const s = model.host.stream(r.stream);
          cancel = () => s.cancel();
          const limit = q === "" ? NAMES_EMPTY_LIMIT : NAMES_LIMIT;
          const got: string[] = [];
          await readLines(s, (line) => {
            if (!live) return false;
            if (line === "") return true;
            // Each line is one path as a JSON string.
            let name: unknown;
            try {
              name = JSON.parse(line);
            } catch {
              name = undefined;
            }
            if (typeof name !== "string") {
              console.error("A found file name could not be read", line.slice(0, 200));
              return true;
            }
            got.push(name);
            namesSoon(() => [...got]);
            return got.length < limit;
          });
          if (live) {
            setNames(got);
            setRunning(false);
          }
        } catch (e) {
          failed(e);
        }
      },
      q === "" && !finder ? 0 : LOOKUP_WAIT_MS,
    );
    return () => {
      live = false;
      clearTimeout(t);
      cancel?.();
    };
  }, [on, projectId, checkout, q, finder]);
  return { names, ...(error !== undefined ? { error } : {}), running };
}

export interface Hit {
  path: string;
  line: number;
  col: number;
  text: string;
}

export interface Modes {
  caseSensitive: boolean;
  wholeWord: boolean;
  regex: boolean;
}

export interface TextSearch {
  hits: readonly Hit[];
  running: boolean;
  limited: boolean;
  error?: string;
}

function readHit(v: unknown): Hit | undefined {
  if (!isObj(v) || typeof v.path !== "string" || typeof v.line !== "number" || typeof v.text !== "string") return undefined;
  return { path: v.path, line: v.line, col: typeof v.col === "number" ? v.col : 1, text: v.text };
}

export function useTextSearch(model: AppModel, on: boolean, projectId: string | undefined, checkout: string, query: string, modes: Modes, mask: string): TextSearch {
  const [hits, hitsSoon, setHits] = useBatched<readonly Hit[]>([]);
  const [running, setRunning] = useState(false);
  const [limited, setLimited] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  useEffect(() => {
    setHits([]);
    setLimited(false);
    setError(undefined);
    // searching from the change on, so the wait before asking does not read as "no matches"
    const asking = on && projectId !== undefined && query !== "";
    setRunning(asking);
    if (!asking) return;
    let live = true;
    let cancel: (() => void) | undefined;
    const t = setTimeout(async () => {
      setRunning(true);
      try {
        const r = await model.host.call("files.search", { projectId, checkout, query, ...modes, mask });
        if (!live) return;
        const s = model.host.stream(r.stream);
        cancel = () => s.cancel();
        const got: Hit[] = [];
        let cut = false;
        await readLines(s, (line) => {
          if (!live) return false;
          if (line.trim() === "") return true;
          let h: Hit | undefined;
          try {
            h = readHit(JSON.parse(line));
          } catch {
            h = undefined;
          }
          if (h === undefined) {
            console.error("A search result could not be read", line.slice(0, 200));
            return true;
          }
          got.push(h);
          hitsSoon(() => [...got]);
          if (got.length >= HITS_LIMIT) {
            cut = true;
            return false;
          }
          return true;
        });
        if (!live) return;
        setHits(got);
        setLimited(cut);
        setRunning(false);
      } catch (e) {
        if (!live) return;
        setError(`Search failed: ${sentence(e, model.machine)}`);
        setRunning(false);
      }
    }, LOOKUP_WAIT_MS);
    return () => {
      live = false;
      clearTimeout(t);
      cancel?.();
    };
  }, [on, projectId, checkout, query, modes.caseSensitive, modes.wholeWord, modes.regex, mask]);
  return { hits, running, limited, ...(error !== undefined ? { error } : {}) };
}

// The span of the hit's line that matched: the match starting at its column, else the first.
export function hitSpan(text: string, col: number, query: string, modes: Modes): [number, number] | undefined {
  let src = modes.regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  if (modes.wholeWord) src = `\\b(?:${src})\\b`;
  let re: RegExp;
  try {
    re = new RegExp(src, modes.caseSensitive ? "gu" : "giu");
  } catch {
    return undefined;
  }
  let first: [number, number] | undefined;
  for (const m of text.matchAll(re)) {
    if (m[0] === "") continue;
    const span: [number, number] = [m.index!, m.index! + m[0].length];
    if (m.index === col - 1) return span;
    first ??= span;
  }
  return first;
}

export interface Symbol {
  name: string;
  container: string;
  path: string;
  line: number;
}

export interface Symbols {
  symbols: readonly Symbol[];
  running: boolean;
  truncated: boolean;
  error?: string;
}

function readSymbol(v: unknown): Symbol | undefined {
  if (!isObj(v) || typeof v.name !== "string") return undefined;
  const loc = isObj(v.location) ? v.location : {};
  const range = isObj(loc.range) ? loc.range : {};
  const start = isObj(range.start) ? range.start : {};
  return {
    name: v.name,
    container: typeof v.container === "string" ? v.container : "",
    path: typeof loc.path === "string" ? loc.path : "",
    line: (typeof start.line === "number" ? start.line : 0) + 1,
  };
}

export function useSymbols(model: AppModel, on: boolean, projectId: string | undefined, checkout: string, query: string): Symbols {
  const [st, setSt] = useState<Symbols>({ symbols: [], running: false, truncated: false });
  useEffect(() => {
    setSt({ symbols: [], running: false, truncated: false });
    if (!on || projectId === undefined) return;
    let live = true;
    const t = setTimeout(async () => {
      setSt({ symbols: [], running: true, truncated: false });
      try {
        const r = await model.host.call("lsp.workspaceSymbols", { projectId, checkout, query });
        if (!live) return;
        const list = isObj(r) && Array.isArray(r.symbols) ? r.symbols.map(readSymbol).filter((x): x is Symbol => x !== undefined) : [];
        setSt({ symbols: list, running: false, truncated: isObj(r) && r.truncated === true });
      } catch (e) {
        if (live) setSt({ symbols: [], running: false, truncated: false, error: sentence(e, model.machine) });
      }
    }, LOOKUP_WAIT_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [on, projectId, checkout, query]);
  return st;
}
