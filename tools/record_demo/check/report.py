# SPDX-License-Identifier: MIT
"""What the check found of one artifact, and how it says so."""

import sys

from .. import failures


class Report:
    """What the check found of one artifact: its failures, each under its
    name, and what held, in the order found.  A failure is reported only
    by a name that tools/failures.txt lists: any other stops the check,
    since no self-test could require it."""

    def __init__(self, artifact):
        self.artifact = artifact
        self.failures = []
        self.held = []

    def fail(self, failure, message):
        failures.require(failure)
        self.failures.append((failure, message))

    def hold(self, message):
        self.held.append(message)

    def lines(self):
        """Each line to print, with its stream: what held on standard
        output, the failures on standard error."""
        for message in self.held:
            yield sys.stdout, f"release-check: {self.artifact}: {message}"
        for failure, message in self.failures:
            yield sys.stderr, f"release-check: {self.artifact}: {failure}: {message}"


def short(text, lines=6):
    """A tool's output cut to its first lines, on one line of a report."""
    text = text.strip()
    kept = text.splitlines()[:lines]
    return " / ".join(kept) + (" ..." if len(text.splitlines()) > lines else "")
