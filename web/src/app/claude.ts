// Claude Code's readiness as "claude.status" reports it, and what stands in the
// way of starting sessions: not installed, too old, or signed out.

import { isObj } from "../base/json";

export interface ClaudeReadiness {
  installed: boolean;
  version: string;
  signedIn?: boolean;
  apiKey: boolean;
  provider: string;
  needs: string;
}

export function readClaude(v: unknown): ClaudeReadiness | undefined {
  if (!isObj(v)) return undefined;
  const s = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : "");
  return {
    installed: v.installed === true,
    version: s("version"),
    ...(typeof v.signedIn === "boolean" ? { signedIn: v.signedIn } : {}),
    apiKey: v.apiKey === true,
    provider: s("provider"),
    needs: s("needs"),
  };
}

export type Blocker = { kind: "notInstalled" | "tooOld" | "signedOut"; title: string };

export function blocker(c: ClaudeReadiness | undefined, machine: string): Blocker | undefined {
  if (c === undefined) return undefined;
  if (!c.installed) return { kind: "notInstalled", title: `Claude Code isn't installed on ${machine}` };
  if (c.needs !== "") return { kind: "tooOld", title: `Claude Code ${c.version} is too old on ${machine}` };
  if (c.signedIn === false && !c.apiKey && (c.provider === "" || c.provider === "anthropic")) return { kind: "signedOut", title: `Claude Code isn't signed in on ${machine}` };
  return undefined;
}
