// Reading JSON text the way the host reads it, for the canonical form of a text:
// invalid UTF-8 and unpaired surrogate escapes become U+FFFD, a repeated member
// name keeps its last value, and a number beyond a 64-bit float is an error.

const fatal = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

// UTF-8 bytes as text; each byte that does not begin a valid sequence becomes one
// U+FFFD (not one per maximal subpart, as the web's decoder does).
export function decodeUtf8(b: Uint8Array): string {
  try {
    return fatal.decode(b);
  } catch {
    // fall through to the byte-by-byte form
  }
  let out = "";
  let i = 0;
  const cont = (k: number, lo = 0x80, hi = 0xbf) => k < b.length && b[k]! >= lo && b[k]! <= hi;
  while (i < b.length) {
    const c = b[i]!;
    let n = 0;
    let cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if (c >= 0xc2 && c <= 0xdf && cont(i + 1)) {
      n = 2;
      cp = ((c & 0x1f) << 6) | (b[i + 1]! & 0x3f);
    } else if (c >= 0xe0 && c <= 0xef) {
      const lo = c === 0xe0 ? 0xa0 : 0x80;
      const hi = c === 0xed ? 0x9f : 0xbf;
      if (cont(i + 1, lo, hi) && cont(i + 2)) {
        n = 3;
        cp = ((c & 0x0f) << 12) | ((b[i + 1]! & 0x3f) << 6) | (b[i + 2]! & 0x3f);
      }
    } else if (c >= 0xf0 && c <= 0xf4) {
      const lo = c === 0xf0 ? 0x90 : 0x80;
      const hi = c === 0xf4 ? 0x8f : 0xbf;
      if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) {
        n = 4;
        cp = ((c & 0x07) << 18) | ((b[i + 1]! & 0x3f) << 12) | ((b[i + 2]! & 0x3f) << 6) | (b[i + 3]! & 0x3f);
      }
    }
    if (n === 0) {
      out += "\ufffd";
      i++;
    } else {
      out += String.fromCodePoint(cp);
      i += n;
    }
  }
  return out;
}

export class JSONSyntaxError extends Error {
  override name = "JSONSyntaxError";
}

const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;

export function parseJSON(text: string): unknown {
  let i = 0;
  const fail = (what: string): never => {
    throw new JSONSyntaxError(`${what} at offset ${i}`);
  };
  const space = () => {
    while (i < text.length) {
      const c = text.charCodeAt(i);
      if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) break;
      i++;
    }
  };
  const hex4 = (): number => {
    const h = text.slice(i, i + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(h)) fail("bad \\u escape");
    i += 4;
    return parseInt(h, 16);
  };
  const string = (): string => {
    i++; // the opening quote
    let out = "";
    for (;;) {
      if (i >= text.length) fail("unterminated string");
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        i++;
        return out;
      }
      if (c < 0x20) fail("control character in a string");
      if (c !== 0x5c) {
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
          const d = text.charCodeAt(i + 1);
          if (d >= 0xdc00 && d <= 0xdfff) {
            out += text.slice(i, i + 2);
            i += 2;
            continue;
          }
        }
        out += c >= 0xd800 && c <= 0xdfff ? "\ufffd" : text[i];
        i++;
        continue;
      }
      i++;
      const e = text[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case "\\":
          out += "\\";
          break;
        case "/":
          out += "/";
          break;
        case "b":
          out += "\b";
          break;
        case "f":
          out += "\f";
          break;
        case "n":
          out += "\n";
          break;
        case "r":
          out += "\r";
          break;
        case "t":
          out += "\t";
          break;
        case "u": {
          const u = hex4();
          if (u >= 0xd800 && u <= 0xdbff) {
            // A pair only when a low surrogate escape follows at once.
            if (text.startsWith("\\u", i)) {
              const save = i;
              i += 2;
              const v = hex4();
              if (v >= 0xdc00 && v <= 0xdfff) {
                out += String.fromCharCode(u, v);
                break;
              }
              i = save;
            }
            out += "\ufffd";
          } else if (u >= 0xdc00 && u <= 0xdfff) {
            out += "\ufffd";
          } else {
            out += String.fromCharCode(u);
          }
          break;
        }
        default:
          fail("unknown escape");
      }
    }
  };
  const value = (): unknown => {
    space();
    const c = text[i];
    if (c === "{") {
      i++;
      const o = Object.create(null) as Record<string, unknown>;
      space();
      if (text[i] === "}") {
        i++;
        return o;
      }
      for (;;) {
        space();
        if (text[i] !== '"') fail("expected a member name");
        const name = string();
        space();
        if (text[i] !== ":") fail("expected ':'");
        i++;
        o[name] = value();
        space();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "}") {
          i++;
          return o;
        }
        fail("expected ',' or '}'");
      }
    }
    if (c === "[") {
      i++;
      const a: unknown[] = [];
      space();
      if (text[i] === "]") {
        i++;
        return a;
      }
      for (;;) {
        a.push(value());
        space();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "]") {
          i++;
          return a;
        }
        fail("expected ',' or ']'");
      }
    }
    if (c === '"') return string();
    for (const [word, v] of [
      ["true", true],
      ["false", false],
      ["null", null],
    ] as const) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return v;
      }
    }
    NUMBER.lastIndex = i;
    const m = NUMBER.exec(text);
    if (m === null || m[0] === "" || m[0] === "-") fail("invalid value");
    i += m![0].length;
    const n = Number(m![0]);
    if (!Number.isFinite(n)) fail("number out of range");
    return n;
  };
  const v = value();
  space();
  if (i !== text.length) fail("text after the value");
  return v;
}
