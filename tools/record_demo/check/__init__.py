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

import argparse
import concurrent.futures
import dataclasses
import hashlib
import os
import shutil
import sys
import tempfile

from .. import failures, packages, packing, remake, sandbox, tables
from . import (buildinfo, debs, install, native_views, pages, remade, rpms, source, sums,
               tarballs, zips)
from .context import SUMS, Options, make as make_context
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
    "page": (pages.check, native_views.check),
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
    except failures.Unregistered:
        raise
    except Exception as error:  # pylint: disable=broad-except
        report.fail("unreadable", f"cannot be read as a {artifact.artifact_type} artifact: "
                    f"{type(error).__name__}: {error}")


def check_release(context, others=()):
    """Every artifact of the release read, and compared with the remake of
    its commit, which is made meanwhile; the reports printed in the
    release's order: SHA256SUMS, anything that is no artifact of it, then
    its artifacts, each with what the remake found; then those of each
    other directory of the same release's artifacts, others, each named by
    its directory.  An artifact that holds the same bytes as one read
    already is not read again: its report is that one's.  Each directory
    is compared with the remake.  Returns whether all held."""
    contexts = [context] + [dataclasses.replace(context, directory=d) for d in others]
    reports, work, remade_reports = [], [], []
    for each in contexts:
        label = "" if each is context else f"{os.path.basename(each.directory)}/"
        present = set(os.listdir(each.directory)) - {SUMS.name}
        expected = {artifact.name for artifact in each.artifacts}
        # Asked for some artifacts only, the others that the release makes
        # may be there, or not.
        known = {name for name, _, _ in tables.release_artifacts(each.commit.version,
                                                                each.tree)}
        sums_report = Report(label + SUMS.name)
        reports.append(sums_report)
        work.append((each, SUMS, sums_report))
        for name in sorted(present - (known if each.selected else expected)):
            extra = Report(label + name)
            extra.fail("unexpected", "not an artifact of this release")
            reports.append(extra)
        for artifact in each.artifacts:
            report = Report(label + artifact.name)
            reports.append(report)
            if artifact.name not in present:
                report.fail("missing", f"the release makes it, and {each.directory} does not "
                            "hold it")
            else:
                work.append((each, artifact, report))
        # What the remake finds is reported apart, so that no step of a
        # reading stops for it.
        remade_reports.append((each, {name: Report(label + name)
                                      for name in [SUMS.name] + sorted(expected)}))
    # SHA256SUMS is read against its directory, every other artifact
    # against the commit alone.
    read, copies = {}, []
    for each, artifact, report in work:
        key = (each.directory,) if artifact is SUMS else \
            (artifact.name, digest(each.artifact_path(artifact.name)))
        if key in read:
            copies.append((read[key][2], report))
        else:
            read[key] = (each, artifact, report)
    with concurrent.futures.ThreadPoolExecutor(context.jobs) as pool:
        remaking = pool.submit(compare_with_remake, remade_reports)
        for future in [pool.submit(check_artifact, *item) for item in read.values()]:
            future.result()
        remaking.result()
    for done, report in copies:
        report.failures, report.held = list(done.failures), list(done.held)
    found_by_remake = {report.artifact: report for _, by_name in remade_reports
                       for report in by_name.values()}
    failures = 0
    for report in reports:
        found = [report] + ([found_by_remake[report.artifact]]
                            if report.artifact in found_by_remake else [])
        for each in found:
            for stream, line in each.lines():
                print(line, file=stream)
            failures += len(each.failures)
    if failures:
        print(f"release-check: {failures} failures", file=sys.stderr)
        return False
    print(f"release-check: every artifact in {' '.join(c.directory for c in contexts)} "
          "passed, and is what its commit makes")
    return True


def compare_with_remake(remade_reports):
    """Each directory compared with the one remake, in turn: the first
    makes it, where it is not made already, and the others use it."""
    for each, reports in remade_reports:
        try:
            remade.check(each, reports)
        except failures.Unregistered:
            raise
        except Exception as error:  # pylint: disable=broad-except
            reports[SUMS.name].fail("remade", f"the remake cannot be compared: "
                                    f"{type(error).__name__}: {error}")


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


