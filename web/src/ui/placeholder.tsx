// What a view that loads data shows instead of its content: "Still waiting for
// the machine." while slow, the failure's sentence with "Try again" when trying
// again can help (in an error banner when the view gives a title), and the offer
// to make a folder a repository for "notRepo" (given by the caller).

import type { ComponentChildren, JSX } from "preact";
import type { Data } from "./data";
import { Button } from "./button";
import { Banner } from "./banner";

export interface ReadFailureProps {
  data: Pick<Data<unknown>, "slow" | "error" | "failed" | "again" | "loading">;
  title?: string;
  notRepo?: ComponentChildren;
}

export function ReadFailure({ data, title, notRepo }: ReadFailureProps): JSX.Element | null {
  if (data.slow)
    return (
      <div class="placeholder" role="status">
        <p>Still waiting for the machine.</p>
        <Button label="Try again" busy={false} onClick={() => data.again()} />
      </div>
    );
  if (data.error === undefined) return null;
  if (data.failed === "notRepo" && notRepo !== undefined) return <>{notRepo}</>;
  const retry = data.failed === "again" ? <Button small label="Try again" busy={data.loading} busyLabel="Trying again..." onClick={() => data.again()} /> : undefined;
  if (title !== undefined)
    return (
      <Banner tone="error" title={title} actions={retry}>
        {data.error}
      </Banner>
    );
  return (
    <div class="placeholder" role="alert">
      <p>{data.error}</p>
      {retry}
    </div>
  );
}
