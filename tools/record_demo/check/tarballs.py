# SPDX-License-Identifier: MIT
"""The static tarball of each Linux CPU and the WebAssembly archive:
compressed as gzip -9n compresses (no name, no time in its header); one
directory named like the tarball, with exactly the entries, modes, owners
and times of cmake/artifacts.txt, every file but the program what the
commit makes, and the program, run from the unpacked tree, built for its
target, hardened and running (a static program, or a module)."""

import os
import tarfile

from . import entries, licenses, programs
from .commands import run


def check(context, artifact, report):
    top = unpack(context, artifact, report)
    if top is None:
        return None
    target = artifact.target
    inside = context.program_row(artifact.artifact_type).path
    program = os.path.join(top, inside)
    if artifact.artifact_type == "wasm":
        programs.check_module(context, report, target, program, inside)
        return f"the module for {target.label}, run from the unpacked tree"
    programs.check_program(context, report, target, True, program, inside)
    return f"a static program for {target.label}, run from the unpacked tree"


def unpack(context, artifact, report):
    """The tarball's entries and its files besides the program, as its
    rows say; returns the directory it unpacks into, or None."""
    path = context.artifact_path(artifact.name)
    top = artifact.name.removesuffix(".tar.gz")
    with open(path, "rb") as file:
        entries.check_gzip(report, file.read(4096))
    try:
        archive = tarfile.open(path, "r:gz")
        members = archive.getmembers()
    except (tarfile.TarError, OSError, EOFError) as error:
        report.fail("unpack", f"cannot be read: {error}")
        return None
    listed = {m.name + ("/" if m.isdir() else ""):
              entries.Entry(m.mode, m.uname, m.gname, m.uid, m.gid, m.mtime) for m in members}
    entries.check_entries(context, report, listed,
                          entries.wanted_entries(context, artifact.artifact_type, f"{top}/"))

    def read(inside):
        try:
            return archive.extractfile(f"{top}/{inside}").read()
        except (KeyError, AttributeError):
            return None

    entries.check_contents(context, report, artifact.artifact_type, read)
    licenses.check_files(context, report, {
        m.name.removeprefix(f"{top}/"): archive.extractfile(m).read()
        for m in members if m.isfile()})
    unpacked = context.scratch_directory(f"{artifact.artifact_type}-{artifact.target.name}")
    if run(["tar", "-xzf", path, "-C", unpacked]).returncode:
        report.fail("unpack", "cannot be unpacked")
        return None
    return os.path.join(unpacked, top)