# The purposes of tools/packages.txt whose tools the check runs: those that
# make a release (it remakes one), and what runs each target's programs
# and traces them.
PURPOSES = ("build", "release", "cross", "emulate", "check")


def arguments_of(arguments):
    parser = argparse.ArgumentParser(prog="tools/release-check", description=(
        "Checks the artifacts that tools/release made, as their users meet them and against "
        "the remake of their commit (docs/releasing.md)."))
    parser.add_argument("directories", nargs="*", metavar="ARTIFACT_DIR",
                        help="the release, and other directories of its artifacts "
                        "(build/artifacts)")
    parser.add_argument("--remade", type=remake.Kept.parse, metavar="DIR[=DIGEST]",
                        help="where the remake is kept: used as it is where DIGEST vouches for "
                        "it, else made there, its digest written to DIR.sha256")
    parser.add_argument("--no-remake", action="store_true",
                        help="make no remake, and fail for it: for a release whose commit is "
                        "known to make its own faults again (tools/release-plants)")
    parser.add_argument("--last-release", type=remake.Kept.parse, metavar="DIR[=DIGEST]",
                        help="where the last release's artifacts are kept, as for --remade")
    parser.add_argument("--wine", metavar="DIR",
                        help="where each Windows target's Wine prefix is made, or lies already")
    parser.add_argument("--only", nargs="+", default=[], metavar="NAME",
                        help="read only these artifacts (as tools/release --list names them)")
    parser.add_argument("--jobs", type=int, default=tables.cpus(), metavar="N",
                        help="readings at once (the CPUs this process may use)")
    return parser.parse_args(arguments)


def main(arguments):
    """tools/release-check [ARTIFACT_DIR...] [--remade DIR[=DIGEST]] ...:
    the first directory's release, and every other directory given, which
    must hold artifacts of the same commit, each compared with the remake
    of that commit."""
    options = arguments_of(arguments)
    os.environ.update(LC_ALL="C", TZ="UTC0")
    directories = [os.path.abspath(a) for a in options.directories] or \
        [os.path.join(tables.ROOT, "build", "artifacts")]
    for directory in directories:
        if not os.path.isdir(directory):
            raise SystemExit(f"release-check: {directory} is not a directory of artifacts")
        for kept in (options.remade, options.last_release):
            if kept and os.path.realpath(kept.directory) == os.path.realpath(directory):
                raise SystemExit("release-check: a remake is compared with the release, so "
                                 "it must lie in a directory of its own")
    names = [os.path.basename(d) for d in directories[1:]]
    if len(set(names)) != len(names):
        raise SystemExit("release-check: the other directories are named by their last "
                         "component, which must differ")
    missing = packages.missing(PURPOSES)
    if missing:
        raise SystemExit("release-check: missing tools; nothing was checked.  Install the "
                         f"Debian packages: {' '.join(missing)}")
    scratch = tempfile.mkdtemp(prefix="release-check-")
    os.chmod(scratch, 0o755)
    # Everything that the check starts keeps its files in the check's
    # scratch space, which goes when the check ends: lintian's caches,
    # rpm's database, mmdebstrap's work, Wine's prefixes.
    sandbox.keep_in(scratch)
    tempfile.tempdir = None
    try:
        context = make_context(tables.ROOT, directories[0], scratch, Options(
            remade=options.remade, last_release=options.last_release,
            wine=os.path.abspath(options.wine) if options.wine else None,
            only=tuple(options.only), jobs=max(1, options.jobs), remake=not options.no_remake))
        for other in directories[1:]:
            try:
                sha = packing.release_commit(tables.ROOT, other).sha
            except packing.Failed as failure:
                raise SystemExit(f"release-check: {failure}") from None
            if sha != context.commit.sha:
                raise SystemExit(f"release-check: {other} is a release of {sha}, not of "
                                 f"{context.commit.sha}")
        ok = check_release(context, directories[1:])
        # What was started in the background writes into scratch.
        concurrent.futures.wait(context.background)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    raise SystemExit(0 if ok else 1)
