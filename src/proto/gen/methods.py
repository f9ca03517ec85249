#!/usr/bin/env python3
"""Turns the method table (methods.tbl) into C++: the constant tables of methods
and events, the sorted name indexes, the per-method and per-event record types,
and a small program that prints the web client's TypeScript view of the same
table (proto.gen.ts).

Usage: methods.py TABLE OUTDIR

Writes OUTDIR/proto/methods_gen.hpp, methods_gen.cpp and records_ts_gen.cpp, each
only when its text changes, so a table edit that changes nothing rebuilds nothing.
"""

import os
import re
import sys

NAME = re.compile(r"^[a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)*$")
RECORD = re.compile(r"^[A-Z][A-Za-z0-9]*$")
HEADER = re.compile(r"^[a-z][a-z0-9_]*(/[a-z][a-z0-9_]*)*\.hpp$")
NAMESPACE = re.compile(r"^qm(::[a-z][a-z0-9_]*)+$")
NEEDS = ("watch", "owner")
FLAGS = ("-", "ordered", "inline", "ordered,inline")


class TableError(Exception):
    pass


class Table:
    def __init__(self):
        self.rows = []      # (name, need, params, result, ordered, ident, inline)
        self.events = []    # (name, data, ident)
        self.records = {}   # record name -> (header, namespace)
        self.headers = []   # headers in the order the table names them
        self.protocol = None  # (major, minor)


