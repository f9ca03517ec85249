// The Devices page and its dialogs: the paired devices with their role, who
// added them and when they were last seen; pairing a new device by a one-time
// link (with its QR code) that turns into the safety-code check as soon as the
// device answers; verifying, raising, lowering, confirming, renaming and
// revoking a device (with the devices it brought in); and pairing by e-mail.
// The same list opens as a dialog (`Devices`); the remote access page and the
// audit log open its dialogs. Every name and code from the host is shown as
// text only, with hidden characters made visible.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Device, DeviceList, PairingLink, RevokeResult } from "../proto.gen";
import type { DialogRecord } from "../app/state";
import { useModel, useStore } from "../app/context";
import { Banner } from "../ui/banner";
import { Button } from "../ui/button";
import { COPY_REFUSED, copyText } from "../ui/clipboard";
import { useClock } from "../ui/clock";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { useService, useServiceOf } from "../ui/service";
import { grantFor } from "./grants";
import { DeviceBook, addedByText, age, dependents, grantRule, qrRuns, shownName, timeLeft } from "./devicestate";
import { TableHead } from "./rows";
import "../theme/views.css";

export const REMOTE_OFF = "Remote access is off, so no device can pair or connect. Turn it on under Settings > Remote and account.";
const LOGGED = "This is logged. You can revoke the device in Devices.";

// ---- the QR image ----

export function QRImage({ rows, label, large }: { rows: readonly string[]; label: string; large?: boolean }): JSX.Element {
  const n = rows.length + 8;
  return (
    <svg class={`qr${large ? " is-large" : ""}`} viewBox={`0 0 ${n} ${n}`} role="img" aria-label={label} shape-rendering="crispEdges">
      <rect x={0} y={0} width={n} height={n} fill="#fff" />
      {qrRuns(rows).map((r) => (
        <rect x={r.x} y={r.y} width={r.w} height={1} fill="#000" />
      ))}
    </svg>
  );
}

// ---- the list ----

export interface Devices {
  list: DeviceList | undefined;
  error: string | undefined;
  owner: boolean;
  warning: Warning | undefined;
  revoked: (r: RevokeResult) => void;
  reload: () => Promise<void>;
}

export interface Warning {
  text: string;
  others: Device[];
}

const NOT_SAVED = " The list could not be saved yet. Quillmere keeps trying, and until it saves, these devices would return if Quillmere restarted.";

export function useDevices(): Devices {
  const book = useServiceOf(DeviceBook);
  const { list, error } = useService(DeviceBook, (s) => ({ list: s.list, error: s.error }));
  const conn = useStore((s) => s.conn);
  const [warning, setWarning] = useState<Warning | undefined>(undefined);
  const owner = conn.kind === "connected" && conn.hello.role === "owner";
  return {
    list,
    error,
    owner,
    warning,
    revoked: (r) =>
      setWarning((w) => {
        const gone = new Set(r.removed.map((d) => d.id));
        const others = [...(w?.others ?? []).filter((d) => !gone.has(d.id))];
        for (const d of r.others ?? []) if (!gone.has(d.id) && !others.some((o) => o.id === d.id)) others.push(d);
        return { text: r.warning + (r.notSaved === true ? NOT_SAVED : ""), others };
      }),
    reload: () => book.read(),
  };
}

// The dialogs a list opens, drawn beside it (a dialog of the list's own dialog
// stays open under them).
export type Open = (d: DeviceDialogProps) => void;

function useDialogs(): [Open, JSX.Element | null] {
  const [open, setOpen] = useState<(DeviceDialogProps & { n: number }) | undefined>(undefined);
  const n = useRef(0);
  const el = open === undefined ? null : <DeviceDialog key={open.n} {...open} close={() => setOpen(undefined)} />;
  return [(d) => setOpen({ ...d, n: ++n.current }), el];
}

function lastSeen(d: Device, now: number): { text: string; tip: string } {
  const t = Date.parse(d.lastSeen ?? "");
  const tip = Number.isFinite(t) ? new Date(t).toLocaleString() : "never";
  if (d.connected === true) return { text: "now", tip };
  return { text: Number.isFinite(t) ? age(t, now) : "never", tip };
}

