# SPDX-License-Identifier: MIT
"""What the trace of a run of one of the page's traced copies shows of how
the records get their contents, worked out by the check itself from a
run of its own (trace-run.mjs, under Node, in a sandbox), to hold the
page's findings to.  Each finding is named as the page names it, with
the numbers that its sentence must say:

- no-ten-or-twenty: a store into the records happens, and none leaves a
  field at 10 or 20;
- held: the number of such stores after which a record holds 10 or 20;
- newline: the address of a byte 10 stored outside the records and then
  written to standard output;
- no-record-loads: loads happen while main runs, none from a record (how
  many);
- record-loads: how many loads read the records' bytes.

Only what happens up to the program's last line counts, as on the page."""

import base64
import json
import os
import re
import shutil

from .. import sandbox
from .report import short

HARNESS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "trace-run.mjs")
RECORD_SIZE = 8
SAMPLE = (10, 20)


class Failed(Exception):
    """The traced copy cannot be run, or its run prints no report."""


def run(context, module, label):
    """The parsed run of a traced copy (its bytes), made in a sandbox."""
    work = context.scratch_directory(f"trace-{label}")
    harness = os.path.join(work, "trace-run.mjs")
    shutil.copy(HARNESS, harness)
    path = os.path.join(work, "traced.wasm")
    with open(path, "wb") as file:
        file.write(module)
    for name in (harness, path):
        os.chmod(name, 0o644)
    sandbox.prepare(work)
    done = sandbox.run(["node", "--no-warnings", harness, path], readable=[context.scratch],
                       writable=[work], capture_output=True)
    if done.returncode:
        raise Failed(f"its traced copy does not run: {short(done.stderr.decode(errors='replace'))}")
    return json.loads(done.stdout)


def records(output):
    """The addresses of the three records, as the report names them, or
    None where the output is no report."""
    lines = output.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != 17 or not all(re.fullmatch(r"[0-9a-f]+", lines[i]) for i in (3, 8, 13)):
        return None
    return [int(lines[i], 16) for i in (3, 8, 13)]


def findings(trace):
    """Each finding that the trace bears out, by name, with the numbers its
    sentence must say; None where the run printed no report."""
    places = records(trace["output"])
    if places is None:
        return None
    before = base64.b64decode(trace["before"])
    shadow = [bytearray(before[a:a + RECORD_SIZE]) for a in places]
    events = trace["events"]
    last = max((i for i, e in enumerate(events) if e["kind"] == "write" and e["fd"] == 1),
               default=-1)
    during = events[:last + 1]

    def inside(event):
        return any(event["address"] < a + RECORD_SIZE and a < event["address"] + event["size"]
                   for a in places)

    def field(record, offset):
        return int.from_bytes(record[offset:offset + 4], "little", signed=True)

    stores = held = 0
    for event in during:
        if event["kind"] not in ("store", "system") or not inside(event):
            continue
        data = bytes.fromhex(event["bytes"])
        for record, at in zip(shadow, places):
            for address in range(max(event["address"], at),
                                 min(event["address"] + event["size"], at + RECORD_SIZE)):
                record[address - at] = data[address - event["address"]]
        stores += 1
        if any(field(r, 0) in SAMPLE or field(r, 4) in SAMPLE for r in shadow):
            held += 1
    loads = [e for e in during if e["kind"] == "load"]
    record_loads = [e for e in loads if inside(e)]
    newline = None
    for index, event in enumerate(during):
        if event["kind"] == "store" and event["size"] == 1 and event["bytes"] == "0a" and \
                not inside(event) and any(
                    later["kind"] == "write" and later["fd"] == 1 and
                    any(base <= event["address"] < base + length
                        for base, length in later["pieces"]) for later in during[index:]):
            newline = event["address"]
            break
    found = {}
    if stores and not held:
        found["no-ten-or-twenty"] = []
    if newline is not None:
        found["newline"] = [f"{newline:x}"]
    if loads and not record_loads:
        found["no-record-loads"] = [str(len(loads))]
    if record_loads:
        found["record-loads"] = [str(len(record_loads))]
    if held:
        found["held"] = [str(held)]
    return found
