// Keyboard shortcuts as data: key strings from key presses, the application
// and editor tables, the user's own keys and their check, labels for display,
// what a recorder takes, and the application menu of the desktop window.
//
// A key string is the modifiers in the order "Ctrl+" (macOS only: the Control
// key), "Mod+" (Cmd on macOS, Ctrl elsewhere), "Alt+", "Shift+", then the key's
// physical code ("KeyA", "Digit1", "F6", "Minus", ...).

import type { MenuAction } from "../notify/bridge";

export interface AppShortcut {
  id: string;
  label: string;
  keys: string;
  mac?: string;
  terminal: boolean; // also works while the focus is in a terminal
  menu: MenuAction["menu"]; // where the desktop window's menu lists it
}

// The commands that have keys, in the order registered (desk/registry.tsx
// fills it from the commands of the desk and the features).
export const APP_SHORTCUTS: AppShortcut[] = [];

export function addShortcut(s: AppShortcut): void {
  const i = APP_SHORTCUTS.findIndex((x) => x.id === s.id);
  if (i >= 0) APP_SHORTCUTS[i] = s;
  else APP_SHORTCUTS.push(s);
}

export interface EditorShortcut {
  id: string;
  label: string;
  keys: string;
  mac?: string;
  also?: string;
}

const e = (id: string, label: string, keys: string, mac?: string, also?: string): EditorShortcut => ({
  id,
  label,
  keys,
  ...(mac !== undefined ? { mac } : {}),
  ...(also !== undefined ? { also } : {}),
});

export const EDITOR_SHORTCUTS: EditorShortcut[] = [
  e("nextOccurrence", "Add the next occurrence to the selection", "Alt+KeyG", "Ctrl+KeyG"),
  e("dropOccurrence", "Take the last occurrence out of the selection", "Alt+Shift+KeyG", "Ctrl+Shift+KeyG"),
  e("allOccurrences", "Select every occurrence", "Mod+Alt+Shift+KeyG", "Ctrl+Mod+KeyG"),
  e("fold", "Fold the block at the caret", "Mod+Minus", undefined, "Mod+NumpadSubtract"),
  e("unfold", "Unfold the block at the caret", "Mod+Equal", undefined, "Mod+NumpadAdd"),
  e("foldAll", "Fold every block", "Mod+Shift+Minus", undefined, "Mod+Shift+NumpadSubtract"),
  e("unfoldAll", "Unfold every block", "Mod+Shift+Equal", undefined, "Mod+Shift+NumpadAdd"),
  e("format", "Reformat the selection, or the file", "Mod+Alt+KeyL", "Ctrl+Shift+KeyL"),
  e("organizeImports", "Optimize imports", "Mod+Alt+KeyO", "Ctrl+Shift+KeyO"),
  e("definition", "Go to definition", "Mod+KeyB"),
  e("usages", "Find usages", "Alt+F7"),
  e("implementation", "Go to implementations", "Mod+Alt+KeyB", "Ctrl+Shift+KeyI"),
  e("typeDefinition", "Go to type definition", "Mod+Alt+Shift+KeyB", "Ctrl+Shift+KeyB"),
  e("callHierarchy", "Call hierarchy", "Mod+Alt+KeyH", "Ctrl+Shift+KeyH"),
  e("typeHierarchy", "Type hierarchy", "Mod+Alt+Shift+KeyH", "Ctrl+Shift+KeyT"),
  e("quickDoc", "Quick documentation", "Mod+Alt+KeyQ", "Ctrl+KeyJ"),
  e("rename", "Rename the symbol at the caret", "Shift+F6"),
  e("quickFix", "Quick fixes and refactorings", "Alt+Enter", "Ctrl+Enter", "Alt+Enter"),
  e("refactorThis", "Refactor this: the language server's refactorings here", "Mod+Alt+Shift+KeyT", "Ctrl+KeyT"),
  e("surroundWith", "Surround with: if, for, try, a block, brackets or quotes", "Alt+Shift+KeyT", "Mod+Alt+KeyT"),
  e("signatureHelp", "Show the parameters of the call", "Mod+Shift+Space"),
  e("duplicate", "Duplicate the selection, or the line", "Mod+KeyD"),
  e("moveLineUp", "Move the line up", "Alt+Shift+ArrowUp"),
  e("moveLineDown", "Move the line down", "Alt+Shift+ArrowDown"),
  e("comment", "Comment or uncomment the lines", "Mod+Slash"),
  e("blockComment", "Comment or uncomment the selection with a block comment", "Mod+Shift+Slash", "Mod+Alt+Slash"),
  e("joinLines", "Join lines", "Mod+Shift+KeyJ", "Ctrl+Shift+KeyJ"),
  e("toggleCase", "Toggle case", "Mod+Shift+KeyU"),
  e("pasteFromHistory", "Paste from history", "Mod+Shift+KeyV"),
  e("extendSelection", "Extend the selection", "Alt+Shift+ArrowRight", "Alt+ArrowUp", "Mod+KeyW"),
  e("shrinkSelection", "Shrink the selection", "Alt+Shift+ArrowLeft", "Alt+ArrowDown", "Mod+Shift+KeyW"),
  e("toggleBreakpoint", "Set or clear a breakpoint on the line", "Mod+F8"),
  e("editBreakpoint", "Edit the line's breakpoint: condition, hit count or log message", "Mod+Shift+F8"),
  e("nextConflict", "Next merge conflict", "Mod+F7"),
  e("previousConflict", "Previous merge conflict", "Mod+Shift+F7"),
  e("nextProblem", "Next problem in the file", "F2"),
  e("previousProblem", "Previous problem in the file", "Shift+F2"),
  e("runTest", "Run the test the caret is in", "Mod+Shift+F10", "Ctrl+Shift+KeyR"),
  e("debugTest", "Debug the test the caret is in", "Mod+Shift+F9", "Ctrl+Shift+KeyD"),
];

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// The key string of a press, or undefined (outside macOS, any press with the
// Windows or Command key).
export function keyString(k: KeyPress, mac: boolean): string | undefined {
  if (!mac && k.metaKey) return undefined;
  let s = "";
  if (mac && k.ctrlKey) s += "Ctrl+";
  if (mac ? k.metaKey : k.ctrlKey) s += "Mod+";
  if (k.altKey) s += "Alt+";
  if (k.shiftKey) s += "Shift+";
  return s + k.code;
}

