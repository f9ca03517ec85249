// Finding one's way: the keyboard help dialog (F1), the "Help and logs"
// settings page, the read-only log tab and the release notes tab.

import { saveBytes } from "../ui/download";
import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import { readWhole } from "../link/stream";
import { APP_SHORTCUTS, EDITOR_SHORTCUTS, keyLabel, keysOf } from "../desk/keys";
import type { PaneName } from "../desk/panes";
import { isStandIn } from "../desk/standins";
import { editorShortcutWorks } from "../editor/commands";
import { Button } from "../ui/button";
import { isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useData } from "../ui/data";
import { Dialog, DialogButtons } from "../ui/dialog";
import { visible } from "../ui/escape";
import { Markdown } from "../ui/markdown";
import { Row, Section } from "./rows";
import { UserSettings } from "./service";
import { useService } from "../ui/service";
import "../theme/views.css";

export const HELP_URL = "https://quillmere.dev/help";
export const INSTALL_URL = "https://quillmere.dev/help/install";

type Keyed = { shortcuts: Record<string, string>; macShortcuts: Record<string, string> };

// The tool window an application shortcut opens, where that is all it does:
// while the window is a stand-in, the help leaves the keys out.
const OPENS: Record<string, PaneName> = { structure: "structure", problems: "results", rerun: "runs", runToCursor: "debug", evaluate: "debug" };

// The keyboard help's entries, in their order: keys and what they do. Only keys
// that do something in this build are listed.
export function helpEntries(settings: Keyed, mac: boolean, desktop: boolean): [string, string][] {
  const mod = mac ? "Cmd" : "Ctrl";
  const debug = !isStandIn("debug");
  const out: [string, string][] = [
    ["F1", "Keyboard shortcuts"],
    ["Shift twice", "Files, sessions and actions"],
    [`${mod}+Shift+P`, "Actions"],
  ];
  for (const a of APP_SHORTCUTS) {
    const pane = OPENS[a.id];
    if (pane === undefined || !isStandIn(pane)) out.push([keyLabel(keysOf(a.id, settings, mac), mac), a.label]);
  }
  if (desktop) out.push([mac ? "Cmd+L" : "Ctrl+G", "Go to line"]);
  out.push(
    [`${mod}+Enter`, "Commit from the message field, start from New session, merge from Confirm merge, or save a review comment"],
    ["Shift+Space", "Pick every line from the last one picked to this one, on a line's sign in a diff"],
    [`${mod}+F7 / ${mod}+Shift+F7`, "Next or previous change, in a diff or a branch review"],
    ["Alt+Down / Alt+Up", "Next or previous changed file, in a diff or a branch review"],
    ["Alt+Shift+Down / Alt+Shift+Up", "Next or previous review comment, in a diff or a branch review"],
    ["Down / Up", "Next or previous line, from a line number in a branch review"],
    ["S / U / R", "Stage, unstage or revert the focused change, in a diff"],
    ["Shift+F10 / Menu key", "The focused item's menu, as a right click opens"],
    ["Left / Right", "Move along a tab strip; Enter shows the tab"],
    ["Delete", debug ? "Close the focused tab, or remove the focused bookmark, breakpoint or watch from its list" : "Close the focused tab, or remove the focused bookmark from its list"],
  );
  if (debug) out.push(["F2", "Set a variable's value, while the debugger is paused"]);
  out.push(["Alt+click", "Add a caret, in the editor"], ["Alt+Shift+drag", "Select a column, in the editor"]);
  for (const e of EDITOR_SHORTCUTS) {
    if (!editorShortcutWorks(e.id)) continue;
    out.push([keyLabel(mac && e.mac !== undefined ? e.mac : e.keys, mac), `${e.label}, in the editor`]);
    if (e.also !== undefined) out.push([keyLabel(e.also, mac), `${e.label}, in the editor`]);
  }
  out.push(["Escape, then Tab", "Move on from the editor, where Tab indents"], ["F6 / Shift+F6", "Next or previous part of the window"]);
  if (mac) out.push(["Cmd+F", "Find in terminal, in a terminal"]);
  else out.push(["Ctrl+Shift+C / Ctrl+Shift+V", "Copy or paste, in a terminal"], ["Ctrl+Shift+F", "Find in terminal, in a terminal"]);
  out.push([`${mod}+wheel`, "Bigger or smaller text, in a terminal"]);
  if (debug)
    for (const [k, what] of [
      ["F9", "Continue"],
      ["F8", "Step over"],
      ["F7", "Step into"],
      ["Shift+F8", "Step out"],
    ])
      out.push([k!, `${what}, while the debugger is paused`]);
  return out;
}