// A row's button only opens a dialog: it is never busy, so it is drawn as
// plain markup (a list of 64 devices draws several hundred of them).
function Act({ label, name, variant = "secondary", open }: { label: string; name: string; variant?: "primary" | "secondary" | "danger"; open: () => void }): JSX.Element {
  return (
    <button type="button" class={`btn btn-${variant} btn-small`} aria-label={name} onClick={open}>
      {label}
    </button>
  );
}

// A device's buttons, for an owner's window.
export function DeviceActions({ d, open, revoked }: { d: Device; open: Open; revoked: (r: RevokeResult) => void }): JSX.Element {
  const name = shownName(d.name);
  const of = (what: string) => `${what} ${name}`;
  const dlg = (kind: DialogKind) => () => open({ kind, id: d.id, revoked });
  const byEmail = d.role !== "owner" && d.needsCode === true;
  return (
    <>
      {d.pending === true ? (
        <Act variant="primary" label="Verify" name={of("Verify")} open={dlg("verify")} />
      ) : d.role === "owner" ? (
        <Act label="Make Watch..." name={of("Make Watch")} open={dlg("lower")} />
      ) : (
        <Act label={byEmail ? "Compare codes, then make Owner..." : "Make Owner..."} name={of(byEmail ? "Compare codes, then make Owner" : "Make Owner")} open={dlg("owner")} />
      )}
      {d.pending !== true && byEmail && <Act label="Confirm..." name={of("Confirm")} open={dlg("confirm")} />}
      <Act label="Rename..." name={of("Rename")} open={dlg("rename")} />
      <Act variant="danger" label="Revoke..." name={of("Revoke")} open={dlg("revoke")} />
    </>
  );
}

export function AfterRevoke({ w, list, owner, open, revoked }: { w: Warning; list: DeviceList | undefined; owner: boolean; open: Open; revoked: (r: RevokeResult) => void }): JSX.Element {
  const listed = w.others.filter((d) => list === undefined || list.devices.some((x) => x.id === d.id));
  return (
    <Banner tone="warning" title={w.text}>
      {listed.length > 0 && (
        <>
          <p>These were added, verified or raised since then and are still listed:</p>
          <ul class="device-others">
            {listed.map((d) => (
              <li>
                <span>{visible(shownName(d.name))}</span>
                {owner && <Button small variant="danger" label="Revoke" aria-label={`Revoke ${shownName(d.name)}`} onClick={() => open({ kind: "revoke", id: d.id, revoked })} />}
              </li>
            ))}
          </ul>
        </>
      )}
    </Banner>
  );
}

