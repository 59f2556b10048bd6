# SPDX-License-Identifier: MIT
"""A Windows target's .zip: exactly the entries and modes of
cmake/artifacts.txt, stamped with the commit's time as a zip records it;
every file but the program what the commit makes; the program's version
resource naming the release's version; and the program built for its
target, hardened, and running under Wine."""

import calendar
import os
import zipfile
import zlib

from .. import binaries, tables
from . import entries, programs


def check(context, artifact, report):
    program_name = context.program_row("zip").path
    top = artifact.name.removesuffix(".zip")
    version = context.commit.version
    try:
        archive = zipfile.ZipFile(context.artifact_path(artifact.name))
        infos = archive.infolist()
    except (zipfile.BadZipFile, OSError) as error:
        report.fail("unpack", f"cannot be read: {error}")
        return None
    # A zip records local time, two seconds at a time, and no owners; the
    # release writes it in UTC.  An odd second is rounded up, or down.
    epoch = context.commit.epoch
    kept = {epoch - epoch % 2, epoch + epoch % 2}
    listed = {}
    for info in infos:
        stamp = calendar.timegm(info.date_time + (0, 0, 0))
        mode = (info.external_attr >> 16) & 0o7777
        listed[info.filename] = entries.Entry(mode, "root", "root", 0, 0,
                                              epoch if stamp in kept else stamp)
    entries.check_entries(context, report, listed,
                          entries.wanted_entries(context, "zip", f"{top}/"), owners=False)

    def read(inside):
        try:
            return archive.read(f"{top}/{inside}")
        except (KeyError, zipfile.BadZipFile, zlib.error):
            return None

    entries.check_contents(context, report, "zip", read)
    unpacked = context.scratch_directory(f"zip-{artifact.target.name}")
    archive.extractall(unpacked)
    program = os.path.join(unpacked, top, program_name)
    pe = binaries.read_pe(program)
    if pe is not None:
        numbers = ".".join(str(n) for n in tables.natural_key(context.commit.numeric_version)) \
            + ".0"
        said = {field: pe.strings.get(field) for field in ("FileVersion", "ProductVersion")}
        said.update(pe.fixed_versions)
        wanted = {"FileVersion": version, "ProductVersion": version,
                  "file version number": numbers, "product version number": numbers}
        wrong = [f"{field} {said.get(field) or 'missing'}" for field in wanted
                 if said.get(field) != wanted[field]]
        if wrong:
            report.fail("version", f"{program_name}'s version resource says "
                        f"{', '.join(wrong)}, not {version}")
    programs.check_program(context, report, artifact.target, False, program, program_name)
    return f"under Wine, {program_name} {version} prints the report with CRLF line ends"
