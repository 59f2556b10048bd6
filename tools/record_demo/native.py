# SPDX-License-Identifier: MIT
"""The page's views of the CPUs that a learner runs record-demo on:
x86-64 and 32-bit x86.  Nothing native runs in a browser, so each view is
worked out when the page is made, from the program that the release ships
for that CPU, byte for byte, run under valgrind's lackey, which reports
the address and size of every store that each instruction makes:

- a step is each store of main's run, from its first instruction to its
  return, that falls in one of the three records, at the addresses that
  the run printed (before main the loader, and after it the C library,
  store into the same bytes, when they are no records);
- its instruction is what objdump -d reads at its address in the
  program, and the bytes it stores are those of the instruction's
  constant where it stores one (lackey does not report them);
- its line, and where an inlined call put it there the line of that
  call, is what the line table of record-demo-lines says, the same
  program built with -g, whose code (.text and .rodata) must be the
  program's, byte for byte.

The run is made the same on every remake: the program runs from a
directory of its own under a name of its own (./record-demo), in an empty
environment, under valgrind.bin itself (Debian's valgrind script would
add the shell's PWD), with the address space laid out without
randomisation (setarch -R: valgrind places the static i386 program at a
random address otherwise), so that the addresses of its stack are those
of every such run with the same kernel and valgrind."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
from dataclasses import dataclass

from . import packing, tables, trace


@dataclass(frozen=True)
class View:
    """One native view: its name in the page and in a link to one of its
    steps, what the page calls the CPU, the target of cmake/targets.txt
    and whether its program is the static one, and the artifact that
    ships it."""

    name: str
    title: str
    target: str
    static: bool
    artifact: str


VIEWS = (
    View("x86-64", "x86-64", "amd64", False, "deb"),
    View("x86", "32-bit x86", "i386", True, "portable"),
)

# The files of record-demo's source that a step may name a line of.
SOURCES = ("src/main.cpp", "src/record.h")

VALGRIND = "/usr/bin/valgrind.bin"
TOOL = ("--tool=lackey", "--trace-mem=yes")
# No gdbserver: it would make its pipes in /tmp for as long as the run.
QUIET = ("--vgdb=no",)
SETARCH = "setarch"
OBJDUMP = "objdump"
RECORD_SIZE = 8

INSTRUCTION = re.compile(r"^I\s+([0-9a-f]+),(\d+)$")
DATA = re.compile(r"^ ([SLM])\s+([0-9a-f]+),(\d+)$")
DISASSEMBLED = re.compile(r"^\s*([0-9a-f]+):\t(.*?)\s*$")
CONSTANT = re.compile(r"^mov[bwlq]?\s+\$(0x[0-9a-f]+|-?[0-9]+),")


class Failed(Exception):
    """A view cannot be made, or is not what it claims; the message says
    why."""


def run(command, what, **options):
    done = subprocess.run(command, capture_output=True, check=False, **options)
    if done.returncode != 0:
        raise Failed(f"{what} failed: {' '.join(command)}\n"
                     f"{done.stderr.decode(errors='replace')}")
    return done.stdout


def valgrind_version():
    return run([VALGRIND, "--version"], "asking valgrind its version").decode().strip()


def elf_file(file):
    # pyelftools, which tools/packages needs not to list what to install.
    from elftools.elf.elffile import ELFFile  # pylint: disable=import-outside-toplevel
    return ELFFile(file)


def code(path):
    """The program's code and read-only data, .text and .rodata, as one
    string of bytes: what -g must leave as it is."""
    with open(path, "rb") as file:
        elf = elf_file(file)
        found = []
        for name in (".text", ".rodata"):
            section = elf.get_section_by_name(name)
            if section is None:
                raise Failed(f"{path} has no {name}")
            found.append(section.data())
    return b"".join(found)


def code_digest(path):
    return hashlib.sha256(code(path)).hexdigest()


def function_range(path, name):
    """Where the function of that name lies in a program with a symbol
    table: its address and its size."""
    with open(path, "rb") as file:
        elf = elf_file(file)
        table = elf.get_section_by_name(".symtab")
        found = [symbol for symbol in (table.iter_symbols() if table else [])
                 if symbol.name == name and symbol["st_info"]["type"] == "STT_FUNC"]
    if len(found) != 1:
        raise Failed(f"{path} names {len(found)} functions {name}, where one belongs")
    return found[0]["st_value"], found[0]["st_size"]


def disassembled(program, start, stop):
    """objdump -d's instructions of the program from start to stop, by
    address: each as objdump writes it, without its bytes."""
    text = run([OBJDUMP, "-d", "--no-show-raw-insn", f"--start-address={start:#x}",
                f"--stop-address={stop:#x}", program], "objdump").decode()
    return {int(found.group(1), 16): re.sub(r"\s+", " ", found.group(2))
            for line in text.splitlines() if (found := DISASSEMBLED.match(line))}


def _run_here(argv, cwd):
    return subprocess.run(argv, cwd=cwd, env={}, stdin=subprocess.DEVNULL,
                          capture_output=True, check=False)


def traced_run(program, contained=None):
    """One run of the program under lackey, made the same every time:
    what it printed, and lackey's trace, as lines.  Given contained, a
    directory of its own and how to run a command there in a sandbox
    (argv, cwd), it runs there so."""
    scratch, run = contained or (None, _run_here)
    with (contextlib.nullcontext(scratch) if contained else
          tempfile.TemporaryDirectory(prefix="record-demo-native-")) as scratch:
        shutil.copyfile(program, os.path.join(scratch, "record-demo"))
        os.chmod(os.path.join(scratch, "record-demo"), 0o755)
        log = os.path.join(scratch, "lackey.log")
        done = run([SETARCH, "-R", VALGRIND, *TOOL, *QUIET, f"--log-file={log}",
                    "./record-demo"], scratch)
        if done.returncode != 0:
            raise Failed(f"record-demo under valgrind's lackey exited {done.returncode}: "
                         f"{done.stderr.decode(errors='replace')}")
        with open(log, encoding="utf-8", errors="replace") as file:
            lines = file.read().splitlines()
    return done.stdout.decode(errors="replace"), lines


def printed_records(output):
    """The records' addresses as the run printed them: lines 4, 9 and
    14, of a well-formed report."""
    lines = output.split("\n")
    if len(lines) != 18 or lines[-1] != "":
        raise Failed(f"the run printed {len(lines) - 1} lines, where a report's 17 belong")
    found = [lines[3], lines[8], lines[13]]
    if not all(re.fullmatch(r"[0-9a-f]+", line) for line in found):
        raise Failed(f"the run printed {found} where the records' addresses belong")
    return [int(line, 16) for line in found]


def main_run(lines, entry_sizes, main_range, returns):
    """The instructions and data of main's run in lackey's trace: every
    instruction from main's first, found by the sizes of its first
    instructions, to the return of main; each as (address, size, [(kind,
    address, size), ...]), with the load address (where the program's
    address 0 lies in the run) and the store just before main's first
    instruction, which the call of main makes: its return address."""
    events = []
    for line in lines:
        found = INSTRUCTION.match(line)
        if found:
            events.append((int(found.group(1), 16), int(found.group(2)), []))
            continue
        found = DATA.match(line)
        if found and events:
            events[-1][2].append((found.group(1), int(found.group(2), 16), int(found.group(3))))
    first, size = entry_sizes[0]
    for index in range(len(events) - len(entry_sizes)):
        base = events[index][0] - first
        if base % 0x1000 == 0 and all(
                events[index + i][:2] == (address + base, length)
                for i, (address, length) in enumerate(entry_sizes)):
            break
    else:
        raise Failed("lackey's trace never runs main's first instructions")
    start, end = main_range[0] + base, main_range[0] + main_range[1] + base
    back = next((i for i in range(index, len(events)) if events[i][0] - base in returns), None)
    if back is None:
        raise Failed("lackey's trace never returns from main")
    called = [data for data in events[index - 1][2] if data[0] in "SM"]
    if len(called) != 1:
        raise Failed("the instruction that calls main does not store its return address")
    return events[index:back + 1], base, called[0], (start, end)


def constant_bytes(text, size):
    """The bytes that a store of a constant writes, lowest first, as
    lowercase hexadecimal; None where the instruction stores no constant
    (a register's value, which lackey does not see)."""
    found = CONSTANT.match(text)
    if not found:
        return None
    value = int(found.group(1), 0) & ((1 << (8 * size)) - 1)
    return value.to_bytes(size, "little").hex()


def symbolized(program, addresses):
    """What the line table of a program with its debug information says
    of each address: the chain of [function, file, line], the innermost
    first, as llvm-symbolizer reads it."""
    done = subprocess.run([trace.SYMBOLIZER, f"--obj={program}", "--functions=short",
                           "--inlining"], input="".join(f"{a:#x}\n" for a in addresses),
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise Failed(f"{trace.SYMBOLIZER} failed: {done.stderr}")
    blocks = done.stdout.strip("\n").split("\n\n") if addresses else []
    chains = []
    for block in blocks:
        lines = block.split("\n")
        chains.append([[None if function == "??" else function,
                        None if where.startswith("??") else
                        os.path.normpath(where.rsplit(":", 2)[0]),
                        int(where.rsplit(":", 2)[1])]
                       for function, where in zip(lines[::2], lines[1::2])])
    return chains


def view_of(view, program, lines_program, artifact_name, inside, contained=None):
    """The page's view of one CPU: the program, as the artifact ships it,
    traced; its lines named by lines_program, whose code must be the
    program's."""
    if code(program) != code(lines_program):
        raise Failed(f"record-demo-lines for {view.title} holds other code (.text and "
                     f".rodata) than {artifact_name}'s {inside}: no line of it can be named "
                     "from its line table")
    main_at, main_size = function_range(lines_program, "main")
    listing = disassembled(program, main_at, main_at + main_size)
    addresses = sorted(listing)
    entry = [(a, b - a) for a, b in zip(addresses, addresses[1:])][:8]
    returns = {a for a, text in listing.items() if re.search(r"\bret[lq]?\b", text)}
    output, lines = traced_run(program, contained)
    records = printed_records(output)
    events, base, returned, main_span = main_run(lines, entry, (main_at, main_size), returns)
    steps = []
    caller = None
    calls = [data for address, _, data in events
             if main_span[0] <= address < main_span[1] and
             listing.get(address - base, "").startswith("call") and
             any(kind == "S" for kind, _, _ in data)]
    for address, size, data in events:
        inside_main = main_span[0] <= address < main_span[1]
        if inside_main:
            caller = address - base
        for kind, at, length in data:
            if kind not in "SM" or not any(at < r + RECORD_SIZE and r < at + length
                                           for r in records):
                continue
            steps.append({"at": address - base, "address": at, "size": length,
                          "caller": None if inside_main else caller})
    wanted = sorted({step["at"] for step in steps} | {step["caller"] for step in steps
                                                      if step["caller"] is not None})
    # An instruction of x86 is at most 15 bytes long.
    texts = {at: listing[at] if at in listing else disassembled(program, at, at + 15)[at]
             for at in wanted}
    places = dict(zip(wanted, symbolized(lines_program, wanted)))
    with open(program, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    frame_low = min((stored[1] + stored[2] for stored in
                     (next(d for d in data if d[0] == "S") for data in calls)), default=None)
    return {
        "name": view.name, "title": view.title, "artifact": artifact_name, "path": inside,
        "sha256": digest, "tool": f"{valgrind_version()} {' '.join(TOOL)}",
        "lines": {"program": "record-demo-lines", "code": code_digest(lines_program)},
        "output": output.split("\n")[:-1], "load": base,
        "frame": [frame_low, returned[1] + returned[2]], "returnAddress": returned[1],
        "steps": [[step["at"], texts.get(step["at"], "?"), step["address"], step["size"],
                   constant_bytes(texts.get(step["at"], ""), step["size"]),
                   trace.shown(places[step["at"]], SOURCES),
                   None if step["caller"] is None else
                   [step["caller"], trace.shown(places[step["caller"]], SOURCES)],
                   places[step["at"]][-1][0]]
                  for step in steps],
    }


def relative(found):
    """A view's steps as another run of the same program must give them,
    whatever its addresses: each store's instruction, the record it falls
    in and where in it, its size and its bytes."""
    records = [int(line, 16) for line in (found["output"][3], found["output"][8],
                                          found["output"][13])]
    result = []
    for at, text, address, size, stored, *_ in found["steps"]:
        record = next((i for i, r in enumerate(records)
                       if address < r + RECORD_SIZE and r < address + size), None)
        result.append((at, text, record, None if record is None else address - records[record],
                       size, stored))
    return result


# Building the programs as the release does, where the page is made.

def shipped_program(root, tree, view, version):
    """The program that view's artifact holds, as the release makes it
    (cmake/artifacts.txt's row of it, installed stripped from a build of
    the target's preset, then stripped as the release strips it), and
    record-demo-lines beside it, from a build tree of its own."""
    target = next(t for t in tables.targets(root) if t.name == view.target)
    configure = ["cmake", "--preset", target.preset, "-S", root, "-B", tree,
                 "-DRECORD_DEMO_TESTS=OFF", f"-DRECORD_DEMO_VERSION_NAME={version}"] + \
        (["-DRECORD_DEMO_STATIC=ON"] if view.static else [])
    run(configure, f"configuring the {view.title} program", cwd=root)
    # The component installs the documents beside the program.
    run(["cmake", "--build", tree, "--target", "record-demo", "record-demo-lines",
         "record-demo-docs"],
        f"building the {view.title} program")
    installed = os.path.join(tree, "shipped")
    shutil.rmtree(installed, ignore_errors=True)
    run(["cmake", "--install", tree, "--prefix", installed, "--component", view.artifact,
         "--strip"], f"installing the {view.title} program")
    row = next(row for row in tables.holds(view.artifact, root) if row.source == "program")
    program = os.path.join(installed, row.path)
    with open(os.path.join(tree, "packaging", "toolchain"), encoding="utf-8") as file:
        strip = next(line.split(" ", 1)[1] for line in file.read().splitlines()
                     if line.startswith("strip "))
    packing.strip_program(strip, program)
    return program, os.path.join(tree, "record-demo-lines"), row.path


def artifact_of(view, version, root):
    target = next(t for t in tables.targets(root) if t.name == view.target)
    return tables.artifact_file(view.artifact, version, target)


def make(root, work, version):
    """Every native view, from programs built here as the release builds
    them, in build trees under work."""
    views = []
    for view in VIEWS:
        program, lines_program, inside = shipped_program(
            root, os.path.join(work, view.name), view, version)
        views.append(view_of(view, program, lines_program, artifact_of(view, version, root),
                             inside))
    return views


def write(root, work, version, output):
    try:
        views = make(root, work, version)
    except Failed as failure:
        raise SystemExit(f"native-views: {failure}") from None
    with open(output, "w", encoding="utf-8") as file:
        json.dump(views, file, separators=(",", ":"))


def program_in(path, artifact, inside):
    """The bytes of the program at `inside` in an artifact: a .deb, or a
    portable tarball, which unpacks into one directory named like it."""
    if artifact == "deb":
        # python3-debian, which the release and its check have, and the
        # page's build needs not.
        from debian import debfile  # pylint: disable=import-outside-toplevel
        return debfile.DebFile(path).data.get_content(f"./{inside}")
    top = os.path.basename(path).removesuffix(".tar.gz")
    with tarfile.open(path, "r:gz") as archive:
        return archive.extractfile(f"{top}/{inside}").read()


def unshipped(views, directory, version, root):
    """Each view whose program is not, byte for byte, the one that its
    artifact in directory holds: (view, what is wrong)."""
    wrong = []
    for view in VIEWS:
        found = next((made for made in views if made["name"] == view.name), None)
        name = artifact_of(view, version, root)
        if found is None or found["artifact"] != name:
            wrong.append((view, f"names {found and found['artifact']}, where {name} belongs"))
            continue
        try:
            held = program_in(os.path.join(directory, name), view.artifact, found["path"])
        except (OSError, KeyError, tarfile.TarError, EOFError) as error:
            wrong.append((view, f"cannot read {found['path']} in {name}: {error}"))
            continue
        if hashlib.sha256(held).hexdigest() != found["sha256"]:
            wrong.append((view, f"traced a program that is not the {found['path']} of {name}"))
    return wrong
