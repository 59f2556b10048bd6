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
SYMBOLIZER = "llvm-symbolizer-14"

ACCESS = re.compile(r"^[if](?:32|64)\.(?:load|store)")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):(?: [0-9a-f]{2})+\s+\t(\S+)(?:\t(.*))?$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
SECTION = re.compile(r"^0+ <CODE>:$")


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


def instructions(lines):
    """Each instruction of a disassembly, in the order the binary holds
    them: its offset in the code section, the function it lies in (by its
    ordinal among the functions that the module defines, and its name,
    None where the module has none), its mnemonic and its operands."""
    function, ordinal = None, -1
    for line in lines:
        # The section's own heading, at its offset 0, where no function is.
        if SECTION.match(line):
            continue
        heading = FUNCTION.match(line)
        if heading:
            function, ordinal = heading.group(1) or None, ordinal + 1
            continue
        found = INSTRUCTION.match(line)
        if found:
            yield (int(found.group(1), 16), ordinal, function, found.group(2),
                   (found.group(3) or "").strip())


def text_of(mnemonic, operands):
    """A load or store as WebAssembly's text format writes it:
    llvm-objdump's "i64.store 16:p2align=2" is "i64.store offset=16
    align=4"; an offset of 0 and the natural alignment are not written."""
    offset, _, align = operands.partition(":p2align=")
    words = [mnemonic] + ([f"offset={offset}"] if offset not in ("", "0") else []) + \
        ([f"align={1 << int(align)}"] if align else [])
    return " ".join(words)


def code_of(module):
    """The module's code section, whole, and where its contents start in
    the module: the place that llvm-objdump, the line table and a
    browser's stack all count a code offset from."""
    found = [(module[start:end], at) for section, start, at, end
             in webassembly.sections(module) if section == webassembly.WASM_CODE]
    if len(found) != 1:
        raise SystemExit(f"trace: a module holds {len(found)} code sections, where one belongs")
    return found[0]


def function_imports(module):
    """The names of the functions that a module imports, in the order of
    their indices, which come before those of the functions it defines."""
    return [name for _, name, kind in webassembly.read_wasm(module).imports
            if kind == "function"]


def places(module, offsets):
    """What the module's line table says of each code offset: the chain
    of [function, file, line] from the innermost (an inlined call's own)
    out to the function that holds the code, as llvm-symbolizer reads it;
    a file as the build names it, relative to the source tree, or None
    where the table says nothing."""
    if not offsets:
        return []
    with tempfile.NamedTemporaryFile(suffix=".wasm") as file:
        file.write(module)
        file.flush()
        done = subprocess.run([SYMBOLIZER, f"--obj={file.name}", "--functions=short", "--inlining",
                               "--output-style=LLVM"],
                              input="".join(f"{offset:#x}\n" for offset in offsets),
                              capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"trace: {SYMBOLIZER} failed: {done.stderr}")
    blocks = done.stdout.strip("\n").split("\n\n")
    if len(blocks) != len(offsets):
        raise SystemExit(f"trace: {SYMBOLIZER} named {len(blocks)} places for {len(offsets)} "
                         "code offsets")
    chains = []
    for block in blocks:
        lines_ = block.split("\n")
        chain = []
        for function, where in zip(lines_[::2], lines_[1::2]):
            file, line = where.rsplit(":", 2)[:2]
            chain.append([None if function == "??" else function,
                          None if file == "??" else os.path.normpath(file), int(line)])
        chains.append(chain)
    return chains


def shown(chain, sources):
    """A place as the page shows it: the chain, each step outside the
    sources by its function's name alone (code of the C library's that
    the optimiser inlined, as its headers' memset), or None where no step
    of it lies in the sources."""
    if not any(step[1] in sources for step in chain):
        return None
    return [step if step[1] in sources else [step[0], None, 0] for step in chain]


def callee_index(traced_index, added):
    """The index that a call's target has in the module before the
    instrumentation added `added` imports of its own, after the module's
    own: None for a hook."""
    base, count = added
    if traced_index < base:
        return traced_index
    if traced_index < base + count:
        return None
    return traced_index - count


