# SPDX-License-Identifier: MIT
"""What cmake/targets.txt says of a target, proven against the bytes:

- claim: each word of its description that the policy's claim rule
  knows (64-bit, big-endian, hard float, n64, ELFv1, ...) is what the
  program's ELF header shows, and what the target's compiler's own
  predefined macros say; and the README's map, which tools/generate makes
  from the table, says the same of the target;
- uname: what `uname -m` prints on the target's machine, as a probe
  built for it asks uname() under the target's runner (on Windows,
  PROCESSOR_ARCHITECTURE under Wine), is the table's uname;
- page-size: each loaded segment of the program is aligned to at least
  the largest page of its CPU's kernels, as the policy gives it.

A table that disagrees with the bytes fails, whoever wrote it.  What a
probe finds is worked out once per target."""

import os
import re
import threading

from .. import binaries, sandbox, tables
from .commands import run
from .report import short

# Where each fact is read off an ELF program's header.
EF_ARM_ABI_FLOAT_HARD = 0x400
EF_ARM_ABI_FLOAT_SOFT = 0x200
EF_MIPS_ABI2 = 0x20

UNAME = {
    "linux": "#include <sys/utsname.h>\n#include <cstdio>\n"
             "int main() { utsname u; if (uname(&u)) return 1; std::puts(u.machine); }\n",
    "windows": "#include <cstdio>\n#include <cstdlib>\nint main() {\n"
               "  const char *name = std::getenv(\"PROCESSOR_ARCHITECTURE\");\n"
               "  std::puts(name ? name : \"(none)\");\n}\n",
}

_FOUND = {}
_LOCK = threading.Lock()


def program_facts(program):
    """The facts that the policy's words name, as the program's bytes show
    them: class, byte-order, float-abi, mips-abi, ppc64-abi and format."""
    if isinstance(program, binaries.Elf):
        kind = program.kind
        flags = int(kind["flags"], 16)
        facts = {"format": "elf", "class": str(kind["class"]), "byte-order": kind["byte order"]}
        if kind["machine"] == "EM_ARM":
            facts["float-abi"] = "hard" if flags & EF_ARM_ABI_FLOAT_HARD else \
                "soft" if flags & EF_ARM_ABI_FLOAT_SOFT else "none"
        if kind["machine"] == "EM_MIPS":
            facts["mips-abi"] = "n64" if kind["class"] == 64 else \
                "n32" if flags & EF_MIPS_ABI2 else "o32"
        if kind["machine"] == "EM_PPC64":
            facts["ppc64-abi"] = str(flags & 3)
        return facts
    if isinstance(program, binaries.Pe):
        return {"format": "pe", "class": str(program.bits), "byte-order": "little-endian"}
    return {"format": "wasm", "class": str(program.bits), "byte-order": "little-endian"}


def macro_facts(context, target):
    """The same facts, as the target's compiler's predefined macros say
    them (cpp -dM)."""
    build = context.build(target)
    flags = [f"--target={target.triplet}"] if target.kind == "wasi" else []
    done = run([build.compiler, *flags, "-dM", "-E", "-x", "c++", "/dev/null"])
    if done.returncode:
        return None, f"the compiler's macros cannot be read: {short(done.stderr)}"
    macros = dict(re.findall(r"(?m)^#define (\S+) ?(.*)$", done.stdout))
    facts = {"class": str(8 * int(macros.get("__SIZEOF_POINTER__", "0"))),
             "byte-order": "little-endian"
             if macros.get("__BYTE_ORDER__") == "__ORDER_LITTLE_ENDIAN__" else "big-endian",
             "format": "wasm" if "__wasm__" in macros else
             "pe" if "_WIN32" in macros else "elf"}
    if "__arm__" in macros:
        facts["float-abi"] = "hard" if "__ARM_PCS_VFP" in macros else "soft"
    if "__mips__" in macros:
        simulation = macros.get("_MIPS_SIM", "")
        simulation = macros.get(simulation, simulation)
        facts["mips-abi"] = next((abi for name, abi in (("_ABI64", "n64"), ("_ABIN32", "n32"),
                                                         ("_ABIO32", "o32"))
                                  if macros.get(name) == simulation), "?")
    if "_CALL_ELF" in macros and "__powerpc64__" in macros:
        facts["ppc64-abi"] = macros["_CALL_ELF"]
    return facts, None


def claimed(context, target):
    """Each word of the target's description that the policy knows, with
    the fact and value that it claims."""
    words = context.policy["claim"].table("Words")
    found = []
    for word, claim in words.items():
        if re.search(rf"(?<![\w-]){re.escape(word)}(?![\w-])", target.description):
            fact, _, value = claim.partition(" ")
            found.append((word, fact, value))
    return found


