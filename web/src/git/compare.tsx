// The read-only compare views: a file against a branch or commit, two
// branches, the working tree against a branch, two commits, two files or a
// file and the clipboard, two folders, the history of some lines, and a file
// at a revision. Two texts are shown side by side where there is room and as
// one column with the left side's lines struck through where there is not.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { TabViewProps } from "../desk/registry";
import { CodeEditor, TextViewer } from "../editor/codeeditor";
import { decodeText, isDirty } from "../files/buffers";
import { fileBuffers } from "../files/fileops";
import { HostError } from "../link/errors";
import { readWhole } from "../link/stream";
import type { CommitInfo, CommitFile } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { clipboardText } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { authorLine, fileStatusText, shortId } from "./commits";
import { FOLDER_STATES, filesHeading, foldersSentence, isCommitId, lineHistoryHeading, linesLabel, onlyHead, refHeading, refNotes, revName, type Side } from "./comparetext";
import { type Hunk, parseDiff, textHunks } from "./diff";
import { DiffView } from "./diffview";
import "../theme/views.css";

const str = (v: unknown) => (typeof v === "string" ? v : "");
const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

interface Where {
  projectId: string;
  checkout: string;
}

function useWhere(tab: TabViewProps["tab"]): Where {
  const projectId = useStore((s) => s.projectId);
  return { projectId: str(tab.projectId) || (projectId ?? ""), checkout: str(tab.checkout) };
}

async function sideOf(m: AppModel, r: { stream?: number; size: number }): Promise<Side> {
  if ((r.stream ?? 0) === 0) return r.size === 0 ? { kind: "text", text: "" } : { kind: "binary" };
  const text = decodeText(await readWhole(m.host.stream(r.stream!), r.size));
  return text === null ? { kind: "binary" } : { kind: "text", text };
}

// A file at a revision: its side, its path there and the commit.
export async function atRevision(m: AppModel, w: Where, path: string, ref: string): Promise<{ side: Side; path: string; commit: string }> {
  const r = await m.host.call("vcs.fileAt", { ...w, path, ref });
  if (r.missing === true) return { side: { kind: "missing" }, path: r.path, commit: r.commit };
  return { side: await sideOf(m, r), path: r.path, commit: r.commit };
}

async function onDisk(m: AppModel, w: Where, path: string): Promise<Side> {
  try {
    return await sideOf(m, await m.host.call("files.read", { ...w, path }));
  } catch (e) {
    if (e instanceof HostError && e.code === "not_found") return { kind: "missing" };
    throw e;
  }
}

function useUnified(): boolean {
  const width = useStore((s) => s.width);
  return width === "narrow" || width === "phone";
}

// Hunks side by side, or in one column where there is no room.
function HunkViews({ hunks, unified, label, path }: { hunks: readonly Hunk[]; unified: boolean; label: string; path: string }): JSX.Element {
  return (
    <div class="compare-hunks" aria-label={label} role="group">
      {hunks.map((h, i) => (
        <section key={i} class="hunk" aria-label={`Change ${i + 1} of ${hunks.length}`}>
          <div class="hunk-head">
            <code class="hunk-range">{h.header.replace(/^(@@[^@]*@@).*$/, "$1")}</code>
          </div>
          <DiffView path={path} hunk={h} split={!unified} label={`${label}, change ${i + 1}`} />
        </section>
      ))}
    </div>
  );
}

function Waiting({ text = "Opening..." }: { text?: string }): JSX.Element {
  return (
    <div class="placeholder" role="status">
      {text}
    </div>
  );
}

function Failed({ title, error, again }: { title: string; error: string; again: () => void }): JSX.Element {
  return (
    <Banner tone="error" title={visible(title)} actions={<Button small label="Try again" onClick={again} />}>
      {error}
    </Banner>
  );
}

