// The page stack: local and git histories, diffs, comparisons and conflicts as
// full pages over a tab. A view's own requests replace its page, stack a new
// one, open a file, or are left to the desktop.

import type { ComponentType, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useModel } from "../app/context";
import type { Tab } from "../app/state";
import { Button } from "../ui/button";
import { lazyView } from "../ui/lazy";
import type { TabViewProps } from "../desk/registry";
import { usePhone } from "./context";
import { applyStep, backLabel, DESKTOP_ONLY, stackStep } from "./stack";

const compare = () => import("../git/compare");
const log = () => import("../git/log");
const VIEWS: Record<string, ComponentType<TabViewProps>> = {
  history: lazyView(() => import("../files/history"), (m) => m.FileHistory, "Loading history..."),
  gitLog: lazyView(log, (m) => m.GitLogTab, "Loading the git log..."),
  commit: lazyView(log, (m) => m.CommitTab, "Opening..."),
  diff: lazyView(() => import("../git/difftab"), (m) => m.DiffTab, "Opening..."),
  conflict: lazyView(() => import("../git/conflict"), (m) => m.ConflictTab, "Opening..."),
  compareRef: lazyView(compare, (m) => m.CompareRefTab, "Opening..."),
  compareTree: lazyView(compare, (m) => m.CompareTreeTab, "Comparing..."),
  compareCommits: lazyView(compare, (m) => m.CompareCommitsTab, "Comparing..."),
  compareBranches: lazyView(compare, (m) => m.CompareBranchesTab, "Comparing..."),
  // the file page's unsaved text against the disk
  compare: lazyView(() => import("../files/filetab"), (m) => m.CompareTab, "Opening..."),
};

export interface HistoriesProps {
  first: Tab;
  back?: string;
  close: () => void;
  openFile: (path: string, line?: number) => void;
}

export function Histories({ first, back = "Back to the file", close, openFile }: HistoriesProps): JSX.Element {
  const model = useModel();
  const phone = usePhone();
  const [stack, setStack] = useState<Tab[]>([first]);
  const [keyOf, setKeyOf] = useState<number[]>([0]);
  const seq = useRef(1);
  const link = useRef<HTMLButtonElement | null>(null);
  const now = useRef(stack);
  now.current = stack;

  // Requests from the views inside come here while the stack stands.
  useEffect(() => {
    phone.stack = (t: Tab) => {
      const s = stackStep(now.current, t);
      if (s.kind === "desktop") return model.say(DESKTOP_ONLY);
      if (s.kind === "file") return openFile(String(s.tab.path ?? ""), typeof s.tab.line === "number" ? s.tab.line : undefined);
      const k = seq.current++;
      setStack((old) => applyStep(old, s));
      setKeyOf((old) => (s.kind === "replace" ? [...old.slice(0, -1), k] : [...old, k]));
    };
    return () => {
      phone.stack = undefined;
    };
  }, [phone, openFile]);
  useEffect(() => link.current?.focus(), [stack]);

  const top = stack[stack.length - 1]!;
  const View = VIEWS[top.kind];
  const pop = () => {
    if (stack.length <= 1) return close();
    setStack((s) => s.slice(0, -1));
    setKeyOf((s) => s.slice(0, -1));
  };
  return (
    <div class="phone-page phone-stack">
      <div class="phone-stackbar">
        <Button small variant="link" label={backLabel(stack, back)} buttonRef={(el) => (link.current = el)} onClick={pop} />
      </div>
      <div class="phone-stackview">{View !== undefined ? <View key={keyOf[keyOf.length - 1]} tab={top} group={0} /> : <p class="phone-note">{DESKTOP_ONLY}</p>}</div>
    </div>
  );
}
