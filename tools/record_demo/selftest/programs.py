# SPDX-License-Identifier: MIT
"""The damages to the program that an artifact holds, whatever the
artifact."""

import os
import shutil

from .unpacked import sh, Deb, Tarball, program_of, rebuilt, patched_program


def program(test, name, other):
    donor = program_of(test, other)
    if name.endswith(".deb"):
        unpacked = Deb(test, name)
        shutil.copy(donor, unpacked.file("usr/bin/record-demo"))
    else:
        unpacked = Tarball(test, name)
        shutil.copy(donor, unpacked.file("bin/record-demo"))
    unpacked.pack()


def not_pie(test, name, _):
    target = test.target(name)
    tarball = Tarball(test, name)
    path = tarball.file("bin/record-demo")
    compiler = test.toolchains[target.kind, target.name].compiler
    sh([compiler, "-std=c++17", "-O2", "-fno-exceptions", "-static", "-no-pie", "-o", path,
        os.path.join(test.tree, "src", "main.cpp")])
    sh([f"{target.triplet}-strip", "--remove-section=.comment", "--remove-section=.note", path])
    tarball.pack()


def loader(test, name, path):
    """The program linked to ask for the loader at path."""
    rebuilt(test, name, f"-Wl,--dynamic-linker={path}")


def unstripped(test, name, _):
    """The program as the build links it, before strip."""
    rebuilt(test, name, strip=False)


def search_path(test, name, path):
    """The program linked with a library search path of its own."""
    rebuilt(test, name, f"-Wl,-rpath,{path}", "-Wl,--enable-new-dtags")


def wrong_line(test, name, _):
    """The program's second line says B where b belongs: its format
    string's one byte changed, in whatever program the artifact holds."""
    patched_program(test, name, b"b %d\n", b"B %d\n")


# What a constructor that runs before main does, for the damages that
# build the program again with it: it writes a file, or to standard error.
CONSTRUCTORS = {
    "writes": "#include <cstdio>\n"
              "__attribute__((constructor)) static void was_here() {\n"
              "  std::FILE *file = std::fopen(RECORD_DEMO_WAS_HERE, \"w\");\n"
              "  if (file) std::fclose(file);\n}\n",
    "stderr": "#include <cstdio>\n"
              "__attribute__((constructor)) static void warns() {\n"
              "  std::fputs(\"record-demo: a warning\\n\", stderr);\n}\n",
}


def constructor(test, name, what):
    """The program built again with a constructor that writes a file (a
    path in /tmp, or on Windows one in the working directory) or writes to
    standard error before main runs; it prints its report as before."""
    header = os.path.join(test.work, f"{what}-{os.getpid()}-{name}.h")
    target = test.target(name)
    where = '"record-demo-was-here"' if target.kind == "windows" else \
        '"/tmp/record-demo-was-here"'
    with open(header, "w", encoding="utf-8") as file:
        file.write(f"#define RECORD_DEMO_WAS_HERE {where}\n" + CONSTRUCTORS[what])
    rebuilt(test, name, compile_flags=["-include", header])


def cut_address(test, name, _):
    """The address lines printed with %x, which on a 64-bit CPU prints the
    address's lower 32 bits alone."""
    patched_program(test, name, b"%lx\n\0", b"%x\n\0\0")


def elf_padding(test, name, _):
    """The last byte of the program's ELF identification, padding that
    every reader skips, set: the program runs and reads as before, and
    only the remake shows it."""
    tarball = Tarball(test, name)
    path = tarball.file("bin/record-demo")
    with open(path, "r+b") as file:
        ident = file.read(16)
        if ident[:4] != b"\x7fELF" or ident[15] != 0:
            raise SystemExit(f"release-selftest: {name}'s program is not ELF with its "
                             "identification's padding zero")
        file.seek(15)
        file.write(b"\x01")
    tarball.pack()


# The damages of this kind, by the name that tools/damages.txt gives them.
DAMAGES = {
    "program": program,
    "not-pie": not_pie,
    "loader": loader,
    "unstripped": unstripped,
    "search-path": search_path,
    "cut-address": cut_address,
    "wrong-line": wrong_line,
    "constructor": constructor,
    "elf-padding": elf_padding,
}
