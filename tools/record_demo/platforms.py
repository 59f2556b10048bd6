# SPDX-License-Identifier: MIT
"""The table of platforms and build types in docs/platforms.md, made from
the presets and from what each preset's tests printed when they last ran
(the JUnit files under build/junit/, which CI leaves): what each one
builds, and what its suite skipped and why, in the tests' own words."""

import difflib
import os
import re
import subprocess

from . import junit, presets, tables

DOCUMENT = os.path.join("docs", "platforms.md")
BEGIN = "<!-- platforms: made by .ci/platforms write; do not edit by hand -->"
END = "<!-- end of platforms -->"


class Untrusted(Exception):
    """A run whose results cannot be trusted."""


def suite_size(root, configure, configuration):
    command = ["ctest", "--test-dir", os.path.join(root, "build", configure), "-N"]
    if configuration:
        command += ["-C", configuration]
    listed = subprocess.run(command, capture_output=True, text=True, check=False).stdout
    found = re.search(r"^Total Tests: (\d+)$", listed, re.MULTILINE)
    return int(found.group(1)) if found else None


def results(root):
    """For each test step: its name as the table shows it, the display
    name, and the sorted lines of what it skipped and left out."""
    steps = []
    for workflow, test, configuration, configure, display in presets.test_steps(root):
        path = os.path.join(root, "build", "junit", f"{test}.xml")
        if not os.path.exists(path):
            raise Untrusted(f"no test results for the preset {test} ({path}); run its "
                            "workflow, or .ci/run, first")
        found = junit.read(path)
        suite = suite_size(root, configure, configuration)
        if found.tests == 0:
            raise Untrusted(f"{path} holds no test cases")
        if suite is None or found.tests < suite:
            raise Untrusted(f"{path} holds {found.tests} test cases, but the suite of build/"
                            f"{configure} has {suite or 'none that ctest can list'}")
        unexplained = [name for name, reason in found.skipped if reason is None]
        if unexplained:
            raise Untrusted(f"{path}: a test was skipped without saying why: "
                            f"{' '.join(unexplained)}")
        name = f"`{workflow}`" + (f", {configuration}" if configuration else "")
        lines = sorted([("skipped", n, r) for n, r in found.skipped] +
                       [("left out", n, r) for n, r in found.left_out])
        steps.append((name, display, lines))
    return steps


def table(root=tables.ROOT):
    steps = results(root)
    out = ["| preset | what it builds and runs |", "|---|---|"]
    out += [f"| {name} | {display} |" for name, display, _ in steps]
    out += ["", "What the suites skip, and the protections that the hardening",
            "check is not to find, each with the presets it is about:", ""]
    about = {}
    for name, _, lines in steps:
        for line in lines:
            about.setdefault(line, []).append(name)
    for (kind, item, reason), names in about.items():
        what = f"skips `{item}`" if kind == "skipped" else f"leaves out `{item}`"
        out.append(f"- {what}: {reason} ({', '.join(names)})")
    return "\n".join(out) + "\n"


def document_with(root, fresh):
    with open(os.path.join(root, DOCUMENT), encoding="utf-8") as file:
        text = file.read()
    pattern = re.compile(re.escape(BEGIN) + r"\n.*?" + re.escape(END) + r"\n", re.DOTALL)
    if not pattern.search(text):
        raise Untrusted(f"{DOCUMENT} has no table between the markers")
    return text, pattern.sub(lambda _: f"{BEGIN}\n{fresh}{END}\n", text, count=1)


def check(root=tables.ROOT):
    text, fresh = document_with(root, table(root))
    if text == fresh:
        print(f"platforms: the table in {DOCUMENT} is what the suites printed")
        return True
    print("".join(difflib.unified_diff(text.splitlines(True), fresh.splitlines(True),
                                       DOCUMENT, f"{DOCUMENT} as the suites give it")))
    print(f"platforms: the table in {DOCUMENT} is not what the tests printed; "
          ".ci/platforms write puts it right")
    return False


def write(root=tables.ROOT):
    _, fresh = document_with(root, table(root))
    with open(os.path.join(root, DOCUMENT), "w", encoding="utf-8") as file:
        file.write(fresh)
