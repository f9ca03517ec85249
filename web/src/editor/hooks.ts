// What the editing half of the code editor asks of each editor view: set by
// the editor that made the view, read by the keys of editing.ts.

import type { Extension } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import type { LiveTemplate } from "../proto.gen";

export interface EditorHooks {
  path: string;
  templates(): readonly LiveTemplate[];
}

export const editorHooks = new WeakMap<EditorView, EditorHooks>();

// The language features of a file's editor, when a feature offers them: set by
// the language client's contribution, loaded on the first language file.
export interface EditedFile {
  projectId: string;
  checkout: string;
  path: string;
}
type FeaturesLoader = (file: EditedFile) => Promise<Extension> | undefined;
let featuresLoader: FeaturesLoader = () => undefined;

export function offerLanguageFeatures(load: FeaturesLoader): () => void {
  featuresLoader = load;
  return () => {
    if (featuresLoader === load) featuresLoader = () => undefined;
  };
}

// Marks other features draw in a file's editor (the debugger's breakpoints).
const markLoaders = new Set<FeaturesLoader>();

export function offerFileMarks(load: FeaturesLoader): () => void {
  markLoaders.add(load);
  return () => void markLoaders.delete(load);
}

// A page can turn the language features off (`__quillmereLanguageOff`), so the
// editor's own speed can be measured beside them.
export function languageFeaturesOf(file: EditedFile): Promise<Extension> | undefined {
  const off = (globalThis as { __quillmereLanguageOff?: boolean }).__quillmereLanguageOff === true;
  const all = [off ? undefined : featuresLoader(file), ...[...markLoaders].map((l) => l(file)?.catch((): Extension => []))].filter((x): x is Promise<Extension> => x !== undefined);
  if (all.length === 0) return undefined;
  if (all.length === 1) return all[0];
  return Promise.all(all).then((exts) => exts);
}

// Shortcuts a feature answers in the editor itself (the language client's).
const otherShortcuts = new Set<string>();
export function answersShortcuts(ids: readonly string[]): void {
  for (const id of ids) otherShortcuts.add(id);
}
export const answeredElsewhere = (id: string) => otherShortcuts.has(id);
