// The watched expressions of a project, kept on this device.

import { type DeviceStorage, readTextList, writeTextList } from "../app/storage";

export const MAX_WATCHES = 20;

const key = (projectId: string) => `quillmere.watches.${projectId}`;

// A damaged list reads as none; blanks and repeats are dropped, at most 20 kept.
export function readWatches(st: DeviceStorage, projectId: string): string[] {
  const out: string[] = [];
  for (const w of readTextList(st, key(projectId))) {
    const e = w.trim();
    if (e !== "" && !out.includes(e) && out.length < MAX_WATCHES) out.push(e);
  }
  return out;
}

export function writeWatches(st: DeviceStorage, projectId: string, list: readonly string[]): void {
  writeTextList(st, key(projectId), list);
}

// The list with the expression added, or the same list when it adds nothing.
export function addWatch(list: readonly string[], expression: string): readonly string[] {
  const e = expression.trim();
  if (e === "" || list.includes(e) || list.length >= MAX_WATCHES) return list;
  return [...list, e];
}
