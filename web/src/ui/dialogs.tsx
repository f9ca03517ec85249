// The dialogs of the app's dialog record (store member `dialog`): "confirm",
// "rename" and "unsaved" are the app's own (ui/builtindialogs.tsx, loaded with
// the first of them); views register their own kinds with `registerDialog`. Any
// kind nobody registered shows the kind registered as "help" (the keyboard
// help), if any.
//
//   model.openDialog({ kind: "confirm", title: "Delete the shelf x?", text: "...", action: "Delete",
//                      busy: "Deleting...", danger: true, run: async (checked) => { ... } });
//   model.openDialog({ kind: "rename", title: "Rename the project", value: p.name, run: (name) => ... });

import type { ComponentType, JSX } from "preact";
import { type DialogRecord, useCore, useCoreState } from "./context";
import { lazyView } from "./lazy";

export type { ConfirmDialogRecord, RenameDialogRecord, UnsavedDialogRecord } from "./builtindialogs";

export type DialogView = ComponentType<{ record: DialogRecord; close: () => void }>;
const registry = new Map<string, DialogView>();

export function registerDialog(kind: string, view: DialogView): void {
  registry.set(kind, view);
}

const BuiltIn = lazyView(() => import("./builtindialogs"), (m) => m.BuiltInDialog);
export const preloadBuiltInDialogs = () => BuiltIn.preload();

// A fresh dialog for every new record, even of the same kind.
const keys = new WeakMap<DialogRecord, number>();
let keySeq = 0;
function recordKey(d: DialogRecord): number {
  let k = keys.get(d);
  if (k === undefined) keys.set(d, (k = ++keySeq));
  return k;
}

// Shows the store's dialog record, one at a time.
export function DialogHost(): JSX.Element | null {
  const model = useCore();
  const d = useCoreState((s) => s.dialog);
  if (d === undefined) return null;
  const close = () => {
    if (model.store.get().dialog === d) model.closeDialog();
  };
  switch (d.kind) {
    case "confirm":
    case "rename":
    case "unsaved":
      return <BuiltIn key={recordKey(d)} record={d} close={close} />;
    default: {
      const View = registry.get(d.kind) ?? registry.get("help");
      return View === undefined ? null : <View record={d} close={close} />;
    }
  }
}
