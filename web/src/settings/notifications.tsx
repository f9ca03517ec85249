// The "Notifications" settings page: how this window tells the user about
// sessions, and which news the host pushes to each paired device; the recent
// notices; and the desk's "Notifications" dialog, which holds both.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import type { PushDevice, PushKinds, PushStatus } from "../proto.gen";
import { useModel, useStore } from "../app/context";
import type { AppModel } from "../app/model";
import { HostError } from "../link/errors";
import { cleanName } from "../link/link";
import type { Permission } from "../notify/notices";
import { Sessions } from "../sessions/service";
import { Button } from "../ui/button";
import { useData } from "../ui/data";
import { Dialog, DialogButtons } from "../ui/dialog";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { useService } from "../ui/service";
import { Section, Switch, TableHead } from "./rows";
import { BLOCKED, platformInfo, pushHint, pushSupport, subscriber, turnOff, turnOn, usablePushStatus } from "./usepush";
import "../theme/views.css";

const UNSUPPORTED = "This browser cannot show notifications from this page.";
const NO_RELAY = "Push needs remote access and a relay that supports it.";

export type KindName = keyof PushKinds;

// The push table's columns, in order; "limited" only for a host that tracks usage limits.
export function pushColumns(limits: boolean): [KindName, string][] {
  const all: [KindName, string][] = [
    ["waiting", "Waiting"],
    ["finished", "Finished"],
    ["helpers", "Helper done"],
    ["error", "Error"],
    ["limited", "Out of Claude usage"],
  ];
  return limits ? all : all.filter(([k]) => k !== "limited");
}

// Who may change and test a device's row: owners every row, others their own.
export const mayChange = (owner: boolean, self: string, device: PushDevice): boolean => owner || (self !== "" && device.id === self);

const onByDefault = (on: boolean) => (on ? "On by default." : "Off by default.");

function ToggleCell(p: { label: string; on: boolean; disabledReason?: string; onChange: (on: boolean) => unknown }): JSX.Element {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={p.on ? "true" : "false"}
      aria-label={p.label}
      aria-disabled={p.disabledReason !== undefined ? "true" : undefined}
      title={p.disabledReason ?? p.label}
      onClick={() => {
        if (p.disabledReason === undefined) void p.onChange(!p.on);
      }}
    >
      <span class="switch-knob" />
    </button>
  );
}

function BrowserNotifications({ model }: { model: AppModel }): JSX.Element {
  const notify = useStore((s) => s.notify);
  const n = model.notifier;
  const [permission, setPermission] = useState<Permission>(() => n.permission());
  const [tested, setTested] = useState<string | undefined>(undefined);
  const on = notify.browser && permission === "granted";
  const blocked = permission === "denied" ? BLOCKED : permission === "unsupported" ? UNSUPPORTED : undefined;
  return (
    <>
      <Switch
        label={n.desktop ? "System notification" : "Browser notification"}
        help={blocked ?? onByDefault(n.desktop)}
        on={on}
        disabledReason={blocked}
        onChange={async (want) => {
          if (!want) {
            model.setNotify({ browser: false });
            return;
          }
          const p = await n.request();
          setPermission(p);
          model.setNotify({ browser: p === "granted" });
        }}
      />
      <Switch
        label="Show session names in notifications"
        help={`Such as "Docs is waiting". Off, a notification says only that something needs you, as one on a locked screen should. Pushes to phones always say only that.`}
        on={notify.names}
        onChange={(names) => model.setNotify({ names })}
      />
      {on && (
        <div class="setting-row">
          <div class="setting-text">
            <span class="setting-label">Test</span>
            {tested !== undefined && (
              <span class="setting-help" role="status">
                {tested}
              </span>
            )}
          </div>
          <div class="setting-control">
            <Button label="Send test" aria-label="Send test notification" onClick={() => setTested(n.test() ? "Sent." : UNSUPPORTED)} />
          </div>
        </div>
      )}
      <p class="setting-intro">
        {n.desktop
          ? "Clicking a notification opens the session. It shows while the window is not in front, and with the window closed."
          : "A notification reaches this browser only while Quillmere is open in it."}
      </p>
    </>
  );
}

