// The More tab: the paired devices, the recent notices, the notification
// settings, the providers, what new sessions run on, the desktop layout's
// settings, and the machine: its update, its release notes and the desk.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Device, DeviceList, UpdateStatus } from "../proto.gen";
import { useModel, useStore } from "../app/context";
import { Sessions } from "../sessions/service";
import { useService } from "../ui/service";
import { Button, OwnerButton } from "../ui/button";
import { Dialog, DialogButtons } from "../ui/dialog";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { ProviderSettings } from "../settings/providerviews";
import { WhatsNewView } from "../settings/help";
import { usePhone } from "./context";
import { deviceDot, deviceLine, phaseText, RESTART_TAIL, sessionsAtRisk, versionText } from "./rules";

type Read<T> = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready"; value: T };

function Section({ title, children }: { title: string; children: preact.ComponentChildren }): JSX.Element {
  const id = `more-${title.replace(/\W+/g, "-").toLowerCase()}`;
  return (
    <section class="phone-section" aria-labelledby={id}>
      <h2 id={id} class="phone-group-title">
        {visible(title)}
      </h2>
      {children}
    </section>
  );
}

export function More(): JSX.Element {
  const model = useModel();
  const { nav } = usePhone();
  const conn = useStore((s) => s.conn.kind);
  const notices = useStore((s) => s.notices);
  const owner = !model.watchOnly;
  const settings = (page: string) => {
    model.store.set({ fullIde: true });
    model.openSettings(page);
  };
  return (
    <div class="phone-page phone-more">
      <Devices />
      <Section title="Notices">
        {notices.length === 0 ? (
          <p class="phone-note">No notices</p>
        ) : (
          <ul class="phone-rows">
            {notices
              .slice(-10)
              .reverse()
              .map((n, i) => (
                <li key={`${n.at}-${i}`} class="phone-notice">
                  {visible(n.text)}
                </li>
              ))}
          </ul>
        )}
      </Section>
      <Section title="Settings">
        <button type="button" class="phone-card" onClick={() => settings("notifications")}>
          <strong>Notification settings</strong>
          <span class="phone-row-line">in the desktop layout</span>
        </button>
      </Section>
      {/* the settings page's own view, headed "Providers" */}
      {owner && (
        <div class="phone-providers">
          <ProviderSettings />
        </div>
      )}
      <button type="button" class="phone-card" onClick={() => nav.open({ kind: "runsOn" }, "more")}>
        <strong>Runs on</strong>
        <span class="phone-row-line">{visible(`what new sessions of ${model.project?.name ?? "the project"} run on`)}</span>
      </button>
      <button type="button" class="phone-card" onClick={() => settings("general")}>
        <strong>All settings</strong>
        <span class="phone-row-line">appearance, editor, terminal, keys, the project's other settings, Claude and the account, in the desktop layout</span>
      </button>
      <Section title={model.machine}>
        {owner && conn === "connected" && <UpdateRow />}
        <button type="button" class="phone-card" onClick={() => nav.open({ kind: "whatsNew" }, "more")}>
          <strong>What's new</strong>
          <span class="phone-row-line">{visible(`the release notes of the version ${model.machine} runs`)}</span>
        </button>
        <button type="button" class="phone-card" onClick={() => model.store.set({ fullIde: true })}>
          <strong>Open the desktop layout</strong>
          <span class="phone-row-line">made for wider screens</span>
        </button>
      </Section>
    </div>
  );
}

// ---- devices ----

function Devices(): JSX.Element {
  const model = useModel();
  const conn = useStore((s) => s.conn.kind);
  const [read, setRead] = useState<Read<DeviceList>>({ kind: "loading" });
  const [tries, setTries] = useState(0);
  const [open, setOpen] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (conn !== "connected") return;
    let live = true;
    model.host.call("devices.list", {}).then(
      (v) => live && setRead({ kind: "ready", value: v }),
      (e) => live && setRead({ kind: "failed", error: sentence(e, model.machine) }),
    );
    return () => {
      live = false;
    };
  }, [conn, tries]);
  const owner = !model.watchOnly;
  const again = () => setTries((n) => n + 1);
  let body: JSX.Element;
  if (read.kind === "loading") body = <p class="phone-note" role="status">Loading...</p>;
  else if (read.kind === "failed")
    body = (
      <div class="phone-note" role="alert">
        <p>Cannot list the devices</p>
        <Button small label="Try again" onClick={again} />
      </div>
    );
  else if (read.value.devices.length === 0) body = <p class="phone-note">No paired devices</p>;
  else {
    const self = read.value.self;
    body = (
      <ul class="phone-rows">
        {read.value.devices.map((d) => (
          <li key={d.id} class="phone-row is-column">
            <button type="button" class="phone-row-main" onClick={() => setOpen(d.id)}>
              <span class={`state-dot is-${deviceDot(d)}`} aria-hidden="true" />
              <span class="phone-row-text">
                <strong>{visible(d.name !== "" ? d.name : "unnamed device")}</strong>
                <span class="phone-row-line">{visible(deviceLine(d, self))}</span>
              </span>
            </button>
            {owner && <DeviceActions d={d} done={again} />}
          </li>
        ))}
      </ul>
    );
  }
  const shown = read.kind === "ready" ? read.value.devices.find((d) => d.id === open) : undefined;
  return (
    <Section title="Devices">
      {!owner && <p class="phone-note">Only an Owner device can do this: pair devices, change providers, update Quillmere.</p>}
      {body}
      {owner && (
        <Button
          label="Pair a device"
          onClick={() => {
            model.store.set({ fullIde: true });
            void model.openPairing();
          }}
        />
      )}
      {shown !== undefined && read.kind === "ready" && <DeviceDialog d={shown} self={read.value.self} close={() => setOpen(undefined)} done={again} />}
    </Section>
  );
}

