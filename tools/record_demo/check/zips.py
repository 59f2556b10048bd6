# SPDX-License-Identifier: MIT
"""A Windows target's .zip: exactly the entries and modes of
cmake/artifacts.txt, stamped with the commit's time as a zip records it;
each entry a regular file or a directory, with no extra fields, and
compressed as zip compresses it;
every file but the program what the commit makes; the program's version
resource naming the release's version; and the program built for its
target, hardened, and running under Wine."""

import calendar
import os
import stat
import struct
import zipfile
import zlib

from .. import binaries, tables
from . import entries, licenses, programs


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
    with open(context.artifact_path(artifact.name), "rb") as file:
        check_headers(report, file.read(), infos)

    def read(inside):
        try:
            return archive.read(f"{top}/{inside}")
        except (KeyError, zipfile.BadZipFile, zlib.error):
            return None

    entries.check_contents(context, report, "zip", read)
    files = {info.filename.removeprefix(f"{top}/"): read(info.filename.removeprefix(f"{top}/"))
             for info in infos if not info.filename.endswith("/")}
    licenses.check_files(context, report, {p: d for p, d in files.items() if d is not None})
    if "zip" in context.policy["line-ends"].words("Archives"):
        check_line_ends(report, files)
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


def text(data):
    """Whether a file is text: UTF-8, with no NUL byte."""
    if data is None or b"\0" in data:
        return False
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def check_line_ends(report, files):
    """Every line of every text file ends in a carriage return and a
    newline, the last one too."""
    wrong = [path for path, data in sorted(files.items()) if text(data) and data and
             (data.count(b"\n") != data.count(b"\r\n") or not data.endswith(b"\r\n") or
              data.replace(b"\r\n", b"").count(b"\r"))]
    if wrong:
        report.fail("line-ends", f"text files whose lines do not all end in CRLF: "
                    f"{', '.join(wrong)}")


# A zip entry's local header, up to its name (APPNOTE 4.3.7).
LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")

# The system that made an entry whose mode is a Unix one.
UNIX = 3

# The extra fields that Info-ZIP's zip writes unless told -X, with what
# they record.
EXTRA_FIELDS = {0x5455: "extended time stamps", 0x7875: "Unix owners", 0x000D: "Unix times"}


def extra_fields(extra):
    """What a header's extra field holds, one entry for each field it
    names, with the times an extended time stamp field says."""
    said, at = [], 0
    while at + 4 <= len(extra):
        field, size = struct.unpack_from("<HH", extra, at)
        body = extra[at + 4:at + 4 + size]
        what = f"{field:#06x} ({EXTRA_FIELDS.get(field, 'unknown')})"
        if field == 0x5455 and body:
            times = [struct.unpack_from("<I", body, 1 + 4 * i)[0]
                     for i in range((len(body) - 1) // 4)]
            what += " saying " + ", ".join(entries.utc(t) for t in times)
        said.append(what)
        at += 4 + size
    return said


def check_headers(report, data, infos):
    """What unzip reads of each entry besides its name, mode and time, in
    its local header and in the central directory alike: a regular file or
    a directory, the same DOS time in both, no extra fields (the release
    packs with zip -X, which writes none: unzip would set a file's time
    from an extended time stamp over the DOS time), and compressed as zip
    compresses it: a directory stored, a file deflated unless deflate
    cannot make it smaller."""
    types, times, extras, methods = [], [], [], []
    for info in infos:
        try:
            local = LOCAL_HEADER.unpack_from(data, info.header_offset)
        except struct.error:
            local = None
        if local is None or local[0] != 0x04034B50:
            report.fail("unpack", f"{info.filename} has no local header where the central "
                        "directory says")
            return
        _, _, _, method, dos_time, dos_date, _, _, _, name_size, extra_size = local
        start = info.header_offset + LOCAL_HEADER.size + name_size
        local_extra = data[start:start + extra_size]
        mode = info.external_attr >> 16
        directory = info.filename.endswith("/")
        kind = stat.S_IFDIR if directory else stat.S_IFREG
        if info.create_system != UNIX:
            types.append(f"{info.filename} (made on system {info.create_system})")
        elif stat.S_IFMT(mode) != kind:
            types.append(f"{info.filename} ({stat.filemode(mode)})")
        central_time = (info.date_time[0] - 1980) << 9 | info.date_time[1] << 5 | info.date_time[2]
        central_time = (central_time, info.date_time[3] << 11 | info.date_time[4] << 5
                        | info.date_time[5] // 2)
        if (dos_date, dos_time) != central_time:
            times.append(info.filename)
        for where, extra in (("central directory", info.extra), ("local header", local_extra)):
            if extra:
                extras.append(f"{info.filename} in its {where}: {', '.join(extra_fields(extra))}")
        if directory:
            wanted = zipfile.ZIP_STORED
        else:
            unpacked = info.file_size
            wanted = zipfile.ZIP_DEFLATED
            if info.compress_type == zipfile.ZIP_STORED and unpacked and \
                    len(zlib.compress(data[start + extra_size:start + extra_size + unpacked], 9)) \
                    >= unpacked:
                wanted = zipfile.ZIP_STORED
        if info.compress_type != wanted or method != info.compress_type or info.flag_bits:
            methods.append(f"{info.filename} (method {info.compress_type}, flags "
                           f"{info.flag_bits:#x})")
    if types:
        report.fail("entries", f"entries that are neither a regular file nor a directory "
                    f"made on Unix: {', '.join(types)}")
    if times:
        report.fail("times", f"local headers whose DOS time is not the central directory's: "
                    f"{', '.join(times)}")
    if extras:
        report.fail("extra-fields", f"extra fields, which zip -X writes none of: "
                    f"{'; '.join(extras[:2])}" + (f"; and {len(extras) - 2} more"
                                                  if len(extras) > 2 else ""))
    if methods:
        report.fail("compression", f"entries not compressed as zip compresses them (a "
                    f"directory stored, a file deflated, flags 0): {', '.join(methods)}")
