#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The version names that cmake/version.cmake gives, ordered as the
packages' own tools order them: dpkg (dpkg --compare-versions) and rpm
4.18 (rpm.labelCompare, the .rpm's version with its release, 1).  Each
snapshot must come after the release it follows and before the next
release, and snapshots in the order of their commits' times, whatever
their hashes say.  The names are made by running the script on trees of
its own, as git archive would leave them: VERSION, a changelog with
something unreleased or nothing, and the commit that git archive records.

    usage: version_order.py SOURCE_DIR SCRATCH_DIR

Without python3-rpm it exits 77, a skip, naming the Debian package to
install; under CI=true that is a failure."""

import calendar
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
SOURCE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(SOURCE), "tools"))
from record_demo import packages  # noqa: E402

TEST = "version_order"
if len(sys.argv) != 3:
    sys.exit("usage: version_order.py SOURCE_DIR SCRATCH_DIR")
source, scratch = sys.argv[1:]
try:
    import rpm
except ImportError as error:
    packages.without_library(TEST, error)

CHANGELOG = "# Changelog\n\n## [Unreleased]\n\n{unreleased}## [{version}] - 2026-12-20\n\n" \
    "- The first release.\n"


def name(version, when, sha, unreleased=True):
    """What cmake/version.cmake names a tree of VERSION version, archived
    from commit sha made at when (UTC, "YYYY-MM-DD hh:mm:ss"); when is
    None for a tree that git archive did not make."""
    tree = os.path.join(scratch, f"{version}-{sha}-{unreleased}")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "cmake"))
    for script in ("version.cmake", "changelog.cmake"):
        shutil.copy(os.path.join(source, "cmake", script), os.path.join(tree, "cmake"))
    with open(os.path.join(tree, "VERSION"), "w", encoding="utf-8") as file:
        file.write(f"{version}\n")
    with open(os.path.join(tree, "CHANGELOG.md"), "w", encoding="utf-8") as file:
        file.write(CHANGELOG.format(version=version,
                                    unreleased="- A change.\n\n" if unreleased else ""))
    recorded = "$Format:%H %ct$" if when is None else \
        f"{sha} {calendar.timegm(time.strptime(when, '%Y-%m-%d %H:%M:%S'))}"
    with open(os.path.join(tree, "cmake", "archived-commit.txt"), "w", encoding="utf-8") as file:
        file.write(f"# The commit.\n{recorded}\n")
    done = subprocess.run(["cmake", "-P", os.path.join(tree, "cmake", "version.cmake")],
                          capture_output=True, text=True, check=False)
    if done.returncode:
        sys.exit(f"{TEST}: cmake/version.cmake failed: {done.stderr}")
    return done.stdout.strip()


def dpkg_older(first, second):
    return subprocess.run(["dpkg", "--compare-versions", first, "lt", second],
                          check=False).returncode == 0


def rpm_older(first, second):
    return rpm.labelCompare(("0", first, "1"), ("0", second, "1")) < 0


failures = []

# What the names are: a release's where nothing is unreleased or no commit
# is recorded, a snapshot's otherwise, its time in UTC and 12 digits of
# its hash.
SHA = "0123456789abcdef0123456789abcdef01234567"
for wanted, found in (
        ("1.0.0", name("1.0.0", "2026-12-21 06:47:55", SHA, unreleased=False)),
        ("1.0.0", name("1.0.0", None, SHA)),
        ("1.0.0+git20261221T064755.0123456789ab", name("1.0.0", "2026-12-21 06:47:55", SHA))):
    if found != wanted:
        failures.append(f"named {found}, where {wanted} belongs")

# Each pair must sort in this order, for both tools.  The snapshots'
# hashes sort against their times, so that only the time can order them:
# a hash of digits after one of letters, 9 after 0, f after a.
releases = ["1.0.0", "1.0.1", "1.1.0", "2.0.0"]
snapshots = [name("1.0.0", when, sha) for when, sha in (
    ("2026-12-20 00:00:01", "f" * 40),
    ("2026-12-31 23:59:59", "9" * 40),
    ("2027-01-01 00:00:00", "abcdef" + "0" * 34),
    ("2027-01-01 00:00:01", "000000" + "a" * 34),
    ("2027-10-01 09:00:00", "0" * 40))]
later = name("1.1.0", "2027-10-01 09:00:00", "f" * 40)
ordered = [("1.0.0", snapshots[0])] + list(zip(snapshots, snapshots[1:])) + \
    [(snapshots[-1], newer) for newer in releases[1:]] + \
    [("1.1.0", later), (snapshots[-1], later), (later, "2.0.0")]
for older, newer in ordered:
    for tool, is_older in (("dpkg", dpkg_older), ("rpm", rpm_older)):
        if not is_older(older, newer):
            failures.append(f"{tool} does not order {older} before {newer}")
        if is_older(newer, older):
            failures.append(f"{tool} orders {newer} before {older}")

for failure in failures:
    print(f"{TEST}: {failure}", file=sys.stderr)
if failures:
    sys.exit(1)
print(f"{TEST}: {len(ordered)} pairs of names ordered alike by dpkg and rpm")
