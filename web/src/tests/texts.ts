// What the tests dock says: durations, the run's summary, coverage, the links
// in a test's output, and how an earlier run compares with the one before it.

import type { Coverage, FileCoverage, TestCounts, TestHistoryEntry, TestRef, TestSummary } from "../proto.gen";

export const NO_RUN = "No tests have run. Run a go test, node --test, vitest or pytest configuration from Run configurations, or a Go test from its func.";

export function duration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  return `${s < 10 ? s.toFixed(2) : s.toFixed(1)} s`;
}

export function countsText(c: TestCounts): string {
  const parts: string[] = [];
  if (c.passed > 0) parts.push(`${c.passed} passed`);
  if (c.failed > 0) parts.push(`${c.failed} failed`);
  if (c.skipped > 0) parts.push(`${c.skipped} skipped`);
  if (c.running > 0) parts.push(`${c.running} running`);
  return parts.length > 0 ? parts.join(", ") : "No tests";
}

const COMMANDS: Record<string, string> = { go: "go test", node: "node --test", vitest: "vitest", pytest: "pytest" };

export function summaryText(s: TestSummary | undefined): string {
  if (s === undefined || s.run === "") return NO_RUN;
  const counts = countsText(s.counts);
  if (s.state === "stopped") return `Stopped. ${counts}`;
  if (s.state !== "running" && typeof s.exitCode === "number" && s.exitCode !== 0 && s.counts.failed === 0)
    return `${counts}. ${COMMANDS[s.kind ?? ""] ?? "The tests"} ended with exit code ${s.exitCode}`;
  return counts;
}

export const statusBarText = (s: TestSummary | undefined): string => (s?.state === "running" ? "Tests running" : summaryText(s));

export const percent = (covered: number, total: number): string => (total === 0 ? "No statements" : `${((covered * 100) / total).toFixed(1)}%`);

export function coverageTotals(files: readonly FileCoverage[]): { covered: number; total: number } {
  let covered = 0;
  let total = 0;
  for (const f of files) {
    covered += f.covered;
    total += f.total;
  }
  return { covered, total };
}

// The sentence after a finished run's summary.
export function coverageSentence(c: Coverage): string {
  const t = coverageTotals(c.files);
  return c.files.length === 0 || t.total === 0 ? "No coverage." : `Coverage ${percent(t.covered, t.total)} of statements.`;
}

// Packages with their files, in the order the host listed them.
export function coverageRows(files: readonly FileCoverage[]): { package: string; covered: number; total: number; files: FileCoverage[] }[] {
  const out = new Map<string, { package: string; covered: number; total: number; files: FileCoverage[] }>();
  for (const f of files) {
    let p = out.get(f.package);
    if (p === undefined) out.set(f.package, (p = { package: f.package, covered: 0, total: 0, files: [] }));
    p.covered += f.covered;
    p.total += f.total;
    p.files.push(f);
  }
  return [...out.values()];
}

// ---- output links ----

export type OutputPart = { text: string } | { text: string; path: string; line: number };

// A path with "." and ".." applied, or undefined when it climbs above the top.
export function normalPath(path: string): string | undefined {
  const out: string[] = [];
  for (const seg of path.split("/")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") {
      if (out.length === 0) return undefined;
      out.pop();
    } else out.push(seg);
  }
  return out.join("/");
}

const join = (a: string, b: string) => (a === "" ? b : `${a}/${b}`);
const LINK = /(^|[^\w./-])((?:[\w.@+-]+\/)*[\w.@+-]+\.go):(\d+)(?::\d+)?/g;

// The output cut into text and links "<file>.go:<line>": a bare file name is
// taken in the package's folder, one with a slash in the run's folder.
// Absolute paths and ones that would climb above the top stay text.
export function outputParts(text: string, packageFolder: string, runFolder: string): OutputPart[] {
  const parts: OutputPart[] = [];
  let at = 0;
  for (const m of text.matchAll(LINK)) {
    const start = m.index + m[1]!.length;
    const raw = m[2]!;
    const line = Number(m[3]);
    const path = normalPath(join(raw.includes("/") ? runFolder : packageFolder, raw));
    if (path === undefined || path === "" || !(line >= 1)) continue;
    if (start > at) parts.push({ text: text.slice(at, start) });
    const end = m.index + m[0].length;
    parts.push({ text: text.slice(start, end), path, line });
    at = end;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

// ---- history ----

const NAMES_SHOWN = 5;

export function namesText(names: readonly string[], hostCut = false): string {
  const shown = names.slice(0, NAMES_SHOWN).join(", ");
  if (names.length > NAMES_SHOWN) return `${shown} and ${names.length - NAMES_SHOWN} more`;
  return hostCut ? `${shown} and more` : shown;
}

const refKey = (r: TestRef) => `${r.package}\u0000${r.test}`;
const refName = (r: TestRef) => (r.test !== "" ? r.test : r.package);

export interface Compared {
  newly: string[];
  fixed: string[];
  still: string[];
}

// How a run's failures differ from the previous run of the same
// configuration (or, without one, of the same title). runs: newest first.
export function compareRuns(runs: readonly TestHistoryEntry[], i: number): Compared {
  const r = runs[i]!;
  const same = (o: TestHistoryEntry) => ((r.config ?? "") !== "" ? o.config === r.config : (o.config ?? "") === "" && (o.summary.title ?? "") === (r.summary.title ?? ""));
  const before = runs.slice(i + 1).find(same);
  if (before === undefined) return { newly: [], fixed: [], still: r.failed.map(refName) };
  const was = new Set(before.failed.map(refKey));
  const now = new Set(r.failed.map(refKey));
  return {
    newly: r.failed.filter((f) => !was.has(refKey(f))).map(refName),
    fixed: before.failed.filter((f) => !now.has(refKey(f))).map(refName),
    still: r.failed.filter((f) => was.has(refKey(f))).map(refName),
  };
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "14:05", or "3 Mar 14:05" when not today.
export function startedText(iso: string, now: Date): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const hm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${d.getDate()} ${MONTHS[d.getMonth()]} ${hm}`;
}

export const MARKS: Record<string, { mark: string; said: string }> = {
  pass: { mark: "✓", said: "passed" },
  fail: { mark: "✗", said: "failed" },
  skip: { mark: "–", said: "skipped" },
  running: { mark: "…", said: "running" },
  stopped: { mark: "■", said: "stopped" },
};
