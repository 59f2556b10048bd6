#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The hardening check's cfi check, on programs of its own: no build's
program carries control-flow marks yet, so nothing else shows that the
check finds them.  tests/cfi_fixture.c, linked without start files or a C
library, is built with the flag that marks (-fcf-protection,
-mbranch-protection=standard) and with the flag turned off; the check
must find the marks on the first and fail the second.

    usage: cfi_check.py COMPILER FLAG SCRATCH_DIR

Without pyelftools it exits 77, a skip, naming the Debian package to
install; under CI=true that is a failure."""

import os
import subprocess
import sys

sys.dont_write_bytecode = True
SOURCE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(SOURCE), "tools"))
from record_demo import packages  # noqa: E402

TEST = "cfi_check"
if len(sys.argv) != 4:
    sys.exit("usage: cfi_check.py COMPILER FLAG SCRATCH_DIR")
compiler, flag, scratch = sys.argv[1:]
try:
    from record_demo import binaries
except ImportError as error:
    packages.without_library(TEST, error)

os.makedirs(scratch, exist_ok=True)
# The flags' own way to turn them off: -fcf-protection=none,
# -mbranch-protection=none.
unmarking = flag.partition("=")[0] + "=none"
failures = []
for name, flags, marked in (("marked", [flag], True), ("unmarked", [unmarking], False)):
    program = os.path.join(scratch, name)
    built = subprocess.run([compiler, "-x", "c", *flags, "-nostdlib", "-static", "-o", program,
                            os.path.join(SOURCE, "cfi_fixture.c")],
                           capture_output=True, text=True, check=False)
    if built.returncode:
        sys.exit(f"{TEST}: {compiler} {' '.join(flags)} cannot build the fixture:\n"
                 f"{built.stderr}")
    elf = binaries.read_elf(program)
    if elf is None:
        sys.exit(f"{TEST}: {program} is not an ELF program")
    found = binaries.elf_protections(elf, ())["cfi"]
    if marked and found is not None:
        failures.append(f"{name} with {flag}, but the check says: {found}")
    elif not marked and found is None:
        failures.append(f"{name} with {unmarking}, but the check finds the marks on it")
    else:
        print(f"{TEST}: {program} ({' '.join(flags)}): {found or 'holds cfi'}")
for failure in failures:
    print(f"{TEST}: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
