// The "Remote and account" page: remote access on and off, the relay
// connection and a pending e-mail verification, pairing a device, join codes
// for another desktop, the relay account's desktops, deleting the account and
// changing the relay. The host changes only through "remote.set" and the
// account calls, whose answers replace what the page shows; every text from the
// host or the relay is shown as text only.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Desktop, JoinCode, RemoteState } from "../proto.gen";
import { useModel } from "../app/context";
import { Banner } from "../ui/banner";
import { Button, OwnerButton } from "../ui/button";
import { useAccess } from "../ui/context";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { DeviceDialog, QRImage } from "./devices";
import { Row, Section, useWhyNot } from "./rows";
import "../theme/views.css";

export const VERIFY_EVERY_MS = 2000;

// Why no join code can be made, or undefined.
export function joinRule(s: RemoteState): string | undefined {
  if (!s.enabled) return "Turn remote access on first";
  if (s.account === undefined || s.account === null) return s.accountError ? "The relay did not answer" : "Not registered with the relay yet";
  if (!s.local) return "Make a join code on a desktop on the account";
  return undefined;
}

const asSentence = (t: string) => {
  const x = t.trim().replace(/\.$/, "");
  return x === "" ? x : `${x[0]!.toUpperCase()}${x.slice(1)}.`;
};

export function statusLine(s: RemoteState, machine: string): string {
  if (s.verify) return "Waiting for your email to be verified.";
  if (s.enabled) {
    if (s.connected) return "Connected to the relay.";
    return s.error ? `Not connected. ${asSentence(s.error)}` : "Not connected to the relay.";
  }
  return `Off: no device can reach ${machine} ${s.local ? "from outside" : "until someone turns it on there"}.`;
}

export function reachText(d: Desktop): string {
  if (d.online) return "Online";
  const t = Date.parse(d.lastSeen ?? "");
  return Number.isFinite(t) ? `Last seen ${new Date(t).toLocaleString()}` : "Not seen yet";
}

const timeOf = (at: string) => {
  const t = Date.parse(at);
  return Number.isFinite(t) ? new Date(t).toLocaleTimeString() : at;
};

export const confirmed = (typed: string) => typed.trim() === "delete";

