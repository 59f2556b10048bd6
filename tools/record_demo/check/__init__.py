# SPDX-License-Identifier: MIT
"""Checks the artifacts of a release by their contents and as their users
meet them, and reports every failure by artifact, failure and reason, one
line each:

    release-check: ARTIFACT: FAILURE: what was found, and what belongs

What each artifact must hold is worked out first, in context.py, from the
release's own commit (which the source tarball names): its tables
(cmake/targets.txt, cmake/artifacts.txt), the files it has, the documents
and hardening expectations that configuring it for each target writes,
and each target's toolchain.  Each type of artifact is then read by the
steps that CHECKS names for it, each a module's check(); what every
format is read for (entries, owners, times, contents) is entries.py's,
and what every program is read for (its build, its protections, its run)
is programs.py's.  The Depends of a .deb, the Requires of the .rpm and the
ELF or PE facts of every program are worked out from the target and the
program itself, never from the artifact's control data.

Beside the reading, remade.py makes the release again from its commit
and compares every artifact with it, byte for byte, once the record of
the tools it was made with is found to be this machine's."""

import concurrent.futures
import os
import shutil
import sys
import tempfile

from .. import tables
from . import buildinfo, debs, install, pages, remade, rpms, source, sums, tarballs, zips
from .context import SUMS, make as make_context
from .report import Report

# The steps that read each type of artifact, in order.  Each is
# check(context, artifact, report): it reports what fails and may hold
# what it found on the way, and returns what the artifact as a whole
# shows, which is said only when nothing of the artifact failed; a step
# runs only when every one before it held.
CHECKS = {
    "sums": (sums.check,),
    "source": (source.check,),
    "buildinfo": (buildinfo.check,),
    "deb": (debs.check, install.check),
    "rpm": (rpms.check,),
    "portable": (tarballs.check,),
    "wasm": (tarballs.check,),
    "zip": (zips.check,),
    "page": (pages.check,),
}


def check_artifact(context, artifact, report):
    # Whatever an artifact holds, its report says what is wrong with it:
    # an artifact that the check cannot read fails, never stops the check
    # of the others.
    try:
        for step in CHECKS[artifact.artifact_type]:
            shown = step(context, artifact, report)
            if report.failures:
                return
            if shown:
                report.hold(shown)
    except Exception as error:  # pylint: disable=broad-except
        report.fail("unreadable", f"cannot be read as a {artifact.artifact_type} artifact: "
                    f"{type(error).__name__}: {error}")


def check_release(context):
    """Every artifact of the release read, and compared with the remake of
    its commit, which is made meanwhile; the reports printed in the
    release's order: SHA256SUMS, anything that is no artifact of it, then
    its artifacts, each with what the remake found.  Returns whether all
    held."""
    present = set(os.listdir(context.directory)) - {SUMS.name}
    expected = {artifact.name for artifact in context.artifacts}
    reports, work = [], []
    sums_report = Report(SUMS.name)
    reports.append(sums_report)
    work.append((SUMS, sums_report))
    for name in sorted(present - expected):
        extra = Report(name)
        extra.fail("unexpected", "not an artifact of this release")
        reports.append(extra)
    for artifact in context.artifacts:
        report = Report(artifact.name)
        reports.append(report)
        if artifact.name not in present:
            report.fail("missing", f"the release makes it, and {context.directory} does not "
                        "hold it")
        else:
            work.append((artifact, report))
    # What the remake finds is reported apart, so that no step of a
    # reading stops for it.
    remade_reports = {name: Report(name) for name in [SUMS.name] + sorted(expected)}
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        remaking = pool.submit(remade.check, context, remade_reports)
        for future in [pool.submit(check_artifact, context, *item) for item in work]:
            future.result()
        try:
            remaking.result()
        except Exception as error:  # pylint: disable=broad-except
            remade_reports[SUMS.name].fail("remade", f"the remake cannot be compared: "
                                           f"{type(error).__name__}: {error}")
    failures = 0
    for report in reports:
        found = [report] + ([remade_reports[report.artifact]]
                            if report.artifact in remade_reports else [])
        for each in found:
            for stream, line in each.lines():
                print(line, file=stream)
            failures += len(each.failures)
    if failures:
        print(f"release-check: {failures} failures", file=sys.stderr)
        return False
    print(f"release-check: every artifact in {context.directory} passed, and is what its "
          "commit makes")
    return True


USAGE = "usage: tools/release-check [--remade REMAKE_DIR] [ARTIFACT_DIR]"


def main(arguments):
    remade_directory = None
    if arguments[:1] == ["--remade"]:
        if len(arguments) < 2:
            raise SystemExit(USAGE)
        remade_directory = os.path.abspath(arguments[1])
        arguments = arguments[2:]
    if len(arguments) > 1 or any(a.startswith("-") for a in arguments):
        raise SystemExit(USAGE)
    os.environ.update(LC_ALL="C", TZ="UTC0")
    directory = os.path.abspath(arguments[0] if arguments else
                                os.path.join(tables.ROOT, "build", "artifacts"))
    if not os.path.isdir(directory):
        raise SystemExit(f"release-check: {directory} is not a directory of artifacts")
    if remade_directory and os.path.realpath(remade_directory) == os.path.realpath(directory):
        raise SystemExit("release-check: the remake is compared with the release, so it must "
                         "lie in a directory of its own")
    scratch = tempfile.mkdtemp()
    try:
        ok = check_release(make_context(tables.ROOT, directory, scratch, remade_directory))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    raise SystemExit(0 if ok else 1)
