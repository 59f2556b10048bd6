# SPDX-License-Identifier: MIT
"""The Debian packages of every tool, by what they are needed for: the
rows of tools/packages.txt, and each target's compiler as its toolchain
file names it."""

import os

from . import tables

PURPOSES = ("build", "test", "cross", "emulate", "ci", "bench", "release", "reproduce")


def needed(purposes, root=tables.ROOT):
    """(file that shows it is installed, package) for every package of the
    purposes, in the table's order, each package once."""
    found = []
    path = os.path.join(root, "tools", "packages.txt")
    for _, fields in tables.rows(path, separator=" "):
        uses, file, package = fields
        if set(uses.split(",")) & set(purposes):
            found.append((file, package))
    if "cross" in purposes:
        toolchains = tables.toolchains(root)
        for target in tables.targets(root):
            if target.kind == "native":
                continue
            toolchain = toolchains[target.kind, target.name]
            found.append((f"/usr/bin/{toolchain.compiler}", toolchain.package))
    unique = []
    for file, package in found:
        if package not in [p for _, p in unique]:
            unique.append((file, package))
    return unique


def missing(purposes, root=tables.ROOT):
    return [package for file, package in needed(purposes, root) if not os.path.exists(file)]
