# SPDX-License-Identifier: MIT
"""The traced copies of a WebAssembly module that the page runs beside
the module itself: binaryen's memory instrumentation, which makes the
module call a hook before every load and store, and for a build that
keeps its debug information, which line of which source file or which
function each of those loads and stores comes from.

The instrumentation numbers the loads and stores from 1 as it walks
each function's code in post-order, which is also the order in which
the binary holds their instructions: the n-th load or store instruction
of the instrumented code is the one whose hooks are handed n."""

import bisect
import os
import re
import subprocess
import tempfile

from . import webassembly

# The one command that makes a traced copy, after the module's last
# optimisation and with nothing after it.  binaryen 108 needs to be told
# of mutable globals, because the module exports its stack pointer and
# carries no features section that would say so.
INSTRUMENT = ("wasm-opt", "--enable-mutable-globals", "--instrument-memory")
# With -g wasm-opt keeps a module's DWARF and names, moved to where the
# instrumented code puts each instruction.
KEEP_DEBUG_INFO = "-g"

# The WASI functions that the page supplies, and binaryen's hooks, which
# the traced copies import besides them from "env".
HOOK_MODULE = "env"
HOOKS = ("load_ptr", "load_val_i32", "load_val_i64", "load_val_f32", "load_val_f64",
         "store_ptr", "store_val_i32", "store_val_i64", "store_val_f32", "store_val_f64")

# What the hooks cannot see: bulk memory instructions write or copy whole
# stretches of memory without a load or store that the instrumentation
# would wrap.
UNSEEN = ("memory.fill", "memory.copy")

OBJDUMP = "llvm-objdump-14"
DWARFDUMP = "llvm-dwarfdump-14"

ACCESS = re.compile(r"^\s*([0-9a-f]+):(?: [0-9a-f]{2})+\s+([if](?:32|64)\.(?:load|store)\S*)")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")


def run(command, what):
    done = subprocess.run(command, capture_output=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"trace: {what} failed: {' '.join(command)}\n"
                         f"{done.stderr.decode(errors='replace')}")
    return done.stdout


def instrumented(module, keep_debug_info=False):
    """The traced copy of the module's bytes, as INSTRUMENT makes it."""
    with tempfile.TemporaryDirectory(prefix="record-demo-trace-") as scratch:
        given = os.path.join(scratch, "module.wasm")
        made = os.path.join(scratch, "traced.wasm")
        with open(given, "wb") as file:
            file.write(module)
        run([*INSTRUMENT, *([KEEP_DEBUG_INFO] if keep_debug_info else []), given, "-o", made],
            "the memory instrumentation")
        with open(made, "rb") as file:
            return file.read()


def without_custom_sections(module):
    """The module without its custom sections (id 0): names, DWARF,
    producers, features; what runs is unchanged."""
    return module[:8] + b"".join(module[start:end] for section, start, _, end
                                 in webassembly.sections(module) if section != 0)


def disassembly(module):
    """llvm-objdump's disassembly of the module's code, as lines."""
    with tempfile.NamedTemporaryFile(suffix=".wasm") as file:
        file.write(module)
        file.flush()
        return run([OBJDUMP, "-d", file.name], "disassembly").decode().splitlines()


def unseen(module):
    """Each instruction of UNSEEN that the module holds, sorted."""
    return sorted({word for line in disassembly(module) for word in UNSEEN
                   if re.search(rf"\t{re.escape(word)}\b", line)})


def refuse_unseen(module, name):
    """Stops when the module holds an instruction that the hooks would not
    see, so that no step of its trace can silently be missing."""
    found = unseen(module)
    if found:
        raise SystemExit(f"trace: {name} holds {', '.join(found)}, which the memory "
                         "instrumentation cannot see: build it without bulk memory")


def accesses(lines):
    """Each load and store instruction of a disassembly, in the order the
    binary holds them: its code offset, the function it lies in (None
    where the module has no names) and the instruction."""
    function = None
    for line in lines:
        heading = FUNCTION.match(line)
        if heading:
            function = heading.group(1)
            continue
        access = ACCESS.match(line)
        if access:
            yield int(access.group(1), 16), function, access.group(2)


def line_rows(module):
    """The rows of each line table in the module's DWARF: (address, file,
    line, whether the row ends its sequence), with files named as the
    build names them, relative to the source tree."""
    with tempfile.NamedTemporaryFile(suffix=".wasm") as file:
        file.write(module)
        file.flush()
        text = run([DWARFDUMP, "--debug-line", file.name], "reading the line table").decode()
    rows = []
    for table in re.split(r"^debug_line\[", text, flags=re.M)[1:]:
        directories = {0: "."}
        for number, name in re.findall(r'^include_directories\[\s*(\d+)\] = "(.*)"$', table, re.M):
            directories[int(number)] = name
        files = {}
        for number, name, directory in re.findall(
                r'^file_names\[\s*(\d+)\]:\n\s+name: "(.*)"\n\s+dir_index: (\d+)$', table, re.M):
            files[int(number)] = os.path.normpath(os.path.join(directories[int(directory)], name))
        for address, line, number, flags in re.findall(
                r"^0x([0-9a-f]+)\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+\d+\s*(.*)$", table, re.M):
            rows.append((int(address, 16), files.get(int(number), "?"), int(line),
                         "end_sequence" in flags))
    return rows


def stretches(rows):
    """The line tables as stretches of code, sorted: (from, to, file,
    line), each row reaching to the next one of its sequence."""
    found = [(at, following[0], file, line)
             for (at, file, line, end), following in zip(rows, rows[1:])
             if not end and following[0] > at]
    return sorted(found)


def where(stretches_, address):
    """The file and line that the line tables give an address, or None."""
    index = bisect.bisect_right(stretches_, (address, float("inf"))) - 1
    if index >= 0 and stretches_[index][0] <= address < stretches_[index][1]:
        return stretches_[index][2:]
    return None


def sites(module, sources):
    """What the page says of each load and store of a traced copy made
    with KEEP_DEBUG_INFO, in the order of the hooks' numbers: [function,
    file, line], the file and line only where the line table puts the
    instruction in one of the files named in `sources`, and the function
    only where the module names it."""
    lines = disassembly(module)
    found = list(accesses(lines))
    functions = [(where, name) for where, name, kind in webassembly.read_wasm(module).imports
                 if kind == "function"]
    hooks = {index for index, name in enumerate(functions)
             if name in ((HOOK_MODULE, "load_ptr"), (HOOK_MODULE, "store_ptr"))}
    hooked = sum(1 for line in lines
                 if (call := re.search(r"\tcall\s+(\d+)\b", line)) and int(call.group(1)) in hooks)
    if hooked != len(found):
        raise SystemExit(f"trace: {hooked} hooks for {len(found)} loads and stores: "
                         "the instrumentation no longer numbers them in code order")
    code = stretches(line_rows(module))
    result = []
    for address, function, _ in found:
        place = where(code, address)
        if place and place[0] in sources:
            result.append([function, place[0], place[1]])
        else:
            result.append([function])
    return result
