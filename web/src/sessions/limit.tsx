// The notice on a session that ran out of Claude usage: continue it on another
// provider meanwhile, or wait for the reset.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { Session } from "../proto.gen";
import { sentence } from "../ui/sentences";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { resetTime } from "../notify/sentences";
import { withMemoryQuestion } from "./actions";
import { limitTitle } from "./usage";
import { useService } from "../ui/service";
import { Providers } from "../settings/providerlist";
import type { ProviderList } from "../proto.gen";
import "../theme/views.css";
import { Sessions } from "./service";

interface Candidate {
  id: string;
  name: string;
  kind: string;
}

// Every provider but Anthropic; the project's first, else the first local one.
export function candidates(providers: ProviderList | undefined, projectProvider: string): { list: Candidate[]; chosen: string | undefined } {
  const l = (providers?.providers ?? []).map((p) => ({ id: p.id, name: p.name, kind: p.kind })).filter((p) => p.id !== "" && p.id !== "anthropic");
  const chosen = l.find((p) => p.id === projectProvider)?.id ?? l.find((p) => p.kind === "ollama")?.id ?? l[0]?.id;
  return { list: l, chosen };
}

export function LimitChoice({ s }: { s: Session }): JSX.Element | null {
  const model = useModel();
  const providers = useService(Providers, (st) => st.list);
  const project = useStore((st) => st.projects?.find((p) => p.id === s.projectId));
  const [waiting, setWaiting] = useState(false);
  const [pick, setPick] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  if (model.watchOnly || s.state !== "limited") return null;
  const reset = s.limit?.resetsAt !== undefined && s.limit.resetsAt > 0 ? resetTime(s.limit.resetsAt) : undefined;
  if (waiting)
    return (
      <p class="session-notice">
        {visible(`${reset !== undefined ? `Waiting for Claude's usage to reset at ${reset}.` : "Waiting for Claude's usage to reset."} Send the session a message then to carry on.`)}{" "}
        <button type="button" class="btn btn-link btn-small" onClick={() => setWaiting(false)}>
          Continue elsewhere instead
        </button>
      </p>
    );
  const c = candidates(providers, project?.provider ?? "");
  const chosen = pick ?? c.chosen;
  const name = c.list.find((p) => p.id === chosen)?.name ?? "";
  const move = async () => {
    if (chosen === undefined) return;
    setBusy(true);
    setError(undefined);
    try {
      await withMemoryQuestion(
        model,
        (startAnyway) => model.host.call("sessions.moveTo", { id: s.id, provider: chosen, ...(startAnyway ? { startAnyway: true } : {}) }),
        () => void model.services.get(Sessions).load(),
      );
    } catch (e) {
      setError(sentence(e, model.machine));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Banner
      tone="warning"
      title={limitTitle(s.limit?.reason ?? "", s.limit?.resetsAt)}
      actions={
        <>
          {c.list.length === 0 ? (
            <OwnerButton small variant="primary" label="Add a provider" onClick={() => model.openSettings("providers")} />
          ) : (
            <OwnerButton small variant="primary" label={`Continue on ${name}`} busy={busy} busyLabel="Starting..." onClick={move} />
          )}
          <Button small label="Wait" onClick={() => setWaiting(true)} />
        </>
      }
    >
      {c.list.length === 0 ? (
        "Add a provider in Settings to continue this session on another model meanwhile."
      ) : (
        <>
          Continue on another provider meanwhile? The session starts again there and resumes its conversation.
          {c.list.length > 1 && (
            <label class="field">
              <span class="field-label">Continue on</span>
              <select class="input" value={chosen} onChange={(e) => setPick((e.currentTarget as HTMLSelectElement).value)}>
                {c.list.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            </label>
          )}
        </>
      )}
      {error !== undefined && <p class="field-error">{visible(error)}</p>}
    </Banner>
  );
}
