#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The sandbox in which the release check runs every program of a
release (tools/record_demo/sandbox.py), tried where a check's scratch
may lie: below a directory that only root may pass through, as mktemp -d
makes one.  The program must run as nobody, read what it is given, write
only what it is given as writable, reach nothing else of that directory,
and leave nothing in the machine's /tmp.

    usage: sandbox_check.py SCRATCH_DIR

It needs root, as the release check does: unshare makes the sandbox.
CI runs it before the check."""

import os
import shutil
import subprocess
import sys
import uuid

sys.dont_write_bytecode = True
SOURCE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(SOURCE), "tools"))
from record_demo import sandbox  # noqa: E402

if len(sys.argv) != 2:
    sys.exit("usage: sandbox_check.py SCRATCH_DIR")
if os.geteuid() != 0:
    sys.exit("sandbox_check: the sandbox is made with unshare, which needs root")

scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
closed = os.path.join(scratch, "closed")
given, writable, hidden = (os.path.join(closed, name) for name in ("given", "writable", "hidden"))
for directory in (given, writable, hidden):
    os.makedirs(directory)
os.chmod(closed, 0o700)
for directory, text in ((given, "given"), (hidden, "hidden")):
    with open(os.path.join(directory, "file"), "w", encoding="utf-8") as file:
        file.write(text)
sandbox.prepare(writable)
mark = f"/tmp/sandbox-check-{uuid.uuid4().hex}"

# Each case: a shell command run in the sandbox, and what it must print.
CASES = [
    ("id -u", str(sandbox.NOBODY)),
    (f"cat {given}/file", "given"),
    (f"echo made > {writable}/file && cat {writable}/file", "made"),
    (f"(echo no > {given}/new) 2>/dev/null || echo refused", "refused"),
    (f"cat {hidden}/file 2>/dev/null || echo unreachable", "unreachable"),
    (f"(echo no > {closed}/new) 2>/dev/null || echo refused", "refused"),
    (f"touch {mark} && echo private", "private"),
]

failures = []
for script, wanted in CASES:
    done = sandbox.run(["sh", "-c", script], readable=[given], writable=[writable],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.stdout.strip() != wanted:
        failures.append(f"{script!r} printed {done.stdout.strip()!r} where {wanted!r} belongs")
for path, what in ((os.path.join(given, "new"), "a file in a directory given to be read"),
                   (os.path.join(closed, "new"), "a file beside what it was given"),
                   (mark, "a file in the machine's /tmp")):
    if os.path.exists(path):
        failures.append(f"the sandboxed program made {what}, {path}")
shutil.rmtree(scratch)
for failure in failures:
    print(f"sandbox_check: {failure}")
sys.exit(1 if failures else 0)
