// Grants of a remote Owner device: making a pairing link, verifying a device and
// raising one to Owner need the user's passkey and both of this device's
// identity signatures over one message that binds the machine, this device, the
// method, the device concerned and the role. A window at the machine needs none.
//
//   const grant = await grantFor(model, list, "devices.setRole", { id, role: "owner", fingerprint });
//   await model.host.call("devices.setRole", { id, role: "owner", fingerprint, grant });

import type { DeviceList, GrantProof } from "../proto.gen";
import type { Host } from "../link/host";
import { encodeKey, readKey } from "./usepush";

// Shared with the host and every device client; 21 bytes.
export const GRANT_LABEL = "quillmere/granting/v1";
export const PASSKEY_REFUSED = "The passkey did not confirm it, so nothing was changed";
const CHALLENGE_MS = 120e3;

// This device's keys, given by the software that carries the page to the host
// through the relay: the fingerprints (unpadded base64url) of the machine it
// paired with and of itself, and its ML-DSA-87 and Ed25519 signatures.
export interface DeviceIdentity {
  machine: string;
  device: string;
  sign(message: Uint8Array): Promise<{ mldsa: Uint8Array; ed25519: Uint8Array }>;
}

export type GrantedMethod = "devices.startPairing" | "devices.verify" | "devices.setRole";

export interface GrantTarget {
  id?: string;
  role?: string;
  // the fingerprint of the device concerned
  fingerprint?: string;
}

// The credentials part of the browser, as far as an assertion goes.
export interface PasskeyGetter {
  get(options: CredentialRequestOptions): Promise<Credential | null>;
}

const utf8 = new TextEncoder();

// Each field as its length in 4 bytes (big-endian) followed by its bytes.
export function grantMessage(fields: readonly Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(fields.reduce((n, f) => n + 4 + f.length, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const f of fields) {
    view.setUint32(at, f.length);
    out.set(f, at + 4);
    at += 4 + f.length;
  }
  return out;
}

function bytesOf(text: string, what: string): Uint8Array<ArrayBuffer> {
  const b = readKey(text);
  if (b === undefined) throw new Error(`This device cannot confirm it: ${what} is unreadable`);
  return new Uint8Array(b);
}

const asBytes = (b: ArrayBuffer | ArrayBufferView): Uint8Array => (b instanceof ArrayBuffer ? new Uint8Array(b) : new Uint8Array(b.buffer, b.byteOffset, b.byteLength));

// The proof for one call, or undefined when none is asked: a window at the
// machine, or a page that holds no identity of a device (the host then
// refuses, and says why). A refused or cancelled passkey fails with
// PASSKEY_REFUSED; the challenge is used up either way.
export async function grantFor(
  m: { host: Host; identity: DeviceIdentity | undefined },
  list: DeviceList | undefined,
  method: GrantedMethod,
  t: GrantTarget = {},
  credentials: PasskeyGetter | undefined = globalThis.navigator?.credentials,
): Promise<GrantProof | undefined> {
  if (list === undefined || list.self === "" || m.identity === undefined) return undefined;
  const id = m.identity;
  const c = await m.host.call("devices.grantChallenge", { method, id: t.id ?? "", role: t.role ?? "" });
  const message = grantMessage([
    utf8.encode(GRANT_LABEL),
    bytesOf(id.machine, "the machine's fingerprint"),
    bytesOf(id.device, "its own fingerprint"),
    utf8.encode(method),
    t.fingerprint === undefined ? new Uint8Array(0) : bytesOf(t.fingerprint, "the device's fingerprint"),
    utf8.encode(t.role ?? ""),
    bytesOf(c.nonce, "the host's challenge"),
  ]);
  const challenge = new Uint8Array(await crypto.subtle.digest("SHA-384", message));
  let got: Credential | null;
  try {
    if (credentials === undefined) throw new Error("no credentials");
    got = await credentials.get({
      publicKey: {
        challenge,
        allowCredentials: [{ type: "public-key", id: bytesOf(c.passkeyId, "its passkey") }],
        userVerification: "required",
        timeout: CHALLENGE_MS,
      },
    });
  } catch {
    throw new Error(PASSKEY_REFUSED);
  }
  const a = (got as PublicKeyCredential | null)?.response as AuthenticatorAssertionResponse | undefined;
  if (a === undefined || a.signature === undefined) throw new Error(PASSKEY_REFUSED);
  const signed = await id.sign(message);
  return {
    nonce: c.nonce,
    authenticatorData: encodeKey(asBytes(a.authenticatorData)),
    clientDataJSON: encodeKey(asBytes(a.clientDataJSON)),
    signature: encodeKey(asBytes(a.signature)),
    mldsaSignature: encodeKey(signed.mldsa),
    ed25519Signature: encodeKey(signed.ed25519),
  };
}
