// The git log tab (a branch choice, filters by author, message and path, pages
// loaded on demand, a selection made with Ctrl and Shift, each row's menu) and
// the commit tab (the message, and the files a commit changed with their diffs).

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { hasFeature } from "../link/features";
import type { CommitInfo, LogParams, LogResult, RefList } from "../proto.gen";
import { Button } from "../ui/button";
import { copyText } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useContextMenu } from "../ui/contextmenu";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { openMenu, type MenuItem } from "../ui/menu";
import { Banner } from "../ui/banner";
import type { TabViewProps } from "../desk/registry";
import { Icon } from "../desk/icons";
import { authorLine, fileStatusText, logHeading, noSelection, onCheckedOutLog, ranged, selectionText, shortId, toggled, type Selection } from "./commits";
import { lineAbove } from "./rebase";
import { gitOf, plural } from "./git";
import { newBranch, newTag, useRefs } from "./branches";
import { pickOrRevert } from "./operations";
import { bisectFrom } from "./bisect";
import { DiffTab } from "./difftab";
import "../theme/views.css";

const str = (v: unknown) => (typeof v === "string" ? v : "");

function useWhere(tab: TabViewProps["tab"]) {
  const projectId = useStore((s) => s.projectId);
  return { projectId: str(tab.projectId) || (projectId ?? ""), checkout: str(tab.checkout) };
}

const copyId = async (say: (t: string) => void, id: string) => {
  await copyText(id);
  say("Copied the commit id.");
};

