// The local history tabs: the versions of one file, each compared with the
// file as it is now, with restore and an undo of the restore; and the files of
// a folder (or of the whole project) that have versions kept, deleted ones too.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { sentence } from "../ui/sentences";
import { HostError } from "../link/errors";
import { readWhole } from "../link/stream";
import type { HistoryAuthor, HistoryEntry } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useData, type Data } from "../ui/data";
import { visible } from "../ui/escape";
import { useRovingList } from "../ui/lists";
import { Banner } from "../ui/banner";
import type { TabViewProps } from "../desk/registry";
import { TextViewer } from "../editor/codeeditor";
import { decodeText } from "./buffers";
import { nameOf } from "./tree";

export function whoOf(by: HistoryAuthor): string {
  switch (by.kind) {
    case "you":
      return "You";
    case "session":
      return by.name !== undefined && by.name !== "" ? by.name : "A session";
    case "git":
      return "Git";
    default:
      return "Changed on disk";
  }
}

// The clock time for today, else the short date, a comma and the time.
export function whenOf(at: string, now: Date = new Date()): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  const time = d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? time : `${d.toLocaleDateString(undefined, { day: "numeric", month: "short" })}, ${time}`;
}

interface Where {
  projectId: string;
  checkout: string;
}

function whereOf(tab: TabViewProps["tab"], projectId: string | undefined): Where {
  return { projectId: String(tab.projectId ?? projectId ?? ""), checkout: String(tab.checkout ?? "") };
}

async function readText(model: AppModel, r: { stream: number; size: number }): Promise<string> {
  const text = decodeText(await readWhole(model.host.stream(r.stream), r.size));
  if (text === null) throw new Error("It is not a text file.");
  return text;
}

// The file as it is now; empty when it no longer exists.
async function fileNow(model: AppModel, w: Where, path: string): Promise<{ text: string; exists: boolean }> {
  try {
    const r = await model.host.call("files.read", { ...w, path });
    return { text: await readText(model, r), exists: true };
  } catch (e) {
    if (e instanceof HostError && e.code === "not_found") return { text: "", exists: false };
    throw e;
  }
}

function Compare({ w, path, entry }: { w: Where; path: string; entry: HistoryEntry }): JSX.Element {
  const model = useModel();
  const tick = useStore((s) => s.treeTick);
  // The texts carry the version they were read for: in the render that follows
  // a new pick, before the effect runs, the old version's text is not shown
  // under the new one's name.
  const [read, setRead] = useState<{ id: string; texts: { left: string; right: string } | { error: string } } | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    setRead(undefined);
    const id = entry.id;
    void (async () => {
      try {
        const [left, right] = await Promise.all([model.host.call("history.read", { ...w, path, id }).then((r) => readText(model, r)), fileNow(model, w, path)]);
        if (alive) setRead({ id, texts: { left, right: right.text } });
      } catch (e) {
        if (alive) setRead({ id, texts: { error: sentence(e, model.machine) } });
      }
    })();
    return () => void (alive = false);
  }, [entry.id, tick]);
  const texts = read?.id === entry.id ? read.texts : undefined;
  if (texts === undefined)
    return (
      <div class="placeholder" role="status">
        Opening...
      </div>
    );
  if ("error" in texts)
    return (
      <Banner tone="error" title="Cannot show this version">
        {texts.error}
      </Banner>
    );
  const time = whenOf(entry.at);
  return (
    <div class="side-by-side" data-version={entry.id}>
      <section aria-label={`Version of ${time}`}>
        <h3 class="side-title">{`Version of ${time}`}</h3>
        <TextViewer path={path} text={texts.left} label={`${path}, version of ${time}`} />
      </section>
      <section aria-label="The file now">
        <h3 class="side-title">The file now</h3>
        <TextViewer path={path} text={texts.right} label={`${path} now`} />
      </section>
    </div>
  );
}

// While a history is not read: loading, or its failure with "Try again".
function NotYet({ data }: { data: Pick<Data<unknown>, "error" | "again"> }): JSX.Element {
  if (data.error !== undefined)
    return (
      <Banner tone="error" title="Cannot show the history" actions={<Button small label="Try again" onClick={() => data.again()} />}>
        {data.error}
      </Banner>
    );
  return (
    <div class="placeholder" role="status">
      Loading history...
    </div>
  );
}

