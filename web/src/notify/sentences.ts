// The sentences of session notices: waiting, out of usage, stuck, finished, and
// the burst sentence that gathers several sessions of one kind.

import type { Session } from "../proto.gen";

export type NoticeKind = "waiting" | "limited" | "stuck" | "finished";

// What a waiting session wants.
export function waitingPhrase(s: Pick<Session, "waitingFor" | "tool">): string {
  switch (s.waitingFor) {
    case "question":
      return "Asked a question";
    case "plan":
      return "Wants a plan approved";
    case "spawn":
      return "Wants to start a helper";
    case "startup":
      return "Asks something in its pane before it starts";
    case "permission":
      if ((s.tool !== undefined && s.tool !== "")) return `Wants to use ${s.tool}`;
      return "Waiting";
    default:
      return "Waiting";
  }
}

const lowerFirst = (t: string) => (t === "" ? t : t[0]!.toLowerCase() + t.slice(1));

// A reset time: the clock time for today, else the short date and the time.
export function resetTime(unixSeconds: number, now: Date = new Date()): string {
  const d = new Date(unixSeconds * 1000);
  const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? time : `${d.toLocaleDateString([], { day: "numeric", month: "short" })} ${time}`;
}

export interface SentenceContext {
  name: string; // already with " in <project>" when several projects are open
  providers: number;
  ownBranch: boolean; // a helper on a branch of its own, seen on an owner device
  now?: Date;
}

export function noticeSentence(kind: NoticeKind, s: Session, c: SentenceContext): string {
  switch (kind) {
    case "waiting": {
      const p = waitingPhrase(s);
      return p === "Waiting" ? `${c.name} is waiting` : `${c.name} ${lowerFirst(p)}`;
    }
    case "limited": {
      const until = s.limit?.resetsAt !== undefined && s.limit.resetsAt > 0 ? ` until ${resetTime(s.limit.resetsAt, c.now)}` : "";
      const how = c.providers > 1 ? "continue it locally or wait" : "add another provider to continue it meanwhile, or wait";
      return `${c.name} is out of Claude usage${until}: ${how}`;
    }
    case "stuck":
      return `${c.name} may be stuck: restart it to resume its conversation`;
    case "finished":
      return c.ownBranch ? `${c.name} has finished: review its branch to merge it or ask for changes` : `${c.name} has finished`;
  }
}

const VERB: Record<NoticeKind, string> = {
  waiting: "are waiting",
  limited: "are out of Claude usage",
  stuck: "may be stuck",
  finished: "have finished",
};

// At most three names, then "<k> more", with "and" before the last.
export function nameList(names: readonly string[]): string {
  const shown = names.length > 3 ? [...names.slice(0, 3), `${names.length - 3} more`] : [...names];
  if (shown.length <= 1) return shown.join("");
  return `${shown.slice(0, -1).join(", ")} and ${shown.at(-1)}`;
}

export function burstSentence(kind: NoticeKind, names: readonly string[]): string {
  return `${names.length} sessions ${VERB[kind]}: ${nameList(names)}`;
}

// The name a session is shown by.
export function sessionName(s: Pick<Session, "name"> | undefined): string {
  return s !== undefined && s.name.trim() !== "" ? s.name : "Session";
}
