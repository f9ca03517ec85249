// What git says about an open file, for its editor: the lines that differ from
// the index and, once asked for, who last changed each line. Both are read for
// the file's own repository, placed on the buffer's text as it is now and read
// again when the status, the connection, the repositories or the saved text
// change.

import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { failureClass, sentenceWithDetail } from "../ui/sentences";
import { useModel, useStore } from "../app/context";
import type { BlameLines } from "../editor/blame";
import type { ChangedLine } from "../git/diff";
import type { FileBuffer, FileRef } from "./buffers";
import { fileBuffers } from "./fileops";
import { RepoStatus } from "../git/repostatus";
import { useService } from "../ui/service";

export const NO_REPOSITORY = "This file is in no git repository.";

// The file's repository checkout and its path there; none for scratch files.
export function gitPlace(model: AppModel, ref: FileRef): { checkout: string; path: string } | undefined {
  if (ref.checkout === "scratch") return undefined;
  if (ref.checkout !== "") return { checkout: ref.checkout, path: ref.path };
  const repo = model.repoHolding(ref.path);
  if (repo === "") return { checkout: "", path: ref.path };
  return { checkout: model.repoFolder(repo), path: ref.path.slice(repo.length + 1) };
}

// The status read raises this; marks are read again when it moves.
function useGitTick(): unknown {
  const status = useService(RepoStatus, (s) => s.status);
  const [conn, repos] = useStore((s) => [s.conn.kind, s.repos] as const);
  return [status, conn, repos];
}

export function useChangedLines(ref: FileRef, b: FileBuffer | undefined): readonly ChangedLine[] | undefined {
  const model = useModel();
  const [status, conn, repos] = useGitTick() as [unknown, string, unknown];
  const [changed, setChanged] = useState<readonly ChangedLine[] | undefined>(undefined);
  const ready = b?.status === "ready" && b.merging === undefined;
  const saved = ready ? b.saved : undefined;
  useEffect(() => {
    const place = gitPlace(model, ref);
    if (!ready || conn !== "connected" || place === undefined || ref.projectId === "" || status === "nogit") {
      setChanged(undefined);
      return;
    }
    let live = true;
    model.host
      .call("vcs.diff", { projectId: ref.projectId, checkout: place.checkout, path: place.path, staged: false })
      .then(async (r) => {
        // the diff's reader and the line matcher come with the first change: the marks follow the text's first paint anyway
        const [d, m] = r.binary || r.diff === "" ? [] : await Promise.all([import("../git/diff"), import("../editor/blame")]);
        if (!live) return;
        const now = fileBuffers(model).get(ref)?.text ?? "";
        setChanged(d === undefined || m === undefined ? [] : m.placeChanges(d.changedLines(d.parseDiff(r.diff)), saved ?? "", now));
      })
      .catch(() => live && setChanged([]));
    return () => {
      live = false;
    };
  }, [ready, conn, status, repos, saved, b?.revision, ref.projectId, ref.checkout, ref.path]);
  return changed;
}

export interface Blame {
  on: boolean;
  lines: BlameLines | null;
  toggle(): void;
}

export function useBlame(ref: FileRef, b: FileBuffer | undefined): Blame {
  const model = useModel();
  const [status, conn, repos] = useGitTick() as [unknown, string, unknown];
  const [on, setOn] = useState(false);
  const [lines, setLines] = useState<BlameLines | null>(null);
  const ready = b?.status === "ready";
  const version = ready ? b.version : undefined;
  useEffect(() => {
    if (!on) {
      setLines(null);
      return;
    }
    const place = gitPlace(model, ref);
    if (place === undefined) {
      model.say(NO_REPOSITORY);
      setOn(false);
      return;
    }
    if (!ready || conn !== "connected") return;
    let live = true;
    const saved = b.saved;
    model.host
      .call("vcs.blame", { projectId: ref.projectId, checkout: place.checkout, path: place.path })
      .then(async (r) => {
        const { blameLines } = await import("../editor/blame");
        if (live) setLines(blameLines(r, saved, fileBuffers(model).get(ref)?.text ?? saved));
      })
      .catch((e) => {
        if (!live) return;
        model.say(failureClass(e) === "notRepo" ? NO_REPOSITORY : sentenceWithDetail(e, model.machine));
        setOn(false);
      });
    return () => {
      live = false;
    };
  }, [on, ready, conn, status, repos, version, ref.projectId, ref.checkout, ref.path]);
  return { on, lines, toggle: () => setOn((x) => !x) };
}
