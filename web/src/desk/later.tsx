// Stand-ins for the views that this build does not carry yet, loaded through
// the registry like the real ones: each says plainly what is missing, in
// the place where the view will be, and nothing is broken around it.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import { Icon } from "./icons";
import { tabTitle } from "./layout";
import { PANE_TITLES, type PaneName } from "./panes";
import type { PaneViewProps, TabViewProps } from "./registry";

// What each missing view is, as a sentence's subject.
const TAB_WHAT: Record<string, string> = {
  file: "The code editor",
  compare: "Comparing unsaved text with the disk",
  diff: "The diff view",
  compareRef: "Comparing with a branch",
  fileAt: "Files at a commit",
  external: "Files outside the project",
  compareTree: "Comparing the working tree",
  compareCommits: "Comparing commits",
  compareBranches: "Comparing branches",
  compareFiles: "Comparing files",
  compareFolders: "Comparing folders",
  lineHistory: "Line history",
  gitLog: "The git log",
  commit: "The commit view",
  stashes: "The stash list",
  history: "Local history",
  folderHistory: "Folder history",
  conflict: "Conflict resolution",
  session: "The session view",
  sessionInfo: "Session details",
  branchSummary: "The branch summary",
  conversation: "Earlier conversations",
  newSession: "Starting sessions",
  projects: "The Projects tab",
  whatsNew: "Release notes",
  team: "The team view",
  review: "Branch review",
  merge: "Merging from here",
  log: "The Quillmere log",
};

const PANE_ICON: Record<PaneName, string> = {
  files: "files",
  sessions: "sessions",
  needs: "needs",
  changes: "changes",
  review: "review",
  structure: "structure",
  team: "team",
  terminal: "terminal",
  results: "problems",
  tests: "tests",
  debug: "debug",
  search: "search",
  replace: "replace",
  settings: "settings",
  trees: "trees",
  runs: "runs",
};

const VIEW_LABELS: Record<string, string> = { problems: "Problems", todo: "TODO", bookmarks: "Bookmarks", usages: "Usages", hierarchy: "Hierarchy" };

function Empty({ icon, title, text }: { icon: string; title: string; text: string }): JSX.Element {
  return (
    <div class="empty-state">
      <span class="empty-icon">
        <Icon name={icon} size={20} />
      </span>
      <p class="empty-title">{visible(title)}</p>
      <p class="empty-text">{text}</p>
    </div>
  );
}

export function PendingTab({ tab }: TabViewProps): JSX.Element {
  const what = TAB_WHAT[tab.kind] ?? "This view";
  return <Empty icon={tab.kind === "file" ? "files" : tab.kind.startsWith("session") ? "sessions" : "empty"} title={tabTitle(tab).text} text={`${what} is not in this version of Quillmere.`} />;
}

export function PendingPane({ pane }: PaneViewProps): JSX.Element {
  const dockView = useStore((s) => s.dockView);
  const title = pane === "results" ? (VIEW_LABELS[dockView] ?? PANE_TITLES.results) : PANE_TITLES[pane];
  return <Empty icon={pane === "results" && dockView !== "problems" ? dockView : PANE_ICON[pane]} title={title} text="Not in this version of Quillmere." />;
}

// The page shown while no project is open: a folder on the machine to open.
export function FirstOpen(): JSX.Element {
  const model = useModel();
  const [path, setPath] = useState("");
  return (
    <div class="first-open">
      <h2 class="first-open-title">Open a project</h2>
      <p class="first-open-text">{visible(`Pick a folder on ${model.machine} to work in. Sessions, files and git all start from a project.`)}</p>
      <form
        class="first-open-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (path.trim() !== "") void model.openProject(path.trim());
        }}
      >
        <label class="field">
          <span class="field-label">Folder</span>
          <input class="input" value={path} spellcheck={false} autoComplete="off" placeholder="/home/you/work/project" onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        </label>
        <OwnerButton label="Open" variant="primary" submit disabledReason={path.trim() === "" ? "Type the folder's path first" : undefined} />
      </form>
    </div>
  );
}
