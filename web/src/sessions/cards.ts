// Request cards: a permission, question or plan request of Claude Code turned
// into what a card shows and allows, and the summary of a card once closed.

import type { PendingRequest } from "../proto.gen";
import { visible } from "../ui/escape";
import { inside } from "../term/links";

export interface DiffLine {
  sign: "−" | "+";
  text: string;
}

export type Part = { label?: string; text: string } | { label?: string; diff: DiffLine[] };

export interface Choice {
  value: string;
  label: string;
  description: string;
}

export interface Question {
  key: string;
  text: string;
  multi: boolean;
  choices: Choice[];
}

export interface Card {
  title: string;
  parts: Part[];
  canAllow: boolean;
  note?: string;
  prose?: boolean;
  question?: { text: string; choices: Choice[] };
  questions?: Question[];
  own: boolean;
}

export const TOO_LARGE = "This is too large to show here. Allow it in the terminal, or deny it.";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

// The path as the card shows it: relative to the session's folder only when it
// lies inside it by whole components (compared case-sensitively) and climbs nowhere.
export function shownPath(path: string, folder: string): string {
  if (folder === "" || path.split("/").includes("..")) return path;
  const f = folder.replace(/\/+$/, "");
  if (path !== f && inside(path, f)) return path.slice(f.length + 1);
  return path;
}

const lines = (t: string) => t.split("\n");

export function buildCard(r: PendingRequest, folder: string): Card {
  const input = isObj(r.toolInput) ? r.toolInput : {};
  if (r.kind === "plan") {
    if (r.truncated || typeof input.plan !== "string")
      return { title: "Plan ready", parts: [], canAllow: false, own: false, note: r.truncated ? TOO_LARGE : "This plan cannot be shown here. Read it in the terminal, or reject it." };
    return { title: "Plan ready", parts: [{ text: visible(input.plan) }], canAllow: true, prose: true, own: false };
  }
  if (r.kind === "question") {
    const qs = Array.isArray(input.questions) ? input.questions.filter(isObj) : [];
    const read = qs.map((q, i) => ({
      key: str(q.question),
      text: visible(str(q.question)),
      multi: q.multiSelect === true,
      options: Array.isArray(q.options) ? q.options.filter(isObj) : [],
      i,
    }));
    const single = read.length === 1 && !read[0]!.multi && read[0]!.key !== "";
    const own = !r.truncated && single;
    const whole = read.length > 0 && read.every((q) => q.key !== "" && q.options.length > 0 && q.options.every((o) => str(o.label) !== ""));
    const choices = (q: (typeof read)[number]): Choice[] => q.options.map((o) => ({ value: str(o.label), label: visible(str(o.label)), description: visible(str(o.description)) }));
    if (!r.truncated && whole && (read.length > 1 || read[0]!.multi))
      return { title: "Claude asks", parts: [], canAllow: true, own, questions: read.map((q) => ({ key: q.key, text: q.text, multi: q.multi, choices: choices(q) })) };
    if (r.truncated || !whole || read.length !== 1 || read[0]!.multi)
      return { title: "Claude asks", parts: read.map((q) => ({ text: q.text })), canAllow: false, own, ...(r.truncated ? { note: TOO_LARGE } : {}) };
    return { title: "Claude asks", parts: [], canAllow: true, own, question: { text: read[0]!.text, choices: choices(read[0]!) } };
  }
  const path = str(input.file_path) || str(input.notebook_path);
  const title = visible(path !== "" ? `${r.toolName} ${shownPath(path, folder)}` : r.toolName);
  const parts: Part[] = [];
  const shown = new Set(["file_path", "notebook_path"]);
  if (typeof input.command === "string") {
    parts.push({ text: visible(input.command) });
    shown.add("command");
  }
  if (r.toolName === "Edit" && (typeof input.old_string === "string" || typeof input.new_string === "string")) {
    parts.push({ diff: [...lines(str(input.old_string)).map((t) => ({ sign: "−" as const, text: visible(t) })), ...lines(str(input.new_string)).map((t) => ({ sign: "+" as const, text: visible(t) }))] });
    shown.add("old_string").add("new_string");
  }
  if (r.toolName === "Write" && typeof input.content === "string") {
    parts.push({ diff: lines(input.content).map((t) => ({ sign: "+" as const, text: visible(t) })) });
    shown.add("content");
  }
  for (const [k, v] of Object.entries(input)) {
    if (shown.has(k)) continue;
    parts.push({ label: k, text: visible(typeof v === "string" ? v : JSON.stringify(v, null, 2)) });
  }
  return { title, parts, canAllow: !r.truncated, own: false, ...(r.truncated ? { note: TOO_LARGE } : {}) };
}

