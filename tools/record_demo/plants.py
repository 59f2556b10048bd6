# SPDX-License-Identifier: MIT
"""Tries each rule of the release gate on a fault planted in the commit
itself: for each row of tools/plants.txt, a clone of the checked-out
commit with the row's patch (tools/plants/NAME.patch) applied and
committed, its release made by the clone's own tools/release of only the
artifacts that the plant touches, and read by the clone's own
tools/release-check (or, for a fault in the check itself, its
tools/release-selftest) of those alone.  A remake of the planted commit
would make the same fault again, so none is made (--no-remake); the last
release's packages are made once and handed to every check, and so are
the Wine prefixes.  Each plant must be refused, by the release or by the
check, with the row's failure and a message that says what the row says;
a plant that reaches a release that passes fails the run.

Several plants run at once, each release and check with a share of the
CPUs that this process may use."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

from . import failures, remake, sandbox, tables

TABLE = os.path.join("tools", "plants.txt")
PATCHES = os.path.join("tools", "plants")
# How the check's report names a failure (check/report.py).
REPORTED = re.compile(r"^release-check: ([^:]+): ([a-z][a-z0-9-]*): (.*)$", re.MULTILINE)
# Who must refuse a plant: the release, its check, or the self-test of a
# check whose own code the plant breaks.
BY = ("release", "check", "selftest")


def say(message):
    print(f"release-plants: {message}", file=sys.stderr, flush=True)


@dataclass(frozen=True)
class Plant:
    name: str
    artifacts: tuple   # what it makes and reads, as tools/release --list names them
    by: str            # release, check or selftest
    failure: str       # the failure name that refuses it
    says: str          # what the refusal's message must say
    what: str          # what the fault is, for people


def plants(root):
    """Every row of tools/plants.txt, each with a patch beside it, each
    failure one of tools/failures.txt."""
    path = os.path.join(root, TABLE)
    found = []
    for number, fields in tables.rows(path):
        if len(fields) != 6:
            raise SystemExit(f"{path}:{number}: not six fields")
        name, artifacts, by, failure, says, what = fields
        if by not in BY:
            raise SystemExit(f"{path}:{number}: a plant is refused by {' or '.join(BY)}, not {by}")
        if failures.unknown([failure]):
            raise SystemExit(f"{path}:{number}: the check reports no failure called {failure} "
                             "(tools/failures.txt lists them)")
        if not os.path.isfile(os.path.join(root, PATCHES, f"{name}.patch")):
            raise SystemExit(f"{path}:{number}: no patch {PATCHES}/{name}.patch")
        found.append(Plant(name, tuple(artifacts.split()), by, failure, says, what))
    names = [p.name for p in found]
    if len(set(names)) != len(names):
        raise SystemExit(f"{path}: a plant is named twice")
    return found


def git(directory, *arguments, env=None):
    return subprocess.run(["git", "-C", directory, *arguments], capture_output=True, text=True,
                          check=False, env=env)


def planted(root, commit, plant, work):
    """A clone of commit with the plant's patch committed, a minute after
    the commit (its version name and dates follow from that); returns its
    path, or why the patch does not apply."""
    clone = os.path.join(work, "record-demo")
    for done in (git(root, "clone", "--quiet", "--no-checkout", root, clone),
                 git(clone, "checkout", "--quiet", "--detach", commit.sha),
                 git(clone, "apply", "--index", os.path.join(root, PATCHES, f"{plant.name}.patch"))):
        if done.returncode:
            return None, done.stderr.strip()
    stamp = f"@{commit.epoch + 60} +0000"
    environment = dict(os.environ, GIT_AUTHOR_NAME="release-plants",
                       GIT_AUTHOR_EMAIL="release-plants@example.org", GIT_AUTHOR_DATE=stamp,
                       GIT_COMMITTER_NAME="release-plants",
                       GIT_COMMITTER_EMAIL="release-plants@example.org",
                       GIT_COMMITTER_DATE=stamp)
    done = git(clone, "commit", "--quiet", "--no-verify", "-m", f"Plant {plant.name}",
               env=environment)
    if done.returncode:
        return None, done.stderr.strip()
    return clone, None


@dataclass
class Outcome:
    plant: Plant
    refused: bool       # by the failure and message its row names
    how: str            # what refused it, or what it reached
    seconds: float


def tried(root, commit, plant, options, kept_last):
    """Plants the fault, makes the release of what it touches and reads it;
    returns an Outcome."""
    began = time.monotonic()
    work = tempfile.mkdtemp(prefix=f"plant-{plant.name}-")
    try:
        clone, problem = planted(root, commit, plant, work)
        if clone is None:
            return Outcome(plant, False, f"its patch does not apply: {problem}",
                           time.monotonic() - began)
        out = os.path.join(work, "artifacts")
        jobs = ["--jobs", str(options.share)]
        made = subprocess.run([os.path.join(clone, "tools", "release"), out, "--only",
                               *plant.artifacts, *jobs], capture_output=True, text=True,
                              check=False)
        said = made.stdout + made.stderr
        if made.returncode:
            refused = plant.by == "release" and plant.failure in said and plant.says in said
            last = " / ".join(line for line in said.splitlines()
                              if line.startswith("release:"))[-400:]
            return Outcome(plant, refused, f"tools/release refused it: {last}",
                           time.monotonic() - began)
        handed = ["--last-release", f"{kept_last.directory}={kept_last.vouched}",
                  *(["--wine", options.wine] if options.wine else []), *jobs]
        if plant.by == "selftest":
            command = [os.path.join(clone, "tools", "release-selftest"), out, "--only",
                       *plant.artifacts, *jobs]
        else:
            command = [os.path.join(clone, "tools", "release-check"), out, "--no-remake",
                       "--only", *plant.artifacts, *handed]
        checked = subprocess.run(command, capture_output=True, text=True, check=False)
        if plant.by == "selftest":
            refused = checked.returncode != 0 and plant.says in checked.stderr
            return Outcome(plant, refused, "the self-test " + (
                "failed: " + " / ".join(line for line in checked.stderr.splitlines()
                                        if plant.says in line)[:300] if checked.returncode
                else "passed"), time.monotonic() - began)
        reported = [(artifact, failure, message) for artifact, failure, message
                    in REPORTED.findall(checked.stderr) if failure not in ("remade",)]
        matching = [r for r in reported if r[1] == plant.failure and plant.says in r[2]]
        if matching:
            artifact, failure, message = matching[0]
            how = f"the check: {artifact}: {failure}: {message[:200]}"
        elif reported:
            how = "the check reported only " + "; ".join(
                f"{a}: {f}: {m[:120]}" for a, f, m in reported[:3])
        else:
            how = "the check passed it"
        return Outcome(plant, bool(matching), how, time.monotonic() - began)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def arguments_of(arguments):
    parser = argparse.ArgumentParser(prog="tools/release-plants", description=(
        "Plants each fault of tools/plants.txt in a clone of the checked-out commit and "
        "requires the release or its check to refuse it (docs/releasing.md)."))
    parser.add_argument("--only", nargs="+", default=[], metavar="PLANT",
                        help="only these plants")
    parser.add_argument("--jobs", type=int, default=tables.cpus(), metavar="N",
                        help="the CPUs to share among the plants (those this process may use)")
    parser.add_argument("--at-once", type=int, default=None, metavar="K",
                        help="plants tried at once (a third of the CPUs)")
    parser.add_argument("--last-release", type=remake.Kept.parse, metavar="DIR[=DIGEST]",
                        help="where the last release's artifacts are kept, as the check takes it")
    parser.add_argument("--wine", metavar="DIR", help="the Wine prefixes, as the check takes them")
    options = parser.parse_args(arguments)
    options.at_once = options.at_once or max(1, options.jobs // 3)
    options.share = max(1, options.jobs // options.at_once)
    options.wine = os.path.abspath(options.wine) if options.wine else None
    return options


def main(arguments):
    options = arguments_of(arguments)
    root = tables.ROOT
    chosen = plants(root)
    if options.only:
        unknown = sorted(set(options.only) - {p.name for p in chosen})
        if unknown:
            raise SystemExit(f"release-plants: no plant is called {', '.join(unknown)}")
        chosen = [p for p in chosen if p.name in options.only]
    if tables.git(root, "status", "--porcelain"):
        raise SystemExit("release-plants: the work tree differs from the commit (git status); "
                         "the plants are planted in the commit")
    commit = tables.commit(root)
    work = tempfile.mkdtemp(prefix="release-plants-")
    # Everything the plants start keeps its files here, removed at the
    # end: the last release is made by its own commit's tools, whose
    # lintian may leave files in TMPDIR and rpmbuild its database in HOME.
    sandbox.keep_in(work)
    try:
        last = tables.last_release(root, commit.sha)
        kept = options.last_release or remake.Kept(os.path.join(work, "last-release"))
        if last is not None:
            say(f"the last release, {last.version}, for the checks' upgrades")
            try:
                kept.make_unless_there(root, last, tempfile.mkdtemp(dir=work))
            except remake.Failed as failure:
                raise SystemExit(f"release-plants: {failure}") from None
        say(f"{len(chosen)} plants in clones of {commit.sha[:12]}, {options.at_once} at once")
        began = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(options.at_once) as pool:
            outcomes = list(pool.map(lambda p: tried(root, commit, p, options, kept), chosen))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    good = True
    for outcome in outcomes:
        plant = outcome.plant
        if outcome.refused:
            print(f"release-plants: refused: {plant.name} ({outcome.seconds:.0f} s): "
                  f"{plant.what}: {outcome.how}")
        else:
            good = False
            say(f"NOT REFUSED AS ITS ROW SAYS: {plant.name}: {plant.what}: it must be refused "
                f"by the {plant.by} with {plant.failure} (\"{plant.says}\"), and "
                f"{outcome.how}")
    say(f"{sum(o.refused for o in outcomes)} of {len(outcomes)} plants refused as their rows "
        f"say, in {time.monotonic() - began:.0f} s")
    raise SystemExit(0 if good else 1)
