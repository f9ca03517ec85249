// The conflict tab of one file: the whole-file choices (a side deleted it, a
// submodule, binary or too large), or the resolver of its conflict blocks —
// the three-pane merge editor on wide tabs, one choice per block on narrow
// ones — and Apply, which saves the file, marks it resolved and moves on to
// the next conflicting file.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { sentence } from "../ui/sentences";
import type { DeskCore } from "../desk/desk";
import { useMaybeDesk } from "../desk/context";
import { shortcutLabel } from "../desk/keys";
import { tabKey } from "../desk/layout";
import type { TabViewProps } from "../desk/registry";
import type { FileBuffer } from "../files/buffers";
import { fileBuffers } from "../files/fileops";
import { useBuffer } from "../files/filetab";
import type { ConflictFile, StatusResult } from "../proto.gen";
import type { Tab } from "../app/state";
import { Button, OwnerButton } from "../ui/button";
import { isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { type ConflictBlock, type SideNames, type Take, cap, hasConflictMarkers, parseConflicts, sideNames, stepBlock, takeSide, tookSentence } from "./conflicts";
import { baseName, statusOf } from "./git";
import { type MergeControl, MergeEditor } from "./mergeeditor";
import { commitMerge } from "./operation";
import { UserSettings } from "../settings/service";
import { useService } from "../ui/service";
import { RepoStatus } from "./repostatus";
import "../theme/views.css";

// Tabs narrower than this resolve block by block.
const NARROW_PX = 760;
const AMBIGUOUS = "A line of ======= makes the sides unclear: edit the result by hand";
const CHANGED_ON_DISK = "The file changed on disk. Open it and choose which version to keep.";

function useWidth(): [(el: HTMLElement | null) => void, number] {
  const [w, setW] = useState(0);
  const obs = useRef<ResizeObserver | null>(null);
  const attach = (el: HTMLElement | null) => {
    obs.current?.disconnect();
    obs.current = null;
    if (el === null) return;
    setW(el.clientWidth);
    obs.current = new ResizeObserver(() => setW(el.clientWidth));
    obs.current.observe(el);
  };
  useEffect(() => () => obs.current?.disconnect(), []);
  return [attach, w];
}

interface Where {
  projectId: string;
  checkout: string;
}

// Marks the file resolved (saved first, unless a side is taken whole), closes
// the tab and opens the next conflicting file of the folder.
async function resolveFile(model: AppModel, desk: DeskCore | null, tab: Tab, w: Where, path: string, take?: "ours" | "theirs" | "delete"): Promise<void> {
  const buffers = fileBuffers(model);
  const ref = { ...w, path };
  if (take === undefined) {
    const saved = await buffers.saveFile(ref);
    const b = buffers.get(ref);
    if (!saved || b?.disk !== undefined) throw new Error(b?.disk !== undefined ? CHANGED_ON_DISK : (b?.saveError ?? CHANGED_ON_DISK));
  }
  await model.host.call("vcs.resolve", { ...w, path, ...(take !== undefined ? { take } : {}) });
  buffers.forget(ref);
  desk?.tabs.closeIfOpen(tabKey(tab));
  model.desk().showPane("changes");
  await model.services.get(RepoStatus).now();
  const file = baseName(path);
  const here = model.gitCheckout() === w.checkout;
  const next = here ? model.services.get(RepoStatus).conflicted().find((p) => p !== path) : undefined;
  const s = here ? statusOf(model.services.get(RepoStatus).store.get()) : undefined;
  if (next !== undefined) {
    model.open({ kind: "conflict", checkout: w.checkout, path: next });
    model.announcer.announce(`Resolved ${file}. Next: ${baseName(next)}.`);
  } else if (s !== undefined && (s.merging === true || s.operation === "merge"))
    model.say(`Resolved ${file}. No conflicts are left: commit the merge to finish it.`, {
      label: "Commit merge",
      run: () => void model.attempt(() => commitMerge(model, w, statusOf(model.services.get(RepoStatus).store.get()) ?? s)),
    });
  else model.announcer.announce(`Resolved ${file}. No conflicts are left.`);
}

export function ConflictTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const desk = useMaybeDesk();
  const access = useAccess();
  const projectId = useStore((s) => s.projectId) ?? "";
  const status = useService(RepoStatus, (s) => s.status);
  const checkout = String(tab.checkout ?? "");
  const path = String(tab.path ?? "");
  const w = { projectId, checkout };
  const [failed, setFailed] = useState<string | undefined>(undefined);
  const [openIt, setOpenIt] = useState(false);
  const b = useBuffer({ ...w, path }, openIt);
  const list = useData((h) => h.call("vcs.conflicts", w), [projectId, checkout, status, b?.version, b?.saved]);
  const file = list.value?.files.find((f) => f.path === path);
  useEffect(() => {
    if (file !== undefined && file.submodule !== true) setOpenIt(true);
  }, [file?.path, file?.submodule]);

  if (access.watchOnly) return <p class="placeholder">Only an Owner device can do this.</p>;
  if (list.value === undefined) {
    if (list.error !== undefined)
      return (
        <div class="conflict-tab">
          <Banner tone="error" title="Cannot read the conflict" actions={<Button small label="Try again" onClick={() => list.again()} />}>
            {list.error}
          </Banner>
        </div>
      );
    return <p class="placeholder">Opening...</p>;
  }
  if (file === undefined) return <p class="placeholder">{visible(`${path} has no merge conflict.`)}</p>;

  const st = model.gitCheckout() === checkout ? statusOf({ status }) : undefined;
  const facts: Pick<StatusResult, "operation" | "mergeMessage" | "progress"> & { checkout: { branch: string } } = st ?? { checkout: { branch: "" } };
  const resolve = async (take?: "ours" | "theirs" | "delete") => {
    setFailed(undefined);
    try {
      await resolveFile(model, desk, tab, w, path, take);
    } catch (e) {
      setFailed(e instanceof Error && !("code" in e) ? e.message : sentence(e, model.machine));
    }
  };
  const notResolved = failed !== undefined && (
    <Banner tone="error" title="Not resolved">
      {failed}
    </Banner>
  );

  const whole = file.submodule === true || !file.ours || !file.theirs || b?.status === "binary" || b?.status === "tooLarge";
  if (whole) return <WholeFile file={file} buffer={b} names={sideNames(facts)} resolve={resolve} notResolved={notResolved} />;
  if (b === undefined || b.status === "loading") return <p class="placeholder">Opening...</p>;
  if (b.status === "error")
    return (
      <div class="conflict-tab">
        <Banner tone="error" title="Cannot read the conflict">
          {b.error ?? ""}
        </Banner>
      </div>
    );
  return <TextConflict buffer={b} path={path} facts={facts} resolve={resolve} notResolved={notResolved} readOnly={access.readOnly} />;
}

