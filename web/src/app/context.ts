// The app model as the features' views reach it, and the hooks that read its store.
//
//   const model = useModel();
//   const conn = useStore((s) => s.conn);                  // re-renders when conn changes
//   const { toast, dialog } = useStore((s) => ({ toast: s.toast, dialog: s.dialog }));

import { useCore, useSelected } from "../ui/context";
import { AppModel } from "./model";
import type { AppState } from "./state";

export function useModel(): AppModel {
  const m = useCore();
  if (!(m instanceof AppModel)) throw new Error("useModel is used under a root that holds no app model");
  return m;
}

// A selection of the store; the view re-renders only when it changes (shallow comparison).
export function useStore<T>(select: (s: AppState) => T): T {
  return useSelected(useModel().store, select);
}
