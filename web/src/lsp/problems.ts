// The problems view's rows: the problems of every file of the checkout in
// path order, each file's by position, filtered by kind and cut at a limit.

import type { LSPDiagnostic } from "../proto.gen";
import { type FileProblems, type FileRef, type Severity, severityKind } from "../desk/lsp";

export const PROBLEMS_LISTED = 1000;

export interface ProblemGroup {
  ref: FileRef;
  problems: LSPDiagnostic[];
}

// The problems view's groups: files in path order, each file's shown problems
// by position, at most `limit` problems in all.
export function problemGroups(all: Iterable<FileProblems>, shown: ReadonlySet<Severity>, limit = PROBLEMS_LISTED): { groups: ProblemGroup[]; cut: boolean } {
  const files = [...all].sort((a, b) => (a.ref.path < b.ref.path ? -1 : a.ref.path > b.ref.path ? 1 : 0));
  const groups: ProblemGroup[] = [];
  let left = limit;
  let cut = false;
  for (const f of files) {
    const list = f.list
      .filter((p) => shown.has(severityKind(p.severity)))
      .sort((a, b) => a.range.start.line - b.range.start.line || a.range.start.character - b.range.start.character);
    if (list.length === 0) continue;
    if (left <= 0) {
      cut = true;
      break;
    }
    if (list.length > left) cut = true;
    groups.push({ ref: f.ref, problems: list.slice(0, left) });
    left -= Math.min(left, list.length);
  }
  return { groups, cut };
}