function WholeFile({ file, buffer, names, resolve, notResolved }: { file: ConflictFile; buffer: FileBuffer | undefined; names: SideNames; resolve: (take?: "ours" | "theirs" | "delete") => Promise<void>; notResolved: JSX.Element | false }): JSX.Element {
  const model = useModel();
  const text =
    file.submodule === true
      ? "Both sides moved this submodule, to different commits. Keep one side's commit."
      : !file.theirs
        ? `${cap(names.theirs)} deleted this file and ${names.ours} changed it.`
        : !file.ours
          ? `${cap(names.ours)} deleted this file and ${names.theirs} changed it.`
          : buffer?.status === "tooLarge"
            ? "Both sides changed a file too large to show."
            : "Both sides changed a file that is not text.";
  const del = () =>
    model.openDialog({
      kind: "confirm",
      title: `Delete ${file.path}?`,
      text: "Deletes the file, with changes from both sides, and resolves the conflict.",
      action: "Delete the file",
      busy: "Deleting...",
      danger: true,
      run: () => resolve("delete"),
    });
  return (
    <div class="conflict-tab">
      <section class="conflict-whole" aria-label="Merge conflict">
        <h2 class="conflict-file">{visible(file.path)}</h2>
        <p>{visible(text)}</p>
        <div class="conflict-actions">
          {file.ours && <OwnerButton variant="primary" label={`Keep ${names.ours}`} busyLabel="Resolving..." onClick={() => resolve("ours")} />}
          {file.theirs && <OwnerButton label={`Keep ${names.theirs}`} busyLabel="Resolving..." onClick={() => resolve("theirs")} />}
          {file.submodule !== true && <OwnerButton variant="danger" label="Delete the file" onClick={del} />}
        </div>
      </section>
      {notResolved}
    </div>
  );
}

