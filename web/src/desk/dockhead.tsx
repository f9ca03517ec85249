// The head of the tests, debug and results docks: the title, the dock's own
// controls, an optional "Terminal" link, the pane's placement menu and a hide
// button. The pane frame leaves its own head out for these docks; dragging
// this one still moves the pane.
//
//   <DockHead pane="tests" title="Tests" hide="Hide tests" terminal>{toolbar}</DockHead>

import type { ComponentChildren, JSX } from "preact";
import { Button } from "../ui/button";
import { visible } from "../ui/escape";
import { openMenu } from "../ui/menu";
import { useDesk } from "./context";
import { floatKeys, paneMenu } from "./docks";
import { Icon } from "./icons";
import { PANE_TITLES, type PaneName } from "./panes";
import "../theme/views.css";

export interface DockHeadProps {
  pane: PaneName;
  title: string;
  hide: string; // the hide button's label
  terminal?: boolean; // offer the "Terminal" link
  children?: ComponentChildren;
}

export function DockHead(p: DockHeadProps): JSX.Element {
  const desk = useDesk();
  const label = `Options for ${PANE_TITLES[p.pane]}`;
  return (
    <div class="pane-head dock-head">
      <h2 class="pane-title dock-title" id={`pane-head-${p.pane}`} title={p.title}>
        {visible(p.title)}
      </h2>
      <div class="dock-controls">{p.children}</div>
      {p.terminal === true && (
        <Button small variant="link" class="dock-terminal" label="Terminal" onClick={() => desk.showPane("terminal")} />
      )}
      <button
        type="button"
        class="pane-options"
        aria-label={label}
        title="Move to, hide or reset"
        onClick={(e) => openMenu({ items: paneMenu(desk, p.pane, floatKeys.get(p.pane)), anchor: e.currentTarget as Element, label })}
      >
        <Icon name="more" />
      </button>
      <button type="button" class="pane-options dock-hide" aria-label={p.hide} title={p.hide} onClick={() => desk.panes.hide(p.pane)}>
        <span aria-hidden="true">×</span>
      </button>
    </div>
  );
}
