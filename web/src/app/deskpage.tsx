// The desktop layout as a chunk of its own: the desk shell with what every
// feature contributes to it. A phone showing its own layout never loads it.

import type { JSX } from "preact";
import { Shell } from "../desk/shell";
import { contributeAll } from "../contributions";
import type { DeskOptions } from "../desk/desk";
import "../desk/desk.css";
import "../files/files.css";
import "../sessions/sessions.css";

let registry: DeskOptions["registry"] | undefined;

export function DeskPage(p: Omit<DeskOptions, "registry">): JSX.Element {
  registry ??= contributeAll();
  return <Shell registry={registry} {...p} />;
}
