// The "file" tab: a breadcrumb, the disk and save banners and the code editor
// over the file's buffer; the "compare" tab of unsaved text against the disk;
// the resolver of a merge with conflicts; and downloads of files the editor
// cannot show.

import type { JSX } from "preact";
import { templatesOf } from "../editor/mine";
import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { Button, OwnerButton } from "../ui/button";
import { copyText } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { Banner } from "../ui/banner";
import { useMaybeDesk } from "../desk/context";
import type { DeskCore } from "../desk/desk";
import { tabKey } from "../desk/layout";
import type { TabViewProps } from "../desk/registry";
import { CodeEditor, TextViewer } from "../editor/codeeditor";
import { hasConflictMarkers } from "../editor/text";
import { bannerFor, type BannerAction } from "./banner";
import { whenTyped, type FileBuffer, type FileRef, type MergeOutcome } from "./buffers";
import { keysLanded } from "../editor/input";
import { downloadFile, fileBuffers, fileMenuItems, refOf } from "./fileops";
import { gitPlace, useBlame, useChangedLines } from "./gitmarks";
import type { Symbol } from "../editor/marks";
import { UserSettings } from "../settings/service";
import { useService } from "../ui/service";

// A save waits for keys typed while an editor here loads its editing half.
whenTyped(keysLanded);

export const TOO_LARGE_LIMIT = "The limit is 5 MB.";

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

// The buffer of a ref, opened whenever the view is shown while connected.
// The buffer of a file, opened while `open` holds (views that learn late whether the path is a file).
export function useBuffer(ref: FileRef, open = true): FileBuffer | undefined {
  const model = useModel();
  const buffers = fileBuffers(model);
  const connected = useStore((s) => s.conn.kind === "connected");
  const [, tick] = useState(0);
  useEffect(() => buffers.subscribe(() => tick((n) => n + 1)), [buffers]);
  useEffect(() => {
    if (connected && open && ref.path !== "") void buffers.open(ref);
  }, [connected, open, ref.projectId, ref.checkout, ref.path]);
  return open ? buffers.get(ref) : undefined;
}

function closeFileTabs(desk: DeskCore | null, ref: FileRef): void {
  if (desk === null) return;
  for (const kind of ["file", "compare"]) {
    const key = tabKey({ kind, checkout: ref.checkout, path: ref.path });
    for (let i = 0; i < 8 && desk.tabs.isOpen(key); i++) desk.tabs.closeIfOpen(key);
  }
}

// What the disk banner's buttons do.
async function bannerAction(model: AppModel, desk: DeskCore | null, ref: FileRef, b: FileBuffer, a: BannerAction): Promise<void> {
  const buffers = fileBuffers(model);
  switch (a) {
    case "restore":
    case "keep":
      await buffers.keepMine(ref);
      return;
    case "close":
      buffers.forget(ref);
      closeFileTabs(desk, ref);
      return;
    case "compare":
      model.open({ kind: "compare", projectId: ref.projectId, checkout: ref.checkout, path: ref.path });
      return;
    case "follow": {
      const to = await buffers.takeMove(ref);
      if (to !== undefined) desk?.tabs.pathMoved(ref.path, to.path);
      return;
    }
    case "merge": {
      const before = b.text;
      // its code loads with the first merge, which can fail
      let r: MergeOutcome | undefined;
      if (!(await model.attempt(async () => void (r = await buffers.merge(ref))))) return;
      if (r === "marked") model.say("One of the versions already has conflict markers, so they cannot be merged here. Compare them instead");
      else if (r === "tooDifferent") model.say("The two versions are too different to merge here. Compare them instead");
      else if (r === 0) model.say("Merged your unsaved text with the disk version. Check it, then save", { label: "Undo", run: () => buffers.replace(ref, before) });
      return;
    }
    case "copy":
      try {
        await copyText(b.text);
        model.say("Your text was copied");
      } catch {
        model.say("Your text could not be copied. Select it in the editor and copy it before you discard it");
      }
      return;
    case "theirs": {
      const before = b.text;
      await buffers.takeTheirs(ref);
      // Gone from the disk as it was read again: the buffer is dropped.
      const gone = buffers.get(ref) === undefined;
      if (gone) closeFileTabs(desk, ref);
      else model.say("Your unsaved text was replaced by the disk version", { label: "Undo", run: () => buffers.replace(ref, before) });
      return;
    }
  }
}

