// The Files tool window: the current checkout as a lazily read tree with git
// and unsaved marks, the file operations (open, create and rename in place,
// move by dialog or by dragging inside the tree, copy and paste, duplicate,
// delete with Undo through the local history, ".gitignore"), the project's
// scratch files and the other open projects.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess, useSelected } from "../ui/context";
import { FilesController } from "./filescontroller";
import { useContextMenu } from "../ui/contextmenu";
import { visible } from "../ui/escape";
import { TreeRow, treeIndent, useRovingList } from "../ui/lists";
import type { MenuItem } from "../ui/menu";
import { WindowedList, type WindowedHandle } from "../ui/windowed";
import { useMaybeDesk } from "../desk/context";
import type { DeskCore } from "../desk/desk";
import { tabKey } from "../desk/layout";
import { Icon } from "../desk/icons";
import type { PaneViewProps } from "../desk/registry";
import { decodeText, isDirty, type FileRef } from "./buffers";
import { readWhole } from "../link/stream";
import { addToGitignore, downloadFile, fileBuffers, fileMenuItems, onThisMachine } from "./fileops";
import {
  badgeOf,
  dropMoves,
  join,
  nameOf,
  nameRefusal,
  parentOf,
  rowsOf,
  under,
  folderMask,
  type Row,
} from "./tree";
import { RepoStatus } from "../git/repostatus";
import { useService } from "../ui/service";

export const DRAG_TYPE = "application/x-quillmere-path";
const REREAD_GAP_MS = 250;
const TOP = "\u0000top";

// The path being dragged from this page's tree; drops of anything else are ignored.
let draggingFromTree: string | undefined;

interface Where {
  projectId: string;
  checkout: string;
}

function gitMark(model: AppModel, path: string): string | undefined {
  const c = model.services.get(RepoStatus).changeOf(model.gitFile(path));
  if (c === undefined) return undefined;
  if (c.conflict === true) return "C";
  const w = typeof c.worktree === "string" ? c.worktree.trim() : "";
  const i = typeof c.index === "string" ? c.index.trim() : "";
  const letter = w !== "" ? w : i;
  return letter === "?" ? "U" : letter === "" ? undefined : letter;
}

function closeTabsUnder(desk: DeskCore | null, model: AppModel, path: string): void {
  if (desk === null) return;
  const tabs = model.store.get().layout.groups.flatMap((g) => g.tabs);
  for (const t of tabs) if ((t.kind === "file" || t.kind === "compare") && typeof t.path === "string" && under(t.path, path)) desk.tabs.closeIfOpen(tabKey(t));
}

