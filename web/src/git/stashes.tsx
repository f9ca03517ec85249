// The stashes tab: a folder's stashes, newest first, brought back (popped or
// applied), turned into a branch, or dropped; a drop is undone through the
// commit the host answers where it can, else it is asked about first. And the
// stash dialog the Changes tool and the command box open.

import type { JSX } from "preact";
import { useMemo } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { DialogRecord } from "../app/state";
import { hasFeature } from "../link/features";
import type { Stash } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { RenameDialog } from "../ui/builtindialogs";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import type { TabViewProps } from "../desk/registry";
import { commitDate } from "./commits";
import { runOperation } from "./operations";
import { RepoStatus } from "./repostatus";
import "../theme/views.css";

interface Where {
  projectId: string;
  checkout: string;
}

// record: { projectId, checkout, paths? (all changes when none), what? (" to a.txt") }.
export function StashDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const rename = useMemo(() => {
    const projectId = String(record.projectId ?? "");
    const checkout = String(record.checkout ?? "");
    const paths = Array.isArray(record.paths) ? record.paths.filter((p): p is string => typeof p === "string") : undefined;
    const what = typeof record.what === "string" ? record.what : "";
    return {
      kind: "rename" as const,
      title: `Stash the changes${what}`,
      label: "Message",
      value: "",
      action: "Stash",
      run: async (message: string) => {
        await model.host.call("vcs.stash", { projectId, checkout, message, ...(paths !== undefined ? { paths } : {}) });
        model.announcer.announce(`Stashed the changes${what}.`);
        void model.services.get(RepoStatus).now();
      },
    };
  }, [record, model]);
  return <RenameDialog record={rename} close={close} />;
}

export function dropStash(m: AppModel, w: Where, s: Stash, undoable: boolean, done: () => void): Promise<unknown> | undefined {
  const drop = () => m.host.call("vcs.stashDrop", { ...w, id: s.id });
  if (undoable) {
    return m.attempt(async () => {
      const gone = await drop();
      done();
      m.say(`Dropped the stash ${s.message}.`, {
        label: "Undo",
        run: () =>
          void m.attempt(async () => {
            await m.host.call("vcs.stashRestore", { ...w, commit: gone.commit, message: gone.message });
            done();
            m.announcer.announce(`The stash ${s.message} is back.`);
          }),
      });
    });
  }
  m.openDialog({
    kind: "confirm",
    title: "Drop this stash?",
    text: `${s.message}. Its changes are lost, and this cannot be undone.`,
    action: "Drop",
    busy: "Dropping...",
    danger: true,
    run: async () => {
      await drop();
      done();
      m.announcer.announce(`Dropped the stash ${s.message}.`);
    },
  });
  return undefined;
}

function toBranch(m: AppModel, w: Where, s: Stash, done: () => void): void {
  m.openDialog({
    kind: "rename",
    title: `New branch from the stash ${s.message}`,
    label: "Branch name",
    value: "",
    action: "Create",
    run: async (name: string) => {
      try {
        await runOperation(m, w.checkout, () => m.host.call("vcs.stashBranch", { ...w, id: s.id, name }), `Checked out the new branch ${name} with the stash applied.`);
      } finally {
        done();
      }
    },
  });
}

export function StashesTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const conn = useStore((s) => s.conn);
  const projectId = useStore((s) => s.projectId);
  const w: Where = { projectId: String(tab.projectId ?? projectId ?? ""), checkout: String(tab.checkout ?? "") };
  const list = useData((h) => h.call("vcs.stashes", w), [w.projectId, w.checkout], { follow: ["vcs.changed"] });
  const undoable = hasFeature(conn, "restoreDropped");
  const again = () => list.again();
  const bring = (s: Stash, keep: boolean) =>
    model.attempt(() =>
      runOperation(
        model,
        w.checkout,
        () => model.host.call("vcs.unstash", { ...w, id: s.id, ...(keep ? { keep: true } : {}) }),
        keep ? "Applied the stash." : "Brought the stash back and dropped it.",
      ).finally(again),
    );

  let body: JSX.Element;
  if (list.value === undefined && list.error !== undefined)
    body = (
      <Banner tone="error" title="Cannot list the stashes" actions={<Button small label="Try again" onClick={again} />}>
        {list.error}
      </Banner>
    );
  else if (list.value === undefined)
    body = (
      <div class="placeholder" role="status">
        Loading stashes...
      </div>
    );
  else if (list.value.stashes.length === 0)
    body = (
      <div class="placeholder" role="status">
        <p>No stashes. A stash sets changes aside without committing them. Stash files from Changes.</p>
        <Button small label="Open Changes" onClick={() => model.desk().showPane("changes")} />
      </div>
    );
  else
    body = (
      <ul class="stash-list" aria-label="Stashes">
        {list.value.stashes.map((s) => (
          <li key={s.id} class="stash-row">
            <span class="stash-message change-name">{visible(s.message)}</span>
            <span class="log-meta">{commitDate(s.date)}</span>
            <span class="stash-actions">
              <OwnerButton small label="Pop" busyLabel="Working..." aria-label={visible(`Pop ${s.message}`)} onClick={() => bring(s, false)} />
              <OwnerButton small label="Apply" busyLabel="Working..." aria-label={visible(`Apply ${s.message}`)} onClick={() => bring(s, true)} />
              <OwnerButton small label="To branch..." aria-label={visible(`To branch, ${s.message}`)} onClick={() => toBranch(model, w, s, again)} />
              <OwnerButton
                small
                variant="danger"
                label={undoable ? "Drop" : "Drop..."}
                busyLabel="Working..."
                aria-label={visible(`Drop ${s.message}`)}
                onClick={() => dropStash(model, w, s, undoable && !access.readOnly, again)}
              />
            </span>
          </li>
        ))}
      </ul>
    );
  return (
    <div class="stashes-tab">
      <h2 class="log-heading">Stashes of this folder, newest first</h2>
      {body}
    </div>
  );
}
