# SPDX-License-Identifier: MIT
"""Proofs that a protection which a build leaves out is one that its
target cannot have: for each protection that a row of
cmake/protections.txt (or the build's configuration) leaves out, a probe
built by the target's own compiler with the flags that would give it,
read with the one reader of protections (binaries.py).  A probe that has
the protection disproves the row: the table gave the protection away.  A
protection that no probe here can try is not proven left out either.

Each probe is built once per target and way of linking, however many
artifacts hold that target's programs."""

import os
import threading

from .. import binaries
from .commands import run
from .report import short

# A function with an array on its stack, which -fstack-protector-strong
# guards, and one whose frame is larger than a page, which
# -fstack-clash-protection probes page by page.
GUARDED = "void fill(char *buffer, unsigned long size);\n" \
    "void guarded() { char buffer[64]; fill(buffer, sizeof buffer); }\n"
LARGE_FRAME = "void fill(char *buffer, unsigned long size);\n" \
    "void large_frame() { char buffer[100000]; fill(buffer, sizeof buffer); }\n"
PROGRAM = "#include <cstdio>\nint main(int argc, char **) { std::printf(\"%d\\n\", argc); }\n"

# The flags that mark code for control-flow protection, on the CPUs whose
# compilers take them.
MARKS = ("-fcf-protection", "-mbranch-protection=standard")

_CACHE = {}
_LOCK = threading.Lock()


class Probe:
    """One target's compiler, building in a scratch directory of its own."""

    def __init__(self, context, target, build):
        self.context = context
        self.target = target
        self.compiler = build.compiler
        self.directory = context.scratch_directory(f"proof-{target.name}")
        self.windows = target.kind == "windows"

    def build(self, name, source, flags, link=True):
        """The path of what the compiler makes of source with flags, or
        None, with what it said, where it refuses or only warns that it
        cannot (GCC warns that a stack protector is not supported, and
        makes none)."""
        source_path = os.path.join(self.directory, f"{name}.cpp")
        with open(source_path, "w", encoding="utf-8") as file:
            file.write(source)
        output = os.path.join(self.directory, name + (".exe" if link and self.windows else
                                                       "" if link else ".o"))
        done = run([self.compiler, "-O2", *flags, *([] if link else ["-c"]), "-o", output,
                    source_path])
        said = done.stdout + done.stderr
        if done.returncode or "warning:" in said.lower():
            return None, short(said)
        return output, ""


def _calls(path):
    return binaries.read_built([path]).calls


def canary(probe):
    path, said = probe.build("guarded", GUARDED, ["-fstack-protector-strong"], link=False)
    if path is None:
        return None, f"-fstack-protector-strong is refused: {said}"
    if binaries.CHECKS["elf"]["canary"](binaries.Subject(None, (), binaries.Built(
            frozenset(_calls(path))))) is None:
        return "a function built with -fstack-protector-strong calls __stack_chk_fail", ""
    return None, "a function built with -fstack-protector-strong calls no __stack_chk_fail"


def stack_clash(probe):
    probed, said = probe.build("probed", LARGE_FRAME, ["-fstack-clash-protection"], link=False)
    unprobed, _ = probe.build("unprobed", LARGE_FRAME, ["-fno-stack-clash-protection"],
                              link=False)
    if probed is None or unprobed is None:
        return None, f"-fstack-clash-protection is refused: {said}"
    code = binaries.read_built([probed], (probed, unprobed)).large_frame
    if code[0] != code[1]:
        return ("a frame larger than a page built with -fstack-clash-protection is probed, "
                "unlike one built without"), ""
    return None, "a frame larger than a page is built the same with -fstack-clash-protection"


