# SPDX-License-Identifier: MIT
"""docs/systems.txt: the Debian and Ubuntu releases on which the README's
commands build and test record-demo from source, what each ships of what
they need, and which of them CI tries them on."""

import os
from dataclasses import dataclass

from . import tables

TABLE = os.path.join("docs", "systems.txt")
TOOLS = ("cmake", "g++", "googletest", "python", "pyelftools", "node")
# How the documents name each tool.
NAMES = {"cmake": "CMake", "g++": "g++", "googletest": "GoogleTest", "python": "Python",
         "pyelftools": "pyelftools", "node": "Node"}


@dataclass(frozen=True)
class System:
    name: str
    suite: str
    tried: bool
    versions: dict   # tool: its version, as the table writes it


def numbers(version):
    return tuple(int(part) for part in version.split("."))


def systems(root=tables.ROOT):
    """Every release, oldest first, once it is known that each one that
    CI does not try ships versions between those of the tried releases
    around it."""
    path = os.path.join(root, TABLE)
    found = []
    for number, fields in tables.rows(path):
        if len(fields) != 3 + len(TOOLS):
            raise SystemExit(f"{path}:{number}: not {3 + len(TOOLS)} fields")
        name, suite, tried, *versions = fields
        if tried not in ("root", "-"):
            raise SystemExit(f"{path}:{number}: tried is root or -, not {tried}")
        if not all(part.isdigit() for version in versions for part in version.split(".")):
            raise SystemExit(f"{path}:{number}: a version is not numbers separated by dots")
        found.append(System(name, suite, tried == "root", dict(zip(TOOLS, versions))))
    for i, system in enumerate(found):
        if system.tried:
            continue
        before = next((s for s in reversed(found[:i]) if s.tried), None)
        after = next((s for s in found[i + 1:] if s.tried), None)
        for tool in TOOLS:
            version = numbers(system.versions[tool])
            if (before and version < numbers(before.versions[tool])) or \
                    (after and version > numbers(after.versions[tool])) or not (before and after):
                raise SystemExit(
                    f"{path}: CI cannot try {system.name}, whose {NAMES[tool]} "
                    f"{system.versions[tool]} does not lie between those of releases that it "
                    "tries before and after it, so nothing covers it")
    return found


def tried(root=tables.ROOT):
    return [system for system in systems(root) if system.tried]


def table(root=tables.ROOT):
    """docs/platforms.md's table of the releases."""
    out = ["| release | " + " | ".join(NAMES[tool] for tool in TOOLS) + " | in CI |",
           "|---" * (len(TOOLS) + 2) + "|"]
    for system in systems(root):
        tried_here = "a minimal root" if system.tried else "by the versions around it"
        out.append(f"| {system.name} | " + " | ".join(system.versions[tool] for tool in TOOLS) +
                   f" | {tried_here} |")
    return "\n".join(out) + "\n"
