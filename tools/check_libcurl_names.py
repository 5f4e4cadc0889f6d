#!/usr/bin/env python3
"""Checks that docs/libcurl.md lists every libcurl name the product uses.

    tools/check_libcurl_names.py SOURCE_DIR

Every `curl_...(` call and every CURLOPT_, CURLINFO_ and CURLMOPT_ name in
the code of src/ (comments left out) must have a row in one of the document's tables ("| `NAME` | VERSION |").
A row whose version is newer than the floor (7.84.0, macOS 13.0's libcurl)
must name in its last column the older name used instead ("else `NAME`"),
itself listed at or below the floor. Exits 1, listing what is wrong.
"""
import pathlib
import re
import sys

FLOOR = (7, 84, 0)
ROW = re.compile(r"^\| `([A-Za-z0-9_]+)` \| ([0-9.]+) \|(.*)\|\s*$")
USED = re.compile(r"\b(curl_[a-z_]+)\s*\(|\b(CURL(?:OPT|INFO|MOPT)_[A-Z0-9_]+)\b")


def version(text):
    parts = [int(p) for p in text.split(".")]
    return tuple(parts + [0] * (3 - len(parts)))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1])
    rows = {}
    for line in (root / "docs/libcurl.md").read_text(encoding="utf-8").splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1)] = (version(m.group(2)), m.group(3))
    used = {}
    for path in sorted((root / "src").glob("*.[ch]*")):
        code = re.sub(r"//.*", "", path.read_text(encoding="utf-8"))
        for m in USED.finditer(code):
            used.setdefault(m.group(1) or m.group(2), path.name)
    problems = []
    for name, where in sorted(used.items()):
        if name not in rows:
            problems.append(f"{name} (in src/{where}) has no row in docs/libcurl.md")
            continue
        since, rest = rows[name]
        if since <= FLOOR:
            continue
        fallback = re.search(r"else `([A-Za-z0-9_]+)`", rest)
        if not fallback or rows.get(fallback.group(1), (FLOOR + (1,), ""))[0] > FLOOR:
            problems.append(f"{name} came after 7.84.0 and its row names no older name "
                            "used instead (\"else `NAME`\")")
    for p in problems:
        print(p)
    print(f"{len(used)} libcurl names used in src/, {len(rows)} listed, {len(problems)} problem(s)")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