export function GitLogTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const conn = useStore((s) => s.conn);
  const repo = useStore((s) => s.repo);
  const w = useWhere(tab);
  const ref = str(tab.ref);
  const path = str(tab.path);
  const [author, setAuthor] = useState("");
  const [text, setText] = useState("");
  const [inPath, setInPath] = useState("");
  const filtered = author.trim() !== "" || text.trim() !== "" || inPath.trim() !== "";
  const params: LogParams = {
    ...w,
    ...(ref !== "" ? { ref } : {}),
    ...(path !== "" || inPath.trim() !== "" ? { path: path !== "" ? path : inPath.trim() } : {}),
    ...(author.trim() !== "" ? { author: author.trim() } : {}),
    ...(text.trim() !== "" ? { text: text.trim() } : {}),
  };
  const first = useData((h) => h.call("vcs.log", params), [JSON.stringify(params)], { follow: ["vcs.changed"] });
  const branches = useData((h) => h.call("vcs.branches", { projectId: w.projectId, ...(repo !== undefined && repo !== "" ? { repo } : {}) }), [w.projectId, repo], { follow: ["vcs.changed"], share: "branches" });
  const refs = useRefs(w);
  const [more, setMore] = useState<{ commits: CommitInfo[]; next?: string }>({ commits: [] });
  const [loadingMore, setLoadingMore] = useState(false);
  const [sel, setSel] = useState<Selection>(noSelection);
  const focusNext = useRef<string | undefined>(undefined);
  const list = useRef<HTMLOListElement>(null);
  const menu = useContextMenu();

  useEffect(() => {
    setMore({ commits: [] });
    setSel(noSelection);
  }, [first.value]);

  const commits = [...(first.value?.commits ?? []), ...more.commits];
  const order = commits.map((c) => c.id);
  const next = more.commits.length > 0 ? more.next : first.value?.next;
  const compare = hasFeature(conn, "compareCommits");
  const act = !access.readOnly;
  const current = refs.value?.current ?? "";
  const labels = labelsAt(refs.value);

  // Said once per change of the filters, not on every read again.
  const said = useRef("");
  useEffect(() => {
    const key = JSON.stringify(params);
    if (first.value === undefined || said.current === key) return;
    said.current = key;
    if (filtered) model.announcer.announce(`${plural(commits.length, "matching commit")}${next !== undefined ? " so far" : ""}`);
  }, [first.value]);

  useEffect(() => {
    const id = focusNext.current;
    if (id === undefined) return;
    focusNext.current = undefined;
    list.current?.querySelector<HTMLElement>(`[data-commit="${id}"] .log-subject`)?.focus();
  }, [more]);

  const loadMore = async () => {
    if (next === undefined || loadingMore) return;
    setLoadingMore(true);
    try {
      const r: LogResult = await model.host.call("vcs.log", { ...params, cursor: next });
      focusNext.current = r.commits[0]?.id;
      setMore((m) => ({ commits: [...m.commits, ...r.commits], ...(r.next !== undefined ? { next: r.next } : {}) }));
      model.announcer.announce(`${plural(r.commits.length, "more commit")} loaded.`);
    } catch (e) {
      model.failed("", e);
    } finally {
      setLoadingMore(false);
    }
  };

  const openCommit = (c: CommitInfo) => model.open({ kind: "commit", checkout: w.checkout, commit: c.id });
  const click = (c: CommitInfo, e: MouseEvent) => {
    if (e.shiftKey) setSel((s) => ranged(s, c.id, order));
    else if (e.ctrlKey || e.metaKey) setSel((s) => toggled(s, c.id, order));
    else openCommit(c);
  };

  const rowItems = (c: CommitInfo, i: number): MenuItem[] => {
    const say = (t: string) => model.announcer.announce(t);
    if (sel.ids.includes(c.id) && sel.ids.length >= 2) {
      const picked = commits.filter((x) => sel.ids.includes(x.id));
      return [
        ...(picked.length === 2 && compare
          ? [{ label: "Compare these two", run: () => model.open({ kind: "compareCommits", checkout: w.checkout, from: picked[1]!.id, ref: picked[0]!.id }) }]
          : []),
        ...(act
          ? [
              { label: `Cherry-pick ${picked.length} commits`, owner: true, run: () => void model.attempt(() => pickOrRevert(model, w, picked, false)) },
              ...(picked.some((x) => x.parents.length > 1) ? [] : [{ label: `Revert ${picked.length} commits`, owner: true, run: () => void model.attempt(() => pickOrRevert(model, w, picked, true)) }]),
            ]
          : []),
        { label: "Clear selection", run: () => setSel(noSelection) },
      ];
    }
    const inSel = sel.ids.includes(c.id);
    const items: MenuItem[] = [{ label: "Show commit", run: () => openCommit(c) }];
    if (path !== "") items.push({ label: "Show diff of this file", run: () => model.open({ kind: "diff", checkout: w.checkout, path, commit: c.id }) });
    items.push(
      { label: "Copy commit id", run: () => void copyId(say, c.id) },
      { label: inSel ? "Remove from selection" : "Add to selection", hint: "Ctrl+click", run: () => setSel((s) => toggled(s, c.id, order)) },
    );
    if (act) {
      items.push(
        { label: "New branch from here...", separated: true, owner: true, run: () => newBranch(model, w, { name: shortId(c.id), from: c.id }) },
        { label: "New tag here...", owner: true, run: () => newTag(model, w, c.id) },
      );
      items.push({ label: "Cherry-pick", owner: true, run: () => void model.attempt(() => pickOrRevert(model, w, [c], false)) });
      if (c.parents.length <= 1) items.push({ label: "Revert commit", owner: true, run: () => void model.attempt(() => pickOrRevert(model, w, [c], true)) });
      const own = onCheckedOutLog({ ref, path, filtered, current });
      if (own && i === 0 && c.parents.length === 1) items.push({ label: "Undo commit...", owner: true, run: () => void gitOf(model).undoLastCommit() });
      else if (own && i > 0 && commits[0] !== undefined) items.push({ label: "Reset branch to here...", owner: true, run: () => model.openDialog({ kind: "reset", ...w, commit: c.id, head: commits[0]!.id }) });
      if (own && i > 0) items.push({ label: "Bisect from here as good", owner: true, run: () => void model.attempt(() => bisectFrom(model, w, c.id)) });
      const line = own ? lineAbove(commits, i) : undefined;
      if (line !== undefined)
        items.push({
          label: "Rebase the commits after this...",
          owner: true,
          run: () => model.openDialog({ kind: "rebase", ...w, onto: c.id, head: commits[0]!.id, commits: line.map((x) => ({ id: x.id, subject: x.subject })) }),
        });
    }
    return items;
  };

  const heading = logHeading(ref, path);
  const branchChoice =
    branches.error !== undefined ? (
      <p class="log-note">{`The branches could not be read: ${branches.error}`}</p>
    ) : (
      <label class="log-field">
        Branch
        <select
          class="input"
          value={ref}
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            model.open({ kind: "gitLog", checkout: w.checkout, ...(v !== "" ? { ref: v } : {}), ...(path !== "" ? { path } : {}) });
          }}
        >
          <option value="">This folder</option>
          {(branches.value?.branches ?? []).map((b) => (
            <option key={b} value={b}>
              {visible(b)}
            </option>
          ))}
        </select>
      </label>
    );

  let body: JSX.Element;
  if (first.value === undefined && first.error !== undefined)
    body = (
      <Banner tone="error" title="Cannot show the git log" actions={<Button small label="Try again" onClick={() => first.again()} />}>
        {first.error}
      </Banner>
    );
  else if (first.value === undefined)
    body = (
      <div class="placeholder" role="status">
        Loading the git log...
      </div>
    );
  else if (commits.length === 0)
    body = filtered ? (
      <div class="placeholder" role="status">
        No commit matches.{" "}
        <Button
          small
          variant="link"
          label="Clear filters"
          onClick={() => {
            setAuthor("");
            setText("");
            setInPath("");
          }}
        />
      </div>
    ) : (
      <div class="placeholder" role="status">
        No commits yet.
      </div>
    );
  else
    body = (
      <>
        <ol class="log-list" aria-label={heading} ref={(el) => ((list.current = el), menu.node(el))}>
          {commits.map((c, i) => {
            const picked = sel.ids.includes(c.id);
            return (
              <li key={c.id} data-commit={c.id} class={`log-row${picked ? " is-selected" : ""}`} onContextMenu={(e) => menu.open(e, rowItems(c, i))}>
                <button type="button" class="log-subject change-name" title={visible(c.subject)} aria-pressed={picked ? "true" : undefined} onClick={(e) => click(c, e)}>
                  {visible(c.subject)}
                </button>
                <RefLabels at={labels.get(c.id)} />
                <span class="log-meta">
                  {visible(authorLine(c))} · <span title={c.id}>{shortId(c.id)}</span>
                </span>
                <button
                  type="button"
                  class="log-more"
                  aria-label={visible(`More for ${c.subject}`)}
                  onClick={(e) => openMenu({ items: rowItems(c, i), anchor: e.currentTarget as Element, label: visible(`More for ${c.subject}`) })}
                >
                  <Icon name="more" size={14} />
                </button>
              </li>
            );
          })}
        </ol>
        {next !== undefined && <Button small label="Load more" busy={loadingMore} busyLabel="Loading..." onClick={() => loadMore()} />}
      </>
    );

  return (
    <div class="git-log">
      <h2 class="log-heading">{visible(heading)}</h2>
      <div class="log-filters">
        {branchChoice}
        <label class="log-field">
          Filter by author
          <input class="input" value={author} onInput={(e) => setAuthor((e.target as HTMLInputElement).value)} />
        </label>
        <label class="log-field">
          Filter by message
          <input class="input" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        </label>
        {path === "" && (
          <label class="log-field">
            Filter by path
            <input class="input" value={inPath} onInput={(e) => setInPath((e.target as HTMLInputElement).value)} />
          </label>
        )}
      </div>
      {sel.ids.length > 0 && (
        <div class="log-selection" role="status">
          {selectionText(sel.ids.length, { compare, act })} <Button small variant="link" label="Clear selection" onClick={() => setSel(noSelection)} />
        </div>
      )}
      {body}
    </div>
  );
}

