// The branch page of a session (what it did on its worktree, with its merge
// card) and the conversation reader, as phone screens.

import type { JSX } from "preact";
import { useModel, useStore } from "../app/context";
import { Sessions } from "../sessions/service";
import { useService } from "../ui/service";
import { Button } from "../ui/button";
import { visible } from "../ui/escape";
import { BranchSummary } from "../git/summary";
import { MergeCard } from "../git/mergecard";
import { ConversationView } from "../sessions/conversation";
import { touchedFiles } from "../sessions/vocab";
import { useNav, usePhone } from "./context";

const rel = (path: string, base: string) => (base !== "" && path.startsWith(`${base}/`) ? path.slice(base.length + 1) : path);

export function Branch(): JSX.Element {
  const model = useModel();
  const { nav, ops } = usePhone();
  const screen = useNav((s) => (s.screen?.kind === "branch" ? s.screen : undefined));
  const { sessions, projects, projectId } = { ...useStore((s) => ({ projects: s.projects, projectId: s.projectId })), sessions: useService(Sessions, (s) => s.sessions) };
  const s = sessions?.find((x) => x.id === screen?.sessionId);
  if (screen === undefined || s === undefined) return <p class="phone-note">This session is gone.</p>;
  const root = projects?.find((p) => p.id === s.projectId)?.root ?? "";
  const worktree = screen.worktree ?? s.checkout;
  const mainFolder = worktree === "" || worktree === root;
  const checkout = mainFolder ? "" : worktree;
  const files = touchedFiles(s).inside;
  const review = (file?: string) => ops.reviewSession({ ...s, checkout: worktree }, file);
  const mayAct = !model.readOnly;
  return (
    <div class="phone-page phone-branch">
      <BranchSummary projectId={s.projectId} checkout={checkout} {...(mayAct && !mainFolder ? { fileLink: (p: string) => review(p) } : {})} />
      <p class="phone-links">
        <Button small label="Review" onClick={() => review()} />
        {(screen.worktrees ?? [])
          .filter((w) => w !== worktree)
          .map((w) => (
            <Button key={w} small variant="link" label={visible(`Branch of ${rel(w, s.checkout)}`)} onClick={() => nav.update({ worktree: w })} />
          ))}
        <Button small variant="link" label="Back to sessions" onClick={() => nav.close()} />
      </p>
      {files.length > 0 && (
        <section aria-labelledby="phone-edited">
          <h2 id="phone-edited" class="phone-group-title">
            Files it edited
          </h2>
          <ul class="phone-rows">
            {files.map((p) => (
              <li key={p} class="phone-file">
                <span>{visible(p)}</span> <Button small variant="link" label="Show diff" aria-label={visible(`Show diff of ${p}`)} onClick={() => review(p)} />
              </li>
            ))}
          </ul>
        </section>
      )}
      {!mainFolder && s.projectId === projectId && <MergeCard checkout={worktree} />}
    </div>
  );
}

export function ConversationScreen(): JSX.Element | null {
  const { nav } = usePhone();
  const screen = useNav((s) => (s.screen?.kind === "conversation" ? s.screen : undefined));
  if (screen === undefined) return null;
  return (
    <div class="phone-page">
      <ConversationView projectId={screen.projectId} conversationId={screen.conversationId} />
      <Button variant="link" label="Back to Earlier" onClick={() => nav.close()} />
    </div>
  );
}
