// The app model as every view reaches it, and the hooks that read its store.
//
//   const model = useModel();
//   const conn = useStore((s) => s.conn);                  // re-renders when conn changes
//   const { toast, dialog } = useStore((s) => ({ toast: s.toast, dialog: s.dialog }));

import { createContext } from "preact";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { AppState } from "../app/state";
import { shallowEqual } from "../app/store";

export const AppContext = createContext<AppModel | null>(null);

export function useModel(): AppModel {
  const m = useContext(AppContext);
  if (m === null) throw new Error("useModel is used outside the app's root");
  return m;
}

// A selection of the store; the view re-renders only when it changes (shallow comparison).
export function useStore<T>(select: (s: AppState) => T): T {
  const model = useModel();
  const selectRef = useRef(select);
  selectRef.current = select;
  const [value, setValue] = useState(() => select(model.store.get()));
  const last = useRef(value);
  useEffect(() => {
    const check = (s: AppState) => {
      const v = selectRef.current(s);
      if (!shallowEqual(v, last.current)) {
        last.current = v;
        setValue(() => v);
      }
    };
    check(model.store.get());
    return model.store.subscribe(check);
  }, [model]);
  return value;
}

// Whether this device may act, and why not.
export function useAccess(): { readOnly: boolean; watchOnly: boolean; why?: string } {
  const model = useModel();
  useStore((s) => s.conn);
  const why = model.whyReadOnly;
  return { readOnly: model.readOnly, watchOnly: model.watchOnly, ...(why ? { why } : {}) };
}
