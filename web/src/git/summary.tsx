// What a branch holds that the branch it merges into does not: its commits,
// its files and its checks, with the caller's links. The session's "What it
// did on its branch" tab shows it for the session's folder.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import type { BranchSummary as Summary, ChecksState } from "../proto.gen";
import { Button } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import type { TabViewProps } from "../desk/registry";
import { authorLine, shortId } from "./commits";
import { plural } from "./git";
import { type CheckState, checkState } from "./checks";
import { atFolder } from "../sessions/sessiontab";
import { touchedFiles } from "../sessions/vocab";
import "../theme/views.css";
import { Sessions } from "../sessions/service";
import { useService } from "../ui/service";

export function summaryHeading(s: Pick<Summary, "branch" | "into" | "total">): string {
  if (s.total > 0) return `${plural(s.total, "commit")} on ${s.branch !== "" ? s.branch : "a detached HEAD"} that ${s.into} does not have.`;
  if (s.branch === s.into) return `This session works in the project folder, on ${s.into}, so it has no branch of its own.`;
  return `${s.branch !== "" ? s.branch : "This detached HEAD"} has no commits that ${s.into} does not have.`;
}

// "<n> passed, <n> running, ..." for the runs of the head, or of the last
// commit checks ran on, saying so.
export function checksLine(st: ChecksState, head: string): string {
  if (st.checks.length === 0) return "No checks for this project";
  const on = st.runs.some((r) => r.commit === head) || st.runs.length === 0 ? head : [...st.runs].sort((a, b) => b.startedAt.localeCompare(a.startedAt))[0]!.commit;
  const counts = new Map<CheckState, number>();
  for (const c of st.checks) {
    const k = checkState(c.name, st.runs, on).state;
    counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  const order: CheckState[] = ["passed", "running", "failed", "not run"];
  const text = order.filter((k) => counts.has(k)).map((k) => `${counts.get(k)} ${k}`).join(", ");
  return on !== head ? `${text}; checks ran on ${shortId(on)}, not the head` : text;
}

export interface SummaryLink {
  label: string;
  run: () => void;
}

export function BranchSummary({ projectId, checkout, links = [], fileLink }: { projectId: string; checkout: string; links?: SummaryLink[]; fileLink?: (path: string) => void }): JSX.Element {
  const model = useModel();
  const conn = useStore((s) => s.conn.kind);
  const [got, setGot] = useState<{ s?: Summary; error?: string }>({});
  const [checks, setChecks] = useState<ChecksState | undefined>(undefined);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    if (conn !== "connected") return;
    let live = true;
    model.host.call("vcs.branchSummary", { projectId, checkout }).then(
      (s) => live && setGot({ s }),
      (e) => live && setGot({ error: sentence(e, model.machine) }),
    );
    model.host.call("checks.get", { projectId, checkout }).then(
      (c) => live && setChecks(c),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [conn, projectId, checkout, reads]);
  useEffect(() => {
    const offs = [
      model.host.on("vcs.changed", (d) => (d as { projectId?: string } | undefined)?.projectId === projectId && setReads((n) => n + 1)),
      model.host.on("check.changed", (d) => (d as { projectId?: string } | undefined)?.projectId === projectId && setReads((n) => n + 1)),
    ];
    return () => offs.forEach((f) => f());
  }, [projectId]);

  if (got.error !== undefined) return <p class="placeholder review-error">{got.error}</p>;
  const s = got.s;
  if (s === undefined) return <p class="placeholder" role="status">Reading the branch...</p>;
  const now = new Date();
  return (
    <div class="branch-summary">
      <h2 class="summary-heading">{visible(summaryHeading(s))}</h2>
      {s.commits.length > 0 && (
        <section aria-labelledby="summary-commits">
          <h3 id="summary-commits" class="shelf-title">Commits</h3>
          <ul class="summary-list">
            {s.commits.map((c) => (
              <li key={c.id}>
                <code class="summary-id">{shortId(c.id)}</code> <span class="summary-subject">{visible(c.subject)}</span>
                <span class="summary-meta">{visible(authorLine(c, now))}</span>
              </li>
            ))}
          </ul>
          {s.commits.length < s.total && <p class="review-note">{`and ${plural(s.total - s.commits.length, "earlier commit")}`}</p>}
        </section>
      )}
      {s.files.length > 0 && (
        <section aria-labelledby="summary-files">
          <h3 id="summary-files" class="shelf-title">Files</h3>
          <ul class="summary-list">
            {s.files.map((f) => (
              <li key={f.path}>
                {fileLink !== undefined ? <Button small variant="link" label={f.path} onClick={() => fileLink(f.path)} /> : <span>{visible(f.path)}</span>}{" "}
                <span class="summary-meta">{f.binary === true ? "binary" : `+${f.added} −${f.removed}`}</span>
              </li>
            ))}
          </ul>
          {s.filesCut === true && <p class="review-note">{`The first ${s.files.length} files are listed.`}</p>}
        </section>
      )}
      <section aria-labelledby="summary-checks">
        <h3 id="summary-checks" class="shelf-title">Checks</h3>
        <p class="summary-checks">{checks === undefined ? "..." : checksLine(checks, s.commit)}</p>
      </section>
      {links.length > 0 && (
        <p class="summary-links">
          {links.map((l) => (
            <Button key={l.label} small label={l.label} onClick={l.run} />
          ))}
        </p>
      )}
    </div>
  );
}

// "What it did on its branch": the summary of a session's folder.
export function BranchSummaryTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const id = String(tab.id ?? "");
  const session = useService(Sessions, (st) => st.sessions?.find((x) => x.id === id));
  const projects = useStore((st) => st.projects);
  const root = projects?.find((p) => p.id === session?.projectId)?.root ?? "";
  if (session === undefined) return <p class="placeholder">This session is no longer listed.</p>;
  const inWorktree = session.checkout !== "" && session.checkout.replace(/\/+$/, "") !== root.replace(/\/+$/, "");
  const checkout = inWorktree ? session.checkout : "";
  // Each goes to the session's folder first, so what opens is about its files.
  const there = (then: () => void) => atFolder(model, session, then);
  const review = (path?: string) => there(() => model.open({ kind: "review", checkout: session.checkout, ...(path !== undefined ? { path } : {}) }));
  const links = [
    { label: "Review", run: () => review() },
    { label: "Merge...", run: () => there(() => model.open({ kind: "merge", checkout: session.checkout })) },
  ];
  const files = touchedFiles(session);
  return (
    <div class="summary-tab">
      <BranchSummary projectId={session.projectId} checkout={checkout} {...(inWorktree ? { fileLink: (p: string) => review(p), ...(model.watchOnly ? {} : { links }) } : {})} />
      {(files.inside.length > 0 || files.outside > 0) && (
        <section class="branch-summary" aria-labelledby="summary-edited">
          <h3 id="summary-edited" class="shelf-title">
            Files it edited
          </h3>
          <ul class="summary-list">
            {files.inside.map((p) => (
              <li key={p}>
                <span>{visible(p)}</span> <Button small variant="link" label="Show diff" aria-label={`Show diff of ${p}`} onClick={() => there(() => model.open({ kind: "diff", checkout: model.gitCheckout(), path: p }))} />
              </li>
            ))}
          </ul>
          {files.outside > 0 && <p class="review-note">{`and ${plural(files.outside, "file")} outside its folder`}</p>}
        </section>
      )}
    </div>
  );
}
