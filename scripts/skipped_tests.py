#!/usr/bin/env python3
"""Lists the skipped tests of a ctest run, each with the reason it gave.

    scripts/skipped_tests.py JUNIT_FILE      (ctest --output-junit JUNIT_FILE)

GoogleTest prints "<file>:<line>: Skipped" and then the reason; a test that
skipped without one shows ctest's own word. With GITHUB_STEP_SUMMARY set the
list is also appended there as a table.
"""
import os
import sys
import xml.etree.ElementTree as ET


def reason(case):
    out = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(out):
        if line.endswith(": Skipped"):
            lines = []
            for more in out[i + 1:]:
                if more.startswith("[  SKIPPED ]") or more.startswith("["):
                    break
                lines.append(more.strip())
            return " ".join(l for l in lines if l) or "(no reason given)"
    skipped = case.find("skipped")
    return skipped.get("message", "") if skipped is not None else "(not run)"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
    skipped = [(c.get("name"), reason(c)) for c in cases
               if c.get("status") in ("notrun", "disabled") or c.find("skipped") is not None]
    print(f"{len(skipped)} skipped test(s)")
    for name, why in skipped:
        print(f"  {name}: {why}")
    summary = os.environ.get("GITHUB_STEP_SUMMARY")
    if summary:
        with open(summary, "a", encoding="utf-8") as f:
            f.write(f"### {len(skipped)} skipped test(s)\n\n| test | reason |\n|---|---|\n")
            for name, why in skipped:
                f.write(f"| `{name}` | {why.replace('|', '/')} |\n")


if __name__ == "__main__":
    main()
