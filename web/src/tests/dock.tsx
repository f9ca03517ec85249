// The tests dock: the toolbar and summary, the run's tree with its marks, the
// chosen node's output with links to the files it names, the coverage table,
// and the earlier runs.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { useDesk } from "../desk/context";
import { DockHead } from "../desk/dockhead";
import type { TestHistoryEntry, TestNode, TestTree } from "../proto.gen";
import { Button } from "../ui/button";
import { copyText } from "../ui/clipboard";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { TreeRow, useRovingList } from "../ui/lists";
import { openMenu } from "../ui/menu";
import { useService, useServiceOf } from "../ui/service";
import { useClock } from "../ui/clock";
import { WindowedList, type WindowedHandle } from "../ui/windowed";
import { ALL_OUTPUT, COVERAGE, Tests, failedLeaves } from "./model";
import { MARKS, compareRuns, coverageRows, coverageSentence, coverageTotals, duration, namesText, outputParts, percent, startedText, summaryText } from "./texts";
import "../theme/views.css";

export interface Row {
  id: string;
  node?: TestNode;
  level: number;
  parent?: string;
  label: string;
  pos: number; // among its shown siblings, from 1
  size: number;
}

// The rows of the tree: all output, coverage when there is some, then the
// nodes depth first (passed ones only when shown).
export function treeRows(tree: TestTree, showPassed: boolean, hasCoverage: boolean): Row[] {
  const rows: Row[] = [{ id: "all", level: 0, label: "All output", pos: 1, size: 1 }];
  if (hasCoverage) rows.push({ id: "cov", level: 0, label: "Coverage", pos: 1, size: 1 });
  const top = rows.length;
  const kids = new Map<number, TestNode[]>();
  const ids = new Set(tree.nodes.map((n) => n.id));
  const roots: TestNode[] = [];
  for (const n of tree.nodes) {
    if (n.parent !== undefined && ids.has(n.parent)) {
      let k = kids.get(n.parent);
      if (k === undefined) kids.set(n.parent, (k = []));
      k.push(n);
    } else roots.push(n);
  }
  const walk = (all: TestNode[], level: number, parent: string | undefined) => {
    const list = showPassed ? all : all.filter((n) => n.state !== "pass");
    for (let i = 0; i < list.length; i++) {
      const n = list[i]!;
      const id = `n${n.id}`;
      rows.push({ id, node: n, level, ...(parent !== undefined ? { parent } : {}), label: n.name !== "" ? n.name : n.package, pos: (level === 0 ? top : 0) + i + 1, size: (level === 0 ? top : 0) + list.length });
      const k = kids.get(n.id);
      if (k !== undefined) walk(k, level + 1, id);
    }
  };
  walk(roots, 0, undefined);
  for (let i = 0; i < top; i++) rows[i] = { ...rows[i]!, pos: i + 1, size: rows.filter((r) => r.level === 0).length };
  return rows;
}

const rowOf = (chosen: number) => (chosen === ALL_OUTPUT ? "all" : chosen === COVERAGE ? "cov" : `n${chosen}`);