interface TextConflictProps {
  buffer: FileBuffer;
  path: string;
  facts: Pick<StatusResult, "operation" | "mergeMessage" | "progress"> & { checkout: { branch: string } };
  resolve: (take?: "ours" | "theirs" | "delete") => Promise<void>;
  notResolved: JSX.Element | false;
  readOnly: boolean;
}

function TextConflict(p: TextConflictProps): JSX.Element {
  const model = useModel();
  const buffers = fileBuffers(model);
  const settings = useService(UserSettings, (s) => s.settings);
  const [attach, width] = useWidth();
  const [current, setCurrent] = useState(0);
  const control = useRef<MergeControl | null>(null);
  const b = p.buffer;
  const blocks = parseConflicts(b.text);
  const names = sideNames(p.facts, blocks[0]);
  const file = baseName(p.path);
  const n = blocks.length;
  const cur = Math.min(current, Math.max(0, n - 1));
  const block: ConflictBlock | undefined = blocks[cur];
  const marked = hasConflictMarkers(b.text);
  const narrow = width > 0 && width < NARROW_PX;

  const announceTake = (i: number, take: Take, left: number) => model.announcer.announce(tookSentence(take, i, names, left));
  // Through the editor when it is shown (its undo keeps the take), else on the buffer.
  const take = (i: number, t: Take) => {
    const blk = blocks[i];
    if (blk === undefined || blk.ambiguous || (t === "base" && blk.base === undefined)) return;
    if (!narrow && control.current !== null) {
      if (!control.current.take(i, t)) return;
    } else buffers.replace(b.ref, takeSide(b.text, blk, t));
    announceTake(i, t, n - 1);
  };
  const go = (dir: 1 | -1) => {
    const line = control.current?.cursorLine() ?? blocks[cur]?.line ?? 0;
    const i = stepBlock(blocks, line, dir);
    if (i < 0) return;
    setCurrent(i);
    control.current?.go(i);
  };
  const wholeTake = (side: "ours" | "theirs") => {
    const name = side === "ours" ? names.ours : names.theirs;
    const other = side === "ours" ? names.theirs : names.ours;
    model.openDialog({
      kind: "confirm",
      title: `Take ${file} whole from ${name}?`,
      text: `The file becomes as it is on ${name}, and the conflict is resolved. The changes to it from ${other} are dropped, including those git merged without a conflict, and so are edits made here.`,
      action: `Take ${name}`,
      busy: "Resolving...",
      danger: true,
      run: () => p.resolve(side),
    });
  };
  const apply = <OwnerButton variant="primary" label="Apply" busyLabel="Saving..." {...(marked ? { disabledReason: "Conflict markers remain" } : {})} onClick={() => p.resolve()} />;
  const wholeButtons = (
    <>
      <OwnerButton small label={`Take ${names.ours} whole...`} onClick={() => wholeTake("ours")} />
      <OwnerButton small label={`Take ${names.theirs} whole...`} onClick={() => wholeTake("theirs")} />
    </>
  );
  const lead = `${file} changed on both sides.`;

  if (narrow)
    return (
      <div class="conflict-tab is-narrow" ref={attach}>
        <section class="merge-banner" aria-label="Merge conflict">
          <h2 class="merge-banner-title">Merge conflict</h2>
          <p>{visible(`${lead} ${n > 0 ? `${n === 1 ? "1 conflict" : `${n} conflicts`} left.` : "No markers are left."}`)}</p>
          {names.note !== undefined && <p class="merge-note">{names.note}</p>}
          <div class="conflict-actions">{wholeButtons}</div>
        </section>
        {p.notResolved}
        <ol class="merge-blocks">
          {blocks.map((blk, i) => (
            <li key={`${blk.line}:${i}`} class="merge-block">
              <h3 class="merge-block-title">{`Conflict ${i + 1}, line ${blk.line}`}</h3>
              {blk.ambiguous ? (
                <p>{`Conflict ${i + 1}: a line of ======= makes the sides unclear. Resolve it on a larger screen.`}</p>
              ) : (
                <Sides block={blk} i={i} names={names} take={take} readOnly={p.readOnly} withBoth />
              )}
            </li>
          ))}
        </ol>
        <footer class="merge-foot">
          <p>To edit the result by hand, resolve it on a larger screen.</p>
          {apply}
        </footer>
      </div>
    );

  const prevKeys = shortcutLabel("previousConflict", settings, isMac());
  const nextKeys = shortcutLabel("nextConflict", settings, isMac());
  return (
    <div class="conflict-tab" ref={attach}>
      <section class="merge-banner" aria-label="Merge conflict">
        <div class="merge-banner-text">
          <h2 class="merge-banner-title">Merge conflict</h2>
          <p>{visible(`${lead}${n > 0 ? ` Conflict ${cur + 1} of ${n}.` : " No markers are left."}`)}</p>
          {names.note !== undefined && <p class="merge-note">{names.note}</p>}
        </div>
        <div class="conflict-actions">
          {n > 1 && (
            <>
              <Button small label="Previous" {...(prevKeys !== undefined ? { shortcut: prevKeys } : {})} onClick={() => go(-1)} />
              <Button small label="Next" {...(nextKeys !== undefined ? { shortcut: nextKeys } : {})} onClick={() => go(1)} />
            </>
          )}
          {block !== undefined && block.base === undefined && (
            <>
              {(
                [
                  ["ours", `Take ${names.ours}`],
                  ["both", "Keep both"],
                  ["theirs", `Take ${names.theirs}`],
                ] as const
              ).map(([t, label]) => (
                <OwnerButton key={t} small label={label} {...(block.ambiguous ? { disabledReason: AMBIGUOUS } : {})} onClick={() => take(cur, t)} />
              ))}
            </>
          )}
          {wholeButtons}
          {apply}
        </div>
      </section>
      {p.notResolved}
      {block !== undefined && block.base !== undefined && (
        <section class="merge-three" aria-label={`Conflict ${cur + 1}`}>
          {block.ambiguous ? <p class="placeholder">Not shown: see the result below.</p> : <Sides block={block} i={cur} names={names} take={take} readOnly={p.readOnly} />}
        </section>
      )}
      <MergeEditor
        path={p.path}
        text={b.text}
        revision={b.revision}
        readOnly={p.readOnly}
        names={names}
        current={cur}
        onChange={(text) => buffers.edit(b.ref, text)}
        onCurrent={setCurrent}
        onTake={(i, t) => take(i, t)}
        control={(c) => (control.current = c)}
      />
      <p class="merge-foot-text">{n > 0 ? `The gutter beside each conflict takes ${names.ours} (»), both (+) or ${names.theirs} («).` : "No conflict markers are left."}</p>
    </div>
  );
}