export function KeyboardHelp({ close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const settings = useService(UserSettings, (s) => s.settings);
  const desktop = model.inWindow;
  const entries = helpEntries(settings, isMac(), desktop);
  return (
    <Dialog title="Keyboard shortcuts" onCancel={close} wide>
      <div class="dialog-body keyboard-help">
        <p class="keyboard-help-links">
          <Button
            variant="link"
            label="Sign in to Claude"
            onClick={() => {
              close();
              void model.signIn();
            }}
          />
          <Button
            variant="link"
            label="Help and logs"
            onClick={() => {
              close();
              model.openSettings("help");
            }}
          />
        </p>
        <dl class="keyboard-help-list">
          {entries.map(([k, what]) => (
            <div class="keyboard-help-entry">
              <dt>
                <kbd>{k}</kbd>
              </dt>
              <dd>{what}</dd>
            </div>
          ))}
        </dl>
      </div>
      <DialogButtons>
        <Button label="Close" variant="primary" initialFocus onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

// The log's lines, or what stands in their place.
function LogLines({ lines, error, last }: { lines: string[] | undefined; error: string | undefined; last?: number }): JSX.Element {
  if (lines === undefined) return <p class="setting-intro">{error !== undefined ? visible(`The log could not be read: ${error}`) : "Loading..."}</p>;
  if (lines.length === 0) return <p class="setting-intro">The log is empty</p>;
  return (
    <pre class="log-lines" tabIndex={0} aria-label="Lines of the Quillmere log">
      {visible((last !== undefined ? lines.slice(-last) : lines).join("\n"))}
    </pre>
  );
}

const linesOf = (r: unknown): string[] => {
  const l = (r as { lines?: unknown }).lines;
  return Array.isArray(l) ? l.filter((x): x is string => typeof x === "string") : [];
};

export function HelpPage(): JSX.Element {
  const model = useModel();
  const hello = useStore((s) => (s.conn.kind === "connected" ? s.conn.hello : undefined));
  const [tail, setTail] = useState(false);
  const [downloadSaid, setDownloadSaid] = useState<string | undefined>(undefined);
  const logs = useData(async (h) => linesOf(await h.call("host.logs", {})), [], { skip: !tail });
  const status = useData((h) => h.call("host.status", {}) as Promise<unknown>, []);
  const st = status.value as { version?: string; os?: string; arch?: string } | undefined;
  const line =
    st !== undefined ? `Quillmere ${st.version ?? hello?.version ?? ""} on ${model.machine}, ${st.os ?? ""} ${st.arch ?? ""}`.trim() : hello !== undefined ? `Quillmere ${hello.version} on ${model.machine}` : undefined;
  return (
    <div class="settings-page">
      <Section title="Help">
        <Row label="Help" help={line !== undefined ? visible(line) : undefined}>
          {() => (
            <span class="setting-control">
              <kbd>F1</kbd>
              <a class="btn btn-secondary" href={HELP_URL} target="_blank" rel="noopener noreferrer">
                Open help
              </a>
            </span>
          )}
        </Row>
        <Row label="What's new" help="The release notes of the version this machine runs">
          {() => <Button label="Open" aria-label="Open what's new" onClick={() => model.showWhatsNew()} />}
        </Row>
        <Row label="Quillmere log" help={downloadSaid}>
          {() => (
            <span class="setting-control">
              <Button label="Open" aria-label="Open the Quillmere log" onClick={() => model.open({ kind: "log" })} />
              <Button
                label="Download"
                aria-label="Download the Quillmere log"
                onClick={async () => {
                  try {
                    const r = await model.host.call("host.logsDownload", {});
                    saveBytes(await readWhole(model.host.stream(r.stream)), "quillmere-host.log", "text/plain");
                    setDownloadSaid(undefined);
                  } catch (e) {
                    setDownloadSaid(`The log could not be downloaded: ${sentence(e, model.machine)}`);
                  }
                }}
              />
            </span>
          )}
        </Row>
        <details class="setting-details" onToggle={(e) => (e.target as HTMLDetailsElement).open && setTail(true)}>
          <summary>Last lines of the Quillmere log</summary>
          {tail && <LogLines lines={logs.value} error={logs.error} last={8} />}
        </details>
        <p class="setting-intro">
          <a class="link" href={INSTALL_URL} target="_blank" rel="noopener noreferrer">
            Install Quillmere on another machine
          </a>
        </p>
      </Section>
    </div>
  );
}

export function LogTab(): JSX.Element {
  const model = useModel();
  const logs = useData(async (h) => linesOf(await h.call("host.logs", {})), []);
  return (
    <div class="log-tab">
      <div class="log-head">
        <p class="setting-intro">{visible(`host.log on ${model.machine}, read only`)}</p>
        <Button small label="Reload" onClick={() => logs.again()} />
      </div>
      <LogLines lines={logs.value} error={logs.error} />
    </div>
  );
}

// The notes without their first-level headings (they repeat the title).
export function notesBody(notes: string): string {
  return notes
    .split(/\r\n|\r|\n/)
    .filter((l) => !/^#\s/.test(l))
    .join("\n");
}

export function WhatsNewView(): JSX.Element {
  const had = useStore((s) => s.whatsNew);
  const w = useData((h) => h.call("app.whatsNew", {}).catch(() => ({ version: "", notes: "" })), [], { skip: had !== undefined });
  const notes = had ?? w.value;
  if (notes === undefined) return <p class="whats-new setting-intro">Loading...</p>;
  if (notes.notes.trim() === "") return <p class="whats-new setting-intro">This version of Quillmere has no release notes</p>;
  return (
    <article class="whats-new">
      <h2>{visible(`What's new in Quillmere ${notes.version}`)}</h2>
      <Markdown text={notesBody(notes.notes)} />
    </article>
  );
}
