// Every feature's contribution to the desk, in the order the page registers
// them: the desk's own commands first, so the shortcut list keeps its order.

import type { DeskCore } from "./desk/desk";
import { contribute as debug } from "./debug/contribute";
import { contribute as desk } from "./desk/commands";
import { Registry } from "./desk/registry";
import { contribute as editor } from "./editor/contribute";
import { contribute as files } from "./files/contribute";
import { contribute as git } from "./git/contribute";
import { contribute as lsp } from "./lsp/contribute";
import { contribute as runs } from "./runs/contribute";
import { contribute as search } from "./search/contribute";
import { contribute as sessions } from "./sessions/contribute";
import { contribute as settings } from "./settings/contribute";
import { contribute as team } from "./team/contribute";
import { contribute as term } from "./term/contribute";
import { contribute as tests } from "./tests/contribute";

export const CONTRIBUTIONS = [desk, debug, editor, files, git, lsp, runs, search, sessions, settings, team, term, tests];

// A registry that holds them all (made once per page: the shortcut list is the page's).
export function contributeAll(): Registry<DeskCore> {
  const r = new Registry<DeskCore>();
  for (const contribute of CONTRIBUTIONS) contribute(r);
  return r;
}
