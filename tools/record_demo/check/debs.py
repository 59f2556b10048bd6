# SPDX-License-Identifier: MIT
"""A .deb: lintian finds nothing, informational tags included; its ar
members those that the release's dpkg-deb writes, compressed as it
compresses them; its members, control files and files owned by root and
stamped with the commit's time; no maintainer scripts; its md5sums; its files what the
commit makes; its Depends what its program needs, worked out from the
target and the program, never from the package's own control data; the
rest of its control file what dpkg-gencontrol makes of the commit's; and
its program built for its target, hardened and running."""

import hashlib
import os
import re

from debian import debfile

from .. import binaries, packing
from . import entries, programs
from .commands import run
from .report import short


def check(context, artifact, report):
    program_name = context.program_row("deb").path
    target = artifact.target
    path = context.artifact_path(artifact.name)
    linted = run(["lintian", "-I", "--fail-on", "error,warning,info", path])
    if linted.returncode:
        tags = [line for line in linted.stdout.splitlines() if re.match(r"[EWIXP]: ", line)]
        report.fail("lintian", " ".join(tags) or short(linted.stdout + linted.stderr))
    try:
        deb = debfile.DebFile(path)
    except (debfile.DebError, OSError, EOFError) as error:
        report.fail("unpack", f"cannot be read as a .deb: {error}")
        return None
    control = deb.control
    entries.check_members(context, report, deb)
    check_compression(report, deb)
    scripts = sorted(set(control.tgz().getnames()) - {".", "./control", "./md5sums"})
    if scripts:
        report.fail("maintainer-scripts", "has maintainer scripts or other control files: "
                    + " ".join(s.removeprefix("./") for s in scripts))
    data = deb.data.tgz()
    listed = {}
    files = {}
    for member in data.getmembers():
        name = "./" if member.name == "." else member.name + ("/" if member.isdir() else "")
        listed[name] = entries.Entry(member.mode, member.uname, member.gname, member.uid,
                                     member.gid, member.mtime)
        if member.isfile():
            files[member.name.removeprefix("./")] = data.extractfile(member).read()
    entries.check_entries(context, report, listed, entries.wanted_entries(context, "deb", "./"))
    sums = control.md5sums(encoding="utf-8") if control.has_file("md5sums") else {}
    wrong = sorted(p for p, held in files.items() if sums.get(p) != hashlib.md5(held).hexdigest())
    if wrong or set(sums) != set(files):
        report.fail("md5sums", f"DEBIAN/md5sums does not match its files: "
                    f"{' '.join(wrong or sorted(set(sums) ^ set(files)))}")
    entries.check_contents(context, report, "deb", files.get)

    unpacked = context.scratch_directory(f"deb-{target.name}")
    if run(["dpkg-deb", "-x", path, unpacked]).returncode:
        report.fail("unpack", "dpkg-deb cannot unpack it")
        return None
    program = os.path.join(unpacked, program_name)
    depends = control.debcontrol().get("Depends", "")
    wanted = wanted_depends(context, target, program)
    if depends != wanted:
        report.fail("depends", f"Depends is '{depends}', where the program asks for "
                    f"'{wanted}'")
    # The rest of the control file is what dpkg-gencontrol makes of the
    # commit's, over the package's own files, given the Depends it has.
    try:
        wanted_control = packing.debian_control(
            os.path.join(context.reference, "packaging", "debian"), unpacked, target.name,
            depends, context.scratch_directory(f"control-{target.name}"))
    except packing.Failed as failure:
        report.fail("control", f"dpkg-gencontrol cannot make its control file: "
                    f"{short(failure.output)}")
    else:
        found_control = control.get_content("control")
        if found_control != wanted_control:
            report.fail("control", "its control file is not what dpkg-gencontrol makes of "
                        "the commit's: "
                        f"{context.differences('control', wanted_control, found_control)}")
    programs.check_program(context, report, target, False, program, program_name)
    return f"Architecture: {target.name}, Depends: {depends}"


# What a member compressed as the release compresses it begins with, by
# the compressor, which is also its name's suffix.
MAGIC = {"xz": b"\xfd7zXZ\x00"}


def check_compression(report, deb):
    """Its ar members those that the release's dpkg-deb writes, in its
    order: debian-binary, then the control and the data compressed as the
    release compresses them, each holding what its name says."""
    compressor = packing.DEB_COMPRESSOR
    wanted = ["debian-binary", f"control.tar.{compressor}", f"data.tar.{compressor}"]
    members = deb.getmembers()
    names = [member.name for member in members]
    if names != wanted:
        report.fail("compression", f"its members are {' '.join(names)}, where the release's "
                    f"dpkg-deb -Z{compressor} writes {' '.join(wanted)}")
        return
    wrong = []
    for member in members[1:]:
        member.seek(0)
        if not member.read(len(MAGIC[compressor])).startswith(MAGIC[compressor]):
            wrong.append(member.name)
        member.seek(0)
    if wrong:
        report.fail("compression", f"{' '.join(wrong)} not compressed with {compressor}, as "
                    "their names say")


def wanted_depends(context, target, program):
    """The target's C library package, at the newest GLIBC_ version that
    the program needs, from the program itself and the shlibs file of the
    package that holds the target's C library here."""
    elf = binaries.read_elf(program)
    if elf is None:
        return "(a program that is not ELF)"
    soname = next((n for n in elf.needed if n.startswith("libc.")), None)
    library = next((f for f in context.build(target).c_library_files
                    if os.path.basename(f) == soname), None)
    package = None
    if library:
        owner = run(["dpkg", "-S", os.path.realpath(library)])
        if owner.returncode:
            owner = run(["dpkg", "-S", library])
        owner = owner.stdout.split(":")[0] if owner.returncode == 0 else None
        for name in (owner, f"{owner}:{target.name}") if owner else ():
            shlibs = f"/var/lib/dpkg/info/{name}.shlibs"
            if os.path.exists(shlibs):
                with open(shlibs, encoding="utf-8") as file:
                    for line in file:
                        fields = line.split()
                        if len(fields) >= 3 and soname == f"{fields[0]}.so.{fields[1]}":
                            package = fields[2].split(":")[0]
    newest = binaries.newest_glibc(elf)
    if not package or not newest:
        return "(cannot tell the C library package and version that the program needs)"
    return f"{package} (>= {newest})"
