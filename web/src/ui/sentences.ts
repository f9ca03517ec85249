// Host failures as sentences for the user, and the classes views sort read
// failures into. Every toast, field error and banner that reports a host failure
// goes through `sentence` (or `sentenceWithDetail` for git).

import { HostError } from "../link/errors";

export type FailureClass = "again" | "refused" | "notRepo";

function asHostError(e: unknown): HostError {
  if (e instanceof HostError) return e;
  // A view's own failure: its message is already a sentence.
  if (e instanceof Error) return new HostError("", e.message);
  return new HostError("internal", String(e));
}

const watchOnly = (e: HostError) => e.reason === "watch_only" || (e.reason === "" && e.code === "forbidden" && /\bwatch/i.test(e.message));
const atMachine = (e: HostError) =>
  e.reason === "at_machine" || (e.reason === "" && e.code === "forbidden" && e.message === "this can only be done on this computer");

// The message trimmed, without a final full stop, first letter in upper case.
export function plainSentence(message: string): string {
  let m = message.trim();
  if (m.endsWith(".") && !m.endsWith("..")) m = m.slice(0, -1);
  if (m === "") return m;
  const first = String.fromCodePoint(m.codePointAt(0)!);
  return first.toUpperCase() + m.slice(first.length);
}

export function sentence(err: unknown, machine: string): string {
  const e = asHostError(err);
  if (watchOnly(e)) return "Only an Owner device can do this";
  if (e.code === "internal") {
    const end = e.detail.trim() !== "" ? `has error ${e.detail.trim()}` : "says what failed";
    return `Something went wrong on ${machine}. Try again. If it happens again, the Quillmere log, under Settings, Help and logs, ${end}`;
  }
  if (atMachine(e)) return `Only a window on ${machine} itself can do this`;
  return plainSentence(e.message);
}

// A line without a leading "git", a command word and a colon ("git push: x" → "x").
function bare(line: string): string {
  return line.trim().replace(/^(?:git\s+)?(?:[a-z][a-z-]*\s*)?:\s*/i, "").trim();
}

// For git failures: the message as it is (or the sentence), then the detail's
// lines that do not repeat a line of the message, one per line.
export function sentenceWithDetail(err: unknown, machine: string): string {
  const e = asHostError(err);
  const head = e.code === "git" ? e.message : sentence(e, machine);
  if (e.code === "internal" || e.detail.trim() === "") return head;
  const said = new Set<string>();
  for (const l of e.message.split("\n")) {
    if (l.trim() === "") continue;
    said.add(l.trim());
    said.add(bare(l));
  }
  const extra = e.detail
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "" && !said.has(l) && !said.has(bare(l)));
  return extra.length === 0 ? head : [head, ...extra].join("\n");
}

export function failureClass(err: unknown): FailureClass {
  const e = asHostError(err);
  if (e.reason === "not_repo" || (e.reason === "" && e.code === "not_found" && /not a git/i.test(e.message))) return "notRepo";
  if (["unauthorized", "forbidden", "conflict", "not_found", "invalid", "too_large"].includes(e.code)) return "refused";
  return "again";
}

// A method whose host side is not in this build: views treat it as an absent
// feature, not as a failure to report.
export function notInThisVersion(err: unknown): boolean {
  return err instanceof HostError && err.code === "unavailable" && err.message.trim().toLowerCase() === "not in this version";
}
