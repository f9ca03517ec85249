// The status bar's word on the tests: "Tests running" while a run goes, else
// its summary; a click shows the tests dock. It appears with the first run it
// hears of, so the first render carries only this.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";

export function TestsStatus(): JSX.Element | null {
  const model = useModel();
  const projectId = useStore((s) => s.projectId);
  const [text, setText] = useState<string | undefined>(undefined);
  useEffect(() => {
    setText(undefined);
    let alive = true;
    const off = model.host.on("tests.changed", (s) => {
      if (s.projectId !== model.store.get().projectId) return;
      void import("./texts").then((t) => alive && setText(t.statusBarText(s)));
    });
    return () => {
      alive = false;
      off();
    };
  }, [projectId]);
  if (text === undefined || model.watchOnly) return null;
  return (
    <button type="button" class="status-item status-button" onClick={() => model.desk().showPane("tests")}>
      {text}
    </button>
  );
}