// A choice of branch ("Pick a branch"), with extra commits the caller offers.
function BranchChoice({ w, label, value, onChange, extra = [] }: { w: Where; label: string; value: string; onChange: (v: string) => void; extra?: string[] }): JSX.Element {
  const repo = useStore((s) => s.repo);
  const branches = useData((h) => h.call("vcs.branches", { projectId: w.projectId, ...(repo !== undefined && repo !== "" ? { repo } : {}) }), [w.projectId, repo], { follow: ["vcs.changed"], share: "branches" });
  if (branches.error !== undefined && branches.value === undefined) return <p class="log-note">{`The branches could not be read: ${branches.error}`}</p>;
  const names = [...extra.filter((x) => x !== ""), ...(branches.value?.branches ?? [])];
  if (value !== "" && !names.includes(value)) names.unshift(value);
  return (
    <label class="log-field">
      {label}
      <select class="input" value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        <option value="">Pick a branch</option>
        {names.map((b) => (
          <option key={b} value={b}>
            {visible(revName(b))}
          </option>
        ))}
      </select>
    </label>
  );
}

// ---- a file with a branch or commit ----

export function CompareRefTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const w = useWhere(tab);
  const path = str(tab.path);
  const file = baseName(path);
  const top = str(tab.top);
  const against = str(tab.against);
  const rev = str(tab.ref) || top;
  const setRev = (v: string) => model.open({ ...tab, ref: v });
  const unified = useUnified();
  const tick = useStore((s) => s.treeTick);
  const buffers = fileBuffers(model);
  const [, bump] = useState(0);
  useEffect(() => buffers.subscribe(() => bump((n) => n + 1)), [buffers]);
  const ref = { projectId: w.projectId, checkout: w.checkout, path };
  const buffer = against === "" ? buffers.get(ref) : undefined;
  const useBufferText = buffer !== undefined && buffer.status === "ready";
  const left = useData(() => (rev === "" ? Promise.resolve(undefined) : atRevision(model, w, path, rev)), [w.projectId, w.checkout, path, rev], { skip: rev === "", ...(isCommitId(rev) ? {} : { follow: ["vcs.changed"] }) });
  const right = useData<Side>(
    () => (against !== "" ? atRevision(model, w, path, against).then((r) => r.side) : onDisk(model, w, path)),
    [w.projectId, w.checkout, path, against, against === "" ? tick : 0],
    { skip: useBufferText },
  );
  const choice = (
    <div class="log-filters">
      <BranchChoice w={w} label={`Compare ${file} with`} value={rev} onChange={setRev} extra={top !== "" ? [top] : []} />
    </div>
  );
  let body: JSX.Element;
  const r: Side | undefined = useBufferText ? { kind: "text", text: buffer.text } : right.value;
  if (rev === "") body = <p class="placeholder">{`Pick a branch to compare ${file} with.`}</p>;
  else if ((left.error !== undefined && left.value === undefined) || (right.error !== undefined && r === undefined))
    body = <Failed title={`Cannot compare ${file}`} error={left.error ?? right.error ?? ""} again={() => (left.again(), right.again())} />;
  else if (left.value === undefined || r === undefined) body = <Waiting />;
  else {
    const leftName = revName(rev);
    const rightName = against !== "" ? `${file} on ${revName(against)}` : useBufferText && isDirty(buffer) ? "the working copy, with unsaved changes" : "the working copy";
    const l = left.value.side;
    const hunks = l.kind === "text" && r.kind === "text" ? textHunks(l.text, r.text) : [];
    const notes = refNotes({ file, left: leftName, right: against !== "" ? revName(against) : "the working copy", l, r, ...(left.value.path !== path ? { renamed: left.value.path } : {}), same: hunks.length === 0 });
    body = (
      <>
        <p class="compare-heading">{visible([refHeading({ file, left: leftName, right: rightName, unified }), ...notes].join(" "))}</p>
        {hunks.length > 0 && <HunkViews hunks={hunks} unified={unified} path={path} label={`${file}: ${leftName} against ${rightName}`} />}
      </>
    );
  }
  return (
    <div class="compare-tab">
      {choice}
      {body}
    </div>
  );
}

// ---- two branches ----

