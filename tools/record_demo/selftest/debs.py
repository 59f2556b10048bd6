# SPDX-License-Identifier: MIT
"""The damages to a .deb's control data and files."""

import os
import re

from .. import packing
from .unpacked import sh, Deb, edit_text


def postinst(test, name, _):
    deb = Deb(test, name)
    script = deb.file("DEBIAN/postinst")
    with open(script, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\nset -e\ntouch {test.mark}\n")
    deb.modes["DEBIAN/postinst"] = 0o755
    deb.pack(files_changed=False)


def depends(test, name, _):
    deb = Deb(test, name)
    deb.control(lambda text: re.sub(r"(?m)^Depends: .*$", "Depends: libc6 (>= 2.99)", text))
    deb.pack(files_changed=False)


def installed_size(test, name, _):
    deb = Deb(test, name)
    deb.control(lambda text: re.sub(r"(?m)^Installed-Size: .*$", "Installed-Size: 46", text))
    deb.pack(files_changed=False)


def field_order(test, name, _):
    deb = Deb(test, name)

    def depends_first(text):
        lines = text.splitlines(True)
        return "".join([l for l in lines if l.startswith("Depends:")] +
                       [l for l in lines if not l.startswith("Depends:")])
    deb.control(depends_first)
    deb.pack(files_changed=False)


def copyright_holder(test, name, _):
    deb = Deb(test, name)
    edit_text(deb.file("usr/share/doc/record-demo/copyright"),
              lambda text: re.sub(r"(?m)^Copyright: .*$", "Copyright: 1999 someone else", text))
    deb.pack()


def wrong_line(test, name, _):
    deb = Deb(test, name)
    path = deb.file("usr/bin/record-demo")
    with open(path, "rb") as file:
        data = file.read()
    if data.count(b"b %d\n") != 1:
        raise SystemExit(f"release-selftest: {name}'s program does not hold its second "
                         "line's format once")
    with open(path, "wb") as file:
        file.write(data.replace(b"b %d\n", b"B %d\n"))
    deb.pack()


def comment(test, name, _):
    deb = Deb(test, name)
    target = test.target(name)
    note = os.path.join(test.work, "comment")
    with open(note, "wb") as file:
        file.write(b"GCC: (Debian 12.2.0-14) 12.2.0\0")
    sh([f"{target.triplet}-objcopy", "--add-section", f".comment={note}",
        "--set-section-flags", ".comment=readonly,contents", deb.file("usr/bin/record-demo")])
    deb.pack()


def version_name(test, name, _):
    """The .deb says the other name that its commit might have been given:
    VERSION alone for a snapshot, a snapshot's for a release."""
    commit = test.commit
    other = commit.numeric_version if commit.version != commit.numeric_version else \
        f"{commit.version}+git19700101T000000.{'0' * 12}"
    deb = Deb(test, name)
    deb.control(lambda text: re.sub(r"(?m)^Version: .*$", f"Version: {other}", text))
    deb.pack(files_changed=False)


def deb_compressor(test, name, compressor):
    """Packed by dpkg-deb with another compressor."""
    deb = Deb(test, name)
    packing.pack_deb(deb.dir, deb.path, test.commit.epoch, deb.modes, compressor=compressor)


# The damages of this kind, by the name that tools/damages.txt gives them.
DAMAGES = {
    "postinst": postinst,
    "depends": depends,
    "installed-size": installed_size,
    "field-order": field_order,
    "copyright": copyright_holder,
    "wrong-line": wrong_line,
    "comment": comment,
    "version-name": version_name,
    "deb-compressor": deb_compressor,
}
