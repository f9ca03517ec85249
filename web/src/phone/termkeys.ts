// The phone terminal's rules without the page: the key row and its bytes, the
// Ctrl latch, Claude's numbered choices read off the screen, the text sizes,
// and what Send types.

import { normalisePaste } from "../term/input";

export interface Key {
  label: string;
  name: string;
  bytes: string;
  // the bytes once the program switched the cursor keys to application mode
  app?: string;
}

export const KEY_ROW: readonly Key[] = [
  { label: "Esc", name: "Escape", bytes: "\x1b" },
  { label: "Tab", name: "Tab", bytes: "\t" },
  { label: "⇧Tab", name: "Shift Tab", bytes: "\x1b[Z" },
  { label: "↑", name: "Up", bytes: "\x1b[A", app: "\x1bOA" },
  { label: "↓", name: "Down", bytes: "\x1b[B", app: "\x1bOB" },
  { label: "←", name: "Left", bytes: "\x1b[D", app: "\x1bOD" },
  { label: "→", name: "Right", bytes: "\x1b[C", app: "\x1bOC" },
  { label: "⏎", name: "Enter", bytes: "\r" },
  { label: "⇧⏎", name: "New line", bytes: "\n" },
  { label: "⌫", name: "Backspace", bytes: "\x7f" },
  { label: "^C", name: "Control C", bytes: "\x03" },
];

export const keyBytes = (k: Key, appCursor: boolean): string => (appCursor && k.app !== undefined ? k.app : k.bytes);

// The control code Ctrl with this character types, or undefined when it has none.
export function ctrlCode(ch: string): string | undefined {
  if (ch === " ") return "\x00";
  if (ch === "?") return "\x7f";
  if (/^[A-Za-z@[\\\]^_]$/.test(ch)) return String.fromCharCode(ch.toUpperCase().charCodeAt(0) - 64);
  return undefined;
}

// What an edit of the composer means while the latch is on: the control code
// to send in place of one inserted character, or keep the edit as typed. Either
// way the latch turns off.
export function latched(before: string, after: string): { send: string } | { keep: true } {
  if (after.length === before.length + 1) {
    let p = 0;
    while (p < before.length && before[p] === after[p]) p++;
    if (after.slice(p + 1) === before.slice(p)) {
      const code = ctrlCode(after[p]!);
      if (code !== undefined) return { send: code };
    }
  }
  return { keep: true };
}

// ---- on-screen choices ----

export interface Choice {
  n: number;
  label: string; // as on the screen
  short: string; // as on its button
}

const EDGES = /^[\s\u2500-\u257f]+|[\s\u2500-\u257f]+$/g;
const CHOICE = /^(?:[❯>]\s*)?([1-9])\.\s*(\S.*)$/;

export function shortLabel(label: string): string {
  if (label.startsWith("Yes, allow all edits during this session")) return "Yes, all edits this session";
  if (label.startsWith("No, and tell Claude what to do differently")) return "No (esc)";
  return label;
}

// The numbered choices under the last question on the screen's rows (wrapped
// rows already joined); none unless there are two or more. A label the program
// broke onto rows of its own, indented under the label's start, is joined.
export function parseChoices(rows: readonly string[]): Choice[] {
  const lines = rows.map((r) => r.replace(EDGES, ""));
  let q = -1;
  for (let i = lines.length - 1; i >= 0; i--) {
    const l = lines[i]!;
    if ((l.startsWith("Do you want") || l.startsWith("Would you like")) && l.endsWith("?")) {
      q = i;
      break;
    }
  }
  if (q < 0) return [];
  const out: Choice[] = [];
  let labelAt = -1; // the column the last choice's label starts at
  for (let i = q + 1; i < lines.length; i++) {
    const l = lines[i]!;
    if (l === "") {
      if (out.length > 0) break;
      continue;
    }
    const m = CHOICE.exec(l);
    if (m === null) {
      const last = out[out.length - 1];
      const indent = rows[i]!.search(/[^\s\u2500-\u257f]/);
      if (last !== undefined && labelAt >= 0 && indent >= labelAt) {
        last.label = `${last.label} ${l}`;
        last.short = shortLabel(last.label);
      }
      continue;
    }
    const n = Number(m[1]);
    if (n !== out.length + 1) break;
    labelAt = rows[i]!.indexOf(m[2]!);
    out.push({ n, label: m[2]!, short: shortLabel(m[2]!) });
    if (n === 9) break;
  }
  return out.length >= 2 ? out : [];
}

// Whether the screen still shows exactly this choice.
export const stillShown = (c: Choice, now: readonly Choice[]): boolean => now.some((x) => x.n === c.n && x.label === c.label);

// ---- text size ----

export const TEXT_SIZES = [12, 14, 16, 18] as const;

export function readTextSize(stored: string | undefined): number {
  const n = Number(stored);
  return stored !== undefined && (TEXT_SIZES as readonly number[]).includes(n) && String(n) === stored ? n : 12;
}

export const nextTextSize = (n: number): number => TEXT_SIZES[(TEXT_SIZES.indexOf(n as (typeof TEXT_SIZES)[number]) + 1) % TEXT_SIZES.length]!;

// ---- sending ----

export const draftKey = (machine: string, sessionId: string): string => `quillmere.draft.${machine}.session.${sessionId}`;

// The text Send types before its CR: made safe as a paste first, so a marker
// inside it cannot close the bracket early.
export function typedText(text: string, bracketed: boolean): string {
  const t = normalisePaste(text);
  return bracketed ? `\x1b[200~${t}\x1b[201~` : t;
}

// The draft once `sent` went from its front; text typed meanwhile stays.
export const afterSend = (draft: string, sent: string): string => (draft.startsWith(sent) ? draft.slice(sent.length) : draft);

export const CR_LOST = "The text was typed, but Enter did not reach the session. Press Enter there to send it.";