function CommitRows({ commits, checkout, label }: { commits: readonly CommitInfo[]; checkout: string; label: string }): JSX.Element {
  const model = useModel();
  return (
    <ul class="compare-commits" aria-label={label}>
      {commits.map((c) => (
        <li key={c.id} class="log-row">
          <button type="button" class="log-subject change-name" onClick={() => model.open({ kind: "commit", checkout, commit: c.id })}>
            {visible(c.subject)}
          </button>
          <span class="log-meta">
            {visible(authorLine(c))} · {shortId(c.id)}
          </span>
        </li>
      ))}
    </ul>
  );
}

export function CompareBranchesTab({ tab }: TabViewProps): JSX.Element {
  const w = useWhere(tab);
  const model = useModel();
  const a = str(tab.a);
  const b = str(tab.b);
  const pick = (x: string, y: string) => model.open({ ...tab, a: x, b: y });
  const both = a !== "" && b !== "";
  const d = useData((h) => h.call("vcs.compareBranches", { ...w, a, b }), [w.projectId, w.checkout, a, b], { skip: !both, follow: ["vcs.changed"] });
  let body: JSX.Element;
  if (!both) body = <p class="placeholder">Pick two branches to compare.</p>;
  else if (d.value === undefined && d.error !== undefined) body = <Failed title="Cannot compare the branches" error={d.error} again={d.again} />;
  else if (d.value === undefined) body = <Waiting text="Comparing..." />;
  else if (d.value.onlyA.length === 0 && d.value.onlyB.length === 0) body = <p class="placeholder">{visible(`${a} and ${b} hold the same commits.`)}</p>;
  else {
    const v = d.value;
    const list = (commits: CommitInfo[], more: boolean, inX: string, notY: string) => {
      const head = onlyHead(inX, notY, commits.length, more);
      return (
        <section class="compare-side">
          <h3 class="refs-title">{visible(head)}</h3>
          {commits.length === 0 ? <p class="placeholder">{visible(`${notY} has every commit of ${inX}.`)}</p> : <CommitRows commits={commits} checkout={w.checkout} label={visible(head)} />}
          {more && <p class="log-note">{`Only the newest ${commits.length} commits are listed.`}</p>}
        </section>
      );
    };
    body = (
      <div class="compare-lists">
        {list(v.onlyB, v.moreB === true, b, a)}
        {list(v.onlyA, v.moreA === true, a, b)}
      </div>
    );
  }
  return (
    <div class="compare-tab">
      <div class="log-filters">
        <BranchChoice w={w} label="Compare" value={a} onChange={(v) => pick(v, b)} />
        <BranchChoice w={w} label="with" value={b} onChange={(v) => pick(a, v)} />
        <Button
          small
          label="Swap"
          {...(!both ? { disabledReason: "Pick two branches first" } : {})}
          onClick={() => pick(b, a)}
        />
      </div>
      {body}
    </div>
  );
}

// ---- the working tree with a branch; two commits ----

function FileRows({ files, open, label }: { files: readonly CommitFile[]; open: (f: CommitFile) => void; label: string }): JSX.Element {
  return (
    <ul class="commit-files" aria-label={label}>
      {files.map((f) => (
        <li key={f.path} class="commit-file">
          <Button small variant="link" label={visible(f.path)} onClick={() => open(f)} />
          <span class="commit-file-status">{visible(fileStatusText(f))}</span>
        </li>
      ))}
    </ul>
  );
}

export function CompareTreeTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const w = useWhere(tab);
  const ref = str(tab.ref);
  const setRef = (v: string) => model.open({ ...tab, ref: v });
  const d = useData((h) => h.call("vcs.worktreeDiff", { ...w, ref }), [w.projectId, w.checkout, ref], { skip: ref === "", follow: ["vcs.changed"] });
  const tick = useStore((s) => s.treeTick);
  useEffect(() => {
    if (ref !== "" && d.value !== undefined) d.again();
  }, [tick]);
  let body: JSX.Element;
  if (ref === "") body = <p class="placeholder">Pick a branch to compare the working tree with.</p>;
  else if (d.value === undefined && d.error !== undefined) body = <Failed title="Cannot compare the working tree" error={d.error} again={d.again} />;
  else if (d.value === undefined) body = <Waiting text="Comparing..." />;
  else
    body = (
      <>
        <p class="compare-heading">{visible(`Files that differ between ${revName(ref)} and the working tree. Untracked files are not compared.`)}</p>
        {d.value.files.length === 0 ? (
          <p class="placeholder">{visible(`The working tree is the same as ${revName(ref)}.`)}</p>
        ) : (
          <FileRows files={d.value.files} label="Files that differ" open={(f) => model.open({ kind: "compareRef", checkout: w.checkout, path: f.path, ref })} />
        )}
        {d.value.truncated === true && <p class="log-note">More files differ than are listed.</p>}
      </>
    );
  return (
    <div class="compare-tab">
      <div class="log-filters">
        <BranchChoice w={w} label="Compare the working tree with" value={ref} onChange={setRef} />
      </div>
      {body}
    </div>
  );
}

