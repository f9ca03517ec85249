#!/usr/bin/env python3
"""Turns the method table (methods.tbl) into C++: the constant table, the
sorted name index and the per-method record types.

Usage: methods.py TABLE OUTDIR

Writes OUTDIR/proto/methods_gen.hpp and OUTDIR/proto/methods_gen.cpp, each only
when its text changes, so a table edit that changes nothing rebuilds nothing.
"""

import os
import re
import sys

NAME = re.compile(r"^[a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)*$")
RECORD = re.compile(r"^[A-Z][A-Za-z0-9]*$")
NEEDS = ("watch", "owner")


class TableError(Exception):
    pass


def parse(path):
    rows, records = [], []
    seen, seen_ids, seen_records = {}, {}, {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            where = f"{path}:{n}"
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cells = line.split()
            if cells[0] == "records":
                for r in cells[1:]:
                    if not RECORD.match(r):
                        raise TableError(f"{where}: bad record name {r!r}")
                    if r in seen_records:
                        raise TableError(f"{where}: record {r} listed twice (first at line {seen_records[r]})")
                    seen_records[r] = n
                    records.append(r)
                continue
            if len(cells) != 4:
                raise TableError(f"{where}: a row is: name need params result")
            name, need, params, result = cells
            if not NAME.match(name):
                raise TableError(f"{where}: bad method name {name!r}")
            if need not in NEEDS:
                raise TableError(f"{where}: need must be watch or owner, not {need!r}")
            for r in (params, result):
                if not RECORD.match(r):
                    raise TableError(f"{where}: bad record name {r!r}")
            if name in seen:
                raise TableError(f"{where}: {name} is already the row at line {seen[name]}")
            ident = name.replace(".", "_")
            if ident in seen_ids:
                raise TableError(f"{where}: {name} and {seen_ids[ident]} make the same C++ name")
            seen[name] = n
            seen_ids[ident] = name
            rows.append((name, need, params, result, ident))
    if not rows:
        raise TableError(f"{path}: no rows")
    return rows, records


def header(rows, records):
    known = set(records)
    out = []
    w = out.append
    w("// Generated from methods.tbl by gen/methods.py; edit the table, not this file.")
    w("// Included by proto/methods.hpp, which documents the use.")
    w("#pragma once")
    w("")
    w("namespace qm::json {")
    w("struct RawJSON;")
    w("}")
    w("")
    w("namespace qm::proto {")
    w("")
    w("// Records of the table that exist in C++ (defined in their own headers).")
    for r in sorted(known):
        w(f"struct {r};")
    w("")
    w(f"inline constexpr std::size_t MethodCount = {len(rows)};")
    w("")
    w("// One enumerator per row, in table order: the name with '.' as '_'.")
    w("enum class MethodID : std::uint16_t {")
    for row in rows:
        w(f"  {row[4]},")
    w("};")
    w("")
    w("inline constexpr std::array<Method, MethodCount> Methods{{")
    for name, need, params, result, _ in rows:
        w(f'    {{"{name}", wire::{need.capitalize()}, "{params}", "{result}"}},')
    w("}};")
    w("")
    w("namespace detail {")
    w("// Rows in the byte order of their names, for lookup by name.")
    order = sorted(range(len(rows)), key=lambda i: rows[i][0].encode())
    w("inline constexpr std::array<std::uint16_t, MethodCount> MethodsByName{")
    for k in range(0, len(order), 16):
        w("    " + ", ".join(str(i) for i in order[k:k + 16]) + ",")
    w("};")
    w("}  // namespace detail")
    w("")
    w("// The C++ types of a row's records: the record itself where it exists, else")
    w("// json::RawJSON (the record's JSON passes through untouched).")
    w("template <MethodID> struct MethodTypes;")

    def cpp(r):
        return r if r in known else "json::RawJSON"

    for name, need, params, result, ident in rows:
        note = ""
        raw = [r for r in (params, result) if r not in known]
        if raw:
            note = "  // raw: " + ", ".join(dict.fromkeys(raw))
        w(f"template <> struct MethodTypes<MethodID::{ident}> {{ using Params = {cpp(params)}; "
          f"using Result = {cpp(result)}; }};{note}")
    w("")
    w("}  // namespace qm::proto")
    w("")
    return "\n".join(out)


def source(rows, records):
    out = []
    w = out.append
    w("// Generated from methods.tbl by gen/methods.py; edit the table, not this file.")
    w('#include "proto/methods.hpp"')
    w("")
    w("namespace qm::proto {")
    w("namespace {")
    w("")
    w("constexpr bool SortedAndUnique() {")
    w("  for (std::size_t i = 1; i < MethodCount; ++i)")
    w("    if (!(Methods[detail::MethodsByName[i - 1]].Name < Methods[detail::MethodsByName[i]].Name)) return false;")
    w("  return true;")
    w("}")
    w("")
    w('static_assert(SortedAndUnique(), "method names must be unique and the index sorted");')
    w("")
    w("}  // namespace")
    w("")
    w("}  // namespace qm::proto")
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
        rows, records = parse(argv[1])
    except (TableError, OSError) as e:
        print(f"methods.py: {e}", file=sys.stderr)
        return 1
    outdir = os.path.join(argv[2], "proto")
    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, "methods_gen.hpp"), header(rows, records))
    write_if_changed(os.path.join(outdir, "methods_gen.cpp"), source(rows, records))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
