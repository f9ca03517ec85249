// The window's key dispatcher: listens before any view and turns presses into
// the desk's actions. Editor shortcuts belong to the editor, a terminal keeps
// every key but those of actions that work from a terminal, Shift twice opens
// the command box, F6 cycles the regions.

import { APP_SHORTCUTS, answersTo, editorKeys, keyString } from "./keys";

export const DOUBLE_SHIFT_MS = 400;

export type FocusContext = "terminal" | "editor" | "other";

export interface DispatchDeps {
  mac: boolean;
  desktopWindow: boolean;
  settings: () => { shortcuts: Record<string, string>; macShortcuts: Record<string, string> };
  recording: () => boolean;
  dialogOpen: () => boolean;
  connected: () => boolean;
  now: () => number;
  // Runs an action: an application shortcut's id, or "goToLine", "nextRegion",
  // "prevRegion", "help", "everything", "actions".
  run: (action: string, where: FocusContext) => void;
  // Escape outside fields, menus and dialogs: back to the editor, side areas closed.
  escape: (target: Element | null) => void;
}

export function focusContext(el: Element | null): FocusContext {
  if (el === null) return "other";
  if (el.closest(".xterm, [data-terminal]") !== null) return "terminal";
  if (el.closest(".cm-editor, [data-editor]") !== null) return "editor";
  return "other";
}

export interface Press {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

export class KeyDispatcher {
  private shiftAt = -Infinity;

  constructor(private readonly d: DispatchDeps) {}

  pointerDown(): void {
    this.shiftAt = -Infinity;
  }

  keyDown(e: Press): void {
    const d = this.d;
    if (d.recording()) return;
    if (e.key === "Shift" && !e.ctrlKey && !e.metaKey && !e.altKey) {
      if (e.repeat) return;
      const now = d.now();
      if (now - this.shiftAt <= DOUBLE_SHIFT_MS) {
        this.shiftAt = -Infinity;
        this.act("everything", "other", e);
      } else this.shiftAt = now;
      return;
    }
    this.shiftAt = -Infinity;
    const target = e.target instanceof Element ? e.target : null;
    const where = focusContext(target);
    const keys = keyString(e, d.mac);
    if (keys === undefined) return;
    if (where === "editor" && editorKeys(d.mac).some((x) => x.keys === keys)) return;
    // The browser keeps Mod+G for its own find outside the editor; inside, the
    // editor has taken the key from it anyway.
    const lineKeys = d.mac ? "Mod+KeyL" : "Mod+KeyG";
    if (keys === lineKeys && ((d.desktopWindow && where !== "terminal") || (!d.mac && where === "editor"))) {
      this.act("goToLine", where, e);
      return;
    }
    const s = d.settings();
    for (const a of APP_SHORTCUTS) {
      if (!answersTo(a.id, keys, s, d.mac)) continue;
      if (where === "terminal" && !a.terminal) continue;
      if (a.id === "save" && where !== "editor") continue;
      this.act(a.id, where, e);
      return;
    }
    // The command box on its actions, as other editors open it. No shortcut of
    // ours can take these keys (the recorder refuses them), so they are free
    // wherever the browser lets the page have them.
    if (keys === "Mod+Shift+KeyP" && where !== "terminal") {
      this.act("actions", where, e);
      return;
    }
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.code === "F6") {
      this.act(e.shiftKey ? "prevRegion" : "nextRegion", where, e);
      return;
    }
    if (where === "terminal") return;
    if (e.code === "F1" && !e.shiftKey) this.act("help", where, e);
    else if (e.key === "Escape") d.escape(target);
  }

  private act(action: string, where: FocusContext, e: Press): void {
    if (this.d.dialogOpen() || !this.d.connected()) return;
    e.preventDefault();
    this.d.run(action, where);
  }
}
