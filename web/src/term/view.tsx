// One terminal on screen: the pool's live view mounted here, with its error,
// loading and size notes, the context menu and "Latest". Find lives in the
// command box.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { isMac } from "../ui/clipboard";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useContextMenu } from "../ui/contextmenu";
import { visible } from "../ui/escape";
import type { MenuItem } from "../ui/menu";
import { type LiveView, type TermKind, clearView, poolOf } from "./pool";
import "../theme/views.css";

export interface TerminalViewProps {
  id: string;
  kind: TermKind;
  name?: string;
  // hears the live view shown here, again whenever it is replaced
  onView?: (v: LiveView | undefined) => void;
}

const findKeys = () => (isMac() ? "Cmd+F" : "Ctrl+Shift+F");

// The sentence that says how to move in and out of a terminal.
export function terminalHelp(screenReader: boolean): string {
  const s = `Tab goes to the terminal. F6 moves to the next part of the window. ${isMac() ? "Cmd+F" : "Ctrl+Shift+F"} finds in its output.`;
  return screenReader ? s : `${s} To have its output read, turn on Screen reader mode in Settings, Terminal.`;
}

export function TerminalView({ id, kind, name, onView }: TerminalViewProps): JSX.Element {
  const model = useModel();
  const pool = poolOf(model);
  const access = useAccess();
  const screenReader = useStore((s) => s.screenReader);
  const [gen, setGen] = useState(pool.generation);
  const box = useRef<HTMLDivElement>(null);
  const viewRef = useRef<LiveView | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [ready, setReady] = useState(false);
  const [elsewhere, setElsewhere] = useState(false);
  const [latest, setLatest] = useState(true);
  const menu = useContextMenu();
  const helpId = `term-help-${id}`;

  useEffect(() => pool.watchGeneration(() => setGen(pool.generation)), [pool]);

  useLayoutEffect(() => {
    const v = pool.get(id, kind);
    viewRef.current = v;
    setError(v.error);
    setReady(v.ready);
    setElsewhere(v.sizedElsewhere);
    const offs = [v.on("error", setError), v.on("ready", setReady), v.on("elsewhere", setElsewhere), v.on("latest", setLatest)];
    const unmount = v.mount(box.current!);
    onView?.(v);
    return () => {
      for (const off of offs) off();
      unmount();
      onView?.(undefined);
    };
  }, [id, kind, gen]);

  // The emulator's input field: labelled and described.
  useEffect(() => {
    const ta = viewRef.current?.term.textarea;
    if (ta === undefined) return;
    ta.setAttribute("aria-label", name !== undefined && name !== "" ? `${name}, terminal input` : "Terminal input");
    ta.setAttribute("aria-describedby", helpId);
  });

  const v = () => viewRef.current;
  const menuItems = (): MenuItem[] => {
    const view = v();
    const sel = view?.term.hasSelection() ?? false;
    return [
      { label: "Copy", disabled: !sel, run: () => void navigator.clipboard?.writeText(view!.term.getSelection()).catch(() => model.say("The browser did not allow copying.")) },
      { label: "Paste", disabled: access.readOnly, run: () => view !== undefined && void pool.pasteFromClipboard(view) },
      { label: "Select all", separated: true, run: () => view?.term.selectAll() },
      { label: "Find in terminal", hint: findKeys(), run: () => view !== undefined && pool.findRequested(view) },
      { label: "Clear", hint: "this window only", run: () => view !== undefined && clearView(view) },
      ...(view?.zoomed() ? [{ label: "Reset text size", run: () => view.resetZoom() }] : []),
    ];
  };

  return (
    <div class={`term-view is-${kind}`} data-terminal={id}>
      <p id={helpId} class="sr-only">
        {terminalHelp(screenReader)}
      </p>
      {error !== undefined && (
        <p class="term-note is-error" role="alert">
          {visible(error)}
        </p>
      )}
      {!ready && error === undefined && <p class="term-note">{kind === "claude" ? "Loading terminal..." : "Starting shell..."}</p>}
      {elsewhere && (
        <p class="term-note">
          Sized by another window.{" "}
          {!access.readOnly && (
            <button type="button" class="btn btn-link" onClick={() => v()?.takeSize()}>
              Fit to this window
            </button>
          )}
        </p>
      )}
      <div
        class="term-box"
        ref={(el) => {
          box.current = el;
          menu.node(el);
        }}
        onContextMenu={(e) => menu.open(e, menuItems(), { x: e.clientX, y: e.clientY })}
      />
      {!latest && (
        <button type="button" class="btn btn-small term-latest" title="Scroll to the newest output" onClick={() => v()?.term.scrollToBottom()}>
          Latest
        </button>
      )}
    </div>
  );
}
