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

// A page can turn them off (`__quillmereLanguageOff`), so the editor's own
// speed can be measured beside them.
export function languageFeaturesOf(file: EditedFile): Promise<Extension> | undefined {
  if ((globalThis as { __quillmereLanguageOff?: boolean }).__quillmereLanguageOff === true) return undefined;
  return featuresLoader(file);
}

// Shortcuts a feature answers in the editor itself (the language client's).
const otherShortcuts = new Set<string>();
export function answersShortcuts(ids: readonly string[]): void {
  for (const id of ids) otherShortcuts.add(id);
}
export const answeredElsewhere = (id: string) => otherShortcuts.has(id);