export function TestsDock(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const access = useAccess();
  const t = useServiceOf(Tests);
  const st = useService(Tests, (s) => s);
  const projectId = useStore((s) => s.projectId);
  const project = useStore((s) => s.projects?.find((p) => p.id === s.projectId));
  useEffect(() => {
    if (st.projectId !== projectId) void t.load();
  }, [projectId]);
  const tree = st.tree;
  const summary = st.summary;
  const hasRun = summary !== undefined && summary.run !== "";
  const running = summary?.state === "running";
  const chosenNode = tree?.nodes.find((n) => n.id === st.chosen);
  const failed = tree === undefined ? [] : failedLeaves(tree);
  const ro = access.readOnly ? (model.whyReadOnly ?? "") : undefined;
  const coverageText = hasRun && !running && tree?.coverage === true && st.coverage !== undefined && st.coverage.unread === undefined ? coverageSentence(st.coverage) : "";
  const title = summary?.title !== undefined && summary.title !== "" ? `Tests: ${summary.title}` : "Tests";
  const rerunLabel = chosenNode?.test !== undefined && chosenNode.test !== "" ? `Run ${chosenNode.test} again` : undefined;
  return (
    <div class="tests-dock">
      <DockHead pane="tests" title={title} hide="Hide tests">
        <div class="tests-toolbar" role="toolbar" aria-label="Tests">
          {rerunLabel !== undefined ? (
            <Button small label="Rerun this" hint={rerunLabel} disabledReason={ro} onClick={() => t.rerun([chosenNode!])} />
          ) : (
            <Button small label="Rerun" disabledReason={ro ?? (hasRun ? undefined : "No tests have run")} onClick={() => t.rerun()} />
          )}
          <Button small label="Rerun failed" disabledReason={ro ?? (failed.length > 0 ? undefined : "No test failed")} onClick={() => t.rerunFailed()} />
          <Button small variant="danger" label="Stop" disabledReason={ro ?? (running ? undefined : "No tests are running")} onClick={() => t.stop()} />
          <Button small label="History" pressed={st.historyShown} onClick={() => t.toggleHistory()} />
          <Check label="Rerun on save" on={project?.rerunOnSave === true} why={ro ?? (project === undefined ? "Open a project first" : undefined)} set={(on) => void t.setRerunOnSave(on)} />
          <Check label="Show passed" on={st.showPassed} set={(on) => t.setShowPassed(on)} />
          {st.coverage !== undefined && st.coverage.files.length > 0 && <Check label="Show coverage in the editor" on={st.showCoverage} set={(on) => t.setShowCoverage(on)} />}
        </div>
      </DockHead>
      <p class="tests-summary" role="status">
        {visible(coverageText === "" ? summaryText(summary) : `${summaryText(summary)}. ${coverageText}`)}
      </p>
      {st.error !== undefined && (
        <p class="tests-error" role="alert">
          {visible(st.error)}
        </p>
      )}
      {!hasRun || tree === undefined ? (
        <div class="tests-empty">
          <Button small label="Run configurations" onClick={() => desk.showPane("runs")} />
          {st.historyShown && <History />}
        </div>
      ) : (
        <div class="tests-body">
          <TreeView tree={tree} />
          <div class="tests-side" tabIndex={0} role="region" aria-label={st.historyShown ? "Earlier runs" : st.chosen === COVERAGE ? "Coverage" : "Output"}>
            {st.historyShown ? <History /> : st.chosen === COVERAGE ? <CoverageView /> : <Output tree={tree} />}
          </div>
        </div>
      )}
    </div>
  );
}

