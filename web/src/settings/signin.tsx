// The sign-in tabs: the terminal that runs Claude Code's sign-in, and the help
// beside it that walks through the steps and checks again when they are done.

import type { JSX } from "preact";
import { blocker } from "../app/claude";
import { OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useDesk } from "../desk/context";
import { tabKey } from "../desk/layout";
import { lazyView } from "../ui/lazy";
import type { TabViewProps } from "../desk/registry";

const SigninTerminal = lazyView(() => import("../term/view"), (m) => m.TerminalView, "Loading terminal...");

export function SigninTab(_: TabViewProps): JSX.Element {
  const model = useModel();
  const term = useStore((s) => s.signinTerm);
  if (term === undefined)
    return (
      <div class="empty-state">
        <p class="empty-title">Sign-in</p>
        <p class="empty-text">The sign-in runs claude auth login in a terminal on the machine.</p>
        <OwnerButton label="Start sign-in" variant="primary" onClick={() => model.signIn()} />
      </div>
    );
  return (
    <section class="signin-term" aria-label="Sign-in">
      <SigninTerminal id={term} kind="shell" name="Sign-in" />
    </section>
  );
}

export function SigninHelpTab(_: TabViewProps): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const done = async () => {
    const c = await model.checkClaude(true);
    const b = blocker(c, model.machine);
    if (c === undefined || b !== undefined) {
      model.say(`${b?.title ?? `Claude Code did not answer on ${model.machine}`}. Finish the steps in the terminal, then press Done again.`);
      return;
    }
    desk.tabs.closeIfOpen(tabKey({ kind: "signin" }));
    desk.tabs.closeIfOpen(tabKey({ kind: "signinHelp" }));
    model.open({ kind: "projects" });
  };
  return (
    <article class="prose">
      <h2>Sign in to Claude</h2>
      <p>
        The terminal beside this runs <code>claude auth login</code> on {model.machine}. Sessions need Claude Code signed in there.
      </p>
      <ol>
        <li>Open the address it prints, on this device.</li>
        <li>Sign in with your own Claude plan.</li>
        <li>Paste the code the page shows into the terminal and press Enter.</li>
      </ol>
      <p>
        You can also sign in with a long-lived token from <code>claude setup-token</code>, or use an API key. <code>ANTHROPIC_API_KEY</code> set on the machine
        overrides a subscription sign-in.
      </p>
      <p>Claude also asks, in the same terminal, to trust each new folder it works in. Quillmere never asks for your Claude password.</p>
      <OwnerButton label="Done" variant="primary" busyLabel="Checking..." onClick={done} />
    </article>
  );
}
