# SPDX-License-Identifier: MIT
"""The hardening test of a build, which CTest runs as elf_hardening,
pe_hardening or wasm_hardening (through tools/hardening-check): what the
build's hardening-<config>.txt says its program must have and what its
flags promise, against what binaries reads off the program and the object
files it is built from.

The expectations file has one line per fact:
  must NAME          a build for this CPU and configuration must have it
  promised NAME      the build's flags turned it on
  left-out NAME WHY  this build need not have it, and why
  c-library SONAME   a shared library that counts as the C library
Every protection that is a must or promised is checked; one that no check
knows fails the test, so a misspelt name cannot turn a check off.  A must
that the flags did not promise fails too: the toolchain did not take them.

Each protection that the program's format offers must be in the file as a
must or left out with a reason.  The list of them is cmake/protections.txt's
(binaries.offered), not the file's nor that of the build that writes it: a
build that wrote a file short of a line, or an empty one, would otherwise
have its program checked for less, or for nothing, and pass.

What it prints is read by others: junit.py (and so .ci/workflows and
docs/platforms.md) takes each "TEST: leaves out NAME: WHY" line."""

import os
import sys
from dataclasses import dataclass

from . import binaries, webassembly

FACTS = ("must", "promised", "left-out", "c-library")


@dataclass(frozen=True)
class Expectations:
    """What a build's hardening-<config>.txt says, and the lines of it that
    say nothing this test knows."""

    must: tuple
    promised: tuple
    left_out: dict     # name: why
    c_library: tuple
    unreadable: tuple  # (line number, line)


def read_expectations(path):
    facts = {fact: [] for fact in FACTS}
    left_out, unreadable = {}, []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file.read().splitlines(), 1):
            if not line.strip():
                continue
            fact, _, value = line.partition(" ")
            name, _, why = value.partition(" ")
            if fact == "left-out" and name and why.strip():
                left_out.setdefault(name, why)
            elif fact in facts and fact != "left-out" and name and not why:
                facts[fact].append(name)
            else:
                unreadable.append((number, line))
    return Expectations(tuple(facts["must"]), tuple(facts["promised"]), left_out,
                        tuple(facts["c-library"]), tuple(unreadable))


def read_program(family, path):
    """The program's facts, or why it cannot be read as one of the
    family."""
    if family == "wasm":
        with open(path, "rb") as file:
            data = file.read()
        try:
            return webassembly.read_wasm(data), None
        except webassembly.NotWasm as error:
            return None, f"not a WebAssembly module: {error}"
    program = binaries.read_elf(path) if family == "elf" else binaries.read_pe(path)
    return program, None if program is not None else f"not an {family.upper()} program"


def judge(expectations, expectations_path, offered, found):
    """The failures, what was checked and held or failed, and the left-out
    protections with their reasons."""
    failures = [f"{expectations_path}:{number}: not a line this test reads: {line}"
                for number, line in expectations.unreadable]
    for name in offered:
        if name not in expectations.must and name not in expectations.left_out:
            failures.append(f"{expectations_path} has neither 'must {name}' nor 'left-out "
                            f"{name} WHY': it does not say whether this build must have {name}")
    for name in expectations.must:
        if name not in expectations.promised:
            failures.append(f"must have {name} for this CPU and configuration, but the build's "
                            "flags do not turn it on: the toolchain did not take them")
    checked = list(dict.fromkeys(expectations.must + expectations.promised))
    for name in checked:
        if name not in found:
            failures.append(f"no check knows the protection '{name}'")
        elif isinstance(found[name], tuple):
            failures.append(f"{name} cannot be read off it: {found[name][1]}")
        elif found[name] is not None:
            failures.append(f"{name}: {found[name]}")
    left_out = [(name, why) for name, why in expectations.left_out.items() if name not in checked]
    return failures, checked, left_out


def check(family, expectations_path, program_path, objects=(), large_frame=None):
    """Runs the hardening test of a program of the family (elf, pe or
    wasm) and returns its exit status.  objects and large_frame are what
    the build made beside it (binaries.read_built), for ELF and PE."""
    test = f"{family}_hardening"
    offers = binaries.offers()
    for path, what in ((expectations_path, "expectations file"), (program_path, "file")):
        if not os.path.isfile(path):
            print(f"{test}: no such {what}: {path}", file=sys.stderr)
            return 1
    program, unreadable = read_program(family, program_path)
    if unreadable:
        print(f"{test}: {program_path}: {unreadable}", file=sys.stderr)
        return 1
    expectations = read_expectations(expectations_path)
    if family == "wasm":
        found = binaries.wasm_protections(program)
        program_format = "wasm"
    else:
        try:
            built = binaries.read_built(objects, large_frame)
        except binaries.NotObject as error:
            print(f"{test}: {error}", file=sys.stderr)
            return 1
        if family == "pe":
            found = binaries.pe_protections(program, built)
            program_format = "pe"
        else:
            found = binaries.elf_protections(program, expectations.c_library, built)
            # Which of static and libc-only is offered is read off the
            # program, never the expectations.
            program_format = "elf-static" if program.static else "elf-dynamic"
    failures, checked, left_out = judge(expectations, expectations_path,
                                        offers[program_format], found)
    for name, why in left_out:
        print(f"{test}: leaves out {name}: {why}")
    for failure in failures:
        print(f"{test}: {program_path}: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"{test}: {program_path}: holds {' '.join(checked)}")
    return 0
