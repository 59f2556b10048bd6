# SPDX-License-Identifier: MIT
"""The damages to a .deb's control data and files."""

import os
import re
import subprocess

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


def md5sums(test, name, _):
    """Packed as the release packs it, and its DEBIAN/md5sums then made to
    name another digest for the program."""
    deb = Deb(test, name)
    packing.pack_deb(deb.dir, deb.path, test.commit.epoch, deb.modes)
    again = Deb(test, name)
    sums = again.file("DEBIAN/md5sums")
    with open(sums, encoding="utf-8") as file:
        lines = file.readlines()
    with open(sums, "w", encoding="utf-8") as file:
        file.writelines(("0" * 32 + line[32:]) if line.rstrip().endswith("usr/bin/record-demo")
                        else line for line in lines)
    packing.normalise(again.dir, again.modes, test.commit.epoch)
    sh(["dpkg-deb", "--root-owner-group", f"-Z{packing.DEB_COMPRESSOR}", "--threads-max=1",
        "--build", again.dir, again.path], stdout=subprocess.DEVNULL,
       env=dict(os.environ, SOURCE_DATE_EPOCH=str(test.commit.epoch)))


def control_field(test, name, field):
    """A control field that the policy does not allow, after Depends."""
    deb = Deb(test, name)
    deb.control(lambda text: re.sub(r"(?m)^(Depends: .*)$", lambda m: f"{m.group(1)}\n{field}",
                                    text, count=1))
    deb.pack(files_changed=False)


def outside_usr(test, name, path):
    """One more file, outside /usr, where the policy allows none."""
    deb = Deb(test, name)
    made = deb.file(path)
    os.makedirs(os.path.dirname(made), exist_ok=True)
    with open(made, "w", encoding="utf-8") as file:
        file.write("export RECORD_DEMO=1\n")
    deb.pack()


def copyright_text(test, name, _):
    """The copyright file's license text with "free of charge" made "for a
    fee", which a license scanner still calls MIT."""
    deb = Deb(test, name)
    edit_text(deb.file("usr/share/doc/record-demo/copyright"),
              lambda text: text.replace("free of charge", "for a fee", 1))
    deb.pack()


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
    "comment": comment,
    "version-name": version_name,
    "deb-compressor": deb_compressor,
    "md5sums": md5sums,
    "control-field": control_field,
    "outside-usr": outside_usr,
    "copyright-text": copyright_text,
}
