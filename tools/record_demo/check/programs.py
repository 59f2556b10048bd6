# SPDX-License-Identifier: MIT
"""The program in every artifact, read and run: built for its target (its
ELF or PE facts compared with a program that the target's compiler links
the same way, the loader it asks for or the subsystem it is marked with
among them), with no library search path or symbol table of its own,
showing every protection that the build for its target must have, each
protection that the build leaves out proven beyond its toolchain
(probes.py), judged by the standard judges as tools/accepted.txt accepts,
what its target's row says of it proven against its bytes (claims.py),
and, run as its users run it in a sandbox and traced (runs.py), printing
the well-formed report and nothing on standard error, and writing no
file.  A WebAssembly module is held to the same, run by the runner that
ships beside it, which must hand it no directory and no environment, and
to what its runners read of it."""

import os
import re

from .. import binaries, findings, sandbox, webassembly
from . import claims, judges, probes, runs
from .commands import run
from .report import short

# What a module must export besides what WASI asks for: where its static
# data ends, where its heap begins and its stack pointer, which the page
# reads to draw where the records lie.
MODULE_EXPORTS = {"memory": "memory", "_start": "function", "__data_end": "global",
                  "__heap_base": "global", "__stack_pointer": "global"}

# The compiler's flags for each way a program is linked.
LINK_FLAGS = {"pie": ["-fPIE", "-pie"], "static-pie": ["-fPIE", "-static-pie"],
              "static": ["-static"], "exe": []}


def offered(context, binary_format):
    """Every protection that a program of the format (elf-dynamic,
    elf-static, pe or wasm) offers, as the release's commit lists them."""
    return binaries.offered(binary_format, context.tree)


def probe(context, target, build, link):
    """The facts (binaries.Elf or binaries.Pe) of a program that the
    target's compiler links as link says (pie, static-pie, static, or
    exe)."""
    directory = context.scratch_directory(f"probe-{target.name}")
    source = os.path.join(directory, "probe.cpp")
    with open(source, "w", encoding="utf-8") as file:
        file.write("int main() { return 0; }\n")
    output = os.path.join(directory, "probe")
    done = run([build.compiler, *LINK_FLAGS[link], "-o", output, source])
    if done.returncode:
        raise SystemExit(f"release-check: the compiler for {target.preset} cannot link "
                         f"a program ({link}): {short(done.stderr)}")
    if target.kind == "windows":
        return binaries.read_pe(output + ".exe" if os.path.exists(output + ".exe")
                                else output)
    return binaries.read_elf(output)


def check_program(context, report, target, static, path, name):
    """The program, at path, which the artifact holds as name: built for
    the target, with every protection the build must have, and printing
    the well-formed report when run as its users run it.  Returns whether
    all of it held."""
    build = context.build(target, static)
    if target.kind == "windows":
        program = binaries.read_pe(path)
        if program is None:
            report.fail("kind", f"{name} is not a PE program")
            return False
        link = "exe"
        binary_format = "pe"
    else:
        program = binaries.read_elf(path)
        if program is None:
            report.fail("kind", f"{name} is not an ELF program")
            return False
        # The probe is linked the way the program is, so that the two
        # are compared for what the target decides alone.
        if program.interpreter or program.needed:
            link = "pie"
        else:
            link = "static-pie" if program.type == "ET_DYN" else "static"
        binary_format = "elf-static" if static else "elf-dynamic"
    linked = probe(context, target, build, link)
    facts = program.kind
    wrong = [f"{fact} {facts[fact]} where {value} belongs"
             for fact, value in linked.kind.items() if facts[fact] != value]
    if wrong:
        report.fail("kind", f"{name} is not built for {target.label}: {', '.join(wrong)}")
        return False
    if not check_linkage(report, target, program, linked, name):
        return False

    if target.kind == "windows":
        found = binaries.pe_protections(program)
    else:
        found = binaries.elf_protections(program, build.c_library)
    held, shown = check_hardening(report, target, build, offered(context, binary_format),
                                  found, name)
    held &= probes.check(context, report, target, static, build, name)
    held &= judges.check(context, report, target, build, path, name, found, link)
    held &= claims.check(context, report, target, program, name)
    if not check_run(context, report, target, path, name, program.bits):
        return False
    if held:
        said = " and ".join(findings.PROGRAM_JUDGES["pe" if target.kind == "windows" else "elf"])
        report.hold(f"{name}: built for {target.label}; shows {shown}"
                    + (f"; leaves out {' '.join(sorted(build.left_out))}, which no probe for "
                       "the target can give" if build.left_out else "")
                    + f"; {said} say only what tools/accepted.txt accepts; what "
                    "cmake/targets.txt says of it holds; prints the well-formed report in a "
                    "sandbox, nothing on standard error, and writes no file")
    return held