interface Parsed {
  ctrl: boolean;
  mod: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
}

export function parseKeys(keys: string): Parsed {
  const parts = keys.split("+");
  const key = parts.pop() ?? "";
  return { ctrl: parts.includes("Ctrl"), mod: parts.includes("Mod"), alt: parts.includes("Alt"), shift: parts.includes("Shift"), key };
}

// A well-formed key string: known modifiers in order, then one key code.
export function wellFormed(keys: string): boolean {
  return /^(Ctrl\+)?(Mod\+)?(Alt\+)?(Shift\+)?[A-Z][A-Za-z0-9]*$/.test(keys);
}

type Settings = { shortcuts: Record<string, string>; macShortcuts: Record<string, string> };

export function defaultKeys(s: AppShortcut, mac: boolean): string {
  return mac && s.mac !== undefined ? s.mac : s.keys;
}

export function userKeyMap(settings: Settings, mac: boolean): Record<string, string> {
  const m = mac ? settings.macShortcuts : settings.shortcuts;
  return typeof m === "object" && m !== null ? m : {};
}

// The keys of each editor shortcut on this system.
export function editorKeys(mac: boolean): { keys: string; label: string }[] {
  const out: { keys: string; label: string }[] = [];
  for (const s of EDITOR_SHORTCUTS) {
    out.push({ keys: mac && s.mac !== undefined ? s.mac : s.keys, label: s.label });
    if (s.also !== undefined) out.push({ keys: s.also, label: s.label });
  }
  return out;
}

const BROWSER_MOD_ALT = new Set("ABCDEFHIJKLMNPRSUZ".split(""));
const letter = (key: string) => (/^Key[A-Z]$/.test(key) ? key.slice(3) : undefined);
const digit = (key: string) => (/^Digit[0-9]$/.test(key) ? Number(key.slice(5)) : undefined);
const bracket = (key: string) => key === "BracketLeft" || key === "BracketRight";

