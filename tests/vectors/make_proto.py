#!/usr/bin/env python3
"""Writes proto.json, the shared vectors for the RPC frame, digests, the canonical
JSON form, splices and patches. The expected values come from this independent
implementation (Python standard library only), not from the code under test.

Run from anywhere: python3 tests/vectors/make_proto.py
"""
import base64
import decimal
import hashlib
import json
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- frames ----------------------------------------------------------------

LIMITS = {1: 1048576, 2: 65536, 3: 4, 4: 0, 5: 1048576}


def frame_error(t, stream, n):
    why = None
    if t == 1 and stream != 0:
        why = "control frames use stream 0"
    elif t < 1 or t > 5:
        why = "unknown type"
    elif t != 1 and stream == 0:
        why = "stream 0 carries only control frames"
    elif t == 3 and n != 4:
        why = "a window frame holds 4 bytes"
    elif n > LIMITS[t]:
        why = "payload too large"
    if why is None:
        return None
    return "proto: bad frame: type %d, stream %d, %d bytes: %s" % (t, stream, n, why)


def frame(name, t, stream, hexbytes="", repeat=1):
    n = len(hexbytes) // 2 * repeat
    return {
        "name": name,
        "type": t,
        "stream": stream,
        "payload": {"hex": hexbytes, "repeat": repeat},
        "header": "%02x%08x" % (t, stream),
        "error": frame_error(t, stream, n),
    }


FRAMES = [
    frame("end frame, empty", 4, 1),
    frame("data frame, empty", 2, 1),
    frame("control frame, empty", 1, 0),
    frame("control request", 1, 0, b'{"id":1,"method":"hello"}'.hex()),
    frame("control on stream 7, 2 MiB: stream rule comes first", 1, 7, "78", 2 * 1048576),
    frame("control on stream 1, empty", 1, 1),
    frame("type 0 on stream 0", 0, 0),
    frame("type 0 on stream 5", 0, 5, "00"),
    frame("type 6 on stream 1", 6, 1),
    frame("type 6 on stream 0", 6, 0),
    frame("type 255 on stream 9", 255, 9, "0102"),
    frame("data on stream 0, 17 bytes", 2, 0, "61", 17),
    frame("window on stream 0", 3, 0, "00000001"),
    frame("window on stream 0, 3 bytes: stream rule comes first", 3, 0, "000001"),
    frame("end on stream 0", 4, 0),
    frame("reset on stream 0", 5, 0, b'{}'.hex()),
    frame("window, 4 bytes", 3, 2, "00010000"),
    frame("window, 0 bytes", 3, 2),
    frame("window, 3 bytes", 3, 2, "000100"),
    frame("window, 5 bytes", 3, 2, "0001000000"),
    frame("end, 1 byte", 4, 2, "00"),
    frame("data, 65536 bytes", 2, 3, "78", 65536),
    frame("data, 65537 bytes", 2, 3, "78", 65537),
    frame("control, 1048576 bytes", 1, 0, "20", 1048576),
    frame("control, 1048577 bytes", 1, 0, "20", 1048577),
    frame("reset, 1048576 bytes", 5, 4, "20", 1048576),
    frame("reset, 1048577 bytes", 5, 4, "20", 1048577),
    frame("reset with an error", 5, 4, b'{"code":"internal","message":"x"}'.hex()),
    frame("largest stream id, data", 2, 4294967295, "ff"),
    frame("largest stream id, window", 3, 4294967295, "ffffffff"),
    frame("largest stream id, end", 4, 4294967295),
    frame("largest stream id, reset", 5, 4294967295, b'{}'.hex()),
    frame("largest stream id, control", 1, 4294967295),
]