function DeviceActions({ d, done }: { d: Device; done: () => void }): JSX.Element | null {
  const model = useModel();
  const unverified = d.verifiedAt === undefined || d.verifiedAt === "";
  const byEmail = d.needsCode === true;
  if (!unverified && !byEmail) return null;
  const label = unverified ? "Revoke..." : "Remove...";
  const name = d.name !== "" ? d.name : "unnamed device";
  return (
    <OwnerButton
      small
      variant="danger"
      label={label}
      aria-label={visible(`${label.replace("...", "")} ${name}`)}
      onClick={() =>
        model.openDialog({
          kind: "confirm",
          title: `${unverified ? "Revoke" : "Remove"} ${name}?`,
          text: "It can no longer reach this machine.",
          action: unverified ? "Revoke" : "Remove",
          busy: unverified ? "Revoking..." : "Removing...",
          danger: true,
          run: async () => {
            await model.host.call("devices.revoke", { id: d.id });
            done();
          },
        } as never)
      }
    />
  );
}

function DeviceDialog({ d, self, close, done }: { d: Device; self: string; close: () => void; done: () => void }): JSX.Element {
  const model = useModel();
  return (
    <Dialog title={visible(d.name !== "" ? d.name : "unnamed device")} onCancel={close}>
      <div class="dialog-body">
        <p class="dialog-text">{visible(deviceLine(d, self))}</p>
        <p class="dialog-text">Safety code</p>
        <p class="phone-code">{visible(d.safetyCode.join(" "))}</p>
        {!model.watchOnly && <DeviceActions d={d} done={done} />}
      </div>
      <DialogButtons>
        <Button label="Close" initialFocus onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

// ---- update and restart ----

function UpdateRow(): JSX.Element | null {
  const model = useModel();
  const sessions = useService(Sessions, (s) => s.sessions);
  const [status, setStatus] = useState<UpdateStatus | undefined>(undefined);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    let live = true;
    model.host.call("host.updateStatus", {}).then(
      (s) => live && setStatus(s),
      () => live && setStatus(undefined),
    );
    const off = model.host.on("host.update", (s) => setStatus(s));
    return () => {
      live = false;
      off();
    };
  }, []);
  const latest = status?.latest;
  if (status === undefined || !status.available || latest === undefined || latest === "") return null;
  const busy = status.phase !== "idle" && status.phase !== "";
  const version = versionText(latest);
  const all = sessions ?? [];
  const someBusy = all.some((s) => s.state === "working" || s.state === "starting" || s.state === "waiting");
  const install = (whenIdle: boolean) =>
    model.attempt(async () => {
      // only the version the host itself named as the latest
      setStatus(await model.host.call("host.install", { version: latest, whenIdle }));
      setAsking(false);
    });
  return (
    <>
      <button type="button" class="phone-card" disabled={busy} onClick={() => setAsking(true)}>
        <strong>Update and restart</strong>
        <span class="phone-row-line">{busy ? phaseText(status.phase) : `${version} available`}</span>
      </button>
      {asking && (
        <Dialog title={visible(`Update Quillmere on ${model.machine} to ${version} and restart?`)} onCancel={() => setAsking(false)}>
          <div class="dialog-body">
            <p class="dialog-text">{sessionsAtRisk(all, RESTART_TAIL)}</p>
          </div>
          <DialogButtons>
            <Button label="Update and restart" variant="primary" busyLabel="Updating..." onClick={() => install(false)} />
            {someBusy && <Button label="Wait until idle" onClick={() => install(true)} />}
            <Button label="Cancel" initialFocus onClick={() => setAsking(false)} />
          </DialogButtons>
        </Dialog>
      )}
    </>
  );
}

export function WhatsNewScreen(): JSX.Element {
  const { nav } = usePhone();
  return (
    <div class="phone-page">
      <WhatsNewView />
      <Button variant="link" label="Back to More" onClick={() => nav.close()} />
    </div>
  );
}