function browserKeeps(p: Parsed): boolean {
  const L = letter(p.key);
  const D = digit(p.key);
  const only = (mod: boolean, alt: boolean, shift: boolean | "any") => !p.ctrl && p.mod === mod && p.alt === alt && (shift === "any" || p.shift === shift);
  if (only(true, true, "any") && L !== undefined && BROWSER_MOD_ALT.has(L)) return true;
  if (only(true, true, true) && bracket(p.key)) return true;
  if (only(true, false, "any") && ((L !== undefined && "WTNQRLDJ".includes(L)) || p.key === "Minus" || p.key === "Equal")) return true;
  if (only(true, false, false) && L === "F") return true;
  if (only(true, false, false) && D !== undefined) return true;
  if (only(true, false, true) && D !== undefined && D <= 6) return true;
  if (only(true, false, true) && bracket(p.key)) return true;
  if (only(true, false, false) && L === "H") return true;
  if (only(true, false, true) && L !== undefined && "ICOBP".includes(L)) return true;
  if (only(true, false, false) && L !== undefined && "CVXZYAGO".includes(L)) return true;
  if (only(true, false, false) && p.key === "Period") return true;
  if (only(false, true, false) && p.key === "F4") return true;
  if (!p.ctrl && (p.mod !== p.alt) && (p.key === "F5" || p.key === "F11" || p.key === "F12")) return true;
  return false;
}

function sysWord(mac: boolean): string {
  return mac ? "Cmd" : "Ctrl";
}

// Why these keys cannot be the user's keys for the action, or undefined. The
// swap rule (`swap`) is left out when checking the other side of a swap.
export function checkUserKey(id: string, keys: string, settings: Settings, mac: boolean, swap = true): string | undefined {
  const action = APP_SHORTCUTS.find((s) => s.id === id);
  if (action === undefined) return "No such action.";
  const p = parseKeys(keys);
  if (!mac && keys.startsWith("Mod+Alt")) return "Ctrl+Alt is AltGr on Windows, which types characters.";
  if (p.key === "Comma" && keys !== "Mod+Comma") return `A comma goes with ${sysWord(mac)} alone.`;
  if (p.key === "Backslash" && keys !== "Mod+Backslash") return `A backslash goes with ${sysWord(mac)} alone.`;
  if (browserKeeps(p)) return "The browser uses that one.";
  if (!p.ctrl && !p.mod && p.alt && (p.key === "KeyB" || p.key === "KeyF" || p.key === "KeyD")) return "Terminals use that one.";
  if (action.terminal) {
    const ok = mac ? keys.startsWith("Alt+") || keys.startsWith("Mod+") : keys.startsWith("Alt+");
    if (!ok) return mac ? "This one works from a terminal, so it needs Option or Cmd." : "This one works from a terminal, so it needs Alt.";
  }
  if (keys === "Mod+KeyS" && id !== "save") return "Save uses that one.";
  if (keys !== defaultKeys(action, mac)) {
    const ed = editorKeys(mac).find((x) => x.keys === keys);
    if (ed !== undefined) return `${ed.label}, in the editor, uses that one.`;
  }
  if (swap) {
    const mine = keysOf(id, settings, mac);
    for (const other of APP_SHORTCUTS) {
      if (other.id === id || keysOf(other.id, settings, mac) !== keys) continue;
      if (checkUserKey(other.id, mine, settings, mac, false) !== undefined)
        return `${other.label} uses that one, and cannot take ${action.label}'s keys in a swap.`;
    }
  }
  return undefined;
}

// Fixed keys some actions answer to as well as their own: the terminal's
// Ctrl+` of other editors (the Control key on macOS too, where Cmd+` cycles
// the windows). No user key can take them: a recorder does not record `.
const FURTHER: Record<string, { keys: string; mac: string }> = {
  dock: { keys: "Mod+Backquote", mac: "Ctrl+Backquote" },
};