function InlineName(p: { level: number; start: string; siblings: string[]; label: string; done: (name: string | undefined) => Promise<string | undefined> }): JSX.Element {
  const [value, setValue] = useState(p.start);
  const [error, setError] = useState<string | undefined>(undefined);
  const input = useRef<HTMLInputElement>(null);
  const busy = useRef(false);
  useLayoutEffect(() => {
    const el = input.current;
    if (el === null) return;
    el.focus();
    const dot = p.start.lastIndexOf(".");
    el.setSelectionRange(0, dot > 0 ? dot : p.start.length);
  }, []);
  const confirm = async () => {
    if (busy.current) return;
    const name = value;
    if (name === p.start && p.start !== "") return void (await p.done(undefined));
    const refusal = nameRefusal(name, p.siblings);
    if (refusal !== undefined) return setError(refusal);
    busy.current = true;
    const failed = await p.done(name);
    busy.current = false;
    if (failed !== undefined) setError(failed);
  };
  return (
    <div class="tree-edit" style={{ paddingLeft: `${treeIndent(p.level)}px` }} role="treeitem" aria-selected="true" aria-label={p.label}>
      <input
        ref={input}
        class="input input-small"
        aria-label={p.label}
        aria-invalid={error !== undefined ? "true" : undefined}
        value={value}
        spellcheck={false}
        autoComplete="off"
        onInput={(e) => {
          setValue((e.target as HTMLInputElement).value);
          setError(undefined);
        }}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") {
            e.preventDefault();
            void confirm();
          } else if (e.key === "Escape") {
            e.preventDefault();
            void p.done(undefined);
          }
        }}
        onBlur={() => !busy.current && void p.done(undefined)}
      />
      {error !== undefined && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export function FilesPane(_: PaneViewProps): JSX.Element {
  const model = useModel();
  const desk = useMaybeDesk();
  const access = useAccess();
  const { projectId, checkout, treeTick, selectIn, projects } = useStore((s) => ({
    projectId: s.projectId,
    checkout: s.checkout,
    treeTick: s.treeTick,
    selectIn: s.selectInFiles,
    projects: s.projects,
  }));
  const status = useService(RepoStatus, (s) => s.status);
  void status;
  const where: Where = { projectId: projectId ?? "", checkout };
  const buffers = fileBuffers(model);
  const deskRef = useRef(desk);
  deskRef.current = desk;
  const [selected, setSelected] = useState<string | undefined>(undefined);
  const focusAfter = useRef<string | undefined>(undefined);
  const focusPath = (path: string) => {
    setSelected(path);
    focusAfter.current = path;
  };
  const files = useMemo(
    () =>
      new FilesController({
        host: model.host,
        get machine() {
          return model.machine;
        },
        get readOnly() {
          return model.readOnly;
        },
        projectRoot: () => model.project?.root,
        say: (text, action) => model.say(text, action),
        attempt: (work) => model.attempt(work),
        open: (tab) => model.open(tab),
        openDialog: (d) => model.openDialog(d),
        buffers,
        pathMoved: (from, to) => deskRef.current?.tabs.pathMoved(from, to),
        closeTabsUnder: (path) => closeTabsUnder(deskRef.current, model, path),
        focusPath,
      }),
    [],
  );
  const s = useSelected(files.store, (x) => x);
  useEffect(() => void files.place(where), [where.projectId, where.checkout]);
  const [, bump] = useState(0);
  useEffect(() => buffers.subscribe(() => bump((n) => n + 1)), [buffers]);
  const [copied, setCopied] = useState<string | undefined>(undefined);
  const [dragOver, setDragOver] = useState<string | undefined>(undefined);
  const list = useRef<WindowedHandle>(null);
  const menu = useContextMenu();
  const project = projects?.find((p) => p.id === projectId);
  const refOf = (path: string): FileRef => ({ ...where, path });
  const owner = !access.readOnly;

  // Files changed on disk: every expanded folder again, at most once per 250 ms.
  const lastRead = useRef(0);
  useEffect(() => {
    if (treeTick === 0) return;
    const wait = Math.max(0, lastRead.current + REREAD_GAP_MS - Date.now());
    const t = setTimeout(() => {
      lastRead.current = Date.now();
      void files.rereadExpanded();
    }, wait);
    return () => clearTimeout(t);
  }, [treeTick]);

  const rows = rowsOf(s);
  const topOpen = s.expanded.has("");
  const shownRows: Row[] = topOpen ? rows : [];
  const ids = [TOP, ...shownRows.filter((r): r is Extract<Row, { kind: "entry" }> => r.kind === "entry").map((r) => r.path)];
  const entryRow = (path: string) => shownRows.find((r): r is Extract<Row, { kind: "entry" }> => r.kind === "entry" && r.path === path);
  const nav = useRovingList({
    ids,
    names: (id) => (id === TOP ? (project?.name ?? "") : nameOf(id)),
    ...(selected !== undefined ? { current: selected } : {}),
    // The list's index of the row, which counts the rows that take no focus too.
    onReveal: (i) => {
      const id = ids[i];
      list.current?.reveal(id === TOP ? 0 : 1 + shownRows.findIndex((r) => r.kind === "entry" && r.path === id));
    },
    onKey: (id, e) => (id === TOP ? false : rowKeys(id, e)),
  });

  // Select in Files: expand the folders on the way, read them, then focus the row.
  useEffect(() => {
    if (selectIn === undefined || selectIn.scratch) return;
    const parts = selectIn.path.split("/");
    const folders = parts.slice(0, -1).map((_, i) => parts.slice(0, i + 1).join("/"));
    void (async () => {
      files.set((x) => ({ expanded: new Set([...x.expanded, "", ...folders]) }));
      for (const f of ["", ...folders]) if (!files.store.get().lists.has(f)) await files.read(f);
      setSelected(selectIn.path);
      focusAfter.current = selectIn.path;
      bump((n) => n + 1);
    })();
  }, [selectIn?.n]);

  useEffect(() => {
    const p = focusAfter.current;
    if (p === undefined || !ids.includes(p)) return;
    focusAfter.current = undefined;
    nav.focusRow(p);
  });

  const open = (path: string, extra = {}) => model.open({ kind: "file", ...where, path, ...extra });

  const create = (folder: string, name: string, kind: "file" | "dir") => files.create(folder, name, kind);
  const move = (path: string, to: string) => files.move(path, to);
  const rename = (path: string) => files.rename(path);
  const newIn = (folder: string, entry: "file" | "dir") => files.newIn(folder, entry);
  const askMove = (path: string, dir: boolean) => files.askMove(path, dir);
  const copyTo = (path: string, folder: string) => files.copyTo(path, folder);
  const remove = (path: string, dir: boolean) => files.remove(path, dir);

  const gitignore = async (path: string, dir: boolean) => {
    await addToGitignore(model, refOf(".gitignore"), path, dir, () => files.read(""));
  };

  // Apply a patch from a file: checked by the host first, then confirmed.
  const applyPatch = async (path: string) => {
    const name = nameOf(path);
    let patch: string | null;
    try {
      const r = await model.host.call("files.read", { ...where, path });
      patch = decodeText(await readWhole(model.host.stream(r.stream), r.size));
    } catch (e) {
      return model.failed("", e);
    }
    if (patch === null) return model.say(`${name} is not a text file.`);
    // git's service is not needed to draw the tree: it loads with the first patch
    const { gitOf } = await import("../git/git");
    await gitOf(model).applyPatch(patch, name);
  };

  const folderOf = (path: string, dir: boolean) => (dir ? path : parentOf(path));
  const mod = isMac() ? "Cmd" : "Ctrl";

  const entryMenu = (r: Extract<Row, { kind: "entry" }>): MenuItem[] => {
    const dir = r.entry.kind === "dir";
    const folder = folderOf(r.path, dir);
    const ro = !owner;
    const items: MenuItem[] = [];
    if (!dir) {
      items.push({ label: "Open", run: () => open(r.path) });
      items.push({
        label: "Open to the right",
        run: () => {
          open(r.path);
          const l = model.store.get().layout;
          desk?.tabs.split(l.focused, l.groups[l.focused]!.active);
        },
      });
    }
    items.push(
      { label: "New file...", separated: !dir, owner: true, disabled: ro, run: () => newIn(folder, "file") },
      { label: "New folder...", owner: true, disabled: ro, run: () => newIn(folder, "dir") },
      { label: "New file from a template...", owner: true, disabled: ro, run: () => model.openDialog({ kind: "newFromTemplate", folder }) },
      { label: "Copy", hint: `${mod}+C`, separated: true, owner: true, run: () => copy(r.path) },
      { label: copied !== undefined ? `Paste ${nameOf(copied)}` : "Paste", hint: `${mod}+V`, owner: true, disabled: ro || copied === undefined, run: () => void copyTo(copied!, folder) },
      { label: "Duplicate", hint: `${mod}+D`, owner: true, disabled: ro, run: () => void copyTo(r.path, parentOf(r.path)) },
      { label: "Rename...", hint: "F2", separated: true, owner: true, disabled: ro, run: () => rename(r.path) },
      { label: "Move to...", owner: true, disabled: ro, run: () => askMove(r.path, dir) },
      { label: "Delete...", hint: "Delete", owner: true, danger: true, disabled: ro, run: () => remove(r.path, dir) },
    );
    if (dir) items.push({ label: "Copy path", run: () => void navigator.clipboard?.writeText(r.path).catch(() => {}) });
    // The copied file or folder is the other side of a comparison.
    if (copied !== undefined && copied !== r.path && checkout !== "scratch")
      items.push({ label: `Compare with ${nameOf(copied)}`, run: () => model.open({ kind: dir ? "compareFolders" : "compareFiles", checkout, path: r.path, with: copied }) });
    items.push({ label: "Add to .gitignore", owner: true, disabled: ro, run: () => void gitignore(r.path, dir) });
    if (!dir && /\.(patch|diff)$/.test(r.path)) items.push({ label: "Apply patch...", owner: true, disabled: ro, run: () => void applyPatch(r.path) });
    if (dir) items.push(...folderItems(r.path));
    else {
      const file = fileMenuItems(model, refOf(r.path), { inFiles: true });
      if (file[0] !== undefined) file[0] = { ...file[0], separated: true };
      items.push(...file);
    }
    if (onThisMachine()) items.push({ label: "Reveal in folder", separated: true, owner: true, disabled: ro, run: () => void model.attempt(() => model.host.call("files.reveal", { ...where, path: r.path })) });
    else if (!dir) items.push({ label: "Download", separated: true, run: () => void model.attempt(() => downloadFile(model, refOf(r.path))) });
    return items;
  };

  // A folder's (or the whole checkout's) search and histories.
  const folderItems = (path: string): MenuItem[] => {
    const mask = folderMask(path);
    const items: MenuItem[] = [];
    if (mask !== undefined) items.push({ label: "Find in folder...", separated: true, run: () => desk?.openCommand({ chip: "Text in files", mask }) });
    items.push({ label: "Show history for this folder", separated: mask === undefined, run: () => model.open({ kind: "folderHistory", ...where, path }) });
    if (checkout !== "scratch") items.push({ label: "Show git history", run: () => model.open({ kind: "gitLog", checkout, path }) });
    return items;
  };

  const topMenu = (): MenuItem[] => [
    { label: "New file...", owner: true, disabled: !owner, run: () => newIn("", "file") },
    { label: "New folder...", owner: true, disabled: !owner, run: () => newIn("", "dir") },
    { label: "New file from a template...", owner: true, disabled: !owner, run: () => model.openDialog({ kind: "newFromTemplate", folder: "" }) },
    { label: copied !== undefined ? `Paste ${nameOf(copied)}` : "Paste", owner: true, disabled: !owner || copied === undefined, run: () => void copyTo(copied!, "") },
    ...folderItems(""),
  ];

  const copy = (path: string) => {
    setCopied(path);
    model.say(`Copied ${path}. Paste it into a folder from the folder's menu.`);
  };

  // Keys of an entry row beyond the list's own.
  function rowKeys(id: string, e: KeyboardEvent): boolean {
    const r = entryRow(id);
    if (r === undefined) return false;
    if (e.key === "ArrowUp" && r.level === 0 && r.pos === 1) {
      e.preventDefault();
      nav.focusRow(TOP);
      return true;
    }
    const modKey = isMac() ? e.metaKey : e.ctrlKey;
    if (modKey && !e.altKey && !e.shiftKey && owner && !access.watchOnly) {
      const dir = r.entry.kind === "dir";
      if (e.key === "c") copy(r.path);
      else if (e.key === "v" && copied !== undefined) void copyTo(copied, folderOf(r.path, dir));
      else if (e.key === "d") void copyTo(r.path, parentOf(r.path));
      else return false;
      e.preventDefault();
      return true;
    }
    return false;
  }

  const drop = (folder: string) => ({
    onDragOver: (e: DragEvent) => {
      if (!owner || draggingFromTree === undefined || !e.dataTransfer?.types.includes(DRAG_TYPE)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      if (dragOver !== folder) setDragOver(folder);
    },
    onDragLeave: () => dragOver === folder && setDragOver(undefined),
    onDrop: (e: DragEvent) => {
      setDragOver(undefined);
      const path = draggingFromTree;
      draggingFromTree = undefined;
      // Only drags that began in this tree move anything.
      if (!owner || path === undefined || e.dataTransfer?.getData(DRAG_TYPE) !== path) return;
      e.preventDefault();
      if (dropMoves(path, folder)) void move(path, join(folder, nameOf(path)));
    },
  });

  const rowView = (r: Row): JSX.Element => {
    switch (r.kind) {
      case "loading":
        return (
          <div class="tree-note" style={{ paddingLeft: `${treeIndent(r.level + 1)}px` }} role="treeitem" aria-disabled="true" aria-selected="false">
            Loading files...
          </div>
        );
      case "error":
        return (
          <div class="tree-note is-error" style={{ paddingLeft: `${treeIndent(r.level + 1)}px` }} role="treeitem" aria-disabled="true" aria-selected="false">
            {visible(r.text)}
          </div>
        );
      case "truncated":
        return (
          <div class="tree-note" style={{ paddingLeft: `${treeIndent(r.level + 1)}px` }} role="treeitem" aria-disabled="true" aria-selected="false">
            This folder has more entries than the tree lists. Search finds the others by name.
          </div>
        );
      case "new":
        return (
          <InlineName
            level={r.level + 1}
            start=""
            siblings={files.entriesOf(r.folder).map((e) => e.name)}
            label={r.entry === "dir" ? "Name of the new folder" : "Name of the new file"}
            done={async (name) => {
              if (name === undefined) {
                files.stopEditing();
                return undefined;
              }
              return create(r.folder, name, r.entry);
            }}
          />
        );
      case "rename":
        return (
          <InlineName
            level={r.level + 1}
            start={r.entry.name}
            siblings={files.entriesOf(parentOf(r.path)).map((e) => e.name).filter((n) => n !== r.entry.name)}
            label={`New name of ${r.entry.name}`}
            done={async (name) => {
              if (name === undefined) {
                files.stopEditing();
                focusPath(r.path);
                return undefined;
              }
              return move(r.path, join(parentOf(r.path), name));
            }}
          />
        );
      case "entry": {
        const dir = r.entry.kind === "dir";
        const open1 = dir && s.expanded.has(r.path);
        const mark = gitMark(model, r.path);
        const unsaved = !dir && buffers.get(refOf(r.path)) !== undefined && isDirty(buffers.get(refOf(r.path)));
        const badge = dir ? undefined : badgeOf(r.entry.name);
        const firstChild = open1 ? shownRows.find((x): x is Extract<Row, { kind: "entry" }> => x.kind === "entry" && x.parent === r.path)?.path : undefined;
        return (
          <div
            class={`tree-drop${dragOver === (dir ? r.path : parentOf(r.path)) ? " is-drop" : ""}`}
            // Draggable only from a press on the row itself.
            onPointerDown={(e) => {
              if (owner && e.button === 0) (e.currentTarget as HTMLElement).draggable = true;
            }}
            onPointerUp={(e) => void ((e.currentTarget as HTMLElement).draggable = false)}
            onDragStart={(e) => {
              draggingFromTree = r.path;
              e.dataTransfer?.setData(DRAG_TYPE, r.path);
              if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
            }}
            onDragEnd={(e) => {
              (e.currentTarget as HTMLElement).draggable = false;
              draggingFromTree = undefined;
              setDragOver(undefined);
            }}
            {...drop(dir ? r.path : parentOf(r.path))}
          >
            <TreeRow
              id={r.path}
              level={r.level + 1}
              pos={r.pos}
              size={r.size}
              nav={nav}
              selected={selected === r.path}
              parent={r.parent === "" ? TOP : r.parent}
              {...(dir ? { expanded: open1, onToggle: (o: boolean) => files.toggle(r.path, o) } : {})}
              {...(firstChild !== undefined ? { firstChild } : {})}
              {...(owner ? { onRename: () => rename(r.path), onDelete: () => remove(r.path, dir) } : {})}
              onActivate={() => {
                setSelected(r.path);
                if (dir) files.toggle(r.path, !open1);
                else open(r.path);
              }}
              onContextMenu={(e) => {
                setSelected(r.path);
                menu.open(e, entryMenu(r));
              }}
            >
              <span class={`tree-twisty${open1 ? "" : " is-closed"}`} aria-hidden="true">
                {dir && <Icon name="chevron" size={12} />}
              </span>
              {badge !== undefined && (
                <span class="tree-badge" aria-hidden="true">
                  {badge}
                </span>
              )}
              <span class={`tree-name${mark !== undefined ? ` is-changed mark-${mark}` : ""}`}>{visible(r.entry.name)}</span>
              {mark !== undefined && (
                <span class="tree-mark" aria-hidden="true">
                  {mark}
                </span>
              )}
              {unsaved && (
                <span class="tree-unsaved" aria-hidden="true">
                  {" •"}
                </span>
              )}
              {(mark !== undefined || unsaved) && <span class="sr-only">{`${mark !== undefined ? `, changed (${mark})` : ""}${unsaved ? ", unsaved" : ""}`}</span>}
            </TreeRow>
          </div>
        );
      }
    }
  };

  const all: (Row | { kind: "top" })[] = [{ kind: "top" }, ...shownRows];
  return (
    <div class="files-tool">
      <div class="files-head">
        <button type="button" class="btn btn-link btn-small" onClick={() => model.open({ kind: "projects" })}>
          Projects
        </button>
      </div>
      <div class="files-tree" {...drop("")}>
        <WindowedList
          count={all.length}
          role="tree"
          label="Files"
          rowsTakeFocus
          handle={list}
          row={(i) => {
            const r = all[i]!;
            if (r.kind !== "top") return rowView(r);
            return (
              <TreeRow
                id={TOP}
                level={0}
                pos={1}
                size={1}
                nav={nav}
                expanded={topOpen}
                onToggle={(o) => files.toggle("", o)}
                onActivate={() => files.toggle("", !topOpen)}
                {...(shownRows[0]?.kind === "entry" ? { firstChild: shownRows[0].path } : {})}
                onContextMenu={(e) => menu.open(e, topMenu())}
              >
                <span class={`tree-twisty${topOpen ? "" : " is-closed"}`} aria-hidden="true">
                  <Icon name="chevron" size={12} />
                </span>
                <span class="tree-name tree-project">{visible(project?.name ?? "")}</span>
              </TreeRow>
            );
          }}
        />
      </div>
      {!access.watchOnly && <Scratches projectId={where.projectId} />}
      <OtherProjects />
    </div>
  );
}

function Scratches({ projectId }: { projectId: string }): JSX.Element {
  const model = useModel();
  const treeTick = useStore((s) => s.treeTick);
  const selectIn = useStore((s) => s.selectInFiles);
  const [open, setOpen] = useState(false);
  const [files, setFiles] = useState<string[] | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const where = { projectId, checkout: "scratch" };
  const read = async () => {
    try {
      const r = await model.host.call("files.tree", { ...where, path: "" });
      setFiles(r.entries.filter((e) => e.kind === "file").map((e) => e.name).sort());
      setFailed(false);
    } catch {
      setFailed(true);
    }
  };
  useEffect(() => {
    setFiles(undefined);
    if (projectId !== "") void read();
  }, [projectId, treeTick]);
  // A scratch to show: the group opens and reads the folder again (it may be new).
  useEffect(() => {
    if (!selectIn?.scratch) return;
    setOpen(true);
    void read();
  }, [selectIn?.n]);
  return (
    <details class="files-group" open={open} onToggle={(e) => {
      const now = (e.currentTarget as HTMLDetailsElement).open;
      setOpen(now);
      if (now && failed) void read();
    }}>
      <summary class="files-group-head">Scratches</summary>
      {files === undefined && !failed && <p class="tree-note">Loading...</p>}
      {failed && <p class="tree-note is-error">The scratch files could not be read. Close Scratches and open it to try again.</p>}
      {files !== undefined && files.length === 0 && (
        <button type="button" class="btn btn-link btn-small" onClick={() => model.newScratch()}>
          New scratch file...
        </button>
      )}
      {files !== undefined && files.length > 0 && (
        <ul class="files-list" aria-label="Scratch files">
          {files.map((f) => (
            <li key={f}>
              <button type="button" class="files-item" onClick={() => model.open({ kind: "file", ...where, path: f })}>
                {visible(f)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </details>
  );
}

function OtherProjects(): JSX.Element | null {
  const model = useModel();
  const { projects, projectId } = useStore((s) => ({ projects: s.projects, projectId: s.projectId }));
  const others = (projects ?? []).filter((p) => p.id !== projectId);
  if (others.length === 0) return null;
  return (
    <ul class="files-list files-others" aria-label="Other projects">
      {others.map((p) => (
        <li key={p.id}>
          <button type="button" class="files-item" onClick={() => model.switchProject(p.id)}>
            {visible(p.name)}
            <span class="sr-only">, opens this project</span>
          </button>
        </li>
      ))}
    </ul>
  );
}
