// The bisect card of the Changes tool: where a bisect stands, the commit to
// test and its marks, the first bad commit once found, and ending it; and the
// start of one from a commit of the log taken as good.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { sentence } from "../ui/sentences";
import type { BisectState, StatusResult } from "../proto.gen";
import { OwnerButton } from "../ui/button";
import { useModel } from "../app/context";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { shortId } from "./commits";
import { plural } from "./git";
import { RepoStatus } from "./repostatus";
import "../theme/views.css";

export function bisectLine(b: BisectState): string {
  const terms = b.terms ?? [];
  if (terms.length === 2) return `This bisect calls commits ${terms[0]} and ${terms[1]}. Mark them in a terminal, or end it here.`;
  if ((b.firstBad ?? "") !== "") return `The first bad commit is ${shortId(b.firstBad!)}.`;
  if ((b.bad ?? "") === "" || b.good.length === 0) return "Mark a bad and a good commit to start narrowing it down.";
  const at = (b.current ?? "") !== "" ? shortId(b.current!) : "the commit checked out";
  return `Testing ${at}. ${plural(b.remaining, "commit")} left to look at. Test it, then mark it.`;
}

// "Bisect from here as good": the checked-out commit is the bad one.
export async function bisectFrom(m: AppModel, w: { projectId: string; checkout: string }, good: string): Promise<void> {
  try {
    const b = await m.host.call("vcs.bisectStart", { ...w, good });
    m.announcer.announce(bisectLine(b));
  } finally {
    void m.services.get(RepoStatus).now();
  }
}

export function BisectCard({ status, checkout }: { status: StatusResult; checkout: string }): JSX.Element | null {
  const model = useModel();
  const w = { projectId: model.store.get().projectId ?? "", checkout };
  const on = status.operation === "bisect";
  // Read again with every status the tool shows.
  const state = useData((h) => h.call("vcs.bisect", w), [w.projectId, checkout, status], { skip: !on });
  const [marking, setMarking] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const card = useRef<HTMLElement>(null);
  const b = state.value;
  const found = b !== undefined && (b.firstBad ?? "") !== "" && (b.terms ?? []).length !== 2;
  useEffect(() => {
    if (found) card.current?.querySelector<HTMLElement>("button")?.focus();
  }, [found, b?.firstBad]);
  if (!on) return null;

  const act = (work: () => Promise<unknown>) => async () => {
    setError(undefined);
    try {
      await work();
    } catch (e) {
      setError(sentence(e, model.machine));
    } finally {
      state.again();
      void model.services.get(RepoStatus).now();
    }
  };
  const mark = (m: "good" | "bad" | "skip") =>
    act(async () => {
      setMarking(true);
      try {
        state.set(await model.host.call("vcs.bisectMark", { ...w, mark: m }));
      } finally {
        setMarking(false);
      }
    });
  const end = act(async () => {
    await model.host.call("vcs.abort", w);
    model.announcer.announce("Ended the bisect.");
  });
  const line = b !== undefined ? bisectLine(b) : state.error !== undefined ? state.error : "Reading the bisect...";
  const narrowing = b !== undefined && !found && (b.terms ?? []).length !== 2;
  const why = marking ? "Wait for the bisect to take the last step" : undefined;
  const disabled = why !== undefined ? { disabledReason: why } : {};
  return (
    <section class="op-card bisect-card" aria-labelledby="bisect-card-title" ref={card}>
      <h3 id="bisect-card-title" class="op-card-title">
        Bisect in progress
      </h3>
      <p class="op-card-progress" role="status">
        {visible(line)}
      </p>
      <div class="op-card-actions">
        {found && <OwnerButton small variant="primary" label={`Show commit ${shortId(b.firstBad!)}`} onClick={() => model.open({ kind: "commit", checkout, commit: b.firstBad! })} />}
        {narrowing && (
          <>
            <OwnerButton small label="Good" {...disabled} onClick={mark("good")} />
            <OwnerButton small label="Bad" {...disabled} onClick={mark("bad")} />
            <OwnerButton small label="Skip" {...disabled} onClick={mark("skip")} />
          </>
        )}
        <OwnerButton small label="End bisect" busyLabel="Ending..." onClick={end} />
      </div>
      {error !== undefined && (
        <p class="op-card-error" role="alert">
          {visible(error)}
        </p>
      )}
    </section>
  );
}