// The branches and tags that point at a commit, keyed by its full id.
interface Labels {
  branches: { name: string; current: boolean }[];
  tags: string[];
}

function labelsAt(refs: RefList | undefined): Map<string, Labels> {
  const at = new Map<string, Labels>();
  const of = (id: string) => at.get(id) ?? (at.set(id, { branches: [], tags: [] }), at.get(id)!);
  for (const b of refs?.local ?? []) if (b.commit !== undefined && b.commit !== "") of(b.commit).branches.push({ name: b.name, current: b.name === refs!.current });
  for (const t of refs?.tags ?? []) of(t.commit).tags.push(t.name);
  return at;
}

function RefLabels({ at }: { at: Labels | undefined }): JSX.Element | null {
  if (at === undefined || (at.branches.length === 0 && at.tags.length === 0)) return null;
  return (
    <span class="log-refs">
      {at.branches.map((b) => (
        <span key={`b:${b.name}`} class={`log-tag is-branch${b.current ? " is-current" : ""}`} title={b.current ? "Checked out here" : undefined}>
          <Icon name="branch" size={12} />
          <span class="sr-only">Branch </span>
          {visible(b.name)}
          {b.current && <span class="sr-only">, checked out here</span>}
        </span>
      ))}
      {at.tags.map((t) => (
        <span key={`t:${t}`} class="log-tag">
          {visible(`Tag ${t}`)}
        </span>
      ))}
    </span>
  );
}

