// The offer to move sessions back to Anthropic once Claude's usage limit has
// reset, and the account-limit reader it uses.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Session } from "../proto.gen";
import { sentence } from "../ui/sentences";
import type { Limits } from "../proto.gen";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { shared } from "../ui/data";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { nameList } from "../notify/sentences";
import { inTurn } from "./lists";
import { Sessions } from "./service";
import { useService } from "../ui/service";

// The account's limit: one "limits.get" for all readers, then "limits.changed".
export function useLimits(): Limits | undefined {
  const model = useModel();
  const conn = useStore((s) => s.conn.kind);
  const [limits, setLimits] = useState<Limits | undefined>(undefined);
  useEffect(() => {
    if (conn !== "connected" || !model.has("limits")) return;
    let live = true;
    shared("limits.get", () => model.host.call("limits.get", {})).then(
      (l) => live && setLimits(l),
      () => live && setLimits(undefined),
    );
    const off = model.host.on("limits.changed", (l) => setLimits(l));
    return () => {
      live = false;
      off();
    };
  }, [conn]);
  return limits;
}

// Who is offered now and who once their turn ends.
export function moveBackPlan(sessions: readonly Session[]): { now: Session[]; later: Session[] } {
  const moved = sessions.filter((s) => s.state !== "exited" && s.movedFrom === "anthropic" && (s.provider !== undefined && s.provider !== "") && s.provider !== "anthropic");
  return { now: moved.filter((s) => !inTurn(s)), later: moved.filter(inTurn) };
}

export function moveBackText(now: readonly Session[], later: readonly Session[]): string {
  const one = now.length === 1;
  let t = `${nameList(now.map((s) => s.name))} ${one ? "is" : "are"} still on another provider. Move ${one ? "it" : "them"} back to Anthropic? Each starts again and resumes its conversation.`;
  if (later.length > 0) t += ` ${nameList(later.map((s) => s.name))} ${later.length === 1 ? "is offered once its turn ends" : "are offered once their turn ends"}.`;
  return t;
}

export function MoveBack(): JSX.Element | null {
  const model = useModel();
  const sessions = useService(Sessions, (s) => s.sessions);
  const limits = useLimits();
  const [hidden, setHidden] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string[]>([]);
  if (hidden || model.readOnly || limits === undefined || limits.limited) return null;
  const plan = moveBackPlan(sessions ?? []);
  if (plan.now.length === 0) return null;
  const move = async () => {
    setBusy(true);
    const out: string[] = [];
    for (const s of plan.now) {
      try {
        await model.host.call("sessions.moveTo", { id: s.id, provider: "anthropic" });
      } catch (e) {
        out.push(`${s.name} was not moved back. ${sentence(e, model.machine)}.`);
      }
    }
    setFailed(out);
    setBusy(false);
    await model.services.get(Sessions).load();
  };
  return (
    <Banner
      tone="info"
      title="Claude's usage limit has reset"
      actions={
        <>
          <OwnerButton small variant="primary" label={`Move ${plan.now.length} ${plan.now.length === 1 ? "session" : "sessions"} back`} busy={busy} busyLabel="Moving..." onClick={move} />
          <Button small label="Not now" onClick={() => setHidden(true)} />
        </>
      }
    >
      {visible(moveBackText(plan.now, plan.later))}
      {failed.map((f) => (
        <p key={f} class="field-error">
          {visible(f)}
        </p>
      ))}
    </Banner>
  );
}