def check_linkage(report, target, program, linked, name):
    """What a user's loader and tools read of a program besides what it is
    built for, against a program that the target's compiler links the same
    way (linked).  ELF: the loader it asks for (a path that only a cross
    root has loads here under qemu's -L, and on no machine of the target),
    no library search path of its own, and no symbol table, which strip
    takes out.  PE: its subsystem (a console program marked as a GUI one
    gets no console on Windows).  Returns whether all of it held."""
    if isinstance(program, binaries.Pe):
        if program.subsystem != linked.subsystem:
            report.fail("subsystem", f"{name}'s subsystem is {program.subsystem}, where the "
                        f"compiler for {target.label} links {linked.subsystem}")
            return False
        return True
    held = True
    if program.loader != linked.loader:
        report.fail("loader", f"{name} asks for the loader {program.loader or '(none)'}, where "
                    f"the compiler for {target.label} links {linked.loader or '(none)'}")
        held = False
    if program.search_paths:
        paths = ", ".join(f"{tag} {value}" for tag, value in sorted(program.search_paths.items()))
        report.fail("search-path", f"{name} names library search paths of its own: {paths}")
        held = False
    if program.symbol_table:
        report.fail("strip", f"{name} keeps its symbol table (.symtab): it is not stripped")
        held = False
    return held


def check_module(context, report, target, path, name):
    """The WebAssembly module at path, which the artifact holds as name: a
    module of the target's address width that imports only WASI preview
    1's functions, so that any WASI runtime runs it, and exports what the
    page reads of its memory besides its entry point; with every
    protection the build must have, and printing the well-formed report
    under Node, with nothing on standard error.  Returns whether all of it
    held."""
    build = context.build(target)
    with open(path, "rb") as file:
        data = file.read()
    try:
        module = webassembly.read_wasm(data)
    except webassembly.NotWasm as error:
        report.fail("kind", f"{name} is not a WebAssembly module: {error}")
        return False
    width = re.fullmatch(r"wasm(32|64)", target.name)
    if width is None or module.bits != int(width.group(1)):
        report.fail("kind", f"{name} has {module.bits}-bit addresses, which is not "
                    f"{target.label}")
        return False
    shaped = True
    foreign = binaries.foreign_imports(module)
    if foreign:
        report.fail("imports", f"{name} imports what is not a function of WASI preview 1 "
                    f"({webassembly.WASI_PREVIEW1_MODULE}): {', '.join(foreign)}")
        shaped = False
    found = module.exports
    wrong = [f"{export} ({found.get(export, 'missing')}, where a {wanted_type} belongs)"
             for export, wanted_type in MODULE_EXPORTS.items() if found.get(export) != wanted_type]
    if wrong:
        report.fail("exports", f"{name} does not export what its runners read: "
                    f"{', '.join(wrong)}")
        shaped = False
    if not shaped:
        return False
    held, shown = check_hardening(report, target, build, offered(context, "wasm"),
                                  binaries.wasm_protections(module), name)
    held &= claims.check(context, report, target, module, name)
    runner = next((os.path.join(os.path.dirname(path), os.path.basename(row.path))
                   for row in context.rows_of("wasm") if row.path.endswith(".mjs")), None)
    if runner is None or not os.path.isfile(runner):
        report.fail("runner", f"{name} ships with no runner (a .mjs of cmake/artifacts.txt)")
        return False
    if not check_run(context, report, target, path, name, module.bits, runner=runner):
        return False
    if held:
        functions = " ".join(n for _, n, _ in module.imports)
        report.hold(f"{name}: a {module.bits}-bit WebAssembly module for {target.label}, "
                    f"importing {functions} of WASI preview 1; shows {shown}; run by "
                    f"{os.path.basename(runner)}, which preopens no directory and passes no "
                    "environment, it prints the well-formed report, nothing on standard "
                    "error, and reaches no file")
    return held


