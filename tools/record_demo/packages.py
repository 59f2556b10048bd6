# SPDX-License-Identifier: MIT
"""The Debian packages of every tool, by what they are needed for: the
rows of tools/packages.txt, and each target's compiler as its toolchain
file names it; and what a test does without a Python library that one of
them installs."""

import importlib
import os
import sys

from . import tables
from .native import VIEWS as NATIVE_VIEWS

PURPOSES = ("build", "test", "cross", "emulate", "ci", "bench", "pagebench", "release",
            "check", "reproduce")
# The kinds of target that a purpose builds, and the targets besides,
# whose compilers it needs: the page's benchmark builds the WebAssembly
# module and the programs of the page's native views.
COMPILERS = {"cross": ("linux", "windows", "wasi"),
             "pagebench": ("wasi", *(view.target for view in NATIVE_VIEWS))}
# What tools/release needs: it builds every target, with its tests
# configured, and packs and lints what it built.
RELEASE = ("build", "release", "cross")
# Where Debian's python3-* packages install the libraries that
# /usr/bin/python3 loads.
PYTHON_LIBRARIES = "/usr/lib/python3/dist-packages"
SKIP = 77
# The oldest version of each Python library that the scripts can use,
# where a Debian or Ubuntu release still supported ships an older one,
# and what the older one lacks: Debian 11 and Ubuntu 22.04 ship
# pyelftools 0.27.
OLDEST = {"elftools": ("0.28", "the reading of the GNU property notes that mark a program for "
                                "control-flow protection (ENUM_NOTE_GNU_PROPERTY_TYPE)")}


def needed(purposes, root=tables.ROOT):
    """(file that shows it is installed, package) for every package of the
    purposes, in the table's order, each package once."""
    found = []
    path = os.path.join(root, "tools", "packages.txt")
    for _, fields in tables.rows(path, separator=" "):
        uses, file, package = fields
        if set(uses.split(",")) & set(purposes):
            found.append((file, package))
    kinds = {kind for purpose in purposes for kind in COMPILERS.get(purpose, ())}
    if kinds:
        toolchains = tables.toolchains(root)
        for target in tables.targets(root):
            # The native target's compiler is build's own g++.
            if target.kind == "native" or (target.kind not in kinds and target.name not in kinds):
                continue
            toolchain = toolchains[target.kind, target.name]
            found.append((f"/usr/bin/{toolchain.compiler}", toolchain.package))
    unique = []
    for file, package in found:
        if package not in [p for _, p in unique]:
            unique.append((file, package))
    return unique


def release_tools(root=tables.ROOT):
    """The Debian packages that tools/release needs, by name, a name:ARCH
    where the table asks for a foreign one; the release records them, and
    what they depend on, with its artifacts."""
    return [package for _, package in needed(RELEASE, root)]


def missing(purposes, root=tables.ROOT):
    return [package for file, package in needed(purposes, root) if not os.path.exists(file)]


def library_row(module, root=tables.ROOT):
    """The file that shows a Python library installed and the Debian
    package that installs it, as tools/packages.txt says; or None."""
    top = module.partition(".")[0]
    files = {f"{PYTHON_LIBRARIES}/{top}/__init__.py", f"{PYTHON_LIBRARIES}/{top}.py"}
    uncrossed = [purpose for purpose in PURPOSES if purpose != "cross"]
    return next(((file, package) for file, package in needed(uncrossed, root) if file in files),
                None)


def without_library(test, error, root=tables.ROOT):
    """Ends a test that cannot import a Python library (error, the
    ImportError): a skip, exit code 77, naming the Debian package to
    install; under CI=true, where every library must be there, a failure.
    Where the package is installed but older than OLDEST says, a skip
    naming the version it needs, under CI=true too: that is what the
    system ships.  A module that no package of the table installs, or
    one that is installed and new enough, is a fault of the program's
    own, not a machine's: its error is raised again."""
    name = error.name or ""
    row = library_row(name, root)
    if row is None:
        raise error
    file, package = row
    top = name.partition(".")[0]
    if os.path.exists(file):
        installed = getattr(importlib.import_module(top), "__version__", "")
        oldest, lacks = OLDEST.get(top, ("", ""))
        if not installed or not oldest or version(installed) >= version(oldest):
            raise error
        print(f"{test}: skipped: the Python library {top} is {installed} ({package}), which "
              f"lacks {lacks}: it needs {oldest} or later")
        sys.exit(SKIP)
    reason = f"the Python library {top} is missing: apt-get install {package}"
    if os.environ.get("CI") == "true":
        sys.exit(f"{test}: {reason}")
    print(f"{test}: skipped: {reason}")
    sys.exit(SKIP)


def version(text):
    """A version of numbers separated by dots, as a tuple to compare."""
    return tuple(int(part) for part in text.split(".") if part.isdigit())
