#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Says why each test of the run that CTest has just finished was skipped.
CTest names the tests that it skipped, but shows what they printed only
with -V; this is its post-test command (CTestCustom.cmake, which
tests/CMakeLists.txt writes), run in the build tree, and reads what each
test printed off the run's log: the line after GoogleTest's
"file:line: Skipped", or a script's "NAME: skipped: REASON".

    usage: why_skipped.py      (in the build tree, after ctest)

It never fails the run: a log that it cannot find or read says nothing."""

import os
import re
import sys

sys.dont_write_bytecode = True
SOURCE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(SOURCE), "tools"))
from record_demo import junit  # noqa: E402

# CTest writes the log under a temporary name and gives it its own only
# once the post-test command has run.
LOGS = [os.path.join("Testing", "Temporary", name) for name in ("LastTest.log.tmp", "LastTest.log")]

# One test's part of the log: its name, what it printed, and how CTest
# judged it.
TEST = re.compile(r"^\d+/\d+ Test: (.+?)\n.*?^Output:\n-+\n(.*?)^<end of output>\n(.*?)(?=^\d+/\d+ "
                  r"Test(?:ing)?: |^End testing|\Z)", re.MULTILINE | re.DOTALL)


def skipped(log):
    """(test, reason) for each test of the log that printed why it was
    skipped and did not fail."""
    found = []
    for name, output, judged in TEST.findall(log):
        reason = junit.skip_reason(name, output)
        if reason is not None and not re.search(r"^Test Failed", judged, re.MULTILINE):
            found.append((name, reason or "(no reason given)"))
    return found


def main():
    for path in LOGS:
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                log = file.read()
            break
        except OSError:
            continue
    else:
        return
    found = skipped(log)
    if found:
        print("\nWhy each test that did not run was skipped:")
        for name, reason in found:
            print(f"\t{name}: {reason}")


main()
