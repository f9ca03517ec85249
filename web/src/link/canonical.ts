import { parseJSON } from "./json";

// The canonical JSON form and the answer digest, written the same way as the host
// writes them, so a result rebuilt from a patch can be checked against "check".

function compareCodePoints(a: string, b: string): number {
  // UTF-16 order differs from code point order once surrogates meet U+E000..U+FFFF.
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    const xs = x >= 0xd800 && x <= 0xdfff;
    const ys = y >= 0xd800 && y <= 0xdfff;
    if (xs !== ys) return xs ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

const SHORT_ESCAPES: Record<number, string> = {
  0x22: '\\"',
  0x5c: "\\\\",
  0x08: "\\b",
  0x0c: "\\f",
  0x0a: "\\n",
  0x0d: "\\r",
  0x09: "\\t",
};

export function canonicalString(s: string): string {
  let out = '"';
  let start = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    let rep: string | undefined;
    if (c < 0x20 || c === 0x22 || c === 0x5c) {
      rep = SHORT_ESCAPES[c] ?? "\\u00" + c.toString(16).padStart(2, "0");
    } else if (c === 0x2028 || c === 0x2029) {
      rep = "\\u" + c.toString(16);
    } else if (c >= 0xd800 && c <= 0xdbff) {
      const next = i + 1 < s.length ? s.charCodeAt(i + 1) : 0;
      if (next >= 0xdc00 && next <= 0xdfff) {
        i++;
        continue;
      }
      rep = "\ufffd"; // a lone surrogate is no valid UTF-8; the host writes U+FFFD
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      rep = "\ufffd";
    }
    if (rep !== undefined) {
      out += s.slice(start, i) + rep;
      start = i + 1;
    }
  }
  return out + s.slice(start) + '"';
}

function canonicalNumber(n: number): string {
  if (!Number.isFinite(n)) throw new RangeError("a number beyond a 64-bit float has no JSON text");
  if (Object.is(n, -0)) return "-0";
  // The ECMAScript number text is the shortest round trip, plain from 1e-6 up to
  // 1e21 and "1e+21" / "1.5e-7" outside: exactly the host's form.
  return String(n);
}

export function canonicalJSON(v: unknown): string {
  if (v === null || v === undefined) return "null";
  switch (typeof v) {
    case "string":
      return canonicalString(v);
    case "number":
      return canonicalNumber(v);
    case "boolean":
      return v ? "true" : "false";
    case "object": {
      if (Array.isArray(v)) return "[" + v.map(canonicalJSON).join(",") + "]";
      const o = v as Record<string, unknown>;
      const names = Object.keys(o).sort(compareCodePoints);
      return "{" + names.map((k) => canonicalString(k) + ":" + canonicalJSON(o[k])).join(",") + "}";
    }
    default:
      return "null";
  }
}

const utf8 = new TextEncoder();

function base64url(bytes: Uint8Array): string {
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// SHA-256 of the bytes, its first 16 bytes as unpadded base64url (22 characters).
export async function digestBytes(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return base64url(hash.subarray(0, 16));
}

export function digestText(text: string): Promise<string> {
  return digestBytes(utf8.encode(text));
}

export function canonicalDigest(v: unknown): Promise<string> {
  return digestText(canonicalJSON(v));
}

// The canonical form of a JSON text; throws when the text is not JSON.
export function canonicalTextOf(text: string): string {
  return canonicalJSON(parseJSON(text));
}

export function canonicalDigestOfText(text: string): Promise<string> {
  return digestText(canonicalTextOf(text));
}
