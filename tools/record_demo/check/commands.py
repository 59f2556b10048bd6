# SPDX-License-Identifier: MIT
"""The tools that the check reads artifacts with, run so that a failure
is the check's to report."""

import subprocess


def run(command, **options):
    """Runs a command, its output captured as text unless options say
    where it goes; its exit status is the caller's to judge."""
    if "stdout" not in options and "stderr" not in options:
        options["capture_output"] = True
    return subprocess.run(command, text=True, check=False, **options)
