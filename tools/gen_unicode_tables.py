#!/usr/bin/env python3
"""Writes src/unicode_tables.cc: the per-code-point Unicode data the print host
needs, as compact range tables, from the Unicode Character Database.

    python3 tools/gen_unicode_tables.py [--ucd DIR] [--out FILE]
    python3 tools/gen_unicode_tables.py --check FILE

DIR defaults to /usr/share/unicode (Debian package unicode-data) and must hold
version 15.0.0 of the database, the version the rest of the host was written
against. --check regenerates in memory and exits 1 when FILE differs, 77 (skipped)
when the database is not installed. Otherwise, 2 when the database cannot be
read or has another version. Standard library only.
"""

import argparse
import hashlib
import os
import re
import sys

EXPECTED_VERSION = "15.0.0"
PRINTABLE_CATEGORIES = ("L", "M", "N", "P", "S")  # first letter of the category
MAX_CODE_POINT = 0x10FFFF


class InputError(Exception):
    pass


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}") from e


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_version(ucd):
    """The database files carry their version in different places; check the
    ones we read, so a different release is refused rather than mixed in."""
    folding_head = read_lines(os.path.join(ucd, "CaseFolding.txt"))[0]
    want = f"# CaseFolding-{EXPECTED_VERSION}.txt"
    if folding_head.strip() != want:
        raise InputError(f"CaseFolding.txt starts with {folding_head!r}, expected {want!r}")
    readme = "\n".join(read_lines(os.path.join(ucd, "ReadMe.txt")))
    if f"for Version {EXPECTED_VERSION} of the Unicode Standard" not in readme:
        raise InputError(f"ReadMe.txt does not name Unicode version {EXPECTED_VERSION}")


def parse_unicode_data(path):
    """Returns (category, lower): the general category of every listed code
    point, ranges expanded, and the simple lower-case mappings."""
    category = {}
    lower = {}
    range_start = None
    for n, line in enumerate(read_lines(path), 1):
        fields = line.split(";")
        if len(fields) != 15:
            raise InputError(f"UnicodeData.txt:{n}: expected 15 fields")
        cp = int(fields[0], 16)
        name, gc = fields[1], fields[2]
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            if range_start is None:
                raise InputError(f"UnicodeData.txt:{n}: range end without start")
            for c in range(range_start, cp + 1):
                category[c] = gc
            range_start = None
        else:
            category[cp] = gc
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    if range_start is not None:
        raise InputError("UnicodeData.txt: range start without end")
    return category, lower


def parse_case_folding(path):
    """Simple case folding: the entries with status C (common) and S (simple)."""
    fold = {}
    for n, line in enumerate(read_lines(path), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(";")]
        if len(fields) < 3:
            raise InputError(f"CaseFolding.txt:{n}: expected code; status; mapping")
        if fields[1] not in ("C", "S"):
            continue
        mapping = fields[2].split()
        if len(mapping) != 1:
            raise InputError(f"CaseFolding.txt:{n}: status {fields[1]} maps to one code point")
        cp = int(fields[0], 16)
        if cp in fold:
            raise InputError(f"CaseFolding.txt:{n}: second C/S entry for {cp:04X}")
        fold[cp] = int(mapping[0], 16)
    return fold


def case_rows(mapping):
    """Packs {code point: target} into rows (first, last, delta, stride): every
    code point first, first + stride, ... last maps to itself + delta. Stride 2
    covers the alternating upper/lower pairs; it is used only where the code
    points skipped have no mapping, so rows never overlap."""
    deltas = {cp: to - cp for cp, to in mapping.items() if to != cp}
    cps = sorted(deltas)
    rows = []
    i = 0
    while i < len(cps):
        first = last = cps[i]
        delta = deltas[first]
        stride = 1
        j = i + 1
        if j < len(cps) and deltas[cps[j]] == delta and cps[j] - first in (1, 2):
            stride = cps[j] - first
            while (j < len(cps) and cps[j] - last == stride and deltas[cps[j]] == delta
                   and (stride == 1 or last + 1 not in deltas)):
                last = cps[j]
                j += 1
        rows.append((first, last, delta, stride))
        i = j
    return rows