def static_pie(probe, bound=False):
    flags = ["-fPIE", "-static-pie"] + (["-Wl,-z,now"] if bound else [])
    path, said = probe.build("static-pie", PROGRAM, flags)
    if path is None:
        return None, f"-static-pie does not link: {said}"
    elf = binaries.read_elf(path)
    if elf is None or elf.type != "ET_DYN" or not elf.static:
        return None, "-static-pie links no static position-independent executable"
    if bound and binaries.CHECKS["elf"]["now"](binaries.Subject(elf)) is not None:
        return None, "a static PIE linked with -z now is not bound at start-up"
    return f"a program linked with {' '.join(flags)} is a static PIE" + \
        (" bound at start-up" if bound else ""), ""


def cfi(probe):
    tried = []
    for flag in MARKS:
        path, said = probe.build("marked", PROGRAM, [flag])
        if path is None:
            tried.append(f"{flag} is refused")
            continue
        elf = binaries.read_elf(path)
        if elf is not None and elf.control_flow_marks:
            return f"a program built with {flag} carries control-flow marks", ""
        tried.append(f"a program built with {flag} carries no mark")
    return None, "; ".join(tried)


def w_xor_x(probe):
    path, said = probe.build("dynamic", PROGRAM, ["-Wl,-z,relro", "-Wl,-z,now"])
    if path is None:
        return None, f"a dynamic program does not link: {said}"
    if probe.windows:
        found = binaries.pe_protections(binaries.read_pe(path))["w-xor-x"]
    else:
        found = binaries.CHECKS["elf"]["w-xor-x"](binaries.Subject(binaries.read_elf(path)))
    if found is None:
        return "a dynamically linked program has nothing both writable and executable", ""
    return None, found


def high_entropy_va(probe):
    path, said = probe.build("high-entropy", PROGRAM, ["-Wl,--high-entropy-va"])
    if path is None:
        return None, f"-Wl,--high-entropy-va is refused: {said}"
    pe = binaries.read_pe(path)
    if pe is not None and binaries.pe_protections(pe)["high-entropy-va"] is None:
        return "a program linked with -Wl,--high-entropy-va has HIGH_ENTROPY_VA", ""
    return None, "a program linked with -Wl,--high-entropy-va has no HIGH_ENTROPY_VA"


# The probe of each protection that a table may leave out: it returns what
# shows the protection can be had (None where it cannot), and what shows
# that it cannot.
PROOFS = {
    "canary": canary, "stack-clash": stack_clash, "pie": static_pie,
    "now": lambda probe: static_pie(probe, bound=True), "cfi": cfi, "w-xor-x": w_xor_x,
    "high-entropy-va": high_entropy_va,
}

# The protections whose probe is a static program's: a dynamic build's pie
# is the compiler's default, never left out.
STATIC_ONLY = ("pie", "now")


def prove(context, target, static, protection):
    """(can, cannot): what shows that the target's toolchain can give the
    protection, or None; and what shows that it cannot, or why no probe
    could tell."""
    key = (target.name, static, protection)
    with _LOCK:
        lock = _CACHE.setdefault(("lock",) + key, threading.Lock())
    with lock:
        if key not in _CACHE:
            proof = PROOFS.get(protection)
            if proof is None or (protection in STATIC_ONLY and not static):
                _CACHE[key] = (None, None)
            else:
                probe = Probe(context, target, context.build(target, static))
                _CACHE[key] = proof(probe)
        return _CACHE[key]


def check(context, report, target, static, build, name):
    """Every protection that the build leaves out is proven left out;
    returns whether all were."""
    held = True
    for protection, why in sorted(build.left_out.items()):
        can, cannot = prove(context, target, static, protection)
        if can:
            report.fail("unproven", f"{name}: the build for {target.label} leaves out "
                        f"{protection} (\"{why}\"), but its compiler can give it: {can}")
            held = False
        elif cannot is None:
            report.fail("unproven", f"{name}: the build for {target.label} leaves out "
                        f"{protection} (\"{why}\"), and no probe of the check shows that its "
                        "toolchain cannot give it (tools/record_demo/check/probes.py)")
            held = False
    return held