function DeviceTable({ list, owner, open, revoked }: { list: DeviceList; owner: boolean; open: Open; revoked: (r: RevokeResult) => void }): JSX.Element {
  const now = useClock(true);
  // Scrolled sideways, not squeezed, in a narrow window; a region of its own
  // so the keyboard can scroll it too.
  return (
    <div class="device-table-box" role="region" aria-label="Paired devices" tabIndex={0}>
    <table class="setting-table device-table">
      <TableHead columns={["Device", "Role", "Verified", "Added by", "Last seen"]} actions />
      <tbody>
        {list.devices.map((d) => {
          const seen = lastSeen(d, now);
          const name = shownName(d.name);
          return (
            <tr key={d.id}>
              <td class="device-name">
                {visible(name)}
                {d.id === list.self && " (this device)"}
                {d.needsCode === true && " (added by email)"}
              </td>
              <td>{d.role === "owner" ? "Owner" : "Watch"}</td>
              <td>
                {d.pending === true ? (
                  "no"
                ) : (
                  <>
                    <span class="dot is-finished" aria-hidden="true" /> yes
                  </>
                )}
              </td>
              <td>{visible(addedByText(d.addedBy, list.devices))}</td>
              <td title={seen.tip}>{seen.text}</td>
              <td>
                <div class="setting-table-actions">
                  <Act label="Safety code" name={`Safety code of ${name}`} open={() => open({ kind: "code", id: d.id })} />
                  {owner && <DeviceActions d={d} open={open} revoked={revoked} />}
                </div>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
    </div>
  );
}

// What the page and the dialog share: the banner, the pair button, the e-mail
// switch, the warning and the table.
function DeviceListBody({ open }: { open: Open }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const dev = useDevices();
  const remote = useData((h) => h.call("remote.get", {}), [], { skip: access.watchOnly });
  const off = remote.value !== undefined && !remote.value.enabled;
  const list = dev.list;
  const machine = model.machine;
  // Read afresh when shown: the status bar may have kept the list a while.
  useEffect(() => void dev.reload(), []);
  const emailOn = list?.emailPairing ?? false;
  return (
    <div class="devices">
      {off && (
        <Banner tone="info" title={REMOTE_OFF} actions={<Button small label="Remote and account" onClick={() => model.openSettings("remote")} />} />
      )}
      <div class="setting-actions devices-pair">
        {dev.owner && <Button label="Pair a device" variant="primary" disabledReason={off ? REMOTE_OFF : undefined} onClick={() => open({ kind: "link" })} />}
        <span class="setting-help">
          {dev.owner && "Shows a one-time link. "}
          You can also run <code>quillmere remote pair</code>
          {visible(` on ${machine}.`)}
        </span>
      </div>
      {dev.error !== undefined && (
        <p class="setting-failure" role="alert">
          Cannot list the devices: {visible(dev.error)} <Button variant="link" label="Read again" onClick={() => void dev.reload()} />
        </p>
      )}
      <div class="setting-row">
        <div class="setting-text">
          <span class="setting-label" id="email-pairing-label">
            Allow pairing by email
          </span>
          <span class="setting-help" id="email-pairing-help">
            {visible(
              emailOn
                ? `A device can pair with ${machine} by a link emailed to the account's address. It joins as Watch. To confirm one, compare the safety code it shows with the one listed here.`
                : `Devices pair with ${machine} by the link from Pair a device or quillmere remote pair.`,
            )}
          </span>
        </div>
        <div class="setting-control">
          <EmailSwitch on={emailOn} owner={dev.owner} why={access.why} reload={dev.reload} />
        </div>
      </div>
      {dev.warning !== undefined && <AfterRevoke w={dev.warning} list={list} owner={dev.owner} open={open} revoked={dev.revoked} />}
      {list === undefined ? (
        dev.error === undefined && (
          <p class="setting-intro" role="status">
            Loading...
          </p>
        )
      ) : list.devices.length === 0 ? (
        <p class="setting-intro">No paired devices. Pair your phone to answer Claude and review changes from it.</p>
      ) : (
        <>
          <DeviceTable list={list} owner={dev.owner} open={open} revoked={dev.revoked} />
          {dev.owner && <p class="setting-note">Verifying a device or making it an Owner asks you to confirm.</p>}
        </>
      )}
    </div>
  );
}

function EmailSwitch({ on, owner, why, reload }: { on: boolean; owner: boolean; why: string | undefined; reload: () => Promise<void> }): JSX.Element {
  const model = useModel();
  const [busy, setBusy] = useState(false);
  const reason = !owner ? (why ?? "Only an Owner device can do this") : undefined;
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={on ? "true" : "false"}
      aria-labelledby="email-pairing-label"
      aria-describedby="email-pairing-help"
      aria-disabled={reason !== undefined || busy ? "true" : undefined}
      aria-busy={busy ? "true" : undefined}
      title={reason}
      onClick={async () => {
        if (reason !== undefined || busy) return;
        setBusy(true);
        await model.attempt(() => model.host.call("devices.setEmailPairing", { on: !on }));
        await reload();
        setBusy(false);
      }}
    >
      <span class="switch-knob" />
    </button>
  );
}

export function DevicesPage(): JSX.Element {
  const [open, dialog] = useDialogs();
  return (
    <div class="settings-page">
      <DeviceListBody open={open} />
      {dialog}
    </div>
  );
}

// The list in a wide dialog, from the status bar, the tool windows and the phone.
export function DevicesDialog({ close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const [open, dialog] = useDialogs();
  return (
    <>
      <Dialog title="Devices" wide onCancel={dialog === null ? close : undefined}>
        <div class="dialog-body">
          <DeviceListBody open={open} />
        </div>
        <DialogButtons>
          <Button label="Close" onClick={close} />
        </DialogButtons>
      </Dialog>
      {dialog}
    </>
  );
}

// ---- one device's dialogs ----

export type DialogKind = "link" | "verify" | "owner" | "revoke" | "lower" | "confirm" | "rename" | "code";

export interface DeviceDialogProps {
  kind: DialogKind;
  id?: string;
  // Recorded by the revoke dialog for the page's warning.
  revoked?: (r: RevokeResult) => void;
}

function SafetyCode({ d }: { d: Device | undefined }): JSX.Element {
  if (d === undefined || d.safetyCode.length === 0) return <p class="safety-code">Loading...</p>;
  return (
    <p class="safety-code" aria-label={`Safety code ${d.safetyCode.join(" ")}`}>
      {d.safetyCode.map((g) => (
        <span class="safety-group">{visible(g)}</span>
      ))}
    </p>
  );
}

function Tick({ on, set }: { on: boolean; set: (on: boolean) => void }): JSX.Element {
  return (
    <label class="check">
      <input type="checkbox" checked={on} onChange={(e) => set((e.target as HTMLInputElement).checked)} />
      The codes match
    </label>
  );
}

// One of a device's dialogs. The link, verify and owner kinds are one dialog
// that moves on: a link turns into the verify dialog of the device that pairs
// through it, a verification into the owner dialog of the same device.
export function DeviceDialog(p: DeviceDialogProps & { close: () => void }): JSX.Element {
  const model = useModel();
  const book = useServiceOf(DeviceBook);
  const list = useService(DeviceBook, (s) => s.list);
  const [kind, setKind] = useState<DialogKind>(p.kind);
  const [id, setId] = useState(p.id);
  const [compared, setCompared] = useState(false);
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [link, setLink] = useState<PairingLink | undefined>(undefined);
  const [copied, setCopied] = useState<string | undefined>(undefined);
  const [name, setName] = useState("");
  const seen = useRef<Set<string> | undefined>(undefined);
  const devices = list?.devices ?? [];
  const d = id === undefined ? undefined : devices.find((x) => x.id === id);
  const shown = shownName(d?.name ?? "");
  const machine = model.machine;

  useEffect(() => {
    void book.read();
    if (p.kind === "rename") setName(shown);
  }, []);
  // A link dialog watches the list: a device pending that was not at its first
  // reading is the one that opened the link.
  useEffect(() => {
    if (kind !== "link" || list === undefined) return;
    const pending = list.devices.filter((x) => x.pending === true);
    if (seen.current === undefined) {
      seen.current = new Set(pending.map((x) => x.id));
      return;
    }
    const fresh = pending.find((x) => !seen.current!.has(x.id));
    if (fresh !== undefined) {
      setId(fresh.id);
      setKind("verify");
      setTicked(false);
      setError(undefined);
    }
  }, [kind, list]);

  const close = () => {
    void book.read();
    p.close();
  };
  // One call at a time; a failure stays in the dialog.
  const act = async (which: string, work: () => Promise<unknown>, after: "close" | "stay" = "close") => {
    if (busy !== undefined) return;
    setBusy(which);
    setError(undefined);
    try {
      await work();
      setBusy(undefined);
      if (after === "close") close();
      else void book.read();
    } catch (e) {
      setError(sentence(e, machine));
      setBusy(undefined);
    }
  };
  const reason = (which: string) => (busy !== undefined && busy !== which ? "Working..." : undefined);
  const makeLink = () =>
    act(
      "link",
      async () => {
        const grant = await grantFor(model, list, "devices.startPairing");
        setLink(await model.host.call("devices.startPairing", grant === undefined ? {} : { grant }));
        setCopied(undefined);
      },
      "stay",
    );

  let title: string;
  let body: JSX.Element;
  let buttons: JSX.Element;
  const cancel = <Button label={kind === "code" || (kind === "link" && link !== undefined) ? "Close" : "Cancel"} initialFocus onClick={close} />;
  switch (kind) {
    case "link": {
      title = "Pair a new device?";
      body = link === undefined ? <p class="dialog-text">{visible(`A one-time link, and a QR code, for your phone or another computer to pair with ${machine}. The device then shows a safety code: when it matches the one shown here, the device is yours, and it can watch your sessions. You can make it an Owner.`)}</p> : <LinkView link={link} copied={copied} setCopied={setCopied} again={makeLink} busy={busy === "link"} />;
      buttons = (
        <>
          {link === undefined && <Button label="Make link" variant="primary" busy={busy === "link"} busyLabel="Granting..." onClick={makeLink} />}
          {cancel}
        </>
      );
      break;
    }
    case "verify": {
      title = `Verify "${shown}"?`;
      const code = d !== undefined && d.safetyCode.length > 0;
      body = (
        <>
          <p class="dialog-text">It will be able to watch.</p>
          <p class="dialog-text">That device must show this safety code:</p>
          <SafetyCode d={d} />
          <Tick on={ticked} set={setTicked} />
        </>
      );
      buttons = (
        <>
          <Button
            label="Verify"
            variant="primary"
            busy={busy === "verify"}
            busyLabel="Granting..."
            disabledReason={reason("verify") ?? grantRule(d, ticked)}
            onClick={() =>
              act(
                "verify",
                async () => {
                  const grant = await grantFor(model, list, "devices.verify", { id: d!.id, role: "watch", fingerprint: d!.fingerprint });
                  await model.host.call("devices.verify", { fingerprint: d!.fingerprint, yes: true, ...(grant === undefined ? {} : { grant }) });
                  setCompared(true);
                  setKind("owner");
                },
                "stay",
              )
            }
          />
          <Button
            label="It does not match"
            variant="danger"
            busy={busy === "refuse"}
            busyLabel="Refusing..."
            disabledReason={reason("refuse") ?? (code ? undefined : "No code yet")}
            onClick={() => act("refuse", () => model.host.call("devices.verify", { fingerprint: d!.fingerprint, yes: false }))}
          />
          {cancel}
        </>
      );
      break;
    }
    case "owner": {
      title = d?.needsCode === true ? "Compare codes, then make Owner" : `Make "${shown}" an Owner?`;
      body = (
        <>
          <p class="dialog-text">It will be able to type in terminals, run commands, change files and grant access to others.</p>
          {compared ? (
            <p class="dialog-text">You compared its safety code when you verified it.</p>
          ) : (
            <>
              <SafetyCode d={d} />
              <Tick on={ticked} set={setTicked} />
            </>
          )}
        </>
      );
      buttons = (
        <>
          <Button
            label="Grant access"
            variant="primary"
            busy={busy === "owner"}
            busyLabel="Granting..."
            disabledReason={reason("owner") ?? grantRule(d, compared || ticked)}
            onClick={() =>
              act("owner", async () => {
                const grant = await grantFor(model, list, "devices.setRole", { id: d!.id, role: "owner", fingerprint: d!.fingerprint });
                await model.host.call("devices.setRole", { id: d!.id, role: "owner", fingerprint: d!.fingerprint, ...(grant === undefined ? {} : { grant }) });
              })
            }
          />
          {cancel}
        </>
      );
      break;
    }
    case "revoke": {
      title = `Revoke "${shown}"?`;
      const deps = d === undefined ? [] : dependents(devices, d.id);
      const all = d === undefined ? [] : [d, ...deps];
      const self = list?.self ?? "";
      const byEmail = (list?.emailPairing ?? false) && all.some((x) => x.addedBy === "email");
      body = (
        <>
          <p class="dialog-text">
            It disconnects at once, and can come back only by pairing again.
            {deps.length > 0 && " These devices it added are revoked too:"}
          </p>
          {deps.length > 0 && (
            <ul class="device-others">
              {deps.map((x) => (
                <li>{visible(shownName(x.name))}</li>
              ))}
            </ul>
          )}
          {self !== "" && all.some((x) => x.id === self) && <p class="dialog-text">You will lose this connection.</p>}
          {byEmail && (
            <p class="dialog-note">
              It can pair again by email as Watch while email pairing is on. Turn it off to stop that.{" "}
              <Button small label="Turn off email pairing" busy={busy === "email"} busyLabel="Turning off..." disabledReason={reason("email")} onClick={() => act("email", () => model.host.call("devices.setEmailPairing", { on: false }), "stay")} />
            </p>
          )}
        </>
      );
      buttons = (
        <>
          <Button
            label="Revoke"
            variant="primary-danger"
            busy={busy === "revoke"}
            busyLabel="Revoking..."
            disabledReason={reason("revoke") ?? (d === undefined ? "This device is no longer listed" : undefined)}
            onClick={() =>
              act("revoke", async () => {
                const r = await model.host.call("devices.revoke", { id: d!.id });
                p.revoked?.(r);
              })
            }
          />
          {cancel}
        </>
      );
      break;
    }
    case "lower": {
      title = `Make "${shown}" a Watch device?`;
      body = (
        <>
          <p class="dialog-text">It disconnects and reconnects as a Watch device.</p>
          {d !== undefined && d.id === list?.self && <p class="dialog-text">This is the device you are using.</p>}
        </>
      );
      buttons = (
        <>
          <Button label="Make Watch" variant="primary-danger" busy={busy === "lower"} busyLabel="Changing..." disabledReason={reason("lower")} onClick={() => act("lower", () => model.host.call("devices.setRole", { id: d!.id, role: "watch" }))} />
          {cancel}
        </>
      );
      break;
    }
    case "confirm": {
      title = `Confirm "${shown}"?`;
      body = (
        <>
          <p class="dialog-text">It was added by email. That device must show this safety code:</p>
          <SafetyCode d={d} />
          <Tick on={ticked} set={setTicked} />
          <p class="dialog-note">It stays a Watch device. If the codes differ, revoke it.</p>
        </>
      );
      buttons = (
        <>
          <Button label="Confirm" variant="primary" busy={busy === "confirm"} busyLabel="Confirming..." disabledReason={reason("confirm") ?? (ticked ? undefined : "Tick the box first")} onClick={() => act("confirm", () => model.host.call("devices.confirm", { id: d!.id, fingerprint: d!.fingerprint }))} />
          {cancel}
        </>
      );
      break;
    }
    case "rename": {
      title = "Rename device";
      const blank = name.trim() === "";
      const submit = (e: Event) => {
        e.preventDefault();
        if (!blank) void act("rename", () => model.host.call("devices.rename", { id: d!.id, name: name.trim() }));
      };
      return (
        <Dialog title={title} onCancel={busy === undefined ? close : undefined}>
          <form class="dialog-body" onSubmit={submit}>
            <label class="field">
              <span class="field-label">Name</span>
              <input class="input" value={name} data-initial-focus="" maxLength={200} aria-invalid={error !== undefined ? "true" : undefined} aria-describedby={error !== undefined ? "device-rename-error" : undefined} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
            </label>
            <FieldError id="device-rename-error" text={error} />
            <DialogButtons>
              <Button label="Rename" variant="primary" submit busy={busy === "rename"} busyLabel="Renaming..." disabledReason={blank ? "Enter a name" : undefined} />
              <Button label="Cancel" onClick={close} />
            </DialogButtons>
          </form>
        </Dialog>
      );
    }
    default: {
      title = `Safety code for ${shown}`;
      body = <SafetyCode d={d} />;
      buttons = cancel;
    }
  }
  const granting = kind === "link" || kind === "verify" || kind === "owner";
  return (
    <Dialog title={visible(title)} onCancel={busy === undefined ? close : undefined} class="device-dialog">
      <div class="dialog-body">
        {body}
        {granting && <p class="dialog-note">{LOGGED}</p>}
        <FieldError text={error} />
      </div>
      <DialogButtons>{buttons}</DialogButtons>
    </Dialog>
  );
}

function LinkView({ link, copied, setCopied, again, busy }: { link: PairingLink; copied: string | undefined; setCopied: (s: string) => void; again: () => void; busy: boolean }): JSX.Element {
  const now = useClock(true, 1000);
  const left = timeLeft(Date.parse(link.expiresAt), now);
  return (
    <>
      {left !== undefined ? (
        <>
          {link.qr.length > 0 && <QRImage rows={link.qr} label="QR code of the pairing link" large />}
          <p class="dialog-text">Scan the code with your phone's camera, or open the link on a phone or laptop.</p>
          <p class="pair-url">
            <code>{visible(link.url)}</code>{" "}
            <Button
              small
              label={copied === "Copied" ? "Copied" : "Copy link"}
              onClick={async () => {
                try {
                  await copyText(link.url);
                  setCopied("Copied");
                } catch {
                  setCopied(COPY_REFUSED);
                }
              }}
            />
          </p>
          {copied === COPY_REFUSED && <p class="field-error">{COPY_REFUSED}</p>}
          <p class="dialog-text" aria-live="off">{`Works once. Expires in ${left}.`}</p>
          <p class="dialog-text">Once the device opens it, this moves on to checking its safety code.</p>
        </>
      ) : (
        <>
          <p class="dialog-text" role="status">
            This link has expired.
          </p>
          <Button label="New link" variant="primary" busy={busy} busyLabel="Granting..." onClick={again} />
        </>
      )}
      <p class="dialog-note">Anyone with this link can ask to pair, so send it only to your own device.</p>
    </>
  );
}

// The dialogs as the store's dialog records open them (the audit page, the
// status bar).
export function DeviceRecordDialog({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const r = record as DialogRecord & DeviceDialogProps;
  return <DeviceDialog kind={r.dialog as DialogKind} {...(r.id !== undefined ? { id: r.id } : {})} close={close} />;
}
