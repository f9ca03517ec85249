// The Start tab's rules apart from its view: why "Start session" cannot act,
// when Earlier searches, and a conversation row's date and resume refusals.

import { searchable } from "../sessions/lists";

export interface StartFacts {
  why?: string | undefined; // the device may not act
  projectId?: string | undefined;
  uploading: number;
  branchWhy?: string | undefined;
  previewNote?: string | undefined;
}

// The first reason that holds, in the order the user can act on them.
export function startBlocked(f: StartFacts): string | undefined {
  if (f.why !== undefined) return f.why;
  if (f.projectId === undefined) return "Open a project first";
  if (f.uploading > 0) return "Waiting for the photo to upload";
  return f.branchWhy ?? f.previewNote;
}

// Earlier lists the project's conversations under two non-blank characters, and searches from there on.
export const earlierSearches = (query: string): boolean => searchable(query);

// ", <day> <short month>" of a conversation's last change.
export function dayOf(updatedAt: string): string {
  const d = new Date(updatedAt);
  if (!Number.isFinite(d.getTime())) return "";
  return `, ${d.getDate()} ${d.toLocaleDateString("en-GB", { month: "short" })}`;
}

// Why a row's Resume or Fork cannot act while another conversation resumes.
export function resumeRefusals(resuming: string | undefined, conversationId: string, why: string | undefined): { resume?: string; fork?: string } {
  if (why !== undefined) return { resume: why, fork: why };
  if (resuming === undefined) return {};
  return { ...(resuming !== conversationId ? { resume: "Wait until the other session has resumed" } : {}), fork: "Wait until the session has resumed" };
}