def sites(traced, built, lines_module, sources):
    """What the page says of a traced copy's loads, stores and calls,
    found in `built`, the module that the traced copy was made of, whose
    line table (or that of `lines_module`, built the same way with -g,
    whose code must be the same) names their lines:

    - "functions": the name of each function, by its index in the traced
      copy, as a browser's stack names it by number;
    - "accesses": for each load and store, in the order of the hooks'
      numbers: 0 for a load, which the page shows as no step; for a
      store, its offset in `built` (from the module's start), its text,
      the index of its function and, where it lies in a file of
      `sources`, its place;
    - "calls": for each call in the traced copy whose place lies in a file
      of `sources`, its offset in the traced copy, its offset in `built`
      and its place.

    The hooks number the loads and stores in the order in which the code
    holds them, and the instrumentation adds only calls of its hooks, so
    that the n-th load or store of the traced copy is that of `built`,
    and so is the n-th call of each function that is not of a hook; each
    stops the page's making where it does not hold."""
    code, code_start = code_of(built)
    if lines_module is not built and code_of(lines_module)[0] != code:
        raise SystemExit("trace: the build with its line table holds other code than the "
                         "module: no line of it can be named from that table")
    traced_code_start = code_of(traced)[1]
    ours = list(instructions(disassembly(built)))
    theirs = list(instructions(disassembly(traced)))
    imports = function_imports(built)
    traced_imports = function_imports(traced)
    hooks = {index for index, name in enumerate(traced_imports) if name in HOOKS}
    added = (len(imports), len(hooks))
    if traced_imports != imports + [name for name in traced_imports if name in HOOKS]:
        raise SystemExit("trace: the traced copy does not import the module's functions and "
                         "then the hooks")
    hooked = sum(1 for _, _, _, mnemonic, operands in theirs
                 if mnemonic == "call" and int(operands.split()[0]) in hooks and
                 traced_imports[int(operands.split()[0])] in ("load_ptr", "store_ptr"))
    built_accesses = [item for item in ours if ACCESS.match(item[3])]
    traced_accesses = [item for item in theirs if ACCESS.match(item[3])]
    if not hooked == len(built_accesses) == len(traced_accesses):
        raise SystemExit(f"trace: {hooked} hooks for {len(traced_accesses)} loads and stores "
                         f"of the traced copy and {len(built_accesses)} of the module: the "
                         "instrumentation no longer numbers them in code order")

    def calls(listing, traced_copy):
        found = {}
        for offset, ordinal, _, mnemonic, operands in listing:
            if mnemonic not in ("call", "call_indirect"):
                continue
            # A call_indirect names a type, whose index the hooks' types
            # may move: only a direct call's target is compared.
            target = int(operands.split()[0]) if mnemonic == "call" else None
            if mnemonic == "call" and traced_copy:
                target = callee_index(target, added)
                if target is None:
                    continue
            found.setdefault(ordinal, []).append((offset, mnemonic, target))
        return found

    built_calls, traced_calls = calls(ours, False), calls(theirs, True)
    if {o: [c[1:] for c in cs] for o, cs in built_calls.items()} != \
            {o: [c[1:] for c in cs] for o, cs in traced_calls.items()}:
        raise SystemExit("trace: the traced copy's calls are not the module's: the "
                         "instrumentation added more than calls of its hooks")
    pairs = [(theirs_, ours_) for ordinal in built_calls
             for theirs_, ours_ in zip(traced_calls[ordinal], built_calls[ordinal])]
    starts = {}
    for offset, ordinal, _, _, _ in ours:
        starts.setdefault(ordinal, offset)
    wanted = [offset for offset, *_ in built_accesses] + [ours_[0] for _, ours_ in pairs] + \
        [starts[ordinal] for ordinal in sorted(starts)]
    found = places(lines_module, wanted)
    access_places = found[:len(built_accesses)]
    call_places = found[len(built_accesses):len(built_accesses) + len(pairs)]
    function_places = found[len(built_accesses) + len(pairs):]
    names = dict(zip(sorted(starts), function_places))
    named = {o: f for _, o, f, _, _ in ours}
    if sorted(named) != list(range(len(named))):
        raise SystemExit("trace: the disassembly's functions are not numbered from the first")
    functions = traced_imports + [
        (names[ordinal][-1][0] if ordinal in names and names[ordinal][-1][0] else name) or
        f"function {len(traced_imports) + ordinal}" for ordinal, name in sorted(named.items())]
    return {
        "functions": functions,
        "accesses": [[code_start + offset, text_of(mnemonic, operands),
                      ordinal + len(traced_imports), shown(place, sources)]
                     if ".store" in mnemonic else 0
                     for (offset, ordinal, _, mnemonic, operands), place
                     in zip(built_accesses, access_places)],
        "calls": [[traced_code_start + theirs_[0], code_start + ours_[0], place]
                  for (theirs_, ours_), chain in zip(pairs, call_places)
                  if (place := shown(chain, sources))],
    }