// Whether a press's key string runs the action: its keys, or its fixed further keys.
export function answersTo(id: string, keys: string, settings: Settings, mac: boolean): boolean {
  const f = FURTHER[id];
  return keysOf(id, settings, mac) === keys || (f !== undefined && (mac ? f.mac : f.keys) === keys);
}

// The keys an action answers to: the user's when they pass the check, else the default.
export function keysOf(id: string, settings: Settings, mac: boolean): string {
  const action = APP_SHORTCUTS.find((s) => s.id === id);
  if (action === undefined) return "";
  const user = userKeyMap(settings, mac)[id];
  if (typeof user === "string" && wellFormed(user) && checkUserKey(id, user, settings, mac, false) === undefined) return user;
  return defaultKeys(action, mac);
}

const PUNCT: Record<string, string> = {
  Backslash: "\\",
  Minus: "-",
  Equal: "=",
  Slash: "/",
  Comma: ",",
  BracketLeft: "[",
  BracketRight: "]",
  Period: ".",
};
const ARROWS: Record<string, string> = { ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right" };

// Keys for display: "Ctrl P", "Alt+1", "Ctrl+Shift+F", "Alt+-".
export function keyLabel(keys: string, mac: boolean): string {
  if (keys === "") return "";
  const parts = keys.split("+").map((x) => {
    if (x === "Mod") return mac ? "Cmd" : "Ctrl";
    if (PUNCT[x] !== undefined) return PUNCT[x]!;
    if (ARROWS[x] !== undefined) return ARROWS[x]!;
    if (/^Key[A-Z]$/.test(x)) return x.slice(3);
    if (/^Digit[0-9]$/.test(x)) return x.slice(5);
    return x;
  });
  const last = parts[parts.length - 1] ?? "";
  const plus = parts[0] === "Alt" || parts.length > 2 || (last.length === 1 && /[^A-Za-z0-9]/.test(last));
  return parts.join(plus ? "+" : " ");
}

// The keys of an action for display, or undefined when it has none.
export function shortcutLabel(id: string, settings: Settings, mac: boolean): string | undefined {
  const k = keysOf(id, settings, mac);
  return k === "" ? undefined : keyLabel(k, mac);
}

const RECORDABLE = /^(Key[A-Z]|Digit[0-9]|F([1-9]|1[0-2])|Minus|Equal|BracketLeft|BracketRight|Comma|Backslash)$/;

// The key string a shortcut recorder takes from a press, or undefined.
export function recordable(k: KeyPress, mac: boolean): string | undefined {
  if (!RECORDABLE.test(k.code)) return undefined;
  if (mac && k.ctrlKey) return undefined;
  const mod = mac ? k.metaKey : k.ctrlKey;
  if (!mod && !k.altKey) return undefined;
  if (!mac && mod && k.altKey) return undefined;
  return keyString(k, mac);
}

const ACCEL_KEY: Record<string, string> = { Backslash: "\\", Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Comma: "," };

// The keys in the window program's menu form, or undefined when they cannot be written.
export function accel(keys: string): string | undefined {
  const parts = keys.split("+");
  const key = parts.pop() ?? "";
  const mods = parts.map((m) => ({ Mod: "CmdOrCtrl", Ctrl: "Ctrl", Alt: "OptionOrAlt", Shift: "Shift" })[m]);
  if (mods.some((m) => m === undefined)) return undefined;
  let k: string | undefined;
  if (/^Key[A-Z]$/.test(key)) k = key.slice(3).toLowerCase();
  else if (/^Digit[0-9]$/.test(key)) k = key.slice(5);
  else if (/^F([1-9]|1[0-2])$/.test(key)) k = key;
  else k = ACCEL_KEY[key];
  if (k === undefined) return undefined;
  return [...(mods as string[]), k].join("+");
}

export function appMenu(settings: Settings, mac: boolean): MenuAction[] {
  return APP_SHORTCUTS.map((s) => {
    const acc = accel(keysOf(s.id, settings, mac));
    return { id: s.id, label: s.label, menu: s.menu, ...(acc !== undefined ? { accel: acc } : {}) };
  });
}
