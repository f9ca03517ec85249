// The status bar's device notice and its "Devices" item: the newest notice of
// the device list that this device has not dismissed (dismissals are kept in
// its own storage), and the list itself in a dialog.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { useModel } from "../app/context";
import { visible } from "../ui/escape";
import { useService } from "../ui/service";
import { DeviceBook, dismissNotice, dismissedNotices, noticeText, shownNotice } from "./devicestate";

export function DeviceStatus(): JSX.Element | null {
  const model = useModel();
  const list = useService(DeviceBook, (s) => s.list);
  const [dismissed, setDismissed] = useState(() => dismissedNotices(model.storage));
  const notice = list === undefined ? undefined : shownNotice(list.notices, dismissed);
  const devices = () => model.openDialog({ kind: "devices" });
  return (
    <>
      {notice !== undefined && list !== undefined && (
        <span class="status-item status-notice">
          <button type="button" class="status-button" onClick={devices}>
            {visible(noticeText(notice, list.devices))}
          </button>
          <button
            type="button"
            class="status-button status-dismiss"
            aria-label="Dismiss"
            title="Dismiss"
            onClick={() => {
              dismissNotice(model.storage, notice.id);
              setDismissed(dismissedNotices(model.storage));
            }}
          >
            ×
          </button>
        </span>
      )}
      <button type="button" class="status-item status-button" onClick={devices}>
        Devices
      </button>
    </>
  );
}
