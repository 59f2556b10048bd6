# SPDX-License-Identifier: MIT
"""What the trace of a run of each of the page's views shows of how the
records get their contents, worked out by the check itself, to hold the
page's findings to: for the modules, from a run of its own
(trace-run.mjs, under Node, in a sandbox); for a CPU's view, from the
steps that its recording holds, which native_views.py finds to be those
of the artifact's program run here again.  The steps are numbered as
the page numbers them: each line written to standard output and each
store into a record's bytes, in order, up to the program's last line.

Each finding is named as the page names it; what it finds is given as
the ways its sentence may be true, each a list of the words that the
sentence must say:

- no-ten-or-twenty: a store into the records happens, and none leaves a
  field at 10 or 20;
- held: how many steps leave a record holding 10 or 20, and which;
- newline: the address of a byte 10 stored outside the records and then
  written to standard output;
- no-record-loads: loads happen while main runs, none from a record (how
  many);
- record-loads: how many loads read the records' bytes;
- byte-order: the first store that leaves a field other than 0, every
  byte of it known, and that field's bytes;
- no-store-of-its-own: a line of main whose store into a record, in the
  build as written, has none of its own in another view, whose store
  leaves the record as a later line does as written."""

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
FIELD_SIZE = 4
SAMPLE = (10, 20)


class Failed(Exception):
    """The traced copy cannot be run, or its run prints no report."""


def run(context, module, label, frames=False):
    """The parsed run of a traced copy (its bytes), made in a sandbox;
    with frames, each store's stack, as its frames' functions and code
    offsets."""
    work = context.scratch_directory(f"trace-{label}")
    harness = os.path.join(work, "trace-run.mjs")
    shutil.copy(HARNESS, harness)
    path = os.path.join(work, "traced.wasm")
    with open(path, "wb") as file:
        file.write(module)
    for name in (harness, path):
        os.chmod(name, 0o644)
    sandbox.prepare(work)
    done = sandbox.run(["node", "--no-warnings", harness, path, *(["--frames"] if frames else [])],
                       readable=[context.scratch], writable=[work], capture_output=True)
    if done.returncode:
        raise Failed(f"its traced copy does not run: {short(done.stderr.decode(errors='replace'))}")
    return json.loads(done.stdout)


def records(lines):
    """The addresses of the three records, as the report's lines name
    them, or None where they are no report."""
    lines = list(lines)
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != 17 or not all(re.fullmatch(r"[0-9a-f]+", lines[i]) for i in (3, 8, 13)):
        return None
    return [int(lines[i], 16) for i in (3, 8, 13)]


def field(state, offset):
    """A field's value from its bytes, the lowest first; None where one
    is not known."""
    data = state[offset:offset + FIELD_SIZE]
    if None in data:
        return None
    return int.from_bytes(bytes(data), "little", signed=True)


class Steps:
    """The steps of one view: for each, its kind ("line", "store" or
    "system"), the records it touches (each as its number and the fields
    it stores into), every record's bytes after it, and the line of main
    that it belongs to, where that is known; and the run's events up to
    its last line, none for a recording."""

    def __init__(self, places, initial, events=()):
        self.places = places
        self.shadow = [list(state) for state in initial]
        self.all = []
        self.events = list(events)

    def line(self):
        self.all.append({"kind": "line", "touched": [], "records": None, "line": None})

    def store(self, kind, address, data, line=None, always=False):
        touched = []
        for number, at in enumerate(self.places):
            low, high = max(address, at), min(address + len(data), at + RECORD_SIZE)
            if low >= high:
                continue
            for byte in range(low, high):
                self.shadow[number][byte - at] = data[byte - address]
            touched.append((number, [name for name, offset in (("a", 0), ("b", FIELD_SIZE))
                                     if offset < high - at and low - at < offset + FIELD_SIZE]))
        if touched or always:
            self.all.append({"kind": kind, "touched": touched, "line": line,
                             "records": [list(state) for state in self.shadow]})


def main_line(event, sites):
    """The line of main that a store of the build as written belongs to,
    as its place says or, for a store in a function that main calls, its
    stack: the call of main's frame."""
    _, _, function, own = sites["accesses"][event["id"] - 1]
    functions = sites["functions"]
    if functions[function] == "main":
        chain = list(reversed(own)) if own else []
    else:
        frames = event.get("frames") or []
        calls = {traced: place for traced, _, place in sites["calls"]}
        main = next((i for i, (number, _) in enumerate(frames) if functions[number] == "main"),
                    None)
        if main is None:
            return None
        chain = []
        for number, offset in reversed(frames[:main + 1]):
            place = calls.get(offset)
            chain += list(reversed(place)) if place else [[functions[number], None, None]]
    return next((line for name, file, line in chain if name == "main" and file), None)


def wasm_steps(trace, sites=None):
    """The steps of a module's run, up to its last line, and what the
    run did besides; None where it printed no report.  Given the sites of
    the build as written, each store is put to its line of main."""
    places = records(trace["output"].split("\n"))
    if places is None:
        return None
    before = base64.b64decode(trace["before"])
    events = trace["events"]
    last = max((i for i, e in enumerate(events) if e["kind"] == "write" and e["fd"] == 1),
               default=-1)
    steps = Steps(places, [before[a:a + RECORD_SIZE] for a in places], events[:last + 1])
    for event in steps.events:
        if event["kind"] == "write" and event["fd"] == 1:
            steps.line()
        elif event["kind"] in ("store", "system"):
            line = main_line(event, sites) if sites and event["kind"] == "store" else None
            steps.store(event["kind"], event["address"], bytes.fromhex(event["bytes"]), line)
    return steps


