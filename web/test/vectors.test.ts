// The vectors the host's tests read too: both sides must agree on every one.
import assert from "node:assert/strict";
import { test } from "node:test";
import { canonicalDigestOfText, canonicalJSON, canonicalTextOf, digestBytes, digestText } from "../src/link/canonical";
import { creditOf, decodeFrame, encodeFrame, windowFrame } from "../src/link/frame";
import { decodeUtf8, parseJSON } from "../src/link/json";
import { applyPatch, spliceArray } from "../src/link/patch";
import { sharedVectors } from "./helpers";

const vectors = sharedVectors();
if (vectors === undefined) throw new Error("tests/vectors/proto.json is missing");
const V = vectors as Record<string, any[]>;

function unhex(h: string): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(h.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(h.slice(2 * i, 2 * i + 2), 16);
  return out;
}
function hex(b: Uint8Array): string {
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}
function payloadOf(p: { hex: string; repeat: number }): Uint8Array {
  const one = unhex(p.hex);
  const out = new Uint8Array(one.length * p.repeat);
  for (let i = 0; i < p.repeat; i++) out.set(one, i * one.length);
  return out;
}
function errorText(fn: () => unknown): string | null {
  try {
    fn();
    return null;
  } catch (e) {
    return (e as Error).message;
  }
}

test("frames encode and decode as the vectors say", () => {
  assert.ok(V.frames!.length > 0);
  for (const v of V.frames!) {
    const payload = payloadOf(v.payload);
    const frame = { type: v.type, stream: v.stream, payload };
    assert.equal(errorText(() => encodeFrame(frame)), v.error, `encode: ${v.name}`);
    const msg = new Uint8Array(5 + payload.length);
    msg.set(unhex(v.header));
    msg.set(payload, 5);
    if (v.error === null) {
      assert.equal(hex(encodeFrame(frame).subarray(0, 5)), v.header, v.name);
      const d = decodeFrame(msg);
      assert.equal(d.type, v.type, v.name);
      assert.equal(d.stream, v.stream, v.name);
      assert.equal(d.payload.length, payload.length, v.name);
    } else {
      assert.equal(errorText(() => decodeFrame(msg)), v.error, `decode: ${v.name}`);
    }
  }
  for (const v of V.short!) assert.equal(errorText(() => decodeFrame(unhex(v.hex))), v.error, v.hex);
  for (const v of V.windows!) assert.equal(hex(encodeFrame(windowFrame(v.stream, v.count))), v.message);
  for (const v of V.credits!) assert.equal(creditOf({ type: v.type, stream: v.stream, payload: unhex(v.payload) }), v.credit);
});

test("digests of bytes", async () => {
  for (const v of V.digests!) assert.equal(await digestBytes(unhex(v.hex)), v.digest, v.hex);
});

test("canonical form and canonical digest of every input", async () => {
  for (const v of V.canonical!) {
    for (const input of v.inputs) {
      const text: string = input.text ?? decodeUtf8(unhex(input.hex));
      const label = `${v.name}: ${JSON.stringify(input)}`;
      if (v.error) {
        assert.throws(() => canonicalTextOf(text), label);
        continue;
      }
      assert.equal(canonicalTextOf(text), v.canonical, label);
      assert.equal(await canonicalDigestOfText(text), v.digest, label);
    }
  }
});

test("splices of arrays", () => {
  for (const v of V.splices!) {
    const got = spliceArray(v.old, v.splices);
    if (v.error) assert.equal(got, undefined, v.name);
    else assert.deepEqual(got, v.new, v.name);
  }
});

test("patches of answers and their checks", async () => {
  for (const v of V.patches!) {
    const patched = applyPatch(parseJSON(v.old), v.patch);
    if (v.error) {
      const fits = patched !== undefined && (await digestText(canonicalJSON(patched))) === v.patch.check;
      assert.equal(fits, false, v.name);
      continue;
    }
    assert.notEqual(patched, undefined, v.name);
    assert.equal(canonicalJSON(patched), v.new, v.name);
    assert.equal(await digestText(canonicalJSON(patched)), v.patch.check, v.name);
  }
});
