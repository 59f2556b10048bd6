# SPDX-License-Identifier: MIT
"""The damages to the release as a whole: an artifact taken out or
added, SHA256SUMS, and the record of the tools."""

import os
import re
import shutil

from .. import tables



def record_version(test, name, package):
    """The record of the tools names another version of one package."""
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    entry = re.compile(rf"(?m)^ ({re.escape(package)} \(= [^)]*)\)")
    if len(entry.findall(text)) != 1:
        raise SystemExit(f"release-selftest: {name} does not name {package} once")
    with open(path, "w", encoding="utf-8") as file:
        file.write(entry.sub(r" \1+1)", text))


def remove(test, name, _):
    os.remove(os.path.join(test.copy, name))


def add(test, name, _):
    donor = next(n for n in sorted(os.listdir(test.copy)) if n.endswith(".deb"))
    shutil.copy(os.path.join(test.copy, donor), os.path.join(test.copy, name))


def sums(test, name, _):
    """Done last, after SHA256SUMS is written anew: one checksum altered."""
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        lines = file.readlines()
    victim = tables.artifact_file("deb", test.commit.version, test.by_name("ppc64"))
    with open(path, "w", encoding="utf-8") as file:
        for line in lines:
            if line.endswith(f"  {victim}\n"):
                line = ("0" if line[0] != "0" else "1") + line[1:]
            file.write(line)


# The damages of this kind, by the name that tools/damages.txt gives them.
DAMAGES = {
    "record-version": record_version,
    "remove": remove,
    "add": add,
    "sums": sums,
}