export function RemotePage(): JSX.Element {
  const model = useModel();
  const why = useWhyNot();
  const machine = model.machine;
  const [state, setState] = useState<RemoteState | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [relay, setRelay] = useState("");
  const [join, setJoin] = useState("");
  const [invite, setInvite] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [reads, setReads] = useState(0);
  const [pairing, setPairing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const sw = useRef<HTMLButtonElement>(null);

  const take = (s: RemoteState) => {
    setState(s);
    setRelay(s.relay);
    setLoadError(undefined);
    setReads((n) => n + 1);
  };
  const read = async (quiet: boolean) => {
    try {
      take(await model.host.call("remote.get", {}));
    } catch (e) {
      if (!quiet) setLoadError(sentence(e, machine));
    }
  };
  useEffect(() => {
    void read(false);
    const focus = () => void read(true);
    window.addEventListener("focus", focus);
    return () => window.removeEventListener("focus", focus);
  }, []);
  // While a verification is pending, and only while the page is seen.
  const verifying = state?.verify !== undefined && state.verify !== null;
  useEffect(() => {
    if (!verifying) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      if (timer !== undefined || document.visibilityState !== "visible") return;
      void read(true);
      timer = setInterval(() => void read(true), VERIFY_EVERY_MS);
    };
    const stop = () => {
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
    };
    const seen = () => (document.visibilityState === "visible" ? start() : stop());
    start();
    document.addEventListener("visibilitychange", seen);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", seen);
    };
  }, [verifying]);

  const act = async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    if (busy) return undefined;
    setBusy(true);
    setError(undefined);
    try {
      return await work();
    } catch (e) {
      setError(sentence(e, machine));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  const setRemote = (on: boolean, newRelay?: string) =>
    act(async () => {
      const j = join.trim();
      const i = invite.trim();
      take(await model.host.call("remote.set", { enabled: on, ...(newRelay !== undefined ? { relay: newRelay } : {}), ...(on && j !== "" ? { join: j } : {}), ...(on && i !== "" ? { invite: i } : {}) }));
    });

  if (state === undefined)
    return (
      <div class="settings-page">
        {loadError === undefined ? (
          <p class="setting-intro" role="status">
            Loading...
          </p>
        ) : (
          <p class="setting-failure" role="alert">
            {visible(loadError)} <Button variant="link" label="Try again" onClick={() => void read(false)} />
          </p>
        )}
      </div>
    );

  const s = state;
  const local = s.local;
  const owner = !model.watchOnly;
  const switchWhy = why ?? (!s.enabled && !local ? `Only a window on ${machine} itself can do this` : undefined);
  const offWarning = `You are on one of them, so you will lose this connection. Only someone at ${machine} can turn it on again.`;
  const askOff = () =>
    model.openDialog({
      kind: "confirm",
      title: "Turn remote access off?",
      text: local ? "All remote devices disconnect." : `All remote devices disconnect. ${offWarning}`,
      action: "Turn off",
      danger: true,
      run: () => setRemote(false),
    });
  const trimmedRelay = relay.trim();
  const relayEdited = local && trimmedRelay !== s.relay;
  const fieldsOpen = local && !s.enabled;
  return (
    <div class="settings-page remote-page">
      {error !== undefined && (
        <Banner tone="error" title={error} />
      )}
      <Section title="Remote">
        <Row label="Remote access">
          {(ids) => (
            <span class="remote-switch">
              <button
                ref={sw}
                type="button"
                role="switch"
                id={ids.control}
                class="switch"
                aria-checked={s.enabled ? "true" : "false"}
                aria-labelledby={ids.label}
                aria-disabled={switchWhy !== undefined || busy ? "true" : undefined}
                aria-busy={busy ? "true" : undefined}
                title={switchWhy}
                onClick={() => {
                  if (switchWhy !== undefined || busy) return;
                  if (s.enabled) askOff();
                  else void setRemote(true);
                }}
              >
                <span class="switch-knob" />
              </button>
              {busy && <span class="setting-help">Saving...</span>}
            </span>
          )}
        </Row>
        <p class="remote-status" role="status" aria-live="polite">
          {visible(statusLine(s, machine))}
        </p>
        {!s.enabled && !verifying && s.error ? <p class="setting-failure">{visible(asSentence(s.error))}</p> : null}
        {s.enabled && owner && (
          <div class="setting-actions">
            <OwnerButton label="Pair a device" variant="primary" onClick={() => setPairing(true)} />
            <span class="setting-help">
              {"Shows a one-time code to scan with your phone's camera, which pairs it with this desktop."}
              {s.clientOrigin ? visible(` Paired devices open Quillmere at ${s.clientOrigin}`) : ""}
            </span>
          </div>
        )}
        {verifying && <Verification s={s} machine={machine} cancel={() => void setRemote(false)} busy={busy} why={why} />}
      </Section>
      <JoinRow s={s} why={why} />
      {fieldsOpen && (
        <div class="setting-form">
          <label class="field">
            <span class="field-label">Join code from another desktop (optional)</span>
            <input class="input" value={join} disabled={why !== undefined || busy} spellcheck={false} autoComplete="off" onInput={(e) => setJoin((e.target as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span class="field-label">Invite (optional)</span>
            <input class="input" value={invite} disabled={why !== undefined || busy} spellcheck={false} autoComplete="off" onInput={(e) => setInvite((e.target as HTMLInputElement).value)} />
          </label>
          <p class="setting-note">Used when you turn remote access on, if this desktop has no account yet. A join code adds it to the account that made the code.</p>
        </div>
      )}
      <Section title="Account">
        {s.accountError ? (
          <p class="setting-failure" role="alert">
            {visible(asSentence(s.accountError))} <Button variant="link" label="Try again" onClick={() => void read(false)} />
          </p>
        ) : s.account === undefined || s.account === null ? (
          <p class="setting-intro">Turn remote access on to register with the relay.</p>
        ) : (
          <>
            <Row label="Account">{() => <span>{s.account!.email !== "" ? visible(s.account!.email) : "No email address"}</span>}</Row>
            <DesktopList s={s} reads={reads} why={why} busy={busy} reread={() => void read(true)} />
            <Row label="Delete account">
              {() => <Button label="Delete account" variant="danger" disabledReason={why ?? (local ? undefined : "Delete the account from a desktop on the account")} onClick={() => setDeleting(true)} />}
            </Row>
          </>
        )}
      </Section>
      <Section title="Relay">
        <Row label="Relay" help={local ? "The server that connects your devices to this desktop. Change it only for a relay you host yourself: every device then pairs again." : `Only ${machine} itself can change it.`}>
          {(ids) => (
            <span class="remote-relay">
              <input id={ids.control} class="input" value={relay} disabled={why !== undefined || busy || !local} aria-describedby={ids.help} spellcheck={false} autoComplete="off" onInput={(e) => setRelay((e.target as HTMLInputElement).value)} />
              {relayEdited && (
                <>
                  <Button
                    label="Change relay..."
                    onClick={() =>
                      model.openDialog({
                        kind: "confirm",
                        title: "Change relay?",
                        text: "Every device has to pair again.",
                        action: "Change relay",
                        run: () => setRemote(true, trimmedRelay),
                      })
                    }
                  />
                  <Button variant="link" label={visible(`Keep ${s.relay}`)} onClick={() => setRelay(s.relay)} />
                </>
              )}
            </span>
          )}
        </Row>
      </Section>
      {pairing && <DeviceDialog kind="link" close={() => setPairing(false)} />}
      {deleting && s.account && (
        <DeleteAccount
          email={s.account.email}
          desktops={s.account.desktops}
          machine={machine}
          close={(done) => {
            setDeleting(false);
            if (!done) return;
            setTimeout(() => sw.current?.focus(), 0);
            void read(true);
          }}
        />
      )}
    </div>
  );
}

function Verification({ s, machine, cancel, busy, why }: { s: RemoteState; machine: string; cancel: () => void; busy: boolean; why: string | undefined }): JSX.Element {
  const v = s.verify!;
  return (
    <div class="remote-verify">
      <p class="setting-intro">This relay makes an account only for a verified email address.</p>
      <ol class="remote-steps">
        <li>
          Enter your email address on{" "}
          <a class="link" href={v.url} target="_blank" rel="noopener noreferrer">
            the relay's page
          </a>
          . Turning remote access on here opens it in your browser.
        </li>
        <li>Open the link the relay emails you.</li>
        <li>
          On the page that opens, enter the confirmation code <code>{visible(v.matchCode)}</code>.
        </li>
      </ol>
      <p class="setting-note">
        Or copy this address: <code>{visible(v.url)}</code>
      </p>
      <p class="setting-note">{visible(`The link expires at ${timeOf(v.expires)}. Your email address goes to the relay, not to ${machine}.`)}</p>
      <Button label="Cancel" busy={busy} disabledReason={why ?? (s.local ? undefined : `Only ${machine} itself can cancel`)} onClick={cancel} />
    </div>
  );
}

function JoinRow({ s, why }: { s: RemoteState; why: string | undefined }): JSX.Element {
  const model = useModel();
  const [code, setCode] = useState<JoinCode | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const rule = joinRule(s);
  return (
    <div class="remote-join">
      <Row label="Join code for another desktop" help="Puts another desktop on this account.">
        {() => (
          <Button
            label="Create code"
            busyLabel="Making..."
            disabledReason={why ?? rule}
            onClick={async () => {
              setError(undefined);
              try {
                setCode(await model.host.call("remote.joinCode", {}));
              } catch (e) {
                setError(sentence(e, model.machine));
              }
            }}
          />
        )}
      </Row>
      <FieldError text={error} />
      {code !== undefined && rule === undefined && (
        <div class="remote-code">
          <p role="status">{`Join code made. It works once, until ${timeOf(code.expiresAt)}.`}</p>
          <p>
            Join code <code>{visible(code.code)}</code>
            {`, which works once. Expires at ${timeOf(code.expiresAt)}.`}
          </p>
          <p>On the other desktop, run:</p>
          <pre class="remote-command">
            <code>{visible(`QUILLMERE_REMOTE_JOIN=${code.code} quillmere remote enable`)}</code>
          </pre>
          {code.qr.length > 0 && (
            <>
              <QRImage rows={code.qr} label="QR code of the join code" />
              <p class="setting-note">To carry the code to the other desktop, scan it with your phone.</p>
            </>
          )}
        </div>
      )}
    </div>
  );
}

function DesktopList({ s, reads, why, busy, reread }: { s: RemoteState; reads: number; why: string | undefined; busy: boolean; reread: () => void }): JSX.Element {
  const model = useModel();
  const machine = model.machine;
  const [list, setList] = useState<Desktop[] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [removing, setRemoving] = useState<Desktop | undefined>(undefined);
  const [tries, setTries] = useState(0);
  const ul = useRef<HTMLUListElement>(null);
  useEffect(() => {
    let live = true;
    model.host.call("remote.desktops", {}).then(
      (r) => {
        if (!live) return;
        setList(r.desktops);
        setError(undefined);
      },
      (e) => live && setError(sentence(e, machine)),
    );
    return () => {
      live = false;
    };
  }, [reads, tries]);
  if (list === undefined)
    return error !== undefined ? (
      <p class="setting-failure" role="alert">
        {visible(error)} <Button variant="link" label="Try again" onClick={() => setTries((n) => n + 1)} />
      </p>
    ) : (
      <p class="setting-intro" role="status">
        Loading...
      </p>
    );
  const nameOf = (d: Desktop) => (d.self ? machine : d.name);
  const remove = async (d: Desktop) => {
    const at = list.findIndex((x) => x.id === d.id);
    await model.host.call("remote.removeDesktop", { id: d.id });
    setList((l) => (l ?? []).filter((x) => x.id !== d.id));
    // The focus goes to the remove button of the next line, or the one before.
    setTimeout(() => {
      const buttons = ul.current?.querySelectorAll<HTMLButtonElement>("button.desktop-remove") ?? [];
      buttons[Math.min(at, buttons.length - 1)]?.focus();
    }, 0);
    reread();
  };
  return (
    <div class="remote-desktops">
      <h4 class="setting-subtitle">Desktops</h4>
      <FieldError text={error} />
      <ul class="desktop-list" aria-label="Desktops on the account" ref={ul}>
        {list.map((d) => (
          <li key={d.id} class="desktop-line">
            <strong>{visible(d.name)}</strong> <span class="muted">{d.self ? (s.local ? "This desktop" : "You are connected to this one") : visible(reachText(d))}</span>
            <Button
              small
              class="desktop-remove"
              label="Remove..."
              aria-label={visible(`Remove ${d.name}`)}
              disabledReason={why ?? (busy ? "Working..." : !d.self && !s.local ? "Remove other desktops from a desktop on the account" : undefined)}
              onClick={() => setRemoving(d)}
            />
          </li>
        ))}
      </ul>
      {removing !== undefined && (
        <RemoveDesktop
          d={removing}
          name={nameOf(removing)}
          local={s.local}
          close={() => setRemoving(undefined)}
          run={async () => {
            try {
              await remove(removing);
            } catch (e) {
              setError(sentence(e, machine));
            }
          }}
        />
      )}
    </div>
  );
}

function RemoveDesktop({ d, name, local, close, run }: { d: Desktop; name: string; local: boolean; close: () => void; run: () => Promise<void> }): JSX.Element {
  const [busy, setBusy] = useState(false);
  const text = d.self
    ? [`Remote access on ${name} turns off and its relay credential is deleted. Paired devices are kept.`, local ? "To join an account again, turn remote access on." : `You are connected through the relay, so this connection ends. Only someone at ${name} can turn remote access on again.`]
    : ["It can no longer be reached through the relay. The desktops and devices it added stay."];
  return (
    <Dialog title={visible(`Remove ${name} from the account?`)} onCancel={busy ? undefined : close}>
      <div class="dialog-body">
        {text.map((t) => (
          <p class="dialog-text">{visible(t)}</p>
        ))}
      </div>
      <DialogButtons>
        <Button
          label="Remove"
          variant="primary-danger"
          busy={busy}
          onClick={async () => {
            setBusy(true);
            close();
            await run();
          }}
        />
        <Button label="Cancel" initialFocus onClick={close} />
      </DialogButtons>
    </Dialog>
  );
}

function DeleteAccount({ email, desktops, machine, close }: { email: string; desktops: number; machine: string; close: (done: boolean) => void }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const count = desktops === 1 ? "1 desktop" : `${desktops} desktops`;
  const first = `${email !== "" ? `The relay account for ${visible(email)}` : "The relay account"} is deleted, with its ${count}, ${visible(machine)} included.`;
  const submit = async () => {
    if (!confirmed(typed) || busy) return;
    setBusy(true);
    setError(undefined);
    try {
      await model.host.call("remote.deleteAccount", { confirm: typed.trim() });
      close(true);
    } catch (e) {
      setError(sentence(e, machine));
      setBusy(false);
    }
  };
  return (
    <Dialog title="Delete the relay account?" onCancel={busy ? undefined : () => close(false)}>
      <form
        class="dialog-body"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p class="dialog-text">{first}</p>
        <p class="dialog-text">Remote access turns off on each of them, and no device can reach them through the relay until they join an account again. Paired devices are kept.</p>
        <p class="dialog-text">This cannot be undone.</p>
        <label class="field">
          <span class="field-label">Type delete to confirm</span>
          <input class="input" value={typed} spellcheck={false} autoComplete="off" disabled={access.readOnly} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        </label>
        <FieldError text={error} />
        <DialogButtons>
          <Button label="Delete account" variant="primary-danger" submit busy={busy} busyLabel="Deleting..." disabledReason={confirmed(typed) ? undefined : "Type delete first"} />
          <Button label="Cancel" initialFocus onClick={() => close(false)} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}
