// The language client of one desk: the synced texts, the "lsp." requests about
// a file (each sends the file's pending text first), the lists it puts in the
// results dock, and workspace edits checked against what the server saw,
// previewed, applied to the buffers and saved.

import type { DeskCore } from "../desk/desk";
import { type FileRef, type HierarchyKind, type UsagesKind, isLanguageFile, refKey } from "../desk/lsp";
import { Buffers, type FileBuffer } from "../files/buffers";
import { hasFeature, updateMessage } from "../link/features";
import { HostError } from "../link/errors";
import { systemTimers } from "../link/link";
import { sentence } from "../ui/sentences";
import type { LSPAction, LSPHierarchyItem, LSPLocation, LSPServer, LSPTextEdit, MethodName, Result } from "../proto.gen";
import { type EditTarget, type PlannedFile, applyEdits, checkTarget, planEdit, renamedSentence } from "./edits";
import { NOT_CAUGHT_UP, Syncer } from "./sync";
import { TAB_SIZE, indentUnitOf } from "../editor/text";

type Method = Extract<MethodName, `lsp.${string}`>;

// The texts known when a server was asked for an edit, per buffer key.
export type Offered = Map<string, { buffer: string; server: string | undefined }>;

export const NO_LOCATION: Record<UsagesKind, string> = {
  definitions: "No definition found",
  implementations: "No implementation found",
  typeDefinitions: "No type definition found",
};

export interface EditsRecord {
  kind: "edits";
  title: string;
  action: string;
  files: PlannedFile[];
  run: () => Promise<void>;
}

export class LanguageClient {
  readonly sync: Syncer;
  private offs: (() => void)[] = [];

  constructor(readonly desk: DeskCore) {
    const buffers = this.buffers();
    this.sync = new Syncer({
      call: (m, p) => desk.ctx.host.call(m, p as never),
      buffers: () => buffers?.all() ?? [],
      canAct: () => !desk.ctx.readOnly(),
      timers: systemTimers,
      server: (s) => desk.lsp.takeServer(s as LSPServer, true),
    });
    if (buffers !== undefined) {
      this.offs.push(buffers.subscribe(() => this.sync.changed()));
      buffers.beforeSave((ref) => this.formatOnSave(ref));
      this.offs.push(() => buffers.beforeSave(undefined));
    }
    this.sync.changed();
  }

  buffers(): Buffers | undefined {
    const b = this.desk.ctx.buffers;
    return b instanceof Buffers ? b : undefined;
  }

  buffer(ref: FileRef): FileBuffer | undefined {
    return this.buffers()?.get(ref);
  }

  // Any request about a file: its pending text goes first.
  async ask<M extends Method>(method: M, ref: FileRef, extra: Record<string, unknown> = {}, exact = false): Promise<Result<M>> {
    if (exact) await this.sync.exact(ref);
    else await this.sync.flush(ref);
    return this.desk.ctx.host.call(method, { projectId: ref.projectId, checkout: ref.checkout, path: ref.path, ...extra } as never) as Promise<Result<M>>;
  }

  // What the server held of every open file, taken right after asking for an edit.
  offered(): Offered {
    const out: Offered = new Map();
    for (const b of this.buffers()?.all() ?? []) if (b.status === "ready") out.set(refKey(b.ref), { buffer: b.text, server: isLanguageFile(b.ref.path) ? this.sync.serverText(b.ref) : b.saved });
    return out;
  }

  // ---- opening places ----

  openAt(ref: FileRef, loc: { path: string; line: number; character: number }): void {
    this.desk.model.open({ kind: "file", projectId: ref.projectId, checkout: ref.checkout, path: loc.path, line: loc.line + 1, col: loc.character + 1 });
  }

  openLocation(ref: FileRef, loc: LSPLocation): void {
    if (loc.external) {
      if (!hasFeature(this.desk.ctx.store.get().conn, "externalFiles")) {
        this.desk.model.say(updateMessage(this.desk.model.machine, "externalFiles") ?? "This host cannot show files outside the project");
        return;
      }
      this.desk.model.open({ kind: "external", projectId: ref.projectId, checkout: ref.checkout, path: loc.path, line: loc.range.start.line + 1, col: loc.range.start.character + 1 });
      return;
    }
    this.openAt(ref, { path: loc.path, ...loc.range.start });
  }