// One block's sides, each with its Keep button.
function Sides({ block, i, names, take, readOnly, withBoth }: { block: ConflictBlock; i: number; names: SideNames; take: (i: number, t: Take) => void; readOnly: boolean; withBoth?: boolean }): JSX.Element {
  const n = i + 1;
  const sides: [Take, string, string, string][] = [["ours", cap(names.ours), block.ours, `Keep ${names.ours} for conflict ${n}`]];
  if (block.base !== undefined) sides.push(["base", "Before both changes", block.base, `Keep the original for conflict ${n}`]);
  sides.push(["theirs", cap(names.theirs), block.theirs, `Keep ${names.theirs} for conflict ${n}`]);
  return (
    <div class="merge-sides">
      {sides.map(([t, title, text, label]) => (
        <div key={t} class={`merge-side is-${t}`}>
          <h4 class="merge-side-title">{visible(title)}</h4>
          <pre class="merge-side-text" tabIndex={0} aria-label={`${title}, conflict ${n}`}>
            {text === "" ? "(nothing)" : visible(text)}
          </pre>
          <OwnerButton small label="Keep" aria-label={label} {...(readOnly ? { disabledReason: "Not connected" } : {})} onClick={() => take(i, t)} />
        </div>
      ))}
      {withBoth === true && block.base === undefined && <OwnerButton small label="Keep both" aria-label={`Keep both for conflict ${n}`} onClick={() => take(i, "both")} />}
    </div>
  );
}