def code_ranges(members):
    """Packs a set of code points into sorted, disjoint, non-adjacent ranges."""
    rows = []
    for cp in sorted(members):
        if rows and rows[-1][1] + 1 == cp:
            rows[-1][1] = cp
        else:
            rows.append([cp, cp])
    return [tuple(r) for r in rows]


def check_rows(rows, mapping):
    """Expands the rows again and compares them with the mapping they came from."""
    expanded = {}
    for first, last, delta, stride in rows:
        for cp in range(first, last + 1, stride):
            expanded[cp] = cp + delta
    wanted = {cp: to for cp, to in mapping.items() if to != cp}
    if expanded != wanted:
        raise AssertionError("case rows do not reproduce their mapping")


def render(ucd):
    check_version(ucd)
    data_path = os.path.join(ucd, "UnicodeData.txt")
    folding_path = os.path.join(ucd, "CaseFolding.txt")
    category, lower = parse_unicode_data(data_path)
    fold = parse_case_folding(folding_path)

    fold_rows = case_rows(fold)
    lower_rows = case_rows(lower)
    check_rows(fold_rows, fold)
    check_rows(lower_rows, lower)
    printable = code_ranges(cp for cp, gc in category.items() if gc[0] in PRINTABLE_CATEGORIES)

    out = []
    w = out.append
    w("// Generated by tools/gen_unicode_tables.py; do not edit. To regenerate, with")
    w("// Debian's unicode-data package installed:")
    w("//   python3 tools/gen_unicode_tables.py --ucd /usr/share/unicode --out src/unicode_tables.cc")
    w(f"// Unicode Character Database {EXPECTED_VERSION}:")
    w(f"//   UnicodeData.txt sha256 {digest(data_path)}")
    w(f"//   CaseFolding.txt sha256 {digest(folding_path)}")
    w('#include "unicode_tables.h"')
    w("")
    w("namespace tavrel::unicode {")
    w("")
    w(f'const char kUnicodeVersion[] = "{EXPECTED_VERSION}";')
    w("")
    w("namespace {")
    w("")

    def case_table(name, comment, rows):
        w(f"// {comment}: {len(rows)} rows.")
        w(f"constexpr CaseRange {name}[] = {{")
        for first, last, delta, stride in rows:
            w(f"    {{0x{first:05X}, 0x{last:05X}, {delta}, {stride}}},")
        w("};")
        w("")

    case_table("kSimpleFoldRows", "CaseFolding.txt, status C and S", fold_rows)
    case_table("kSimpleLowerRows", "UnicodeData.txt, simple lower-case mapping", lower_rows)
    w(f"// General category L, M, N, P or S: {len(printable)} ranges.")
    w("constexpr CodeRange kPrintableRows[] = {")
    for first, last in printable:
        w(f"    {{0x{first:05X}, 0x{last:05X}}},")
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("const std::span<const CaseRange> kSimpleFold(kSimpleFoldRows);")
    w("const std::span<const CaseRange> kSimpleLower(kSimpleLowerRows);")
    w("const std::span<const CodeRange> kPrintable(kPrintableRows);")
    w("")
    w("}  // namespace tavrel::unicode")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ucd", default="/usr/share/unicode", help="Unicode Character Database directory")
    parser.add_argument("--out", help="file to write (default: standard output)")
    parser.add_argument("--check", metavar="FILE", help="exit 1 when FILE is not what would be generated")
    args = parser.parse_args()
    if args.check and not os.path.exists(os.path.join(args.ucd, "CaseFolding.txt")):
        print(f"gen_unicode_tables: skipped: no CaseFolding.txt in {args.ucd} "
              "(Debian package unicode-data)", file=sys.stderr)
        return 77
    try:
        text = render(args.ucd)
    except InputError as e:
        print(f"gen_unicode_tables: {e}", file=sys.stderr)
        return 2
    if args.check:
        try:
            with open(args.check, encoding="utf-8") as f:
                current = f.read()
        except OSError as e:
            print(f"gen_unicode_tables: {args.check}: {e.strerror}", file=sys.stderr)
            return 1
        if current != text:
            print(f"gen_unicode_tables: {args.check} is not up to date; regenerate it", file=sys.stderr)
            return 1
        return 0
    if args.out:
        tmp = args.out + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, args.out)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
