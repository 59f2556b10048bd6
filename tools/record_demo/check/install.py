# SPDX-License-Identifier: MIT
"""The native .deb, installed on this machine as a user installs it: run
from the PATH, its manual page read with man, and removed, which must
leave none of its files.  It runs as root, so only after everything else
of the package held."""

import os
import shutil
import subprocess

from . import entries
from .commands import run
from .report import short


def check(context, artifact, report):
    if artifact.target.kind != "native":
        return None
    if os.geteuid() != 0:
        report.fail("install", "installing it with dpkg -i needs root")
        return None
    if run(["dpkg", "-s", "record-demo"]).returncode == 0:
        report.fail("install", "record-demo is installed already, so dpkg -i would replace "
                    "it; remove it first")
        return None
    done = run(["dpkg", "-i", context.artifact_path(artifact.name)])
    if done.returncode:
        report.fail("install", f"dpkg -i fails: {short(done.stdout + done.stderr)}")
        return None
    try:
        where = shutil.which("record-demo")
        if where != "/usr/bin/record-demo":
            report.fail("install", f"after dpkg -i, record-demo on the PATH is '{where}'")
        else:
            output = os.path.join(context.scratch_directory("installed"), "report")
            with open(output, "wb") as out:
                ran = subprocess.run(["record-demo"], stdout=out, check=False)
            if ran.returncode or run([context.judge, output]).returncode:
                report.fail("install", "record-demo on the PATH does not print the "
                            "well-formed report")
            else:
                report.hold("installed, record-demo on the PATH prints the report")
        manual = run(["man", "record-demo"], env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
        if manual.returncode or "EXIT STATUS" not in manual.stdout:
            report.fail("install", f"man record-demo does not render the page: "
                        f"{short(manual.stdout + manual.stderr)}")
        else:
            report.hold("man record-demo renders the page")
    finally:
        removed = run(["dpkg", "-r", "record-demo"])
    if removed.returncode:
        report.fail("install", f"dpkg -r fails: {short(removed.stdout + removed.stderr)}")
        return None
    left = [f"/{p}" for p in entries.wanted_entries(context, "deb")
            if not p.endswith("/") and os.path.lexists(f"/{p}")]
    if left:
        report.fail("install", f"dpkg -r left files behind: {' '.join(left)}")
    else:
        report.hold("dpkg -r leaves none of its files")
    return None