// A commit's first files show their diffs at once; a larger commit's others
// wait for "Show diff", so opening it does not read every file's diff.
const OPEN_DIFFS = 10;

export function CommitTab({ tab, group }: TabViewProps): JSX.Element {
  const model = useModel();
  const w = useWhere(tab);
  const commit = str(tab.commit);
  const data = useData((h) => h.call("vcs.show", { ...w, commit }), [w.projectId, w.checkout, commit]);
  // Diffs shown or hidden by hand, by path; the rest follow OPEN_DIFFS.
  const [shown, setShown] = useState<Record<string, boolean>>({});
  const c = data.value;
  if (c === undefined && data.error !== undefined)
    return (
      <Banner tone="error" title="Cannot show the commit">
        {data.error}
      </Banner>
    );
  if (c === undefined)
    return (
      <div class="placeholder" role="status">
        Opening...
      </div>
    );
  const rest = c.body.split("\n").slice(1).join("\n").trim();
  return (
    <div class="commit-tab">
      <p class="log-meta">
        {visible(authorLine(c))}{" "}
        <Button small variant="link" label={`Copy id ${shortId(c.id)}`} onClick={() => model.attempt(() => copyId((t) => model.announcer.announce(t), c.id))} />
      </p>
      <h2 class="commit-subject">{visible(c.subject)}</h2>
      {rest !== "" && <pre class="commit-body">{visible(rest)}</pre>}
      <h3 class="refs-title">{plural(c.files.length, "file") + " changed"}</h3>
      {c.files.length === 0 ? (
        <p class="placeholder">This commit changed no files here.</p>
      ) : (
        <ul class="commit-files" aria-label="Changed files">
          {c.files.map((f, i) => {
            const open = shown[f.path] ?? i < OPEN_DIFFS;
            return (
              <li key={f.path} class="commit-file">
                <div class="commit-file-row">
                  <Button small variant="link" label={visible(f.path)} onClick={() => model.open({ kind: "diff", checkout: w.checkout, path: f.path, commit: c.id })} />
                  <span class="commit-file-status">{visible(fileStatusText(f))}</span>
                  {f.status.charAt(0) !== "D" && <Button small variant="link" label="Compare with working copy" aria-label={visible(`Compare with working copy, ${f.path}`)} onClick={() => model.open({ kind: "compareRef", checkout: w.checkout, path: f.path, top: c.id })} />}
                  <Button
                    small
                    variant="link"
                    label={open ? "Hide diff" : "Show diff"}
                    aria-label={visible(`${open ? "Hide" : "Show"} diff of ${f.path}`)}
                    aria-expanded={open ? "true" : "false"}
                    onClick={() => setShown((m) => ({ ...m, [f.path]: !open }))}
                  />
                </div>
                {open && (
                  <section class="commit-diff" aria-label={visible(`Diff of ${f.path}`)}>
                    <DiffTab group={group} tab={{ kind: "diff", checkout: w.checkout, path: f.path, commit: c.id, inCommit: true }} />
                  </section>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {c.truncated === true && <p class="log-note">More files changed than are listed.</p>}
    </div>
  );
}