def machine_name(context, target):
    """What the target's machine says it is (uname -m, or
    PROCESSOR_ARCHITECTURE on Windows), asked by a probe under the
    target's runner; or None and why it cannot be asked."""
    source = UNAME.get("linux" if target.is_linux else target.kind)
    if source is None:
        return None, None
    build = context.build(target)
    directory = context.scratch_directory(f"uname-{target.name}")
    sandbox.prepare(directory)
    with open(os.path.join(directory, "uname.cpp"), "w", encoding="utf-8") as file:
        file.write(source)
    made = os.path.join(directory, "uname.exe" if target.kind == "windows" else "uname")
    # A Windows program links its run time statically, as the release's.
    static = ["-static"] if target.kind == "windows" else []
    built = run([build.compiler, *static, "-o", made, os.path.join(directory, "uname.cpp")])
    if built.returncode:
        return None, f"the probe cannot be built: {short(built.stderr)}"
    if target.kind == "windows":
        from . import runs  # pylint: disable=import-outside-toplevel
        ran = runs.wine_run(context, target, made, directory, os.path.join(directory, "said"))
        if ran.problem or ran.status:
            return None, ran.problem or f"the probe exits {ran.status} under Wine"
        with open(ran.output, "rb") as file:
            return file.read().decode(errors="replace").strip(), None
    try:
        done = sandbox.run([*context.build(target).emulator, made], readable=[context.scratch],
                           writable=[directory], capture_output=True, text=True, timeout=60)
    except sandbox.TimedOut as error:
        return None, str(error)
    if done.returncode:
        return None, f"the probe exits {done.returncode}: {short(done.stderr)}"
    return done.stdout.strip(), None


def target_facts(context, target):
    """What is found once per target: its compiler's macros and what its
    machine calls itself."""
    with _LOCK:
        lock = _FOUND.setdefault(("lock", target.name), threading.Lock())
    with lock:
        if target.name not in _FOUND:
            _FOUND[target.name] = (macro_facts(context, target), machine_name(context, target))
        return _FOUND[target.name]


def readme_rows(context):
    """The README's map from a machine's name to its tarball or zip: each
    artifact's file name (VERSION for the version) with the row's cells
    before it."""
    with open(os.path.join(context.tree, "README.md"), encoding="utf-8") as file:
        text = file.read()
    rows = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and re.fullmatch(r"`record-demo-VERSION-\S+`", cells[-1]):
            rows[cells[-1].strip("`")] = cells[:-1]
    return rows


def map_name(target):
    """The artifact that the README's map names for the target, VERSION
    for the version: its portable tarball, or its zip."""
    if target.is_linux:
        return tables.artifact_file("portable", "VERSION", target)
    if target.kind == "windows":
        return tables.artifact_file("zip", "VERSION", target)
    return None


def check(context, report, target, program, name):
    """The claims of the target's row about the program at hand (facts of
    binaries.py).  Returns whether all held."""
    held = True
    artifact_name = map_name(target)
    facts = program_facts(program)
    (macros, macro_problem), (machine, machine_problem) = target_facts(context, target)
    wrong = []
    for word, fact, value in claimed(context, target):
        if facts.get(fact) != value:
            wrong.append(f"'{word}', where its bytes show {fact} {facts.get(fact, 'nothing')}")
        elif macros is not None and macros.get(fact) != value:
            wrong.append(f"'{word}', where its compiler's macros say {fact} "
                         f"{macros.get(fact, 'nothing')}")
    if macro_problem:
        wrong.append(macro_problem)
    row = readme_rows(context).get(artifact_name)
    # The map of the tarballs names each CPU by its description; that of
    # the zips by its name alone.
    if row is not None and len(row) > 1 and target.description not in row:
        wrong.append(f"the README's map says '{' | '.join(row)}' of {artifact_name}, not "
                     f"'{target.description}'")
    if wrong:
        report.fail("claim", f"cmake/targets.txt says {target.label} is '{target.description}': "
                    + "; ".join(wrong))
        held = False
    if target.uname is not None and (machine is not None or machine_problem):
        if machine != target.uname:
            report.fail("uname", f"cmake/targets.txt says `uname -m` prints {target.uname} on "
                        f"{target.label}, where its machine says "
                        f"{machine or machine_problem}")
            held = False
        elif row is not None and f"`{target.uname}`" not in row:
            report.fail("uname", f"the README's map gives {artifact_name} to "
                        f"'{' | '.join(row)}', not `{target.uname}`")
            held = False
    if isinstance(program, binaries.Elf):
        pages = context.policy["page-size"].table("Pages")
        machine_key = program.kind["machine"]
        page = int(pages.get(f"{machine_key} {program.bits}") or pages.get(machine_key) or
                   pages["every"])
        small = [a for a in program.load_alignments if a < page]
        if small:
            report.fail("page-size", f"{name}'s loaded segments are aligned to "
                        f"{', '.join(map(str, sorted(set(small))))} bytes, less than the "
                        f"{page}-byte pages of {target.label}'s kernels")
            held = False
    return held


def opening(context):
    """The README's opening, as the commit has it: the paragraph after its
    title without Markdown's code marks, and the summary that its first
    sentence gives (what it says the program shows), which every package
    says of record-demo (cmake/packaging.cmake)."""
    with open(os.path.join(context.tree, "README.md"), encoding="utf-8") as file:
        text = file.read()
    found = re.match(r"# [^\n]*\n\n((?:[^\n]+\n)+)", text)
    if not found:
        return None, None
    paragraph = found.group(1).replace("`", "").strip()
    summary = re.match(r"\S+ is [^.]* shows ([^.]+)\.", " ".join(paragraph.split()))
    return paragraph, summary and summary.group(1)


def check_description(context, report, summary, description):
    """A package's summary and description, as its header or control file
    says them (lines joined), are the README's opening."""
    paragraph, wanted = opening(context)
    if paragraph is None or wanted is None:
        report.fail("description", "the commit's README has no opening to make it of")
        return
    if " ".join(summary.split()).lower() != wanted.lower():
        report.fail("description", f"its summary is '{summary}', where the README's opening "
                    f"gives '{wanted}'")
    if " ".join(description.split()) != " ".join(paragraph.split()):
        report.fail("description", "its description is not the README's opening: "
                    f"'{' '.join(description.split())[:160]}...'")