export function FileHistory({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const projectId = useStore((s) => s.projectId);
  const w = whereOf(tab, projectId);
  const path = String(tab.path ?? "");
  const name = nameOf(path);
  const data = useData((h) => h.call("history.list", { ...w, path }), [w.projectId, w.checkout, path], { follow: ["files.changed"] });
  const entries = data.value?.entries ?? [];
  const [picked, setPicked] = useState<string | undefined>(undefined);
  const selected = entries.find((e) => e.id === picked) ?? entries[0];
  const nav = useRovingList({ ids: entries.map((e) => e.id), ...(selected !== undefined ? { current: selected.id } : {}) });

  const restore = async (entry: HistoryEntry) => {
    const existed = (await fileNow(model, w, path).catch(() => ({ exists: false }))).exists;
    await model.host.call("history.restore", { ...w, path, id: entry.id });
    // The restored version is kept as the file changes; wait a little for it to be listed.
    let after = (await model.host.call("history.list", { ...w, path })).entries;
    for (let i = 0; i < 10 && after[0]?.restored !== true; i++) {
      await new Promise((r) => setTimeout(r, 200));
      after = (await model.host.call("history.list", { ...w, path })).entries;
    }
    data.set({ entries: after });
    setPicked(undefined);
    const [restored, replaced] = after;
    const text = `${name} is back to the version of ${whenOf(entry.at)}. What it held before is kept in its history.`;
    if (!existed || restored?.restored !== true || replaced === undefined) return model.say(text);
    model.say(text, {
      label: "Undo",
      run: () =>
        void model.attempt(async () => {
          await model.host.call("history.restore", { ...w, path, id: replaced.id, while: restored.id });
          model.say(`${name} is back as it was before the restore.`);
          data.again();
        }),
    });
  };

  if (data.value === undefined) return <NotYet data={data} />;
  if (entries.length === 0)
    return (
      <div class="placeholder" role="status">
        {visible(`No versions of ${name} are kept yet. One is kept each time the file is opened, saved or changed.`)}
      </div>
    );
  return (
    <div class="history-tab">
      <ul class="history-list" role="listbox" aria-label={`Versions of ${name}`}>
        {entries.map((e) => (
          <li
            key={e.id}
            role="option"
            class={`history-row${e.id === selected?.id ? " is-selected" : ""}`}
            aria-selected={e.id === selected?.id ? "true" : "false"}
            {...nav.rowProps(e.id)}
            onClick={() => setPicked(e.id)}
            onKeyDown={(ev) => {
              if (ev.key === "Enter" || ev.key === " ") {
                ev.preventDefault();
                setPicked(e.id);
              } else nav.rowProps(e.id).onKeyDown(ev);
            }}
          >
            <span class="history-time">{whenOf(e.at)}</span>
            <span class="history-who">{`${whoOf(e.by)}${e.restored ? " (restored)" : ""}`}</span>
          </li>
        ))}
      </ul>
      {selected !== undefined && (
        <div class="history-compare">
          <div class="history-bar">
            <p class="history-note">{`Left: ${whenOf(selected.at)} · ${whoOf(selected.by)}. Right: the file now.`}</p>
            <OwnerButton small variant="primary" label="Restore this version" busyLabel="Restoring..." onClick={() => model.attempt(() => restore(selected))} />
          </div>
          <Compare w={w} path={path} entry={selected} />
        </div>
      )}
    </div>
  );
}

export function FolderHistory({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const projectId = useStore((s) => s.projectId);
  const w = whereOf(tab, projectId);
  const path = String(tab.path ?? "");
  const folder = path === "" ? "the project" : path;
  const data = useData((h) => h.call("history.folder", { ...w, path }), [w.projectId, w.checkout, path], { follow: ["files.changed"] });
  const files = data.value?.files ?? [];
  const nav = useRovingList({ ids: files.map((f) => f.latest.path) });
  if (data.value === undefined) return <NotYet data={data} />;
  if (files.length === 0)
    return (
      <div class="placeholder" role="status">
        {visible(`No versions of files in ${folder} are kept yet. One is kept each time a file is opened, saved or changed.`)}
      </div>
    );
  const openFile = (p: string) => model.open({ kind: "history", ...w, path: p });
  return (
    <div class="history-tab is-folder">
      <ul class="history-list" role="listbox" aria-label={`Files in ${folder} with versions kept`}>
        {files.map((f) => (
          <li
            key={f.latest.path}
            role="option"
            aria-selected="false"
            class="history-row"
            {...nav.rowProps(f.latest.path)}
            onClick={() => openFile(f.latest.path)}
            onKeyDown={(ev) => {
              if (ev.key === "Enter" || ev.key === " ") {
                ev.preventDefault();
                openFile(f.latest.path);
              } else nav.rowProps(f.latest.path).onKeyDown(ev);
            }}
          >
            <span class="history-path">{visible(`${f.latest.path}${f.exists ? "" : " (deleted)"}`)}</span>
            <span class="history-who">{`${whenOf(f.latest.at)} · ${whoOf(f.latest.by)} · ${f.count} version(s)`}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