def parse(path):
    t = Table()
    seen, seen_ids, seen_records = {}, {}, {}
    seen_events, seen_event_ids = {}, {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            where = f"{path}:{n}"
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cells = line.split()
            if cells[0] == "records":
                if len(cells) < 4:
                    raise TableError(f"{where}: a records line is: records header namespace Record...")
                header, ns = cells[1], cells[2]
                if not HEADER.match(header):
                    raise TableError(f"{where}: bad header {header!r} (a path under src/, such as host/files/records.hpp)")
                if not NAMESPACE.match(ns):
                    raise TableError(f"{where}: bad namespace {ns!r} (such as qm::files)")
                for r in cells[3:]:
                    if not RECORD.match(r):
                        raise TableError(f"{where}: bad record name {r!r}")
                    if r in seen_records:
                        raise TableError(f"{where}: record {r} listed twice (first at line {seen_records[r]})")
                    seen_records[r] = n
                    t.records[r] = (header, ns)
                if header not in t.headers:
                    t.headers.append(header)
                continue
            if cells[0] == "protocol":
                if len(cells) != 3 or not all(c.isdigit() for c in cells[1:]):
                    raise TableError(f"{where}: the protocol line is: protocol major minor")
                if t.protocol is not None:
                    raise TableError(f"{where}: a second protocol line")
                t.protocol = (int(cells[1]), int(cells[2]))
                continue
            if cells[0] == "event":
                if len(cells) != 3:
                    raise TableError(f"{where}: an event line is: event name data")
                name, data = cells[1], cells[2]
                if not NAME.match(name):
                    raise TableError(f"{where}: bad event name {name!r}")
                if not RECORD.match(data):
                    raise TableError(f"{where}: bad record name {data!r}")
                if name in seen_events:
                    raise TableError(f"{where}: event {name} is already at line {seen_events[name]}")
                ident = name.replace(".", "_")
                if ident in seen_event_ids:
                    raise TableError(f"{where}: events {name} and {seen_event_ids[ident]} make the same C++ name")
                seen_events[name] = n
                seen_event_ids[ident] = name
                t.events.append((name, data, ident))
                continue
            if len(cells) != 5:
                raise TableError(f"{where}: a row is: name need params result flags")
            name, need, params, result, flags = cells
            if not NAME.match(name):
                raise TableError(f"{where}: bad method name {name!r}")
            if need not in NEEDS:
                raise TableError(f"{where}: need must be watch or owner, not {need!r}")
            for r in (params, result):
                if not RECORD.match(r):
                    raise TableError(f"{where}: bad record name {r!r}")
            if flags not in FLAGS:
                raise TableError(f"{where}: flags must be -, ordered or inline (or ordered,inline), not {flags!r}")
            if name in seen:
                raise TableError(f"{where}: {name} is already the row at line {seen[name]}")
            ident = name.replace(".", "_")
            if ident in seen_ids:
                raise TableError(f"{where}: {name} and {seen_ids[ident]} make the same C++ name")
            seen[name] = n
            seen_ids[ident] = name
            t.rows.append((name, need, params, result, flags.startswith("ordered"), ident, flags.endswith("inline")))
    if not t.rows:
        raise TableError(f"{path}: no rows")
    if t.protocol is None:
        raise TableError(f"{path}: no protocol line")
    return t


def cpp_name(t, r):
    return f"::{t.records[r][1]}::{r}" if r in t.records else "::qm::json::RawJSON"


def header(t):
    out = []
    w = out.append
    w("// Generated from methods.tbl by gen/methods.py; edit the table, not this file.")
    w("// Included by proto/methods.hpp, which documents the use.")
    w("#pragma once")
    w("")
    w("namespace qm::json {")
    w("struct RawJSON;")
    w("}")
    by_ns = {}
    for r, (_, ns) in t.records.items():
        by_ns.setdefault(ns, []).append(r)
    w("")
    w("// Records of the table that exist in C++, each defined in the header its")
    w("// records line names.")
    for ns in sorted(by_ns):
        w(f"namespace {ns} {{")
        for r in sorted(by_ns[ns]):
            w(f"struct {r};")
        w("}")
    w("")
    w("namespace qm::proto {")
    w("")
    w(f"// The protocol the hello speaks: the host accepts major {t.protocol[0]} and reports")
    w("// its feature level as the minor.")
    w(f"inline constexpr int ProtocolMajor = {t.protocol[0]};")
    w(f"inline constexpr int ProtocolMinor = {t.protocol[1]};")
    w("")
    w(f"inline constexpr std::size_t MethodCount = {len(t.rows)};")
    w(f"inline constexpr std::size_t EventCount = {len(t.events)};")
    w("")
    w("// One enumerator per row, in table order: the name with '.' as '_'.")
    w("enum class MethodID : std::uint16_t {")
    for row in t.rows:
        w(f"  {row[5]},")
    w("};")
    w("")
    w("inline constexpr std::array<Method, MethodCount> Methods{{")
    for name, need, params, result, ordered, _, inl in t.rows:
        w(f'    {{"{name}", wire::{need.capitalize()}, "{params}", "{result}", {"true" if ordered else "false"}, '
          f'{"true" if inl else "false"}}},')
    w("}};")
    w("")
    w("enum class EventID : std::uint16_t {")
    for ev in t.events:
        w(f"  {ev[2]},")
    w("};")
    w("")
    w("inline constexpr std::array<Event, EventCount> Events{{")
    for name, data, _ in t.events:
        w(f'    {{"{name}", "{data}"}},')
    w("}};")
    w("")
    w("namespace detail {")
    w("// Rows in the byte order of their names, for lookup by name.")
    order = sorted(range(len(t.rows)), key=lambda i: t.rows[i][0].encode())
    w("inline constexpr std::array<std::uint16_t, MethodCount> MethodsByName{")
    for k in range(0, len(order), 16):
        w("    " + ", ".join(str(i) for i in order[k:k + 16]) + ",")
    w("};")
    order = sorted(range(len(t.events)), key=lambda i: t.events[i][0].encode())
    w("inline constexpr std::array<std::uint16_t, EventCount> EventsByName{")
    for k in range(0, len(order), 16):
        w("    " + ", ".join(str(i) for i in order[k:k + 16]) + ",")
    w("};")
    w("}  // namespace detail")
    w("")
    w("// The C++ types of a row's records: the record itself where it exists, else")
    w("// json::RawJSON (the record's JSON passes through untouched).")
    w("template <MethodID> struct MethodTypes;")
    for name, need, params, result, ordered, ident, _ in t.rows:
        note = ""
        raw = [r for r in (params, result) if r not in t.records]
        if raw:
            note = "  // raw: " + ", ".join(dict.fromkeys(raw))
        w(f"template <> struct MethodTypes<MethodID::{ident}> {{ using Params = {cpp_name(t, params)}; "
          f"using Result = {cpp_name(t, result)}; }};{note}")
    w("")
    w("template <EventID> struct EventTypes;")
    for name, data, ident in t.events:
        note = "" if data in t.records else f"  // raw: {data}"
        w(f"template <> struct EventTypes<EventID::{ident}> {{ using Data = {cpp_name(t, data)}; }};{note}")
    w("")
    w("}  // namespace qm::proto")
    w("")
    return "\n".join(out)


def source(t):
    out = []
    w = out.append
    w("// Generated from methods.tbl by gen/methods.py; edit the table, not this file.")
    w('#include "proto/methods.hpp"')
    w("")
    w("namespace qm::proto {")
    w("namespace {")
    w("")
    w("template <class T, std::size_t N>")
    w("constexpr bool SortedAndUnique(const std::array<T, N>& rows, const std::array<std::uint16_t, N>& index) {")
    w("  for (std::size_t i = 1; i < N; ++i)")
    w("    if (!(rows[index[i - 1]].Name < rows[index[i]].Name)) return false;")
    w("  return true;")
    w("}")
    w("")
    w('static_assert(SortedAndUnique(Methods, detail::MethodsByName), "method names must be unique and the index sorted");')
    w('static_assert(SortedAndUnique(Events, detail::EventsByName), "event names must be unique and the index sorted");')
    w("")
    w("}  // namespace")
    w("")
    w("}  // namespace qm::proto")
    w("")
    return "\n".join(out)


def ts_program(t):
    """A program that prints proto.gen.ts: it sees each record through the same
    description (JsonFields) that its reader and writer use."""
    out = []
    w = out.append
    w("// Generated from methods.tbl by gen/methods.py; edit the table, not this file.")
    w("// Prints the web client's view of the method table (proto.gen.ts).")
    for h in t.headers:
        w(f'#include "{h}"')
    w('#include "proto/gen/tsview.hpp"')
    w("")
    w("int main(int argc, char** argv) {")
    w("  qm::proto::ts::View v;")
    w(f"  v.Protocol({t.protocol[0]}, {t.protocol[1]});")
    for r in sorted(t.records):
        w(f'  v.Listed<{cpp_name(t, r)}>("{r}");')
    raws = []
    for name, need, params, result, ordered, _, _ in t.rows:
        for r in (params, result):
            if r not in t.records and r not in raws:
                raws.append(r)
    for _, data, _ in t.events:
        if data not in t.records and data not in raws:
            raws.append(data)
    for r in sorted(raws):
        w(f'  v.Raw("{r}");')
    for name, need, params, result, ordered, _, _ in t.rows:
        w(f'  v.Method("{name}", "{need}", "{params}", "{result}", {"true" if ordered else "false"});')
    for name, data, _ in t.events:
        w(f'  v.Event("{name}", "{data}");')
    w("  return v.Main(argc, argv);")
    w("}")
    w("")
    return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        print("usage: methods.py TABLE OUTDIR", file=sys.stderr)
        return 2
    try:
        t = parse(argv[1])
        for r, (h, _) in t.records.items():
            full = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(argv[1]))), h)
            if not os.path.exists(full):
                raise TableError(f"{argv[1]}: {r}: no header {h} under src/")
    except (TableError, OSError) as e:
        print(f"methods.py: {e}", file=sys.stderr)
        return 1
    outdir = os.path.join(argv[2], "proto")
    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, "methods_gen.hpp"), header(t))
    write_if_changed(os.path.join(outdir, "methods_gen.cpp"), source(t))
    write_if_changed(os.path.join(outdir, "records_ts_gen.cpp"), ts_program(t))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