export function CompareCommitsTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const w = useWhere(tab);
  const older = str(tab.from);
  const newer = str(tab.ref);
  const d = useData((h) => h.call("vcs.worktreeDiff", { ...w, ref: newer, from: older }), [w.projectId, w.checkout, older, newer]);
  if (d.value === undefined && d.error !== undefined) return <Failed title="Cannot compare the commits" error={d.error} again={d.again} />;
  if (d.value === undefined) return <Waiting text="Comparing..." />;
  const o = revName(older);
  const n = revName(newer);
  return (
    <div class="compare-tab">
      {d.value.files.length === 0 ? (
        <p class="placeholder">{visible(`${o.charAt(0).toUpperCase()}${o.slice(1)} and ${n} hold the same files.`)}</p>
      ) : (
        <>
          <p class="compare-heading">{visible(`Files that differ from ${o}, the older, to ${n}, the newer. Each opens with ${o} on the left.`)}</p>
          <FileRows files={d.value.files} label="Files that differ" open={(f) => model.open({ kind: "compareRef", checkout: w.checkout, path: f.path, ref: older, top: older, against: newer })} />
        </>
      )}
      {d.value.truncated === true && <p class="log-note">More files differ than are listed.</p>}
    </div>
  );
}

// ---- a file at a revision ----

export function FileAtTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const w = useWhere(tab);
  const path = str(tab.path);
  const ref = str(tab.ref);
  const file = baseName(path);
  const title = `${file} at ${revName(ref)}`;
  const d = useData(() => atRevision(model, w, path, ref), [w.projectId, w.checkout, path, ref]);
  if (d.value === undefined && d.error !== undefined) return <Failed title={`Cannot show ${title}`} error={d.error} again={d.again} />;
  if (d.value === undefined) return <Waiting />;
  const s = d.value.side;
  if (s.kind === "missing") return <p class="placeholder">{visible(`${revName(ref)} has no such file.`)}</p>;
  if (s.kind === "binary") return <p class="placeholder">This file is not text.</p>;
  return (
    <div class="compare-tab is-viewer">
      <p class="compare-heading">{visible(`${file} as ${revName(ref)} has it, read only.${d.value.path !== path ? ` It was named ${d.value.path} then.` : ""}`)}</p>
      <TextViewer path={path} text={s.text} label={visible(title)} />
    </div>
  );
}

// ---- the history of some lines ----

export function LineHistoryTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const w = useWhere(tab);
  const path = str(tab.path);
  const file = baseName(path);
  const start = Number(tab.start);
  const end = Number.isFinite(Number(tab.end)) ? Number(tab.end) : start;
  const unified = useUnified();
  const d = useData((h) => h.call("vcs.lineLog", { ...w, path, start, end }), [w.projectId, w.checkout, path, start, end], { follow: ["vcs.changed"] });
  if (d.value === undefined && d.error !== undefined) return <Failed title={`Cannot show the history of ${linesLabel(start, end)} of ${file}`} error={d.error} again={d.again} />;
  if (d.value === undefined) return <Waiting text="Reading the history..." />;
  const v = d.value;
  const heading = lineHistoryHeading({
    file,
    start,
    end,
    commits: v.commits.length,
    uncommitted: v.uncommitted ?? 0,
    ...(v.renamedFrom !== undefined ? { renamedFrom: v.renamedFrom } : {}),
    ...(v.start !== undefined ? { from: { start: v.start, end: v.end ?? v.start } } : {}),
    truncated: v.truncated === true,
  });
  return (
    <div class="compare-tab">
      <p class="compare-heading">{visible(heading)}</p>
      {v.commits.map((c) => (
        <section key={c.id} class="line-commit" aria-label={visible(c.subject)}>
          <h3 class="commit-subject">{visible(c.subject)}</h3>
          <p class="log-meta">
            {visible(authorLine(c))} <Button small variant="link" label={shortId(c.id)} aria-label={`Show commit ${shortId(c.id)}`} onClick={() => model.open({ kind: "commit", checkout: w.checkout, commit: c.id })} />
          </p>
          <HunkViews hunks={parseDiff(c.diff).flatMap((f) => f.hunks)} unified={unified} path={path} label={visible(`${c.subject}: the change`)} />
        </section>
      ))}
    </div>
  );
}