// A long part's label: "<n> lines", plus the characters when over 500.
export function sizeLabel(text: string): string | undefined {
  const n = text.split("\n").length;
  if (text.length <= 500 && n <= 12) return undefined;
  const ls = `${n} ${n === 1 ? "line" : "lines"}`;
  return text.length > 500 ? `${ls}, ${text.length} characters` : ls;
}

// Runs of three or more blank lines become one "[<n> blank lines]" marker.
export function collapseBlanks<T extends { text: string }>(ls: readonly T[], marker: (n: number, like: T) => T): T[] {
  const out: T[] = [];
  for (let i = 0; i < ls.length; ) {
    if (ls[i]!.text.trim() === "") {
      let j = i;
      while (j < ls.length && ls[j]!.text.trim() === "") j++;
      if (j - i >= 3) {
        out.push(marker(j - i, ls[i]!));
        i = j;
        continue;
      }
    }
    out.push(ls[i]!);
    i++;
  }
  return out;
}

// The lines a diff part shows: removed first, then added, each after its sign.
export function diffText(d: readonly DiffLine[]): string[] {
  const ordered = [...d.filter((l) => l.sign === "−"), ...d.filter((l) => l.sign === "+")];
  return collapseBlanks(ordered, (n, like) => ({ sign: like.sign, text: `[${n} blank lines]` })).map((l) => `${l.sign} ${l.text}`);
}

export const DECISION_LABELS: Record<string, string> = { allow: "Allow", deny: "Deny", choice: "Answer", approvePlan: "Approve", dismiss: "Dismiss" };

export interface Summary {
  heading: string;
  lines: string[];
  tone: "waiting" | "closed";
}

// What a closed card says: by outcome, with this device's answer when it gave one.
export function summary(r: PendingRequest, card: Card, mine: { decision: string; at: string } | undefined, confirmedAt?: string): Summary {
  const what = r.kind === "plan" ? "the plan" : r.kind === "question" ? "the question" : card.title;
  const sent = mine !== undefined ? `Sent ${mine.at}` : "Sent from a device";
  switch (r.outcome) {
    case "sent":
      return { heading: sent, lines: [mine !== undefined ? `${DECISION_LABELS[mine.decision] ?? mine.decision}: ${what}` : what, "Waiting for Claude to confirm."], tone: "waiting" };
    case "confirmed":
      return {
        heading: confirmedAt !== undefined ? `Confirmed ${confirmedAt}` : "Confirmed",
        lines: [r.kind === "plan" ? "Claude went on with the plan." : r.kind === "question" ? "Claude got an answer to the question." : `${card.title} ran.`],
        tone: "closed",
      };
    case "deniedSent":
      return {
        heading: sent,
        lines: [`${mine?.decision === "dismiss" ? "Dismiss" : "Deny"}: ${what}`, r.kind === "permission" ? "If it arrives in time, Claude does not run it and carries on." : "If it arrives in time, Claude carries on without it."],
        tone: "waiting",
      };
    case "answeredAtDesk":
      return { heading: "Closed", lines: [`No longer waiting for an answer from here: ${what}. It was answered or dropped on the desktop.`], tone: "closed" };
    case "timedOut":
      return { heading: "Timed out", lines: [`No answer was sent within 10 minutes: ${what}.`, "Claude is still asking in the terminal. Answer there."], tone: "closed" };
    case "expired":
      return { heading: "Closed", lines: [`The session ended or restarted before an answer: ${what}.`], tone: "closed" };
    case "unused":
      return { heading: "Closed", lines: [`Your answer was not used: ${what}.`], tone: "closed" };
    default:
      return { heading: "Unknown", lines: [what, "Look in the terminal to see what happened."], tone: "closed" };
  }
}

// What "Send answers" waits for, or undefined when every question has an answer.
export function answersMissing(qs: readonly Question[], answers: Readonly<Record<string, string>>): string | undefined {
  const left = qs.filter((q) => (answers[q.key] ?? "").trim() === "").length;
  if (left === 0) return undefined;
  if (qs.length === 1) return "Pick an answer";
  if (left === qs.length) return "Answer every question";
  return `Answer the ${left} left`;
}

// The kicker of an open card among the session's open cards.
export function kicker(r: PendingRequest, index: number, count: number): string | undefined {
  if (count >= 2) return index === 0 ? `1 of ${count} waiting` : `${index + 1} of ${count}`;
  return r.kind === "plan" ? "Plan ready" : r.kind === "question" ? "Claude asks" : undefined;
}