  // ---- navigation ----

  async locations(kind: UsagesKind | undefined, ref: FileRef, at: { line: number; character: number }, query: string): Promise<void> {
    const method = kind === undefined ? "lsp.references" : kind === "definitions" ? "lsp.definition" : kind === "implementations" ? "lsp.implementation" : "lsp.typeDefinition";
    const r = await this.ask(method, ref, at);
    if (kind !== undefined && r.locations.length === 0) {
      this.desk.model.say(NO_LOCATION[kind]);
      return;
    }
    if (kind !== undefined && r.locations.length === 1) {
      this.openLocation(ref, r.locations[0]!);
      return;
    }
    this.desk.lsp.showUsages({ ...(kind !== undefined ? { kind } : {}), query, checkout: ref.checkout, locations: r.locations, truncated: r.truncated });
    this.desk.showDock("usages");
  }

  async hierarchy(kind: HierarchyKind, ref: FileRef, at: { line: number; character: number }): Promise<void> {
    const r = await this.ask("lsp.hierarchy", ref, { ...at, kind });
    if (r.item == null) {
      this.desk.model.say(kind === "callers" || kind === "callees" ? "No function here to show the calls of" : "No type here to show the hierarchy of");
      return;
    }
    this.desk.lsp.showHierarchy({ kind, root: r.item, items: r.items, truncated: r.truncated, projectId: ref.projectId, checkout: ref.checkout });
    this.desk.showDock("hierarchy");
  }

  // One level of a hierarchy below an item.
  async hierarchyBelow(kind: HierarchyKind, h: { projectId: string; checkout: string }, item: LSPHierarchyItem): Promise<{ items: LSPHierarchyItem[]; truncated: boolean }> {
    const ref = { projectId: h.projectId, checkout: h.checkout, path: item.location.path };
    const r = await this.ask("lsp.hierarchy", ref, { ...item.location.range.start, kind });
    return { items: r.items, truncated: r.truncated };
  }

  // ---- workspace edits ----

  private async target(ref: FileRef, offered: Offered): Promise<EditTarget> {
    const buffers = this.buffers();
    if (buffers === undefined) return { path: ref.path, ready: false, text: "", saved: "", unsaved: false };
    await buffers.open(ref);
    let b = buffers.get(ref);
    for (let i = 0; i < 200 && b?.status === "loading"; i++) {
      await new Promise((r) => setTimeout(r, 25));
      b = buffers.get(ref);
    }
    const o = offered.get(refKey(ref));
    return {
      path: ref.path,
      ready: b !== undefined && b.status === "ready" && b.disk === undefined && b.merging === undefined,
      text: b?.text ?? "",
      saved: b?.saved ?? "",
      unsaved: b !== undefined && b.text !== b.saved,
      ...(o !== undefined ? { offered: o } : {}),
    };
  }

  // Checks every file of the edit; throws the first file's sentence.
  async plan(base: FileRef, edit: LSPAction, offered: Offered): Promise<PlannedFile[]> {
    const targets = new Map<string, EditTarget>();
    for (const f of edit.files) targets.set(f.path, await this.target({ ...base, path: f.path }, offered));
    const p = planEdit(edit.files, (path) => targets.get(path)!);
    if (!p.ok) throw new Error(p.error);
    return p.files;
  }

  // Applies a checked edit: all files at once, checked again; then saves the
  // files that had no unsaved edits. Returns the files left unsaved.
  async apply(base: FileRef, planned: readonly PlannedFile[]): Promise<string[]> {
    const buffers = this.buffers();
    if (buffers === undefined) throw new Error(NOT_CAUGHT_UP);
    for (const f of planned) {
      const b = buffers.get({ ...base, path: f.path });
      const why = checkTarget({ path: f.path, ready: b?.status === "ready" && b.disk === undefined, text: b?.text ?? "", saved: b?.saved ?? "", unsaved: f.unsaved, offered: { buffer: f.before, server: f.before } });
      if (why !== undefined) throw new Error(why);
    }
    for (const f of planned) buffers.replace({ ...base, path: f.path }, f.after);
    const left: string[] = [];
    for (const f of planned) {
      if (f.unsaved || !(await buffers.saveFile({ ...base, path: f.path }))) left.push(f.path);
    }
    return left;
  }

