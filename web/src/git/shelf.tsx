// The shelf under the Changes list: changes put aside as stored patches, each
// unshelved, shown as a diff or deleted; and the dialog that shelves files or
// hunks.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { sentence } from "../ui/sentences";
import { hasFeature } from "../link/features";
import type { Shelf, ShelfHunk } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { baseName, gitOf, plural } from "./git";
import { names } from "../sessions/vocab";
import { RepoStatus } from "./repostatus";
import { useService } from "../ui/service";
import "../theme/views.css";

// "the file", "<n> files" or "<n> hunks of <file>".
export function shelveWhat(paths: readonly string[], hunks?: readonly ShelfHunk[]): string {
  if (hunks !== undefined && hunks.length > 0) return `${plural(hunks.length, "hunk")} of ${baseName(hunks[0]!.path)}`;
  return paths.length === 1 ? baseName(paths[0]!) : `${paths.length} files`;
}

// "<files> changed while shelving, so it was left as it is." for at most five names.
export function leftText(left: readonly string[]): string {
  if (left.length === 0) return "";
  const list = names(left.map(baseName), 5);
  return left.length === 1 ? ` ${list} changed while shelving, so it was left as it is.` : ` ${list} changed while shelving, so they were left as they are.`;
}

// Asks for a name, then shelves the paths (or the hunks).
export function shelve(model: AppModel, checkout: string, paths: readonly string[], hunks?: readonly ShelfHunk[]): void {
  const what = shelveWhat(paths, hunks);
  const name = hunks !== undefined && hunks.length > 0 ? `Changes to ${baseName(hunks[0]!.path)}` : paths.length === 1 ? `Changes to ${baseName(paths[0]!)}` : `Changes to ${paths.length} files`;
  model.openDialog({
    kind: "rename",
    title: `Shelve the changes to ${what}`,
    label: "Name",
    value: name,
    action: "Shelve",
    run: async (n: string) => {
      const r = await model.host.call("vcs.shelve", { projectId: model.store.get().projectId ?? "", checkout, name: n, ...(hunks !== undefined && hunks.length > 0 ? { hunks: [...hunks] } : { paths: [...paths] }) });
      const left = hasFeature(model.store.get().conn, "shelveLeft") ? (r.left ?? []) : [];
      model.announcer.announce(`Shelved the changes to ${what}.${leftText(left)}`);
      void gitOf(model).statusNow();
    },
  });
}

export function ShelfList(): JSX.Element | null {
  const model = useModel();
  const access = useAccess();
  const { projectId, conn } = useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind }));
  const status = useService(RepoStatus, (s) => s.status);
  const checkout = model.gitCheckout();
  const [list, setList] = useState<Shelf[] | undefined | null>(undefined);
  const [diffs, setDiffs] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | undefined>(undefined);
  const [reads, setReads] = useState(0);
  // Read again with every status read (which follows "vcs.changed" for the project).
  useEffect(() => {
    if (conn !== "connected" || projectId === undefined || access.readOnly) return;
    let live = true;
    model.host.call("vcs.shelves", { projectId, checkout }).then(
      (r) => live && setList(r.shelves),
      () => live && setList(null),
    );
    return () => {
      live = false;
    };
  }, [conn, projectId, checkout, status, reads]);
  if (access.readOnly) return null;
  if (list === null) return <p class="shelf-note">Cannot list the shelves</p>;
  if (list === undefined || list.length === 0) return null;
  const where = { projectId: projectId ?? "", checkout };
  const after = () => {
    setReads((n) => n + 1);
    void gitOf(model).statusNow();
  };
  const unshelve = async (s: Shelf) => {
    setBusy(s.id);
    try {
      const r = await model.host.call("vcs.unshelve", { ...where, id: s.id });
      const failed = r.failed ?? [];
      if (failed.length === 0) model.announcer.announce(`Unshelved ${s.name}.`);
      else {
        await gitOf(model).statusNow();
        const conflicts = new Set(model.services.get(RepoStatus).conflicted());
        const names = failed.map(baseName).join(", ");
        if (failed.every((f) => conflicts.has(f)))
          model.say(`Unshelved ${s.name} with conflicts in ${names}: resolve ${failed.length === 1 ? "it" : "them"} in Changes. The shelf is kept, so delete it once you are done.`, {
            label: "Resolve",
            run: () => model.open({ kind: "conflict", checkout, path: failed[0]! }),
          });
        else model.store.set({ gitError: `${names} did not apply: git could not merge ${failed.length === 1 ? "it" : "them"} with the files as they are, so nothing was changed. The shelf ${s.name} is kept.` });
      }
    } catch (e) {
      model.failed("", e);
    } finally {
      setBusy(undefined);
      after();
    }
  };
  const toggleDiff = async (s: Shelf) => {
    if (diffs[s.id] !== undefined) {
      const { [s.id]: _, ...rest } = diffs;
      setDiffs(rest);
      return;
    }
    try {
      const r = await model.host.call("vcs.shelfDiff", { ...where, id: s.id });
      setDiffs((d) => ({ ...d, [s.id]: r.diff.replace(/\r\n/g, "\n") }));
    } catch (e) {
      model.say(sentence(e, model.machine));
    }
  };
  const drop = (s: Shelf) =>
    model.openDialog({
      kind: "confirm",
      title: `Delete the shelf ${s.name}?`,
      text: `Its changes to ${plural(s.files.length, "file")} are lost, and this cannot be undone.`,
      action: "Delete",
      busy: "Deleting...",
      danger: true,
      run: async () => {
        await model.host.call("vcs.shelfDrop", { ...where, id: s.id });
        after();
      },
    });
  return (
    <section class="shelf" aria-label="Shelf">
      <h3 class="shelf-title">Shelf</h3>
      <ul class="shelf-list">
        {list.map((s) => (
          <li key={s.id} class="shelf-row">
            <div class="shelf-main">
              <span class="shelf-name" title={s.files.join("\n")}>
                {visible(s.name)}
              </span>
              <span class="shelf-sub">{`${plural(s.files.length, "file")}, ${new Date(s.date).toLocaleDateString(undefined, { day: "numeric", month: "short" })}`}</span>
            </div>
            <span class="shelf-actions">
              <OwnerButton small label="Unshelve" busy={busy === s.id} busyLabel="Working..." aria-label={`Unshelve ${s.name}`} onClick={() => unshelve(s)} />
              <Button small variant="link" label="Diff" pressed={diffs[s.id] !== undefined} aria-label={`Diff of ${s.name}`} onClick={() => toggleDiff(s)} />
              <OwnerButton small variant="link" label="Delete..." aria-label={`Delete ${s.name}...`} onClick={() => drop(s)} />
            </span>
            {diffs[s.id] !== undefined && <pre class="git-output shelf-diff" tabIndex={0}>{diffs[s.id]}</pre>}
          </li>
        ))}
      </ul>
    </section>
  );
}