SHORT = [
    {"hex": h, "error": "proto: bad frame: %d bytes is shorter than the header" % (len(h) // 2)}
    for h in ["", "01", "010000", "01000000", "04ffffffff"[:8]]
]

WINDOWS = [
    {"stream": s, "count": c, "message": "03%08x%08x" % (s, c)}
    for s, c in [(1, 0), (7, 65536), (4294967295, 4294967295), (258, 16909060)]
]

CREDITS = [
    {"type": 3, "stream": 1, "payload": p, "credit": c}
    for p, c in [("00000000", 0), ("00010000", 65536), ("ffffffff", 4294967295), ("01020304", 16909060),
                 ("", 0), ("000100", 0), ("0001000000", 0)]
]

# ---- digests ---------------------------------------------------------------


def digest(b):
    return base64.urlsafe_b64encode(hashlib.sha256(b).digest()[:16]).rstrip(b"=").decode()


DIGESTS = [{"hex": b.hex(), "digest": digest(b)} for b in [
    b"", b"a", b"hello", b'{"a":1}', bytes(range(256)), b"\xff" * 1000,
]]

# ---- canonical form --------------------------------------------------------


def seq_len(b, i):
    """Length of the valid UTF-8 sequence at b[i], or 0."""
    c = b[i]
    if c < 0x80:
        return 1
    n = len(b) - i
    cont = lambda k: i + k < len(b) and 0x80 <= b[i + k] <= 0xBF
    if 0xC2 <= c <= 0xDF:
        return 2 if cont(1) else 0
    if 0xE0 <= c <= 0xEF:
        if n < 3 or not (cont(1) and cont(2)):
            return 0
        if c == 0xE0 and b[i + 1] < 0xA0:
            return 0
        if c == 0xED and b[i + 1] > 0x9F:
            return 0
        return 3
    if 0xF0 <= c <= 0xF4:
        if n < 4 or not (cont(1) and cont(2) and cont(3)):
            return 0
        if c == 0xF0 and b[i + 1] < 0x90:
            return 0
        if c == 0xF4 and b[i + 1] > 0x8F:
            return 0
        return 4
    return 0


def decode_bytes(b):
    """UTF-8 with every byte that does not begin a valid sequence read as U+FFFD."""
    out, i = [], 0
    while i < len(b):
        n = seq_len(b, i)
        if n == 0:
            out.append("\ufffd")
            i += 1
        else:
            out.append(b[i:i + n].decode("utf-8"))
            i += n
    return "".join(out)


class NotJSON(Exception):
    pass


def no_constant(name):
    raise NotJSON(name)


def to_float(t):
    x = float(t)
    if math.isinf(x):
        raise NotJSON("number beyond a double: " + t)
    return x


def members(pairs):
    """An object: names with unpaired surrogates read as U+FFFD, the last of a
    repeated name wins."""
    out = {}
    for k, v in pairs:
        out[fix_surrogates(k)] = v
    return out


def parse(b):
    text = decode_bytes(b)
    if text[:1] == "\ufeff":
        raise NotJSON("BOM")
    try:
        v = json.loads(text, parse_int=to_float, parse_float=to_float, parse_constant=no_constant,
                       object_pairs_hook=members)
    except ValueError as e:
        raise NotJSON(str(e))
    return v


def fix_surrogates(s):
    return "".join("\ufffd" if 0xD800 <= ord(ch) <= 0xDFFF else ch for ch in s)


def es_number(x):
    if math.isinf(x) or math.isnan(x):
        raise NotJSON("number out of range")
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    sign = "-" if x < 0 else ""
    t = decimal.Decimal(repr(abs(x))).as_tuple()
    digits = "".join(map(str, t.digits)).rstrip("0") or "0"
    # value = 0.digits * 10^n
    n = len(t.digits) + t.exponent
    k = len(digits)
    if k <= n <= 21:
        return sign + digits + "0" * (n - k)
    if 0 < n <= 21:
        return sign + digits[:n] + "." + digits[n:]
    if -6 < n <= 0:
        return sign + "0." + "0" * (-n) + digits
    e = n - 1
    m = digits[0] + ("." + digits[1:] if k > 1 else "")
    return sign + m + "e" + ("+" if e >= 0 else "-") + str(abs(e))


ESC = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t",
       "\u2028": "\\u2028", "\u2029": "\\u2029"}


def es_string(s):
    out = ['"']
    for ch in fix_surrogates(s):
        if ch in ESC:
            out.append(ESC[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, float):
        return es_number(v)
    if isinstance(v, str):
        return es_string(v)
    if isinstance(v, list):
        return "[" + ",".join(canon(e) for e in v) + "]"
    keys = sorted(v, key=lambda k: k.encode("utf-8"))
    return "{" + ",".join(es_string(k) + ":" + canon(v[k]) for k in keys) + "}"


def canonical(b):
    return canon(parse(b))


def text_input(b):
    try:
        return {"text": b.decode("utf-8")}
    except UnicodeDecodeError:
        return {"hex": b.hex()}


def canon_case(name, *inputs):
    bs = [i.encode("utf-8") if isinstance(i, str) else i for i in inputs]
    outs = []
    for b in bs:
        try:
            outs.append(canonical(b))
        except NotJSON:
            outs.append(None)
    if len(set(outs)) != 1:
        raise SystemExit("inputs of %r disagree: %r" % (name, outs))
    case = {"name": name, "inputs": [text_input(b) for b in bs]}
    if outs[0] is None:
        case["error"] = True
    else:
        case["canonical"] = outs[0]
        case["digest"] = digest(outs[0].encode("utf-8"))
    return case


CANONICAL = [
    canon_case("members in another order, whitespace, 1.0 for 1",
               '{ "b" : 1.0,\n\t"a" : [ true , false , null ], "c": "x<y&z>" }',
               '{"a":[true,false,null],"b":1,"c":"x<y&z>"}'),
    canon_case("nested objects are sorted too", '{"z":{"y":1,"x":[{"b":2,"a":1}]},"a":0}'),
    canon_case("empty containers", ' { "a" : { } , "b" : [ ] } ', '{"b":[],"a":{}}'),
    canon_case("a repeated name keeps its last value", '{"a":1,"b":2,"a":3}', '{"b":2,"a":3}'),
    canon_case("names sort by UTF-8 bytes, not UTF-16 units", '{"\\ud83d\\ude00":1,"\uff61":2,"a":3,"B":4,"":5}'),
    canon_case("escaped names sort by their characters", '{"\\u0062":1,"a":2}', '{"b":1,"a":2}'),
    canon_case("top-level number", " 1 ", "1.0", "10e-1", "0.1e1"),
    canon_case("top-level string", '"s"', ' "\\u0073" '),
    canon_case("top-level null", "null", "\r\nnull\t"),
    canon_case("top-level true", "true"),
    canon_case("zero", "0", "0.0", "0e5", "0E-3"),
    canon_case("negative zero", "-0", "-0.0", "-0e1", "-1e-400"),
    canon_case("underflow reads as zero", "1e-400", "4e-325"),
    canon_case("smallest subnormal", "5e-324", "4.9406564584124654e-324"),
    canon_case("largest double", "1.7976931348623157e308", "1.7976931348623157E+308"),
    canon_case("1e21 is written with an exponent", "1e21", "1000000000000000000000"),
    canon_case("just below 1e21 is written plain", "999999999999999900000", "9.999999999999999e20"),
    canon_case("1e20", "1e20", "100000000000000000000"),
    canon_case("1e-6 is written plain", "1e-6", "0.000001", "0.0000010"),
    canon_case("1e-7 is written with an exponent", "1e-7", "0.0000001"),
    canon_case("1.5e-7", "1.5e-7", "15e-8", "0.00000015"),
    canon_case("1.23456", "123.456e-2", "1.23456"),
    canon_case("a fraction", "0.000001234", "1.234e-6"),
    canon_case("0.1 + 0.2", "0.30000000000000004"),
    canon_case("2^53 + 1 rounds", "9007199254740993", "9007199254740992"),
    canon_case("largest uint64 as a double", "18446744073709551615", "18446744073709552000"),
    canon_case("negative with an exponent", "-1.5E+2", "-150", "-150.000"),
    canon_case("fifteen digits", "123456789012345"),
    canon_case("fifteen digits, negative", "-123456789012345"),
    canon_case("sixteen digits", "1234567890123456"),
    canon_case("seventeen digits", "12345678901234567", "12345678901234568"),
    canon_case("large with an exponent", "1.5e300", "15e299"),
    canon_case("numbers inside containers", '[1.0,-0,1e21,1e-7,{"n":2.50}]'),
    canon_case("simple escapes", '"\\"\\\\\\/\\b\\f\\n\\r\\t"'),
    canon_case("other controls as lowercase \\u00xx", '"\\u0000\\u0001\\u001F\\u000b"', '"\\u0000\\u0001\\u001f\\u000B"'),
    canon_case("DEL stays", '"\\u007f"', '"\x7f"'),
    canon_case("<, > and & stay", '"<a href=\\"x\\">&amp;</a>"', '"\\u003ca href=\\"x\\"\\u003e\\u0026amp;\\u003c/a\\u003e"'),
    canon_case("U+2028 and U+2029 are escaped", '"a\u2028b\u2029c"', '"a\\u2028b\\u2029c"'),
    canon_case("other characters are written as they are", '"\\u00e9\\u00C9\\u4e2d\\ud83d\\ude00"', '"éÉ中😀"'),
    canon_case("an unpaired high surrogate", '"a\\ud800b"', '"a\ufffdb"'),
    canon_case("an unpaired low surrogate", '"\\udc00"', '"\\ufffd"'),
    canon_case("a high surrogate before a non-surrogate escape", '"\\ud800\\u0041"', '"\ufffdA"'),
    canon_case("two high surrogates then a low one", '"\\ud800\\ud800\\udc00"', '"\ufffd\U00010000"'),
    canon_case("surrogates in names", '{"\\ud800":1}', '{"\ufffd":1}'),
    canon_case("names equal after replacement: the last wins", '{"\\udfff":1,"\ufffd":2,"\\ud800":3}', '{"\ufffd":3}'),
    canon_case("a number beyond a double fails even when its name repeats", '{"a":1e400,"a":1}'),
    canon_case("invalid byte in a string", b'"a\xffb"', '"a\ufffdb"'),
    canon_case("truncated sequence: one U+FFFD per byte", b'"\xe2\x82"', '"\ufffd\ufffd"'),
    canon_case("overlong encoding", b'"\xc0\xaf"', '"\ufffd\ufffd"'),
    canon_case("encoded surrogate", b'"\xed\xa0\x80"', '"\ufffd\ufffd\ufffd"'),
    canon_case("beyond U+10FFFF", b'"\xf4\x90\x80\x80"', '"\ufffd\ufffd\ufffd\ufffd"'),
    canon_case("invalid byte before an escape", b'"\xe2\\u00ac"', '"\ufffd\u00ac"'),
    canon_case("invalid bytes in names sort after replacement", b'{"\xff":1,"\xef\xbf\xbc":2}'),
    canon_case("empty text", ""),
    canon_case("only whitespace", " \n"),
    canon_case("unclosed object", "{"),
    canon_case("unclosed array", "[1,2"),
    canon_case("trailing comma in an array", "[1,]"),
    canon_case("trailing comma in an object", '{"a":1,}'),
    canon_case("missing colon", '{"a" 1}'),
    canon_case("number as a name", "{1:2}"),
    canon_case("single quotes", "'a'"),
    canon_case("leading zero", "01"),
    canon_case("leading plus", "+1"),
    canon_case("bare point", "1."),
    canon_case("point first", ".5"),
    canon_case("exponent without digits", "1e", "1e+"),
    canon_case("minus alone", "-"),
    canon_case("NaN", "NaN"),
    canon_case("Infinity", "Infinity", "-Infinity"),
    canon_case("number beyond a double", "1e400", "-1e400"),
    canon_case("bad literal", "tru", "nul", "True"),
    canon_case("raw control character in a string", '"a\x01b"', '"a\nb"'),
    canon_case("unknown escape", '"\\x41"', '"\\U0041"'),
    canon_case("short \\u escape", '"\\u12"', '"\\u12g4"'),
    canon_case("unterminated string", '"abc', '"abc\\"'),
    canon_case("text after the value", "[1] 2", "{}{}", "1 2"),
    canon_case("byte order mark", b"\xef\xbb\xbf{}"),
    canon_case("invalid byte outside strings", b"[1,\xff]"),
]

# ---- splices and patches -----------------------------------------------------


def apply_splices(old, splices):
    new, read = [], 0
    for s in splices:
        at, d, ins = s["at"], s.get("del", 0), s.get("ins", [])
        if at < len(new) or at < 0 or d < 0:
            return None
        copy = at - len(new)
        if read + copy + d > len(old):
            return None
        new.extend(old[read:read + copy])
        read += copy + d
        new.extend(ins)
    new.extend(old[read:])
    return new


def splice_case(name, old, splices):
    new = apply_splices(old, splices)
    case = {"name": name, "old": old, "splices": splices}
    if new is None:
        case["error"] = True
    else:
        case["new"] = new
    return case


SPLICES = [
    splice_case("no splices", [1, 2, 3], []),
    splice_case("insert at the front", [1, 2], [{"at": 0, "ins": [0]}]),
    splice_case("append at the end", [1, 2], [{"at": 2, "ins": [3, 4]}]),
    splice_case("delete in the middle", [1, 2, 3, 4], [{"at": 1, "del": 2}]),
    splice_case("replace one", ["a", "b", "c"], [{"at": 1, "del": 1, "ins": ["B"]}]),
    splice_case("two edits", [1, 2, 3, 4, 5], [{"at": 0, "del": 1}, {"at": 2, "del": 1, "ins": [{"x": 1}, [9]]}]),
    splice_case("delete everything", [1, 2, 3], [{"at": 0, "del": 3}]),
    splice_case("into an empty array", [], [{"at": 0, "ins": [1, 2]}]),
    splice_case("at before what is built", [1, 2, 3], [{"at": 1, "ins": [7, 8]}, {"at": 2, "del": 1}]),
    splice_case("copy runs past the end", [1, 2], [{"at": 3}]),
    splice_case("delete runs past the end", [1, 2], [{"at": 1, "del": 2}]),
    splice_case("negative at", [1], [{"at": -1}]),
    splice_case("negative del", [1], [{"at": 0, "del": -1}]),
    splice_case("edits touching one another", [1, 2, 3], [{"at": 0, "del": 1, "ins": ["a"]}, {"at": 1, "del": 1, "ins": ["b"]}]),
    # Shapes the host makes: "at" counts the new array, after earlier deletions.
    splice_case("first dropped, one appended", ["a", "b", "c"], [{"at": 0, "del": 1}, {"at": 2, "ins": ["d"]}]),
    splice_case("last moved to the front", ["a", "b", "c"], [{"at": 0, "del": 2}, {"at": 1, "ins": ["a", "b"]}]),
]


def apply_patch(old_text, patch):
    try:
        old = parse(old_text.encode("utf-8"))
    except NotJSON:
        return None
    if not isinstance(old, dict):
        return None
    new = dict(old)
    for k, splices in patch.get("splice", {}).items():
        if not isinstance(new.get(k), list):
            return None
        arr = apply_splices(new[k], [{**s, "ins": [parse(json.dumps(e).encode()) for e in s.get("ins", [])]} for s in splices])
        if arr is None:
            return None
        new[k] = arr
    for k, v in patch.get("set", {}).items():
        new[k] = parse(json.dumps(v).encode())
    for k in patch.get("unset", []):
        new.pop(k, None)
    text = canon(new)
    if digest(text.encode("utf-8")) != patch["check"]:
        return None
    return text


def patch_case(name, old_text, patch, want_check_of=None):
    """want_check_of: the text whose canonical digest goes into "check" (default:
    the correctly patched answer)."""
    p = dict(patch)
    if "check" not in p:
        draft = dict(p, check="")
        # Compute the right check by patching without the check test.
        try:
            old = parse(old_text.encode("utf-8"))
            new = dict(old)
            ok = True
            for k, sp in p.get("splice", {}).items():
                r = apply_splices(new.get(k), sp) if isinstance(new.get(k), list) else None
                if r is None:
                    ok = False
                    break
                new[k] = [parse(json.dumps(e).encode()) for e in r]
            if ok:
                for k, v in p.get("set", {}).items():
                    new[k] = parse(json.dumps(v).encode())
                for k in p.get("unset", []):
                    new.pop(k, None)
                draft["check"] = digest(canon(new).encode("utf-8"))
        except (NotJSON, TypeError, AttributeError):
            pass
        p = draft
    if want_check_of is not None:
        p["check"] = digest(canonical(want_check_of.encode("utf-8")).encode("utf-8"))
    new = apply_patch(old_text, p)
    case = {"name": name, "old": old_text, "patch": p}
    if new is None:
        case["error"] = True
    else:
        case["new"] = new
    return case


PATCHES = [
    patch_case("set, unset and splice", '{"a": [1, 2, 3], "b": "x", "c": true}',
               {"splice": {"a": [{"at": 1, "del": 1, "ins": [20, 21]}]}, "set": {"b": "y", "d": {"z": 1.5}}, "unset": ["c"]}),
    patch_case("check only: nothing changed", '{ "b":1, "a":0 }', {}),
    patch_case("set a member to null", '{"a":1}', {"set": {"a": None}}),
    patch_case("splice a member that is not an array", '{"a":{"x":1}}', {"splice": {"a": [{"at": 0, "ins": [1]}]}}),
    patch_case("splice a missing member", '{"a":[]}', {"splice": {"b": [{"at": 0, "ins": [1]}]}}),
    patch_case("a splice that does not apply", '{"a":[1]}', {"splice": {"a": [{"at": 2}]}}),
    patch_case("wrong check", '{"a":1}', {"set": {"a": 2}}, want_check_of='{"a":1}'),
    patch_case("old answer not an object", "[1,2]", {"set": {"a": 2}}),
    patch_case("numbers compared by value", '{"n": 1.0, "list": [1.50]}', {"splice": {"list": [{"at": 1, "ins": [2e0]}]}}),
    patch_case("unset a member that is not there", '{"a":1}', {"unset": ["zz"]}),
]


def main():
    doc = {
        "about": [
            "Shared vectors for the RPC frame, answer digests, the canonical JSON form, splices and patches.",
            "Written by make_proto.py; every expected value comes from that independent implementation.",
            "Bytes are lowercase hex. A payload is its hex bytes repeated 'repeat' times.",
            "frames: Encode of {type, stream, payload} gives header + payload, or fails with 'error' (the whole error text);",
            "  Decode of header + payload gives the same frame, or the same error.",
            "short: Decode of the message 'hex' fails with 'error'.",
            "windows: Window(stream, count) encodes to 'message'. credits: Credit of a frame with that payload.",
            "digests: Digest of the bytes 'hex'.",
            "canonical: every input ('text' as UTF-8, or 'hex' bytes) has the canonical form 'canonical' and the",
            "  CanonicalDigest 'digest', or, with 'error': true, is not JSON and has none.",
            "  Invalid UTF-8: each byte that does not begin a valid sequence becomes one U+FFFD.",
            "splices: applying 'splices' to the array 'old' gives 'new', or is unusable ('error': true).",
            "patches: applying 'patch' to the answer text 'old' gives the canonical text 'new' whose CanonicalDigest",
            "  is the patch's check, or is unusable ('error': true: it does not apply or its check differs).",
        ],
        "frames": FRAMES,
        "short": SHORT,
        "windows": WINDOWS,
        "credits": CREDITS,
        "digests": DIGESTS,
        "canonical": CANONICAL,
        "splices": SPLICES,
        "patches": PATCHES,
    }
    with open(os.path.join(HERE, "proto.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
