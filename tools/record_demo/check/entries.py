# SPDX-License-Identifier: MIT
"""What every artifact is read for, whatever its format: exactly the
files and modes of cmake/artifacts.txt, every entry owned as the policy
says (root) and stamped with the commit's time, none setuid, setgid or
writable by anyone, whatever the table says, a package's files under the
directories that the policy allows, and every file but the program what
its row says it is made from."""

import os
import struct
import time
from typing import NamedTuple

from .. import packing


class Entry(NamedTuple):
    """An entry as an artifact records it."""

    mode: int
    user: str
    group: str
    uid: int
    gid: int
    mtime: int


def owner(context):
    """The owner that the policy gives every entry: (user, group, uid,
    gid)."""
    user, group, uid, gid = context.policy["owners"].words("Owner")
    return user, group, int(uid), int(gid)


def utc(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))


def check_entries(context, report, entries, wanted, owners=True):
    """entries: path to Entry as the artifact lists them; wanted: path to
    mode.  Every entry owned by root (0/0), unless the format records no
    owners, and stamped with the commit's time, and the paths and modes
    exactly the wanted ones."""
    if set(entries) != set(wanted):
        extra = sorted(set(entries) - set(wanted))
        absent = sorted(set(wanted) - set(entries))
        report.fail("files", "its files are not exactly those of cmake/artifacts.txt:"
                    + (f" not listed there: {' '.join(extra)};" if extra else "")
                    + (f" missing: {' '.join(absent)}" if absent else ""))
    modes = [f"{path} {oct(entries[path].mode)}" for path in sorted(entries)
             if path in wanted and entries[path].mode != wanted[path]]
    if modes:
        report.fail("modes", f"modes not those of cmake/artifacts.txt (directories 0755): "
                    f"{', '.join(modes[:4])}")
    if owners:
        wanted_owner = owner(context)
        owned = [f"{path} {e.user}/{e.group} ({e.uid}/{e.gid})" for path, e in
                 sorted(entries.items()) if (e.user, e.group, e.uid, e.gid) != wanted_owner]
        if owned:
            report.fail("owners", f"not owned by {wanted_owner[0]}/{wanted_owner[1]} "
                        f"({wanted_owner[2]}/{wanted_owner[3]}): {', '.join(owned[:3])}")
    forbidden = 0
    for bits in context.policy["special-modes"].words("Forbidden"):
        forbidden |= int(bits, 8)
    special = [f"{path} {oct(entry.mode)}" for path, entry in sorted(entries.items())
               if entry.mode & forbidden]
    if special:
        report.fail("special-modes", f"setuid, setgid or writable by anyone: "
                    f"{', '.join(special[:4])}")
    epoch = context.commit.epoch
    stamped = [f"{path} {utc(entry.mtime)}" for path, entry in sorted(entries.items())
               if entry.mtime != epoch]
    if stamped:
        report.fail("times", f"not stamped with the commit's time ({utc(epoch)} UTC): "
                    f"{', '.join(stamped[:3])}")


def check_installed_paths(context, report, entries, top=""):
    """Every file that a package installs lies under a directory that the
    policy allows (/usr): entries by their paths in the package, each
    beginning with top; directories on the way to them do not count."""
    allowed = context.policy["paths"].words("Under")
    outside = [path for path in sorted(entries) if not path.endswith("/") and
               not any(("/" + path.removeprefix(top)).startswith(a) for a in allowed)]
    if outside:
        report.fail("paths", f"installs files outside {' '.join(allowed)}: "
                    f"{', '.join('/' + p.removeprefix(top) for p in outside[:4])}")


def wanted_entries(context, artifact_type, top=""):
    """Each path that an artifact of the type must list, with its mode:
    its rows, and every directory on the way to them but in an rpm, which
    lists only the directories it owns."""
    wanted = {}
    lists_every_directory = artifact_type != "rpm"
    for row in context.rows_of(artifact_type):
        path = row.path.rstrip("/")
        wanted[top + path + ("/" if row.is_directory and lists_every_directory else "")] = \
            row.mode
        if not lists_every_directory:
            continue
        parts = path.split("/")[:-1]
        for depth in range(len(parts) + 1):
            wanted[top + "".join(p + "/" for p in parts[:depth])] = 0o755
    wanted.pop("", None)
    return wanted


def check_contents(context, report, artifact_type, read):
    """Every file but the program holds what its row says it is made
    from; read(path) gives a file of the artifact, or None."""
    for row in context.rows_of(artifact_type):
        if row.is_directory or row.source == "program":
            continue
        found = read(row.path)
        wanted, what = context.made_from(row)
        if found is None:
            report.fail("content", f"holds no {row.path}")
        elif found != wanted:
            report.fail("content", f"{row.path} is not {what}: "
                        f"{context.differences(os.path.basename(row.path), wanted, found)}")


def check_members(context, report, deb):
    """What a .deb (a debfile.DebFile) holds besides its files: the ar
    members that hold its parts, and its control files, owned by root and
    stamped with the commit's time like everything else."""
    found = [(f"ar member {m.name}", m.owner, m.group, m.mtime) for m in deb.getmembers()]
    found += [(f"control file {m.name}", m.uid, m.gid, m.mtime)
              for m in deb.control.tgz().getmembers()]
    owned = [f"{what} ({uid}/{gid})" for what, uid, gid, _ in found if (uid, gid) != (0, 0)]
    if owned:
        report.fail("owners", f"not owned by root (0/0): {', '.join(owned[:3])}")
    epoch = context.commit.epoch
    stamped = [f"{what} {utc(mtime)}" for what, _, _, mtime in found if mtime != epoch]
    if stamped:
        report.fail("times", f"not stamped with the commit's time ({utc(epoch)} UTC): "
                    f"{', '.join(stamped[:3])}")


# The flags of a gzip header (RFC 1952), by what they add to it.
GZIP_FLAGS = {0x01: "FTEXT", 0x02: "FHCRC", 0x04: "FEXTRA", 0x08: "FNAME", 0x10: "FCOMMENT"}


def check_gzip(report, data):
    """data, the first bytes of an artifact that is a gzip file, begins
    with the header that the release's gzip -9n writes: no file name, no
    time, and nothing else of where or when it was made."""
    wanted = packing.gzip_header()
    found = data[:10]
    if found == wanted:
        return
    if len(found) < 10 or found[:3] != wanted[:3]:
        report.fail("compression", "it is not compressed with gzip (deflate), as the "
                    f"release compresses it: it begins {found[:3].hex()}")
        return
    flags, mtime, extra, system = struct.unpack("<BIBB", found[3:])
    said = [name for bit, name in GZIP_FLAGS.items() if flags & bit]
    if flags & 0x08:
        start = 10 + (2 + struct.unpack("<H", data[10:12])[0] if flags & 0x04 else 0)
        name = data[start:data.find(b"\0", start)].decode(errors="replace")
        said[said.index("FNAME")] = f"FNAME ({name})"
    if mtime:
        said.append(f"MTIME {utc(mtime)}")
    if (extra, system) != tuple(wanted[8:10]):
        said.append(f"XFL {extra}, OS {system} where gzip -9n writes {wanted[8]}, {wanted[9]}")
    report.fail("compression", f"its gzip header is not what gzip -9n writes: "
                f"{', '.join(said)}")
