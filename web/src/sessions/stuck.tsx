// The notice of a session that may be stuck, with its two ways out; the session
// tab and the phone's session screen show it alike.

import type { JSX } from "preact";
import type { Session } from "../proto.gen";
import { useModel } from "../app/context";
import { Banner } from "../ui/banner";
import { OwnerButton } from "../ui/button";
import * as act from "./actions";

export function StuckBanner({ s }: { s: Session }): JSX.Element {
  const model = useModel();
  return (
    <Banner
      tone="warning"
      title="This session may be stuck"
      actions={
        <>
          <OwnerButton label="Restart" variant="primary" small onClick={() => act.restart(model, s)} />
          <OwnerButton label="End session..." variant="danger" small onClick={() => act.end(model, s)} />
        </>
      }
    >
      Claude has written nothing, sent no events and used no CPU for several minutes. Restart resumes its conversation.
    </Banner>
  );
}