def native_steps(recorded):
    """The steps of a CPU's view, from its recording: each store it
    recorded, as the page steps through every one, its bytes unknown
    where its instruction does not name them."""
    places = records(recorded["output"])
    if places is None:
        return None
    steps = Steps(places, [[None] * RECORD_SIZE for _ in places])
    for _, _, address, size, stored, *_ in recorded["steps"]:
        steps.store("store", address, [None] * size if stored is None else
                    list(bytes.fromhex(stored)), always=True)
    return steps


def as_written_lines(steps):
    """For each record, the lines of main that store into it as written,
    in order, each with the bytes it leaves there."""
    found = [[] for _ in steps.places]
    for step in steps.all:
        if step["kind"] != "store" or step["line"] is None:
            continue
        for number, _ in step["touched"]:
            state = step["records"][number]
            if found[number] and found[number][-1][0] == step["line"]:
                found[number][-1][1] = state
            else:
                found[number].append([step["line"], state])
    return found


def merged(steps, lines):
    """Each line of main with no store of its own in a view: (line, the
    number of the view's step, the record's number, the later line as
    written whose bytes that step leaves, and the fields it leaves)."""
    def agrees(state, wanted):
        return all(byte is None or byte == want for byte, want in zip(state, wanted))

    found, following = [], [0] * len(lines)
    for number, step in enumerate(steps.all, 1):
        if step["kind"] != "store":
            continue
        for record, _ in step["touched"]:
            own, state = lines[record], step["records"][record]
            match = next((i for i in range(following[record], len(own))
                          if agrees(state, own[i][1])), None)
            if match is None:
                continue
            skipped = own[following[record]:match]
            following[record] = match + 1
            found += [(line, number, record + 1, own[match][0], field(state, 0),
                       field(state, FIELD_SIZE)) for line, _ in skipped]
    return found


def value_text(value):
    return "not yet stored" if value is None else str(value)


def step_ranges(numbers):
    """Step numbers as the page says them: "steps 9 to 24", "step 3"."""
    ranges = []
    for number in numbers:
        if ranges and ranges[-1][1] == number - 1:
            ranges[-1][1] = number
        else:
            ranges.append([number, number])
    return [f"step {low}" if low == high else f"steps {low} to {high}" for low, high in ranges]


def byte_order(steps):
    """The first store that leaves a field other than 0, all its bytes
    known: (the step's number, the field's name, its bytes); or None."""
    for number, step in enumerate(steps.all, 1):
        if step["kind"] == "line":
            continue
        for record, names in step["touched"]:
            for name in names:
                offset = 0 if name == "a" else FIELD_SIZE
                data = step["records"][record][offset:offset + FIELD_SIZE]
                if field(data, 0):
                    return number, name, data
    return None


def findings(steps, lines=None):
    """Each finding that the steps bear out, by name, as the ways its
    sentence may be true; None where the run printed no report.  Given
    the lines of the build as written, a view's lines that have no store
    of their own."""
    if steps is None:
        return None
    stores = [step for step in steps.all if step["kind"] != "line"]
    held = [number for number, step in enumerate(steps.all, 1) if step["kind"] != "line" and
            any(field(state, offset) in SAMPLE for state in step["records"]
                for offset in (0, FIELD_SIZE))]
    found = {}
    if stores and not held:
        found["no-ten-or-twenty"] = [[]]
    if held:
        found["held"] = [[f"In {len(held)} steps", *step_ranges(held)]]
    order = byte_order(steps)
    if order:
        number, name, data = order
        found["byte-order"] = [[f"step {number} stores {name} = {field(data, 0)} as "
                                f"{' '.join(f'{byte:02x}' for byte in data)}: the low byte "
                                "first"]]
    missing = merged(steps, lines) if lines is not None else []
    if missing:
        found["no-store-of-its-own"] = [
            [f"Line {line} has no store of its own here: step {number} leaves record {record} "
             f"as line {later} leaves it as written (a {value_text(a)}, b {value_text(b)})"]
            for line, number, record, later, a, b in missing]
    places = steps.places

    def inside(event):
        return any(event["address"] < a + RECORD_SIZE and a < event["address"] + event["size"]
                   for a in places)

    during = steps.events
    loads = [e for e in during if e["kind"] == "load"]
    record_loads = [e for e in loads if inside(e)]
    newline = next((event["address"] for index, event in enumerate(during)
                    if event["kind"] == "store" and event["size"] == 1 and
                    event["bytes"] == "0a" and not inside(event) and any(
                        later["kind"] == "write" and later["fd"] == 1 and
                        any(base <= event["address"] < base + length
                            for base, length in later["pieces"])
                        for later in during[index:])), None)
    if newline is not None:
        found["newline"] = [[f"at {newline:x}"]]
    if loads and not record_loads:
        found["no-record-loads"] = [[f"loads {len(loads)} times elsewhere"]]
    if record_loads:
        found["record-loads"] = [[f"{len(record_loads)} loads read"]]
    return found


def says(sentence, words):
    """Whether a sentence says each of the words, none run into another."""
    return all(re.search(rf"(?<![0-9A-Za-z]){re.escape(word)}(?![0-9A-Za-z])", sentence)
               for word in words)
