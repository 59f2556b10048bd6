# SPDX-License-Identifier: MIT
"""The files made from the project's tables, which are committed so that
configuring and building need nothing but CMake: tools/generate writes
them, and CI checks that each is what its table gives, and that what the
documents say of each platform is what its suite found."""

import difflib
import os
import re

from . import facts, findings, lines, presets, systems, tables

README = "README.md"
MANUAL = os.path.join("man", "record-demo.1.in")
HARDENING = os.path.join("docs", "hardening.md")
PLATFORMS = os.path.join("docs", "platforms.md")


def markers(name, table, comment):
    """The lines that open and close a block made from a table, in the
    comments of the file that holds it."""
    return (comment.format(f"{name}: made from {table} by tools/generate; do not edit by hand"),
            comment.format(f"end of {name}"))


def byte_orders_apart(targets):
    """The names that `uname -m` gives more than one of the Linux CPUs,
    in the table's order.  Each such CPU's description must say its byte
    order, and no two may say the same: that is how the README tells
    them apart."""
    shared = []
    for target in targets:
        alike = [t for t in targets if t.uname and t.uname == target.uname]
        if len(alike) < 2 or target.uname in shared:
            continue
        orders = [re.search(r"\b(little|big)-endian\b", t.description) for t in alike]
        if not all(orders) or len({order[1] for order in orders}) != len(alike):
            raise SystemExit(
                f"cmake/targets.txt: `uname -m` says {target.uname} on "
                f"{' and '.join(t.name for t in alike)}, and their descriptions do not each "
                "say another byte order, which is how the README tells them apart")
        shared.append(target.uname)
    return shared


def install_table(root=tables.ROOT):
    """The README's map from what a machine says it is to the archive
    that runs on it."""
    targets = tables.targets(root)
    linux = [t for t in targets if t.is_linux]
    out = ["| `uname -m` says | the CPU | its tarball |", "|---|---|---|"]
    for target in linux:
        name = tables.artifact_file("portable", "VERSION", target)
        says = f"`{target.uname}`" if target.uname else \
            f"(no one name: `dpkg --print-architecture` says `{target.name}`)"
        out.append(f"| {says} | {target.description} | `{name}` |")
    shared = byte_orders_apart(linux)
    if shared:
        names = " or ".join(f"`{name}`" for name in shared)
        out += ["", f"`uname -m` says {names} on either byte order: `lscpu`'s \"Byte Order\" "
                "says which (Little Endian or Big Endian)."]
    out += ["", "| Windows, `echo %PROCESSOR_ARCHITECTURE%` says | its zip |", "|---|---|"]
    out += [f"| `{t.uname}` | `{tables.artifact_file('zip', 'VERSION', t)}` |"
            for t in targets if t.kind == "windows"]
    return "\n".join(out) + "\n"


def accepted_table(root=tables.ROOT):
    """What the standard judges may say of the rpm and the programs, and
    why, as docs/hardening.md shows it."""
    wheres = {"every": "wherever it says it", "not-shown": "where the program does not show {}",
              "linked": "where the program is linked {}", "target": "for {}"}
    out = ["| judge | says | where | why |", "|---|---|---|---|"]
    for row in findings.accepted(root):
        kind, *argument = row.where
        where = wheres[kind].format(*(f"`{a}`" for a in argument))
        out.append(f"| {row.judge} | `{row.finding}` | {where} | {row.why} |")
    return "\n".join(out) + "\n"


def with_blocks(path, root=tables.ROOT):
    """A file with each of its blocks made from a table."""
    comment, blocks = BLOCKS[path]
    with open(os.path.join(root, path), encoding="utf-8") as file:
        text = file.read()
    for name, table, called, make in blocks:
        begin, end = markers(name, table, comment)
        pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end) + r"\n", re.DOTALL)
        if not pattern.search(text):
            raise SystemExit(f"generate: {path} has no {called} between the markers")
        made = make(root)
        text = pattern.sub(lambda _: f"{begin}\n{made}{end}\n", text, count=1)
    return text


# The files that hold blocks made from a table: how a line of each is a
# comment, and each block's name, its table, what it is and its maker.
BLOCKS = {
    README: ("<!-- {} -->", (
        ("what-it-shows", lines.TABLE, "explained sample run", lines.readme_block),
        ("install", "cmake/targets.txt", "install table", install_table),
        ("platform-facts", facts.TABLE, "facts of each platform", facts.markdown))),
    HARDENING: ("<!-- {} -->", (
        ("accepted", findings.TABLE, "table of accepted findings", accepted_table),)),
    PLATFORMS: ("<!-- {} -->", (
        ("systems", systems.TABLE, "table of Debian and Ubuntu releases", systems.table),
        ("platform-facts", facts.TABLE, "facts of each platform", facts.markdown))),
    MANUAL: ('.\\" {}', (
        ("report-lines", lines.TABLE, "explained sample run", lines.manual_lines),
        ("platform-facts", facts.TABLE, "facts of each platform", facts.manual),
        ("sample", lines.TABLE, "sample run", lines.manual_sample))),
}


def without_markers(path, data):
    """data, the bytes of the file at path or of a copy of it with either
    line end, without the lines that open and close its blocks: they tell
    whoever edits the file in the source what not to edit by hand, and
    mean nothing to a reader of a copy in an archive."""
    comment, blocks = BLOCKS[path]
    marks = {mark.encode() for name, table, _, _ in blocks for mark in markers(name, table, comment)}
    lines = data.split(b"\n")
    return b"\n".join(line for line in lines if line.removesuffix(b"\r") not in marks)


def files(root=tables.ROOT):
    """Each generated file, by its path in the source tree, with the text
    it must hold."""
    return {presets.TARGETS_FILE: presets.target_presets(root),
            **{path: with_blocks(path, root) for path in BLOCKS}}


def write(root=tables.ROOT):
    for path, text in files(root).items():
        with open(os.path.join(root, path), "w", encoding="utf-8") as file:
            file.write(text)
        print(f"generate: wrote {path}")


def check(root=tables.ROOT):
    """Whether every generated file is current, and every suite found of
    its platform what the documents say of it; shows the difference of
    each file that is not, and each finding that is not."""
    current = True
    for problem in facts.disagreements(root):
        current = False
        print(f"generate: {problem}")
    for path, text in files(root).items():
        try:
            with open(os.path.join(root, path), encoding="utf-8") as file:
                found = file.read()
        except FileNotFoundError:
            found = ""
        if found != text:
            current = False
            print("".join(difflib.unified_diff(
                found.splitlines(True), text.splitlines(True), path, f"{path} as made")))
            print(f"generate: {path} is not what its table gives; tools/generate writes it")
    if current:
        print(f"generate: all {len(files(root))} generated files are current, and every "
              f"suite found what {facts.TABLE} says of its platform")
    return current