def check_hardening(report, target, build, offered_protections, found, name):
    """Every protection that the build must have, as found reads them off
    the program (name to None, a reason it fails, or ("unreadable", why)),
    and every one that the format offers named by the build.  Returns
    whether all held, and what the program shows."""
    held = True
    unnamed = [p for p in offered_protections if p not in build.must and p not in build.left_out]
    if unnamed:
        report.fail("hardening", f"the build's expectations name neither as a must nor as "
                    f"left out: {' '.join(unnamed)}")
        held = False
    lacking = [f"{p}: {found[p]}" for p in build.must if p in found and isinstance(found[p], str)]
    unknown = [p for p in build.must if p not in found]
    if lacking or unknown:
        report.fail("hardening", f"{name} lacks what a build for {target.label} must have: "
                    + "; ".join(lacking + [f"{p}: no check knows it" for p in unknown]))
        held = False
    unreadable = {}
    for protection in build.must:
        if isinstance(found.get(protection), tuple):
            unreadable.setdefault(found[protection][1], []).append(protection)
    shown = " ".join(p for p in build.must if found.get(p) is None)
    shown += "".join(f"; {' and '.join(names)} cannot be read off it: {why}"
                     for why, names in unreadable.items())
    return held, shown


def check_run(context, report, target, path, name, bits, runner=None):
    """The program prints the well-formed report, with addresses bits wide
    at most, when its users run it: through the target's emulator, as the
    toolchain runs its programs, or a module by the runner that ships
    beside it; in a sandbox, traced.  Nothing may go to standard error,
    and nothing may be written.  Returns whether it printed the report."""
    work = context.scratch_directory(f"run-{target.name}")
    sandbox.prepare(work)
    try:
        ran = runs.module_run(context, runner, path, work) if runner else \
            runs.traced(context, target, path, work)
    except (sandbox.Unavailable, sandbox.TimedOut) as error:
        report.fail("run", f"{name} cannot be run in a sandbox: {error}")
        return False
    if ran.status is None:
        report.fail("run", f"{name} cannot be run: {ran.problem}")
        return False
    build = context.build(target)
    judge = [context.judge, "--address-bits", str(bits)]
    if build.stack_above:
        judge += ["--stack-above", build.stack_above]
    if target.kind == "windows":
        judge.append("--crlf")
    if ran.status != 0:
        report.fail("run", f"{name} exited {ran.status}: {short(ran.errors)}")
        return False
    judged = run([*judge, ran.output])
    if judged.returncode != 0:
        report.fail("run", f"{name} does not print the well-formed report: "
                    f"{judged.stderr.strip()}")
        return False
    if ran.errors:
        report.fail("stderr", f"{name} prints the report, and writes to standard error too: "
                    f"{short(ran.errors)}")
    if ran.problem:
        report.fail("writes", f"{name} cannot be traced: {ran.problem}")
    elif ran.writes:
        report.fail("writes", f"{name} creates, opens for writing or deletes files: "
                    f"{'; '.join(ran.writes[:4])}")
    if runner:
        wasi = ran.watched
        given = [f"preopens {', '.join(wasi.get('preopens', []))}" if wasi.get("preopens")
                 else "", f"passes the environment variables {', '.join(wasi['env'][:6])}"
                 + (" and more" if len(wasi["env"]) > 6 else "") if wasi.get("env") else ""]
        given = [g for g in given if g]
        if given:
            report.fail("runner", f"{os.path.basename(runner)} {' and '.join(given)} to "
                        f"{name}, which reads no file and no environment")
    return True