// The push section: nothing until "push.status" answers.
export function PushSection(): JSX.Element | null {
  const model = useModel();
  const status = useData((h) => h.call("push.status", {}).then(usablePushStatus), []);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [said, setSaid] = useState<string | undefined>(undefined);
  const st: PushStatus | undefined = status.value;
  if (st === undefined) return null;
  const owner = model.connected && !model.watchOnly;
  const columns = pushColumns(model.has("limits"));
  const nav = pushSupport();
  const machineId = model.machineId;

  // Every action reads the status again, success or not.
  const act = async (work: () => Promise<unknown>, ok?: string) => {
    setBusy(true);
    setError(undefined);
    setSaid(undefined);
    try {
      await work();
      if (ok !== undefined) setSaid(ok);
    } catch (e) {
      // The page's own words and the browser's are shown as they are.
      setError(e instanceof HostError || !(e instanceof Error) ? sentence(e, model.machine) : e.message);
    } finally {
      setBusy(false);
      status.again();
    }
  };

  const mine = st.self !== "" && st.devices.some((d) => d.id === st.self);
  let selfReason: string | undefined;
  if (busy) selfReason = "Wait for the current step to finish";
  else if (!mine) {
    if (st.key === "") selfReason = NO_RELAY;
    else if (nav === undefined) selfReason = pushHint(platformInfo());
    else if (machineId === undefined) selfReason = `Open Quillmere through the relay to get pushes from ${model.machine}`;
  }
  return (
    <Section title="Push to devices">
      {st.self !== "" && (
        <>
          <Switch
            label="Push to this device"
            on={mine}
            disabledReason={selfReason}
            onChange={(want) =>
              act(async () => {
                if (want) {
                  await turnOn(nav!, subscriber(model), st.key, machineId!, model.storage);
                  return;
                }
                await model.host.call("push.unsubscribe", {});
                if (nav !== undefined && machineId !== undefined) await turnOff(nav, machineId, model.storage);
              })
            }
          />
          {nav === undefined && <p class="setting-intro">{pushHint(platformInfo())}</p>}
        </>
      )}
      {st.key === "" && <p class="setting-intro">{NO_RELAY}</p>}
      {st.devices.length > 0 && (
        <div class="push-table-wrap">
          <table class="setting-table push-table">
            <TableHead columns={["Device", ...columns.map(([, l]) => l)]} actions />
            <tbody>
              {st.devices.map((d) => {
                const name = cleanName(d.name, "unnamed device");
                const may = mayChange(owner, st.self, d);
                const why = !may ? (model.connected ? "Only an Owner device can do this" : "Not connected") : busy ? "Wait for the current step to finish" : undefined;
                return (
                  <tr key={d.id}>
                    <th scope="row">{name}</th>
                    {columns.map(([k, label]) => (
                      <td data-label={label}>
                        <ToggleCell
                          label={`${label} on ${name}`}
                          on={d.kinds[k] === true}
                          disabledReason={why}
                          onChange={(on) => act(() => model.host.call("push.set", { id: d.id, kinds: { ...d.kinds, [k]: on } }))}
                        />
                      </td>
                    ))}
                    <td>
                      <div class="setting-table-actions">
                        {may && <Button small label="Send test" aria-label={`Send test to ${name}`} disabledReason={busy ? "Wait for the current step to finish" : undefined} onClick={() => act(() => model.host.call("push.test", { id: d.id }), "Test sent.")} />}
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {said !== undefined && (
        <p class="setting-note" role="status">
          {said}
        </p>
      )}
      {error !== undefined && (
        <p class="setting-failure" role="alert">
          {visible(error)}
        </p>
      )}
      <p class="setting-intro">A push says only that something needs you. It carries no project, command or session text.</p>
    </Section>
  );
}

export function NotificationSettings(): JSX.Element {
  const model = useModel();
  const notify = useStore((s) => s.notify);
  const phone = useStore((s) => s.width === "phone" && !s.fullIde);
  return (
    <div class="settings-page notification-settings">
      <Section title="Sessions">
        <Switch label="Notice in this window when a session is waiting" help={onByDefault(true)} on={notify.inApp} onChange={(inApp) => model.setNotify({ inApp })} />
        <Switch label="Also when a session finishes its turn" help={onByDefault(false)} on={notify.finished} onChange={(finished) => model.setNotify({ finished })} />
        <Switch label="When a helper finishes, with Review for its branch" help={onByDefault(true)} on={notify.helpers} onChange={(helpers) => model.setNotify({ helpers })} />
      </Section>
      {!phone && (
        <Section title="Notifications">
          <BrowserNotifications model={model} />
        </Section>
      )}
      <PushSection />
    </div>
  );
}

const hhmm = (at: number) => {
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

export function RecentNotices({ close }: { close?: () => void }): JSX.Element {
  const model = useModel();
  const notices = useStore((s) => s.notices);
  const sessions = useService(Sessions, (s) => s.sessions);
  return (
    <section class="recent-notices" aria-labelledby="recent-notices-title">
      <h3 id="recent-notices-title" class="setting-section-title">
        Recent
      </h3>
      {notices.length === 0 ? (
        <p class="setting-intro">No notices yet. Those this window shows are listed here.</p>
      ) : (
        <ul class="recent-list">
          {notices.map((n, i) => {
            const id = n.sessionId;
            const there = id !== undefined && (sessions ?? []).some((s) => s.id === id);
            return (
              <li key={`${n.at}-${i}`} class="recent-item">
                <time class="recent-time" dateTime={new Date(n.at).toISOString()}>
                  {hhmm(n.at)}
                </time>
                {there ? (
                  <button
                    type="button"
                    class="recent-text"
                    onClick={() => {
                      close?.();
                      model.openSession(id!);
                    }}
                  >
                    {visible(n.text)}
                  </button>
                ) : (
                  <span class="recent-text">{visible(n.text)}</span>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function NotificationsDialog({ close }: { close: () => void }): JSX.Element {
  return (
    <Dialog title="Notifications" onCancel={close} wide class="notifications-dialog">
      <div class="dialog-body notifications-body">
        <RecentNotices close={close} />
        <h3 class="setting-section-title notifications-settings-title">Settings</h3>
        <NotificationSettings />
      </div>
      <DialogButtons>
        <Button label="Close" onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}
