# SPDX-License-Identifier: MIT
"""A .deb: lintian says only what tools/accepted.txt accepts,
informational tags included; its ar members those that the release's
dpkg-deb writes, compressed as it compresses them; its members, control
files and files owned by root and stamped with the commit's time; no
maintainer scripts, and no control field that the policy does not allow;
its md5sums; its files what the commit makes, under /usr, and no entry
setuid, setgid or writable by anyone; its license the MIT license; its
Depends what its program needs, as the check's own run of dpkg-shlibdeps
finds it, never from the package's own control data; the rest of its
control file what dpkg-gencontrol makes of the commit's; and its program
built for its target, hardened and running."""

import hashlib
import os

from debian import debfile

from .. import binaries, findings, packing
from . import claims, entries, licenses, programs
from .commands import run
from .report import short


def check(context, artifact, report):
    program_name = context.program_row("deb").path
    target = artifact.target
    path = context.artifact_path(artifact.name)
    try:
        said = findings.lintian(path)
    except findings.Unreadable as error:
        report.fail("lintian", f"lintian cannot read it: {error}")
    else:
        wrong = findings.unaccepted(context.accepted, "lintian", said,
                                    lambda where: where[0] == "every" or
                                    where == ("target", target.name))
        if wrong:
            report.fail("lintian", f"lintian says what tools/accepted.txt does not accept: "
                        f"{'; '.join(wrong)}")
    try:
        deb = debfile.DebFile(path)
    except (debfile.DebError, OSError, EOFError) as error:
        report.fail("unpack", f"cannot be read as a .deb: {error}")
        return None
    control = deb.control
    entries.check_members(context, report, deb)
    check_compression(report, deb)
    allowed = context.policy["maintainer-scripts"].words("Deb-Control-Files")
    scripts = sorted(set(control.tgz().getnames()) - {"."} -
                     {f"./{name}" for name in allowed})
    if scripts:
        report.fail("maintainer-scripts", "has maintainer scripts or other control files: "
                    + " ".join(s.removeprefix("./") for s in scripts))
    fields = control.debcontrol()
    synopsis, _, extended = fields.get("Description", "").partition("\n")
    claims.check_description(context, report, synopsis, "\n".join(
        "" if line.strip() == "." else line for line in extended.split("\n")))
    unallowed = [field for field in fields
                 if field not in context.policy["control-fields"].words("Fields")]
    if unallowed:
        report.fail("control-fields", f"its control file has fields that the policy does not "
                    f"allow: {', '.join(f'{f}: {fields[f]}' for f in unallowed)}")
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
    entries.check_installed_paths(context, report, listed, "./")
    sums = control.md5sums(encoding="utf-8") if control.has_file("md5sums") else {}
    wrong = sorted(p for p, held in files.items() if sums.get(p) != hashlib.md5(held).hexdigest())
    if wrong or set(sums) != set(files):
        report.fail("md5sums", f"DEBIAN/md5sums does not match its files: "
                    f"{' '.join(wrong or sorted(set(sums) ^ set(files)))}")
    entries.check_contents(context, report, "deb", files.get)
    licenses.check_files(context, report, files)

    unpacked = context.scratch_directory(f"deb-{target.name}")
    if run(["dpkg-deb", "-x", path, unpacked]).returncode:
        report.fail("unpack", "dpkg-deb cannot unpack it")
        return None
    program = os.path.join(unpacked, program_name)
    depends = fields.get("Depends", "")
    programs.check_program(context, report, target, False, program, program_name)
    # What a program for another target needs is no question: its kind
    # fails.
    if not any(failure == "kind" for failure, _ in report.failures):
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
    """What the program needs, as Debian's packages: for each library that
    it names as NEEDED, the package that dpkg-shlibdeps finds for it,
    run here by the check, in the shlibs and symbols files of the
    target's C library (its cross package's, for another CPU, which names
    the target's own package), at the newest symbol version that the
    program asks of that library."""
    elf = binaries.read_elf(program)
    if elf is None:
        return "(a program that is not ELF)"
    scratch = context.scratch_directory(f"shlibdeps-{target.name}")
    os.mkdir(os.path.join(scratch, "debian"))
    with open(os.path.join(scratch, "debian", "control"), "w", encoding="utf-8") as file:
        file.write("Source: record-demo\n\nPackage: record-demo\nArchitecture: any\n")
    directories = sorted({"-l" + os.path.dirname(f)
                          for f in context.build(target).c_library_files})
    environment = dict(os.environ, DEB_HOST_ARCH=target.name)
    found = run(["dpkg-shlibdeps", *([] if target.kind == "native" else directories), "-O",
                 program], cwd=scratch, env=environment)
    if found.returncode:
        return f"(dpkg-shlibdeps cannot tell what it needs: {short(found.stderr)})"
    packages = sorted({entry.strip().split(" ")[0].split(":")[0] for entry in
                       found.stdout.strip().removeprefix("shlibs:Depends=").split(",")
                       if entry.strip()})
    # The C library and its loader are one package: each package is asked
    # for at the newest symbol version that the program asks of its
    # libraries.
    newest = binaries.newest_glibc(elf)
    if len(packages) != 1 or not newest:
        return (f"(dpkg-shlibdeps finds {', '.join(packages) or 'nothing'} for the libraries "
                f"{', '.join(elf.needed) or 'none'}, at "
                f"{newest or 'no GLIBC_ version'})")
    return f"{packages[0]} (>= {newest})"