export function DiskBanner({ ref0, b, compare }: { ref0: FileRef; b: FileBuffer; compare: boolean }): JSX.Element | null {
  const model = useModel();
  const desk = useMaybeDesk();
  const access = useAccess();
  const banner = bannerFor(b, { compare, owner: !access.watchOnly, ...(access.readOnly ? { readOnlyReason: access.why ?? "Not connected" } : {}) });
  if (banner === undefined) return null;
  return (
    <Banner
      tone={banner.tone}
      title={banner.title}
      actions={banner.buttons.map((x) => (
        <Button key={x.action} small label={x.label} variant={x.action === "keep" || x.action === "restore" ? "primary" : "secondary"} {...(x.disabled !== undefined ? { disabledReason: x.disabled } : {})} onClick={() => bannerAction(model, desk, ref0, b, x.action)} />
      ))}
    >
      {banner.text}
    </Banner>
  );
}

function Breadcrumb({ ref0, symbols, go }: { ref0: FileRef; symbols?: readonly Symbol[]; go?: (s: Symbol) => void }): JSX.Element {
  const project = useStore((s) => s.projects?.find((p) => p.id === (ref0.projectId || s.projectId)));
  const place = ref0.checkout === "scratch" ? "Scratches" : ref0.checkout !== "" ? baseName(ref0.checkout) : (project?.name ?? "");
  const parts = ref0.path.split("/");
  return (
    <nav class="crumbs" aria-label="Where the file is">
      <span class="crumb">{place}</span>
      {parts.map((p, i) => (
        <span key={i} class={`crumb${i === parts.length - 1 ? " crumb-last" : ""}`}>
          <span class="crumb-sep" aria-hidden="true">
            {" › "}
          </span>
          {p}
        </span>
      ))}
      {(symbols ?? []).map((sym, i) => (
        <span key={`s${i}`} class="crumb">
          <span class="crumb-sep" aria-hidden="true">
            {" › "}
          </span>
          <button type="button" class="crumb-symbol" title={`Go to ${sym.name}, line ${sym.line}`} onClick={() => go?.(sym)}>
            {sym.name}
          </button>
        </span>
      ))}
    </nav>
  );
}

export function Resolver({ ref0, b }: { ref0: FileRef; b: FileBuffer }): JSX.Element {
  const model = useModel();
  const buffers = fileBuffers(model);
  const settings = useService(UserSettings, (s) => s.settings.editor);
  const marked = hasConflictMarkers(b.text);
  return (
    <div class="file-body">
      <section class="resolver" aria-label="Merge with the disk">
        <p class="resolver-lead">{`${baseName(ref0.path)} changed on disk and in your unsaved text.`}</p>
        <p class="resolver-note">
          {"Each conflict shows your unsaved text first, then the file on disk. Keep what should stay and remove the markers. Done takes you back to the file."}
        </p>
        <div class="resolver-actions">
          <Button small variant="primary" label="Done" {...(marked ? { disabledReason: "Conflict markers remain" } : {})} onClick={() => buffers.doneMerging(ref0)} />
          <Button small label="Cancel merge" onClick={() => buffers.cancelMerge(ref0)} />
        </div>
      </section>
      <CodeEditor
        bufferKey={`merge\n${ref0.projectId}\n${ref0.checkout}\n${ref0.path}`}
        path={ref0.path}
        text={b.text}
        revision={b.revision}
        readOnly={false}
        foldGutter={settings.foldGutter}
        templates={() => []}
        onChange={(text) => buffers.edit(ref0, text)}
        menu={(items) => items}
      />
    </div>
  );
}

