# SPDX-License-Identifier: MIT
"""Reads the JUnit file that CTest writes for one test preset's run: how
many test cases it holds, each skipped test with the reason it printed,
each protection that the hardening check was not to find, and why, and
what the process tests found out about the platform."""

import re
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

DISABLED = "disabled: its name begins with DISABLED_, so it never runs"
LEFT_OUT = re.compile(r"^(?:elf|pe|wasm)_hardening: leaves out ([^:]*): (.*)$", re.MULTILINE)
# A Windows test's output has a carriage return before each newline.
FACT = re.compile(r"^fact ([a-z-]+): (.*?)\r?$", re.MULTILINE)


@dataclass
class Results:
    tests: int = 0
    skipped: list = field(default_factory=list)    # (test, reason or None)
    left_out: list = field(default_factory=list)   # (protection, why)
    facts: dict = field(default_factory=dict)      # name: the set of values found


def short_name(name):
    """A parameterised GoogleTest case as Fixture/Case."""
    parts = name.split("/")
    if len(parts) == 3:
        return f"{parts[1].split('.')[0]}/{parts[2]}"
    return name


def skip_reason(name, output):
    """The reason a skipped test printed: the line after GoogleTest's
    "file:line: Skipped", or a script's "NAME: skipped: REASON"."""
    lines = output.splitlines()
    for before, line in zip(lines, lines[1:]):
        if before.endswith(": Skipped"):
            return line
    for line in lines:
        if line.startswith(f"{name}: skipped: "):
            return line[len(f"{name}: skipped: "):]
    return None


def read(path):
    results = Results()
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        results.tests += 1
        name = case.get("name")
        output = "".join(out.text or "" for out in case.iter("system-out"))
        status = case.get("status")
        if status == "disabled":
            results.skipped.append((short_name(name), DISABLED))
        elif status == "notrun":
            results.skipped.append((short_name(name), skip_reason(name, output)))
        results.left_out += LEFT_OUT.findall(output)
        for name, value in FACT.findall(output):
            results.facts.setdefault(name, set()).add(value)
    return results
