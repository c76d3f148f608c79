#!/usr/bin/env python3
"""One short summary of a test run from its JUnit XML reports (ctest's
--output-junit, pytest's --junitxml), for tests/run-all.sh:

    python3 tests/junit_summary.py [--tally FILE] REPORT.xml...

prints "N passed, N failed, N skipped" and, below it, each distinct reason a
test gave for skipping with how many gave it.  --tally appends the three
counts to FILE as one line "PASSED FAILED SKIPPED", for the run's total.
Exits 1 when a report holds a failure or an error, or names no test at all.
"""
import argparse
import collections
import sys
import xml.etree.ElementTree as ET


def skip_reason(case):
    """The reason a skipped test case gave, as plainly as its runner kept it."""
    skipped = case.find("skipped")
    message = (skipped.get("message") or "").strip() if skipped is not None else ""
    # ctest records only that the skip pattern matched; GoogleTest's own
    # output holds the reason, on the line after "file:line: Skipped".
    if message in ("", "SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE"):
        out = (case.findtext("system-out") or "").splitlines()
        for i, line in enumerate(out):
            if line.endswith(": Skipped") and i + 1 < len(out) and out[i + 1].strip():
                return out[i + 1].strip()
        return message or "no reason given"
    return message


def tally(paths):
    passed = failed = 0
    reasons = collections.Counter()
    for path in paths:
        for case in ET.parse(path).getroot().iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
            elif case.find("skipped") is not None or case.get("status") == "notrun":
                reasons[skip_reason(case)] += 1
            else:
                passed += 1
    return passed, failed, reasons


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tally")
    ap.add_argument("reports", nargs="+")
    args = ap.parse_args()
    passed, failed, reasons = tally(args.reports)
    skipped = sum(reasons.values())
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    for reason, n in reasons.most_common():
        print("  skipped %d: %s" % (n, reason))
    if args.tally:
        with open(args.tally, "a") as f:
            f.write("%d %d %d\n" % (passed, failed, skipped))
    return 1 if failed or passed + skipped == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
