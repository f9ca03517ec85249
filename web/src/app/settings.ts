// The host's settings record as the client holds it: the defaults until
// "settings.get" answers (the host's record then replaces them whole), and the
// accent colour applied to the page.

import type { Settings, SettingsPatch } from "../proto.gen";

export function defaultSettings(): Settings {
  return {
    accent: "#5b83ff",
    shortcuts: {},
    macShortcuts: {},
    updateCheck: true,
    terminal: { fontSize: 12.5, scrollback: 10000, cursor: "block", cursorBlink: true },
    history: { keepDays: 30, maxMB: 256 },
    editor: { foldGutter: true, inlayHints: false, stickyLines: true },
    todo: ["TODO", "FIXME", "HACK", "XXX"],
    debug: { jsDebug: "" },
    memoryAsk: true,
  };
}

const COLOUR = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

// Sets the page's accent ("--bl") from the settings; a value that is not a
// colour leaves the design's own accent.
export function applyAccent(s: Pick<Settings, "accent">, root: { style: { setProperty(k: string, v: string): void; removeProperty(k: string): void } } | undefined): void {
  if (root === undefined) return;
  if (COLOUR.test(s.accent)) root.style.setProperty("--bl", s.accent);
  else root.style.removeProperty("--bl");
}

// A settings patch applied to a record: each member it names is replaced whole
// (the host takes groups whole too).
export function patched(s: Settings, patch: SettingsPatch): Settings {
  const out = { ...s } as Record<string, unknown>;
  for (const [k, v] of Object.entries(patch)) if (v !== undefined && v !== null) out[k] = v;
  return out as unknown as Settings;
}
