// What the editing half of the code editor asks of each editor view: set by
// the editor that made the view, read by the keys of editing.ts.

import type { EditorView } from "@codemirror/view";
import type { LiveTemplate } from "../proto.gen";

export interface EditorHooks {
  path: string;
  templates(): readonly LiveTemplate[];
}

export const editorHooks = new WeakMap<EditorView, EditorHooks>();