function Check({ label, on, why, set }: { label: string; on: boolean; why?: string; set: (on: boolean) => void }): JSX.Element {
  return (
    <label class="tests-check" title={why}>
      <input type="checkbox" checked={on} disabled={why !== undefined} onChange={(e) => set((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

function TreeView({ tree }: { tree: TestTree }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const t = useServiceOf(Tests);
  const showPassed = useService(Tests, (s) => s.showPassed);
  const coverage = useService(Tests, (s) => s.coverage);
  const chosen = useService(Tests, (s) => s.chosen);
  const running = tree.summary.state === "running";
  const rows = useMemo(() => treeRows(tree, showPassed, coverage !== undefined), [tree, showPassed, coverage !== undefined]);
  const ids = useMemo(() => rows.map((r) => r.id), [rows]);
  const index = useMemo(() => new Map(rows.map((r, i) => [r.id, i])), [rows]);
  const list = useRef<WindowedHandle>(null);
  const nav = useRovingList({ ids, current: rowOf(chosen), names: (id) => rows[index.get(id) ?? 0]!.label, onReveal: (i) => list.current?.reveal(i) });
  const covTotals = coverage === undefined ? undefined : coverageTotals(coverage.files);
  const choose = (r: Row) => t.choose(r.node !== undefined ? r.node.id : r.id === "cov" ? COVERAGE : ALL_OUTPUT);
  const menu = (r: Row, e: MouseEvent) => {
    const n = r.node;
    if (n === undefined) return;
    e.preventDefault();
    const first = (n.test ?? "").split(/\/| > /)[0] ?? "";
    openMenu({
      items: [
        ...(model.watchOnly ? [] : [{ label: "Run again", disabled: access.readOnly, run: () => void t.rerun([n]) }]),
        { label: "Go to the test", disabled: first === "", run: () => model.store.set({ command: { chip: "Symbols", query: first } }) },
        { label: "Copy name", run: () => void copyText(n.test !== undefined && n.test !== "" ? n.test : n.package) },
      ],
      at: { x: e.clientX, y: e.clientY },
      label: r.label,
    });
  };
  const row = (i: number) => {
    const r = rows[i]!;
    const n = r.node;
    const mark = n === undefined ? undefined : (MARKS[n.state] ?? MARKS.running!);
    const time = n !== undefined && !running && n.state !== "running" && n.state !== "stopped" ? duration(n.elapsed ?? 0) : "";
    const extra = r.id === "cov" && covTotals !== undefined ? (coverage!.files.length === 0 ? "None" : percent(covTotals.covered, covTotals.total)) : "";
    return (
      <TreeRow
        id={r.id}
        nav={nav}
        level={r.level}
        pos={r.pos}
        size={r.size}
        selected={r.id === rowOf(chosen)}
        {...(r.parent !== undefined ? { parent: r.parent } : {})}
        onActivate={() => choose(r)}
        {...(n !== undefined ? { onContextMenu: (e: MouseEvent) => menu(r, e) } : {})}
      >
        {mark !== undefined && (
          <>
            <span class={`tests-mark is-${n!.state}`} aria-hidden="true">
              {mark.mark}
            </span>
            <span class="sr-only">{`${mark.said} `}</span>
          </>
        )}
        <span class="tests-name">{visible(r.label)}</span>
        {time !== "" && <span class="tests-time">{time}</span>}
        {extra !== "" && <span class="tests-time">{extra}</span>}
      </TreeRow>
    );
  };
  return (
    <div class="tests-tree">
      <WindowedList handle={list} count={rows.length} role="tree" label="Test run" rowsTakeFocus focused={index.get(rowOf(chosen))} row={row} />
      {tree.cut === true && <p class="tests-note">The run had more tests than are listed.</p>}
    </div>
  );
}

function Output({ tree }: { tree: TestTree }): JSX.Element {
  const model = useModel();
  const chosen = useService(Tests, (s) => s.chosen);
  const picked = useService(Tests, (s) => s.picked);
  const output = useService(Tests, (s) => s.output);
  const error = useService(Tests, (s) => s.outputError);
  const node = tree.nodes.find((n) => n.id === chosen);
  const runFolder = tree.folder;
  const pkgFolder = node !== undefined ? (tree.dirs?.[node.package] ?? runFolder) : runFolder;
  const parts = useMemo(() => (output === undefined ? [] : outputParts(output.text, pkgFolder, runFolder)), [output, pkgFolder, runFolder]);
  const checkout = tree.summary.checkout ?? "";
  if (!picked) return <p class="tests-note">Choose a test to see its output.</p>;
  if (error !== undefined) return <p class="tests-note">{visible(error)}</p>;
  if (output === undefined) return <p class="tests-note">Reading...</p>;
  return (
    <div class="tests-output">
      {output.cut === true && <p class="tests-note">The start of the output is not kept.</p>}
      {output.text === "" ? (
        <p class="tests-note">No output.</p>
      ) : (
        <pre class="tests-text">
          {parts.map((p, i) =>
            "path" in p ? (
              <button key={i} type="button" class="tests-link" title={p.path} onClick={() => model.open({ kind: "file", projectId: tree.summary.projectId, checkout, path: p.path, line: p.line })}>
                {visible(p.text)}
              </button>
            ) : (
              visible(p.text)
            ),
          )}
        </pre>
      )}
    </div>
  );
}

function CoverageView(): JSX.Element {
  const model = useModel();
  const coverage = useService(Tests, (s) => s.coverage);
  const tree = useService(Tests, (s) => s.tree);
  if (coverage === undefined) return <p class="tests-note">No run with coverage has finished yet.</p>;
  if (coverage.unread !== undefined && coverage.unread !== "") return <p class="tests-note">{visible(`No coverage: ${coverage.unread}`)}</p>;
  if (coverage.files.length === 0) return <p class="tests-note">The tests covered no files of this folder.</p>;
  const rows = coverageRows(coverage.files);
  const cell = (covered: number, total: number) => `${percent(covered, total)} (${covered} of ${total})`;
  return (
    <div class="tests-coverage">
      <table class="tests-table">
        <thead>
          <tr>
            <th scope="col">Package or file</th>
            <th scope="col">Statements covered</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((p) => [
            <tr key={`p:${p.package}`} class="tests-pkg">
              <th scope="row">{visible(p.package)}</th>
              <td>{cell(p.covered, p.total)}</td>
            </tr>,
            ...p.files.map((f) => (
              <tr key={`f:${f.path}`}>
                <th scope="row" class="tests-file">
                  <button type="button" class="tests-link" onClick={() => model.open({ kind: "file", projectId: tree?.summary.projectId ?? "", checkout: tree?.summary.checkout ?? "", path: f.path })}>
                    {visible(f.path)}
                  </button>
                </th>
                <td>{cell(f.covered, f.total)}</td>
              </tr>
            )),
          ])}
        </tbody>
      </table>
      {coverage.cut === true && <p class="tests-note">Only part of the report is listed.</p>}
    </div>
  );
}

function History(): JSX.Element {
  const t = useServiceOf(Tests);
  const history = useService(Tests, (s) => s.history);
  const failed = useService(Tests, (s) => s.historyFailed);
  const now = useClock(true);
  if (failed)
    return (
      <div class="tests-history">
        <p class="tests-note">The earlier runs could not be read.</p>
        <Button small label="Try again" onClick={() => t.readHistory()} />
      </div>
    );
  if (history === undefined) return <p class="tests-note">Reading earlier runs...</p>;
  if (history.length === 0) return <p class="tests-note">No test run has ended yet.</p>;
  return (
    <div class="tests-history">
      <ul class="tests-runs" aria-label="Earlier runs">
        {history.map((r, i) => (
          <HistoryRun key={`${r.summary.run}-${i}`} r={r} all={history} i={i} now={new Date(now)} />
        ))}
      </ul>
    </div>
  );
}

function HistoryRun({ r, all, i, now }: { r: TestHistoryEntry; all: TestHistoryEntry[]; i: number; now: Date }): JSX.Element {
  const c = compareRuns(all, i);
  const lines: string[] = [];
  if (c.newly.length > 0) lines.push(`Newly failing: ${namesText(c.newly, r.moreFailed === true)}`);
  if (c.fixed.length > 0) lines.push(`Fixed: ${namesText(c.fixed)}`);
  if (c.still.length > 0) lines.push(`Failed: ${namesText(c.still, r.moreFailed === true && c.newly.length === 0)}`);
  if (r.slowest.length > 0) lines.push(`Slowest: ${r.slowest.map((s) => `${s.test !== "" ? s.test : s.package} ${duration(s.elapsed ?? 0)}`).join(", ")}`);
  return (
    <li class="tests-run">
      <p class="tests-run-title">{visible(r.summary.title !== undefined && r.summary.title !== "" ? r.summary.title : "Tests")}</p>
      <p class="tests-run-when">{`${startedText(r.started, now)}, took ${duration(r.elapsed)}`}</p>
      <p class="tests-run-summary">{visible(summaryText(r.summary))}</p>
      {lines.map((l) => (
        <p key={l} class={`tests-run-line${l.startsWith("Newly") ? " is-new" : l.startsWith("Fixed") ? " is-fixed" : ""}`}>
          {visible(l)}
        </p>
      ))}
    </li>
  );
}

