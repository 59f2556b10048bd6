# SPDX-License-Identifier: MIT
"""The damages to a Windows zip and its program's headers."""

import os
import re
import struct

import pefile

from .unpacked import sh, Zip


def version(test, name, _):
    """The version resource's strings say another version; the program is
    otherwise the same."""
    archive = Zip(test, name)
    path = os.path.join(archive.dir, archive.top, "record-demo.exe")
    with open(path, "rb") as file:
        data = file.read()
    mine = test.commit.version.encode("utf-16-le")
    other = "".join("9" if c.isdigit() else c for c in test.commit.version).encode("utf-16-le")
    if mine not in data:
        raise SystemExit(f"release-selftest: {name}'s program holds no version string")
    with open(path, "wb") as file:
        file.write(data.replace(mine, other))
    archive.pack()


def pe_header(test, name, change):
    """The exe's optional header changed: gui, the GUI subsystem; or
    no-relocations, its base relocation directory emptied, DYNAMIC_BASE
    kept."""
    archive = Zip(test, name)
    path = os.path.join(archive.dir, archive.top, "record-demo.exe")
    pe = pefile.PE(path)
    if change == "gui":
        pe.OPTIONAL_HEADER.Subsystem = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
    else:
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        directory.VirtualAddress = directory.Size = 0
    data = pe.write()
    pe.close()
    with open(path, "wb") as file:
        file.write(data)
    archive.pack()


def line_ends(test, name, _):
    """The README.txt with Unix line ends, as the source holds it."""
    archive = Zip(test, name)
    path = os.path.join(archive.dir, archive.top, "README.txt")
    with open(path, "rb") as file:
        data = file.read()
    with open(path, "wb") as file:
        file.write(data.replace(b"\r\n", b"\n"))
    archive.pack()


def extended_time(test, name, _):
    """Packed by zip without -X, which records owners and an extended time
    stamp besides the DOS time, and the extended time stamps then made to
    say 2030 (unzip sets a file's time from them)."""
    archive = Zip(test, name)
    archive.settle(test.commit.epoch, keep_modes=False)
    entries = sorted(os.path.relpath(os.path.join(d, n), archive.dir)
                     for d, subdirectories, files in os.walk(os.path.join(archive.dir, archive.top))
                     for n in subdirectories + files)
    os.remove(archive.path)
    sh(["zip", "-q", "-@", archive.path], cwd=archive.dir,
       input="".join(f"{e}\n" for e in [archive.top] + entries).encode(),
       env=dict(os.environ, TZ="UTC0"))
    with open(archive.path, "rb") as file:
        data = bytearray(file.read())
    later = struct.pack("<I", 1893456000)   # 2030-01-01 00:00:00 UTC
    stamps = [m.start() for m in re.finditer(rb"UT[\x05\x09\x0d]\x00[\x01-\x07]", data)]
    if not stamps:
        raise SystemExit(f"release-selftest: zip wrote no extended time stamp into {name}")
    for at in stamps:
        data[at + 5:at + 9] = later
    with open(archive.path, "wb") as file:
        file.write(data)


# The damages of this kind, by the name that tools/damages.txt gives them.
DAMAGES = {
    "version": version,
    "pe-header": pe_header,
    "extended-time": extended_time,
    "line-ends": line_ends,
}
