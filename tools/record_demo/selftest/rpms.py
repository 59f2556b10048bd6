# SPDX-License-Identifier: MIT
"""The damages to the rpm, packed again by rpmbuild."""

import re

from .unpacked import Rpm


def release(test, name, _):
    """The same files, packed by rpmbuild under another release."""
    Rpm(test, name).pack(lambda text: re.sub(r"(?m)^Release: 1$", "Release: 7", text))


# What a damage to the rpm's build file changes in it, by the name that
# tools/damages.txt gives: a line added to its preamble (after License:),
# a section added before %files, or a line replaced.
BUILD_FILE = {
    "lua-post": ("section", "%post -p <lua>\nprint('record-demo is installed')\n"),
    "sh-post": ("section", "%post\necho record-demo is installed\n"),
    "trigger": ("section", "%triggerin -- man-db\ntrue\n"),
    "obsoletes": ("preamble", "Obsoletes: coreutils"),
    "provides": ("preamble", "Provides: libc.so.6()(64bit)"),
    "conflicts": ("preamble", "Conflicts: busybox"),
    "epoch": ("preamble", "Epoch: 1"),
    "license": ("replace", ("License: MIT", "License: GPL-2.0-only")),
    "payload": ("replace", ("%define _binary_payload w9.gzdio", "%define _binary_payload w6.xzdio")),
    "capabilities": ("replace", ("\n/usr/bin/record-demo\n",
                                 "\n%caps(cap_net_raw=ep) /usr/bin/record-demo\n")),
    "documentation": ("replace", ("\n/usr/bin/record-demo\n", "\n%doc /usr/bin/record-demo\n")),
}


def build_file(test, name, change):
    """The rpm packed again from its build file, changed as BUILD_FILE
    says."""
    how, what = BUILD_FILE[change]

    def edit(text):
        if how == "section":
            changed = text.replace("\n%files\n", f"\n{what}\n%files\n", 1)
        elif how == "preamble":
            changed = re.sub(r"(?m)^(License: .*)$", lambda m: f"{m.group(1)}\n{what}", text,
                             count=1)
        else:
            changed = text.replace(*what, 1)
        if changed == text:
            raise SystemExit(f"release-selftest: the rpm's build file has no place for {change}")
        return changed
    Rpm(test, name).pack(edit)


# The damages of this kind, by the name that tools/damages.txt gives them.
DAMAGES = {
    "release": release,
    "build-file": build_file,
}