// ---- two folders ----

export function CompareFoldersTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const w = useWhere(tab);
  const path = str(tab.path);
  const other = str(tab.with);
  const list = useRef<HTMLUListElement>(null);
  const d = useData((h) => h.call("files.compareFolders", { ...w, path, to: other }), [w.projectId, w.checkout, path, other]);
  if (d.value === undefined && d.error !== undefined) return <Failed title="Cannot compare the folders" error={d.error} again={d.again} />;
  if (d.value === undefined) return <Waiting text="Comparing..." />;
  const name = (p: string) => (p === "" ? "the project" : p);
  const v = d.value;
  const join = (a: string, b: string) => (a === "" ? b : `${a}/${b}`);
  const open = (e: { path: string; state: string }) => {
    if (e.state === "added") model.open({ kind: "file", checkout: w.checkout, path: join(other, e.path) });
    else if (e.state === "removed") model.open({ kind: "file", checkout: w.checkout, path: join(path, e.path) });
    else model.open({ kind: "compareFiles", checkout: w.checkout, path: join(path, e.path), with: join(other, e.path) });
  };
  const groups = new Map<string, { path: string; state: string }[]>();
  for (const e of [...v.entries].sort((x, y) => (x.path < y.path ? -1 : x.path > y.path ? 1 : 0))) {
    const dir = e.path.includes("/") ? e.path.slice(0, e.path.lastIndexOf("/")) : "";
    groups.set(dir, [...(groups.get(dir) ?? []), e]);
  }
  const keys = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const all = [...(list.current?.querySelectorAll<HTMLButtonElement>("button.folder-entry") ?? [])];
    const i = all.indexOf(document.activeElement as HTMLButtonElement);
    const next = all[Math.max(0, Math.min(all.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)))];
    if (next !== undefined) {
      e.preventDefault();
      next.focus();
    }
  };
  return (
    <div class="compare-tab">
      <p class="compare-heading">{visible(v.entries.length === 0 && (v.skipped ?? 0) === 0 ? "The folders hold the same files." : foldersSentence({ folder: name(path), other: name(other), entries: v.entries.length, skipped: v.skipped ?? 0, truncated: v.truncated === true }))}</p>
      <ul class="folder-entries" ref={list} onKeyDown={keys} aria-label="Files that differ">
        {[...groups.entries()].map(([dir, entries]) => (
          <li key={dir}>
            <span class="folder-group">{visible(dir === "" ? "./" : `${dir}/`)}</span>
            <ul>
              {entries.map((e) => (
                <li key={e.path}>
                  <button type="button" class="folder-entry change-name" onClick={() => open(e)}>
                    {visible(baseName(e.path))}
                  </button>{" "}
                  <span class="log-meta">{FOLDER_STATES[e.state] ?? e.state}</span>
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
    </div>
  );
}

// ---- two files, or a file and the clipboard ----

const clipboards = new Map<string, string>();

export function CompareFilesTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const w = useWhere(tab);
  const path = str(tab.path);
  const other = str(tab.with);
  const key = `${w.checkout}\n${path}`;
  const unified = useUnified();
  const tick = useStore((s) => s.treeTick);
  const buffers = fileBuffers(model);
  const [, bump] = useState(0);
  const [clip, setClip] = useState<string | undefined>(clipboards.get(key));
  const [clipError, setClipError] = useState<string | undefined>(undefined);
  useEffect(() => buffers.subscribe(() => bump((n) => n + 1)), [buffers]);
  const ref = { projectId: w.projectId, checkout: w.checkout, path };
  useEffect(() => void buffers.open(ref), [w.projectId, w.checkout, path]);
  const b = buffers.get(ref);
  const right = useData<Side>(() => onDisk(model, w, other), [w.projectId, w.checkout, other, tick], { skip: other === "" });
  const readClip = async () => {
    setClipError(undefined);
    try {
      const t = await clipboardText();
      clipboards.set(key, t);
      setClip(t);
    } catch (e) {
      setClipError(e instanceof Error ? e.message : String(e));
    }
  };
  // Two files of the same name are told apart by their paths.
  const alike = other !== "" && baseName(path) === baseName(other);
  const a = alike ? path : baseName(path);
  const bName = other === "" ? "the clipboard" : alike ? other : baseName(other);
  let l: Side | undefined;
  if (b === undefined || b.status === "loading") l = undefined;
  else if (b.status === "ready") l = { kind: "text", text: b.text };
  else if (b.status === "binary") l = { kind: "binary" };
  else l = { kind: "missing" };
  const r: Side | undefined = other === "" ? (clip !== undefined ? { kind: "text", text: clip } : undefined) : right.value;
  let body: JSX.Element;
  if (other === "" && clip === undefined)
    body = (
      <div class="placeholder">
        <p>{clipError ?? "The clipboard's text is kept only while the window is open. Compare with the clipboard again."}</p>
        <Button small label="Compare with the clipboard" onClick={readClip} />
      </div>
    );
  else if (right.error !== undefined && r === undefined) body = <Failed title={`Cannot compare ${a}`} error={right.error} again={right.again} />;
  else if (l === undefined || r === undefined) body = <Waiting />;
  else {
    const hunks = l.kind === "text" && r.kind === "text" ? textHunks(l.text, r.text) : [];
    const dirty = b !== undefined && isDirty(b);
    body = (
      <>
        <p class="compare-heading">{visible(filesHeading({ a, b: bName, unsaved: dirty, l, r, same: hunks.length === 0 }))}</p>
        <div class="log-filters">
          <Button small label={`Open ${a}`} onClick={() => model.open({ kind: "file", checkout: w.checkout, path })} />
          {other !== "" && <Button small label={`Open ${bName}`} onClick={() => model.open({ kind: "file", checkout: w.checkout, path: other })} />}
          {dirty && (
            <OwnerButton
              small
              variant="primary"
              label="Save"
              busyLabel="Saving..."
              onClick={async () => {
                const s = await buffers.save(`${w.projectId}\n${w.checkout}\n${path}`);
                if (!s.ok) model.say(s.error ?? "Not saved");
              }}
            />
          )}
        </div>
        {l.kind === "text" && r.kind === "text" && b !== undefined && (
          <div class="side-by-side compare-edit">
            <section aria-label={visible(`${a}${access.readOnly ? ", read only" : ", editable"}`)}>
              <h3 class="side-title">{visible(a)}</h3>
              <CodeEditor
                bufferKey={`compare\n${w.projectId}\n${w.checkout}\n${path}`}
                path={path}
                text={b.text}
                revision={b.revision}
                readOnly={access.readOnly}
                foldGutter={false}
                templates={() => []}
                onChange={(t) => buffers.edit(ref, t)}
                menu={(items) => items}
              />
            </section>
            <section aria-label={visible(`${bName}, read only`)}>
              <h3 class="side-title">{visible(bName)}</h3>
              <TextViewer path={other !== "" ? other : path} text={r.text} label={visible(`${bName}, read only`)} />
            </section>
          </div>
        )}
        {hunks.length > 0 && <HunkViews hunks={hunks} unified={unified} path={path} label={`${a} against ${bName}`} />}
      </>
    );
  }
  return <div class="compare-tab">{body}</div>;
}
