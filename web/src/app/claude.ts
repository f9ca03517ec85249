// Claude Code's readiness as "claude.status" reports it, and what stands in the
// way of starting sessions: not installed, too old, or signed out.

import type { ClaudeStatus } from "../proto.gen";

export type Blocker = { kind: "notInstalled" | "tooOld" | "signedOut"; title: string };

export function blocker(c: ClaudeStatus | undefined, machine: string): Blocker | undefined {
  if (c === undefined) return undefined;
  if (!c.installed) return { kind: "notInstalled", title: `Claude Code isn't installed on ${machine}` };
  if (c.needs !== undefined && c.needs !== "") return { kind: "tooOld", title: `Claude Code ${c.version ?? ""} is too old on ${machine}` };
  if (c.signedIn === false && !c.apiKey && (c.provider === undefined || c.provider === "" || c.provider === "anthropic")) return { kind: "signedOut", title: `Claude Code isn't signed in on ${machine}` };
  return undefined;
}
