// What stands above every view: the banners for host-wide conditions, the toast,
// the announcer's live region, the dialog of the store and the lost-connection
// dialog. The desk and the phone shell render <Overlays /> once.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { storeToken, tokenOfAddress } from "../link/token";
import { Banner } from "../ui/banner";
import { visible } from "../ui/escape";
import { Button, OwnerButton } from "../ui/button";
import { copyText, COPY_REFUSED } from "../ui/clipboard";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { DialogHost } from "../ui/dialogs";
import { quietLazy } from "../ui/lazy";
import { useModel, useStore } from "./context";

export const TOAST_MS = 8000;

const ToastCard = quietLazy(() => import("./toast"), (m) => m.ToastCard);
export const preloadToastCard = () => ToastCard.preload();

export function Overlays(): JSX.Element {
  return (
    <>
      <Announcer />
      <ToastView />
      <DialogHost />
      <LostConnection />
    </>
  );
}

// The polite live region of the page's announcer.
export function Announcer(): JSX.Element {
  const model = useModel();
  const [text, setText] = useState(model.announcer.current);
  useEffect(() => model.announcer.watch(setText), [model]);
  return (
    <div class="sr-only" role="status" aria-live="polite" data-announcer="">
      {text}
    </div>
  );
}

export function HostBanners(): JSX.Element | null {
  const model = useModel();
  const { diskFull, notices } = useStore((s) => ({ diskFull: s.diskFull, notices: s.stateNotices }));
  if (diskFull === undefined && notices.length === 0) return null;
  return (
    <div class="banners">
      {diskFull !== undefined && (
        <Banner tone="error" title="Quillmere cannot save">
          {visible(diskFull)}
        </Banner>
      )}
      {notices.map((n) => (
        <Banner
          key={n.path}
          tone="warning"
          title={n.message}
          actions={
            <>
              <OwnerButton small label="Show in folder" onClick={() => model.attempt(() => model.host.call("state.reveal", { path: n.path }))} />
              <OwnerButton
                small
                label="Dismiss"
                onClick={async () => {
                  if (await model.attempt(() => model.host.call("state.dismiss", { path: n.path })))
                    model.store.set((s) => ({ stateNotices: s.stateNotices.filter((x) => x.path !== n.path) }));
                }}
              />
            </>
          }
        >
          {visible(`The old file is kept at ${n.path}.`)}
        </Banner>
      ))}
    </div>
  );
}

// The toast: one at a time; plain ones close after 8 s unless pointed at or
// focused. Its card loads with the first one.
export function ToastView(): JSX.Element | null {
  const model = useModel();
  const { toast, phone } = useStore((s) => ({ toast: s.toast, phone: s.width === "phone" }));
  const [held, setHeld] = useState(false);
  const [spoken, setSpoken] = useState("");
  useEffect(() => {
    if (toast !== undefined) setSpoken(`${toast.title}. ${toast.text}`);
  }, [toast?.id]);
  useEffect(() => {
    if (toast === undefined || toast.action !== undefined || toast.sessionId !== undefined || held) return;
    const t = setTimeout(() => {
      if (model.store.get().toast === toast) model.store.set({ toast: undefined });
    }, TOAST_MS);
    return () => clearTimeout(t);
  }, [toast, held]);
  return (
    <>
      <div class="sr-only" role="status" aria-live="polite">
        {spoken}
      </div>
      {toast !== undefined && <ToastCard toast={toast} phone={phone} setHeld={setHeld} />}
    </>
  );
}

// Shown once the page has been connected and the link is neither connected nor outdated.
export function LostConnection(): JSX.Element | null {
  const model = useModel();
  const { conn, ever, quit } = useStore((s) => ({ conn: s.conn, ever: s.everConnected, quit: s.quit }));
  const [address, setAddress] = useState("");
  const [addressError, setAddressError] = useState<string | undefined>(undefined);
  const [wasUnauthorized, setWasUnauthorized] = useState(false);
  useEffect(() => {
    if (conn.kind === "unauthorized") setWasUnauthorized(true);
    if (conn.kind === "connected") setWasUnauthorized(false);
  }, [conn.kind]);
  if (!ever || conn.kind === "connected" || conn.kind === "outdated") return null;
  const machine = model.machine;
  const unsaved = model.buffers.unsaved();
  const unauthorized = conn.kind === "unauthorized" || (conn.kind === "connecting" && wasUnauthorized);
  const attempt = conn.kind === "disconnected" || conn.kind === "connecting" ? conn.attempt : 0;
  let text: string;
  if (unauthorized) {
    text =
      "Quillmere was restarted on that machine, so this window's access token no longer works. Paste the new address it printed, or run quillmere there with no command to open a new window.";
  } else {
    const first = quit
      ? model.bridge !== undefined
        ? "Quillmere was quit. To use it again, close this window and open Quillmere. Its sessions start again with it."
        : `Quillmere was quit on ${machine}. To use it again, run quillmere serve on ${machine} and open the address it prints. Its sessions start again with it.`
      : "Your sessions are still running there.";
    text = `${first} Reconnecting${attempt > 0 ? `, attempt ${attempt}` : ""}.`;
  }
  const connect = (e: Event) => {
    e.preventDefault();
    const token = tokenOfAddress(address, location.origin);
    if (token === undefined) {
      setAddressError(`Paste the full address, starting ${location.origin}/. If the address has changed, copy your unsaved text first.`);
      return;
    }
    setAddressError(undefined);
    storeToken(sessionStorage, token);
    model.link.retryNow();
  };
  const copyUnsaved = async () => {
    const all = unsaved.map((b) => `==> ${b.path} <==\n${b.text}`).join("\n\n");
    try {
      await copyText(all);
      model.announcer.announce("Copied.");
    } catch {
      model.announcer.announce(COPY_REFUSED);
    }
  };
  return (
    <Dialog title={visible(`Lost connection to ${machine}`)} describedBy="lost-text">
      <div class="dialog-body">
        <p id="lost-text" class="dialog-text">
          {visible(text)}
        </p>
        {unsaved.length > 0 && (
          <p class="dialog-text">
            <strong>{`This window holds unsaved changes in ${unsaved.length} file${unsaved.length === 1 ? "" : "s"}. Don't close it.`}</strong>
          </p>
        )}
        {unauthorized && (
          <form onSubmit={connect}>
            <label class="field">
              <span class="field-label">New address</span>
              <input
                class="input"
                value={address}
                autoComplete="off"
                spellcheck={false}
                aria-invalid={addressError !== undefined ? "true" : undefined}
                aria-describedby={addressError !== undefined ? "address-error" : undefined}
                onInput={(e) => setAddress((e.target as HTMLInputElement).value)}
              />
            </label>
            <FieldError id="address-error" text={addressError} />
            <DialogButtons>
              <Button label="Connect" variant="primary" submit />
              {unsaved.length > 0 && <Button label="Copy unsaved text" onClick={copyUnsaved} />}
            </DialogButtons>
          </form>
        )}
      </div>
      {!unauthorized && (
        <DialogButtons>
          <Button
            label="Try again"
            variant="primary"
            busy={conn.kind === "connecting"}
            busyLabel="Trying again..."
            onClick={() => model.link.retryNow()}
          />
          {unsaved.length > 0 && <Button label="Copy unsaved text" onClick={copyUnsaved} />}
        </DialogButtons>
      )}
    </Dialog>
  );
}
