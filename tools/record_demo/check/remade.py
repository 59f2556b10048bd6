# SPDX-License-Identifier: MIT
"""The release made again from its commit, here, by the commit's own
tools/release, and compared with the release byte for byte.  It stands
beside the reading of each artifact: whatever a reading does not look at,
the remake still shows.

A remake gives the same bytes only with the same tools, so the record of
the tools that the release was made with is compared first with what this
machine has: where they differ the check says that it cannot remake here,
naming each package and both versions, under a failure of its own,
cannot-remake, and makes no remake.  A remake made here before, of the
same commit with this machine's tools, is used as it is where the caller
vouches for it with its digest (context.remade, a remake.Kept); otherwise
it is made there, of what the check reads alone where it is asked for
some artifacts only.  Each artifact that differs from the remake's fails
remade, with what diffoscope shows."""

import concurrent.futures
import filecmp
import os

from .. import buildinfo, remake, tables
from .context import SUMS
from .report import Report

# How many of the packages that differ the failure names.
SHOWN = 8


def check(context, reports):
    """reports: a Report for SHA256SUMS and for each artifact of the
    release, by name, for what the remake finds."""
    name = tables.artifact_file("buildinfo", context.commit.version)
    if not context.remake:
        reports[SUMS.name].fail("remade", "not compared with a remake of its commit, as asked "
                                "(--no-remake)")
        return
    # Asked for other artifacts only, what is found of the record of the
    # release's tools is said of SHA256SUMS, which is always read.
    recorded = reports.get(name) or Report(name)
    tools = machine_tools(context, name, recorded)
    if name not in reports:
        for failure, message in recorded.failures:
            reports[SUMS.name].fail(failure, f"{name}: {message}")
    if tools is None:
        return
    kept = context.remade
    # Where this machine's tools differ from the release's, a remake made
    # here could not match it: only one made before with the release's
    # tools, vouched for, is compared with.
    if recorded.failures and kept.unusable(context.commit) is not None:
        return
    try:
        made = kept.make_unless_there(context.root, context.commit,
                                      context.scratch_directory("remake"),
                                      None if recorded.failures else tools,
                                      context.selected)
    except remake.Failed as failure:
        reports[SUMS.name].fail("remade", f"the release cannot be made again from its "
                                f"commit here: {failure}")
        return
    when = "now" if made else "before, and vouched for by its digest"
    # Asked for some artifacts only, the check compares those: the remake
    # is made of them alone, and the release's SHA256SUMS may list more.
    names = ([] if context.selected else [SUMS.name]) + \
        [artifact.name for artifact in context.artifacts]
    with concurrent.futures.ThreadPoolExecutor(context.jobs) as pool:
        same = list(pool.map(lambda n: compare(context, n, reports[n]), names))
    if all(same):
        reports[SUMS.name].hold(f"every artifact is byte for byte what the commit's own "
                                f"tools/release made of it again here, {when}, in "
                                f"{kept.directory} (digest {kept.vouched})")


def machine_tools(context, name, report):
    """This machine's record of the tools that the commit's release needs;
    reports, as cannot-remake, how the release's record differs from it.
    None where this machine cannot tell its own tools."""
    try:
        tools = buildinfo.here(context.commit.version, context.tool_packages)
    except buildinfo.Unknown as unknown:
        report.fail("cannot-remake", f"cannot remake here: {unknown}")
        return None
    try:
        with open(context.artifact_path(name), encoding="utf-8") as file:
            recorded = buildinfo.read(file.read())
    except (OSError, UnicodeDecodeError, ValueError) as error:
        report.fail("cannot-remake", f"cannot remake here, for the release's record of its "
                    f"tools cannot be read ({error}), so whether they are this machine's is "
                    "not known")
        return tools
    differences = buildinfo.differences(recorded, tools)
    if differences:
        more = len(differences) - SHOWN
        report.fail("cannot-remake", "cannot remake here, with other tools than the release's: "
                    + "; ".join(differences[:SHOWN]) + (f"; and {more} more" if more > 0 else ""))
    return tools


def compare(context, name, report):
    """Whether the artifact is the remake's, byte for byte; a difference
    fails remade.  An artifact that the release lacks is its reading's to
    report."""
    found = context.artifact_path(name)
    made = os.path.join(context.remade.directory, name)
    if not os.path.exists(found):
        return True
    if not os.path.exists(made):
        report.fail("remade", f"the remake of its commit here holds no {name}")
        return False
    if filecmp.cmp(found, made, shallow=False):
        return True
    with open(found, "rb") as file:
        found_bytes = file.read()
    with open(made, "rb") as file:
        made_bytes = file.read()
    report.fail("remade", "is not what its commit makes of it again here: "
                f"{context.differences(name, made_bytes, found_bytes)}")
    return False