  // The edit previewed in the edits dialog, applied with its action.
  async offer(base: FileRef, edit: LSPAction, offered: Offered, action: string, done?: (files: PlannedFile[], left: string[]) => void): Promise<void> {
    const planned = await this.plan(base, edit, offered);
    if (planned.length === 0) return;
    const record: EditsRecord = {
      kind: "edits",
      title: edit.title !== "" ? edit.title : action,
      action,
      files: planned,
      run: async () => {
        const left = await this.apply(base, planned);
        done?.(planned, left);
      },
    };
    this.desk.model.openDialog(record as never);
  }

  async rename(ref: FileRef, at: { line: number; character: number }, word: string): Promise<void> {
    const prep = await this.ask("lsp.prepareRename", ref, at);
    const b = this.buffer(ref);
    const rangeText = b !== undefined ? textOfRange(b.text, prep.range) : "";
    const name = prep.placeholder !== "" ? prep.placeholder : rangeText !== "" ? rangeText : word;
    this.desk.model.openDialog({
      kind: "rename",
      title: `Rename ${name}`,
      value: name,
      label: "New name",
      run: async (newName: string) => {
        const edit = await this.ask("lsp.rename", ref, { ...at, newName }, true);
        const offered = this.offered();
        await this.offer(ref, edit, offered, "Rename", (files, left) => {
          for (const f of files) if (f.path !== ref.path) this.desk.model.open({ kind: "file", projectId: ref.projectId, checkout: ref.checkout, path: f.path });
          this.openAt(ref, { path: ref.path, ...at });
          this.desk.model.say(renamedSentence(files.length, left));
        });
      },
    } as never);
  }

  // Edits of the current file only, made in its editor at once.
  applyHere(ref: FileRef, edits: readonly LSPTextEdit[], expect?: string): boolean {
    const buffers = this.buffers();
    const b = buffers?.get(ref);
    if (buffers === undefined || b === undefined || b.status !== "ready") return false;
    if (expect !== undefined && b.text !== expect) return false;
    const after = applyEdits(b.text, edits);
    if (after !== b.text) buffers.replace(ref, after);
    return true;
  }

  // The project's "Format on save": the whole buffer with its detected
  // indentation, applied only when the text did not change meanwhile.
  async formatOnSave(ref: FileRef): Promise<void> {
    if (this.desk.model.project?.formatOnSave !== true || !isLanguageFile(ref.path)) return;
    const b = this.buffer(ref);
    if (b === undefined || b.status !== "ready") return;
    const text = b.text;
    const unit = indentUnitOf(text, ref.path);
    const r = await this.ask("lsp.format", ref, { tabSize: unit === "\t" ? TAB_SIZE : unit.length, insertSpaces: unit !== "\t" }, true);
    if (r.edits.length > 0) this.applyHere(ref, r.edits, text);
  }

  dispose(): void {
    for (const off of this.offs.splice(0)) off();
    this.sync.dispose();
  }
}

function textOfRange(text: string, r: { start: { line: number; character: number }; end: { line: number; character: number } }): string {
  const lines = text.split(/\r\n|\r|\n/);
  if (r.start.line !== r.end.line) return "";
  return (lines[r.start.line] ?? "").slice(r.start.character, r.end.character);
}

// A failure as the user reads it; the client's own sentences that begin with a
// path keep the path as it is written.
export function failureSentence(e: unknown, machine: string): string {
  if (e instanceof Error && !(e instanceof HostError) && !/^[a-z]+ /.test(e.message)) return e.message;
  return sentence(e, machine);
}

const clients = new WeakMap<DeskCore, LanguageClient>();

// The desk's client, made on first use and ended with the desk.
export function clientOf(desk: DeskCore): LanguageClient {
  let c = clients.get(desk);
  if (c === undefined) {
    c = new LanguageClient(desk);
    clients.set(desk, c);
  }
  return c;
}

export function dropClient(desk: DeskCore): void {
  clients.get(desk)?.dispose();
  clients.delete(desk);
}
