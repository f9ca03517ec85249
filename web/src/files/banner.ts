// What the disk banner above an editor says and offers for a buffer's disk
// conflict; the view only lays it out.

import type { FileBuffer } from "./buffers";

export type BannerAction = "restore" | "close" | "compare" | "follow" | "merge" | "copy" | "keep" | "theirs";

export interface BannerButton {
  action: BannerAction;
  label: string;
  disabled?: string; // the reason, when disabled
}

export interface Banner {
  tone: "error" | "warning";
  title: string;
  text: string;
  buttons: BannerButton[];
}

export interface BannerContext {
  compare: boolean; // shown in the compare tab
  owner: boolean;
  readOnlyReason?: string; // set on devices that cannot write
}

export function bannerFor(b: FileBuffer, c: BannerContext): Banner | undefined {
  const d = b.disk;
  if (d === undefined) return undefined;
  const deleted = d.text === undefined && d.why === undefined && d.movedTo === undefined;
  const dirty = b.text !== b.saved;
  if (deleted && !dirty && !c.compare) {
    const buttons: BannerButton[] = [];
    if (c.owner) buttons.push({ action: "restore", label: "Restore it" });
    buttons.push({ action: "close", label: "Close" });
    return { tone: "error", title: "Deleted on disk", text: "The file was deleted. Your editor still has its last text.", buttons };
  }
  const moved = d.movedTo !== undefined;
  const title = moved ? "Moved on disk" : deleted ? "Deleted on disk" : "Changed on disk";
  let text = c.compare
    ? "Left: on disk. Right: your unsaved text."
    : moved
      ? `The file was moved to ${d.movedTo} while you had unsaved edits.`
      : deleted
        ? "The file was deleted while you had unsaved edits."
        : "The file changed while you had unsaved edits.";
  if (d.why !== undefined) text += ` ${d.why} Copy your text if you want to keep it.`;
  const gone = deleted || (moved && d.text === undefined);
  const buttons: BannerButton[] = [];
  if (!gone && d.why === undefined && !c.compare) buttons.push({ action: "compare", label: "Compare" });
  if (moved) buttons.push({ action: "follow", label: "Follow it there" });
  if (!gone && d.why === undefined && c.owner) buttons.push({ action: "merge", label: "Merge" });
  if (d.why !== undefined) buttons.push({ action: "copy", label: "Copy my text" });
  const keep: BannerButton = { action: "keep", label: "Keep yours" };
  if (c.readOnlyReason !== undefined) keep.disabled = c.readOnlyReason;
  else if (d.why !== undefined && d.version === "") keep.disabled = "The file cannot be saved over from here";
  buttons.push(keep);
  buttons.push({ action: "theirs", label: gone ? "Discard my text" : "Use disk version" });
  return { tone: "warning", title, text, buttons };
}
