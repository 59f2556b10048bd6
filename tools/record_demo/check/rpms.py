# SPDX-License-Identifier: MIT
"""The .rpm, its header read with rpm's own library: rpmlint finds no
error; its name, version, release and architecture; no compiler flags
claimed; its build time and every file's the commit's time, its files,
modes and owners those of cmake/artifacts.txt; its Requires what rpm finds
that the program needs, worked out from the program; installed into a
scratch root, its files what the commit makes and its program built for
its target, hardened and running."""

import os

import rpm

from .. import binaries, tables
from . import entries, programs
from .commands import run
from .report import short


def read_header(path):
    """The rpm's header; raises rpm.error when it cannot be read, or its
    digests do not match."""
    # rpm's library would say why on standard error, outside any report
    # line; rpmlint, run first, says it in the report.
    rpm.setVerbosity(rpm.RPMLOG_CRIT)
    with open(path, "rb") as file:
        return rpm.TransactionSet().hdrFromFdno(file.fileno())


def check(context, artifact, report):
    program_name = context.program_row("rpm").path
    target = artifact.target
    path = context.artifact_path(artifact.name)
    linted = run(["rpmlint", "-c", os.path.join(context.tree, "tools", "rpmlint.toml"), path])
    if linted.returncode:
        # rpmlint says why it cannot read a package on standard error.
        report.fail("rpmlint", " ".join(line for line in linted.stdout.splitlines()
                                        if ": E: " in line)
                    or short(linted.stdout + linted.stderr))
    try:
        header = read_header(path)
    except rpm.error as error:
        report.fail("unpack", f"cannot be read as an rpm: {error}")
        return None
    built = header[rpm.RPMTAG_BUILDTIME]
    if built != context.commit.epoch:
        report.fail("times", f"its build time is {built or 'missing'}, not the commit's time, "
                    f"{context.commit.epoch}")
    found = " ".join(str(header[tag]) for tag in (rpm.RPMTAG_NAME, rpm.RPMTAG_VERSION,
                                                  rpm.RPMTAG_RELEASE, rpm.RPMTAG_ARCH))
    wanted = f"record-demo {context.commit.version} 1 {tables.rpm_arch(target)}"
    if found != wanted:
        report.fail("header", f"is '{found}', not '{wanted}'")
    if header[rpm.RPMTAG_OPTFLAGS]:
        report.fail("header", f"claims compiler flags that its build did not use: "
                    f"{header[rpm.RPMTAG_OPTFLAGS]}")
    listed = {}
    for file in rpm.files(header):
        # An rpm records owners by name alone.
        number = 0 if (file.user, file.group) == ("root", "root") else -1
        listed[file.name.removeprefix("/")] = entries.Entry(
            file.mode & 0o7777, file.user, file.group, number, number, file.mtime)
    entries.check_entries(context, report, listed, entries.wanted_entries(context, "rpm"))

    root = context.scratch_directory("rpm-root")
    installed = run(["rpm", "--root", root, "--initdb"])
    if installed.returncode == 0:
        installed = run(["rpm", "--root", root, "--nodeps", "--noscripts", "-i", path])
    if installed.returncode:
        report.fail("install", f"rpm -i into a scratch root fails: "
                    f"{short(installed.stdout + installed.stderr)}")
        return None

    def read(inside):
        try:
            with open(os.path.join(root, inside), "rb") as file:
                return file.read()
        except OSError:
            return None

    entries.check_contents(context, report, "rpm", read)
    program = os.path.join(root, program_name)
    # rpmlib()'s are rpm's own features that the package uses, not what
    # the program needs.
    requires = {name for name in header[rpm.RPMTAG_REQUIRENEVRS]
                if not name.startswith("rpmlib(")}
    needed = wanted_requires(program)
    if requires != needed:
        report.fail("requires", f"Requires are not what the program needs: asks for "
                    f"{' '.join(sorted(requires - needed)) or 'nothing more'}, "
                    f"lacks {' '.join(sorted(needed - requires)) or 'nothing'}")
    programs.check_program(context, report, target, False, program, program_name)
    return "installed into a scratch root, its program prints the report"


def wanted_requires(program):
    """What rpm finds that a program needs: each library it is linked
    against, each symbol version it asks of one, and the loader's hash
    style."""
    elf = binaries.read_elf(program)
    if elf is None:
        return set()
    suffix = "(64bit)" if elf.bits == 64 else ""
    wanted = {f"{library}(){suffix}" for library in elf.needed}
    for library, versions in elf.version_needs.items():
        wanted |= {f"{library}({v}){suffix}" for v in versions if v != "GLIBC_PRIVATE"}
    if elf.gnu_hash:
        wanted.add("rtld(GNU_HASH)")
    return wanted