export function FileTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const desk = useMaybeDesk();
  const projectId = useStore((s) => s.projectId);
  const fold = useService(UserSettings, (s) => s.settings.editor.foldGutter);
  const sticky = useService(UserSettings, (s) => s.settings.editor.stickyLines);
  const active = useStore((s) => {
    const g = s.layout.groups[s.layout.focused];
    return g !== undefined && g.tabs[g.active] !== undefined && tabKey(g.tabs[g.active]!) === tabKey(tab);
  });
  const access = useAccess();
  const ref = refOf(tab, projectId);
  const b = useBuffer(ref);
  const buffers = fileBuffers(model);
  const [lines, setLines] = useState<[number, number]>([1, 1]);
  const [symbols, setSymbols] = useState<readonly Symbol[]>([]);
  const [reveal, setReveal] = useState<{ line: number; col: number; n: number } | undefined>(undefined);
  const changed = useChangedLines(ref, b);
  const blame = useBlame(ref, b);
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setSlow(true), 300);
    return () => clearTimeout(t);
  }, []);
  let body: JSX.Element;
  if (b === undefined || b.status === "loading") body = <div class="placeholder" role="status">{slow ? "Opening..." : ""}</div>;
  else if (b.status === "binary" || b.status === "tooLarge")
    body = (
      <div class="empty-state">
        <p class="empty-title">{b.status === "binary" ? "This file is not text" : "Too large to edit"}</p>
        {b.status === "tooLarge" && <p class="empty-text">{TOO_LARGE_LIMIT}</p>}
        <Button label="Download" onClick={() => model.attempt(() => downloadFile(model, ref))} />
      </div>
    );
  else if (b.status === "error")
    body = (
      <Banner
        tone="error"
        title="Cannot open the file"
        actions={
          <Button
            small
            label="Try again"
            onClick={() => {
              buffers.forget(ref);
              void buffers.open(ref);
            }}
          />
        }
      >
        {b.error}
      </Banner>
    );
  else if (b.merging !== undefined) body = <Resolver ref0={ref} b={b} />;
  else
    body = (
      <div class="file-body">
        <div class="banners">
          <DiskBanner ref0={ref} b={b} compare={false} />
          {b.saveError !== undefined && (
            <Banner tone="error" title="Not saved" actions={<OwnerButton small label="Try again" onClick={() => buffers.saveFile(ref)} />}>
              {b.saveError}
            </Banner>
          )}
        </div>
        <CodeEditor
          bufferKey={`${ref.projectId}\n${ref.checkout}\n${ref.path}`}
          path={ref.path}
          {...(ref.checkout !== "scratch" && !access.watchOnly ? { file: ref } : {})}
          text={b.text}
          revision={b.revision}
          readOnly={access.readOnly}
          foldGutter={fold}
          stickyLines={sticky}
          {...(changed !== undefined ? { changed } : {})}
          blame={blame.lines}
          {...(reveal !== undefined ? { reveal } : {})}
          {...(typeof tab.line === "number" ? { jump: { line: tab.line, col: typeof tab.col === "number" ? tab.col : 1 } } : {})}
          templates={() => templatesOf(desk)}
          onChange={(text) => buffers.edit(ref, text)}
          onCaret={(c) => {
            setLines([c.line, c.line + Math.max(0, c.lines - 1)]);
            setSymbols((old) => (sameSymbols(old, c.symbols) ? old : c.symbols));
            if (active) model.store.set({ cursor: { line: c.line, col: c.col, selected: c.selected } });
          }}
          onLanded={() => desk?.tabs.landed(tabKey(tab))}
          onOpenCommit={(c) => model.open({ kind: "commit", checkout: gitCheckoutOf(model, ref), commit: c.id })}
          menu={(items, at) => {
            const file = fileMenuItems(model, ref, { lines });
            file.push({ label: blame.on ? "Hide annotations" : "Annotate with git blame", run: blame.toggle });
            const c = at.commit;
            if (blame.on && c !== undefined) file.push({ label: `Show commit ${c.id.slice(0, 7)}`, run: () => model.open({ kind: "commit", checkout: gitCheckoutOf(model, ref), commit: c.id }) });
            return [...items, ...file];
          }}
        />
      </div>
    );
  return (
    <div class="file-tab">
      <Breadcrumb ref0={ref} symbols={b?.status === "ready" ? symbols : []} go={(sym) => setReveal((r) => ({ line: sym.line, col: sym.col, n: (r?.n ?? 0) + 1 }))} />
      {body}
    </div>
  );
}

// Unsaved text against the disk, side by side; closes itself once nothing is left to compare.
export function CompareTab({ tab }: TabViewProps): JSX.Element {
  const projectId = useStore((s) => s.projectId);
  const desk = useMaybeDesk();
  const ref = refOf(tab, projectId);
  const b = useBuffer(ref);
  const gone = b !== undefined && b.status !== "loading" && b.disk?.text === undefined;
  useEffect(() => {
    if (!gone) return;
    const t = setTimeout(() => desk?.tabs.closeIfOpen(tabKey(tab)), 1500);
    return () => clearTimeout(t);
  }, [gone]);
  if (b === undefined || b.status === "loading") return <div class="placeholder" role="status" />;
  if (gone) return <div class="placeholder" role="status">There is nothing left to compare.</div>;
  return (
    <div class="file-tab">
      <Breadcrumb ref0={ref} />
      <div class="banners">
        <DiskBanner ref0={ref} b={b} compare />
      </div>
      <div class="side-by-side">
        <section aria-label="On disk">
          <h3 class="side-title">On disk</h3>
          <TextViewer path={ref.path} text={b.disk?.text ?? ""} label={`${ref.path} on disk`} />
        </section>
        <section aria-label="Your unsaved text">
          <h3 class="side-title">Your unsaved text</h3>
          <TextViewer path={ref.path} text={b.text} label={`${ref.path}, your unsaved text`} />
        </section>
      </div>
    </div>
  );
}

const sameSymbols = (a: readonly Symbol[], b: readonly Symbol[]) => a.length === b.length && a.every((x, i) => x.name === b[i]!.name && x.line === b[i]!.line);

// The checkout a commit of this file is shown in.
function gitCheckoutOf(model: AppModel, ref: FileRef): string {
  return gitPlace(model, ref)?.checkout ?? ref.checkout;
}
