# SPDX-License-Identifier: MIT
"""Shows that the release check reads what the artifacts hold: copies a
real release, does each damage of tools/damages.txt to its artifact,
writes SHA256SUMS anew so that only the damage is left to find, runs the
check once, and fails unless the check reports of each damaged artifact
exactly the failures its row names, and nothing of any other artifact.
An artifact that more than one row damages is damaged in as many copies
of the release, one damage in each, and the check reads the copies
together (it reads the bytes that they share once).  The damage to the
amd64 .deb is a postinst that would leave a mark if the check ever ran
it.

The check also compares every artifact with the release made again from
its commit: the self-test hands it the remake of the undamaged release
(made first, unless it is given one), so that each artifact whose bytes
a damage changed must fail remade as well as its row's failure, and
SHA256SUMS, written anew, remade too; an artifact whose bytes are the
release's must fail nothing.

Each damaged artifact is packed again with the release's own packer,
packing.py; first, one undamaged artifact of each type is packed again
and must come out as the release's bytes, so that the damage is all that
differs.

The damages themselves are in one module per kind of artifact (debs,
rpms, tarballs, zips, pages, the release as a whole, and the programs
that every kind holds), each with its table DAMAGES; unpacked.py unpacks
and packs again what they damage."""

import argparse
import concurrent.futures
import copy
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

from .. import buildinfo, failures, packages, packing, remake, tables
from . import debs, pages, programs, release, rpms, tarballs, zips
from .unpacked import UNPACKED, say, sh


# A failure as the check reports it: its name is one of tools/failures.txt,
# which holds digits too (md5sums).
TEXT = re.compile(r"^release-check: ([^:]+): ([a-z][a-z0-9-]*): (.*)$", re.MULTILINE)


# Every damage, by the name that tools/damages.txt gives it, from the
# module of the kind of artifact it damages.
DAMAGES = {name: damage for module in (debs, pages, programs, release, rpms, tarballs, zips)
           for name, damage in module.DAMAGES.items()}


class SelfTest:
    """A copy of a release to damage, and what the damages take from the
    release's own commit, which the source tarball names: its tree, its
    tables, its targets and their toolchains, each artifact's type and
    target, and the native build's packaging files."""

    def __init__(self, root, release_dir, work, remade=None, only=(), jobs=None, handed=()):
        self.root = root
        self.release = release_dir
        self.work = work
        self.copy = os.path.join(work, "artifacts")
        self.remade = remade or remake.Kept(os.path.join(work, "remade"))
        self.only = tuple(only)
        self.jobs = jobs or tables.cpus()
        # What the check is handed besides: the last release, the Wine
        # prefixes.
        self.handed = tuple(handed)
        # Not under /tmp, which lintian would rightly call insecure in a
        # maintainer script, and which would then be a second failure.
        self.mark = f"/run/record-demo-selftest-{os.getpid()}"
        try:
            self.commit = packing.release_commit(root, release_dir)
            self.tree = os.path.join(work, "commit")
            os.mkdir(self.tree)
            packing.unpack_commit(root, self.commit.sha, self.tree)
        except packing.Failed as failure:
            raise SystemExit(f"release-selftest: {failure}") from None
        self.targets = tables.targets(self.tree)
        self.toolchains = tables.toolchains(self.tree)
        self.artifacts = {name: (artifact_type, target) for name, artifact_type, target in
                          tables.release_artifacts(self.commit.version, self.tree)}
        native = next(t for t in self.targets if t.kind == "native")
        self.reference = os.path.join(work, "reference")
        sh(["cmake", "--preset", native.preset, "-B", self.reference, "-DRECORD_DEMO_TESTS=OFF"],
           cwd=self.tree, stdout=subprocess.DEVNULL)

    def packaging(self, package_format):
        """Where the native build keeps what dpkg (debian) or rpmbuild
        (rpm) reads."""
        return os.path.join(self.reference, "packaging", package_format)

    def by_name(self, name):
        return next(t for t in self.targets if t.name == name)

    def target(self, artifact):
        """The target that an artifact of the release is for."""
        return self.artifacts[artifact][1]

    def damages(self):
        """Each row of tools/damages.txt: (artifact, damage, argument,
        failures, what a failure's message must say, what it is)."""
        path = os.path.join(self.root, "tools", "damages.txt")
        found = []
        for number, fields in tables.rows(path):
            if len(fields) != 5:
                raise SystemExit(f"{path}:{number}: not five fields")
            artifact, damage, names, says, what = fields
            function, _, argument = damage.partition(" ")
            if function not in DAMAGES:
                raise SystemExit(f"{path}:{number}: no damage is called {function}")
            unknown = failures.unknown(names.split())
            if unknown:
                raise SystemExit(f"{path}:{number}: the check reports no failure called "
                                 f"{' or '.join(unknown)} (tools/failures.txt lists them)")
            version = self.commit.version
            found.append((artifact.replace("VERSION", version), DAMAGES[function],
                          argument.replace("VERSION", version), frozenset(names.split()),
                          says.replace("VERSION", version), what, function))
        return found

    def rounds(self, damages):
        """The damages in rounds, each a copy of the release in which no
        artifact is damaged twice: an artifact's first damage in the first
        round, its second in the second, and so on."""
        rounds = []
        for damage in damages:
            artifact = damage[0]
            free = next((r for r in rounds if all(d[0] != artifact for d in r)), None)
            if free is None:
                free = []
                rounds.append(free)
            free.append(damage)
        return rounds

    def in_directory(self, directory):
        """The self-test, damaging the copy of the release in directory."""
        other = copy.copy(self)
        other.copy = directory
        return other

    def repacked_otherwise(self):
        """One artifact of each type that the damages pack again, packed
        again undamaged: each must be the release's bytes, or a damaged
        artifact would differ from the release's by more than its damage.
        Returns those that are not."""
        directory = tempfile.mkdtemp(dir=self.work)
        drifted = []
        # Of the release's artifacts at hand: a focused one holds only what
        # its damages touch.
        present = [n for n in self.artifacts if os.path.exists(os.path.join(self.release, n))
                   and (not self.focus or n in self.focus)]
        for artifact_type, unpacked in UNPACKED.items():
            name = next((n for n in present if self.artifacts[n][0] == artifact_type), None)
            if name is None:
                continue
            shutil.copy(os.path.join(self.release, name), directory)
            unpacked(self, name, directory).pack()
            if not filecmp.cmp(os.path.join(self.release, name), os.path.join(directory, name),
                               shallow=False):
                drifted.append(name)
        return drifted

    def remake(self):
        """The remake of the undamaged release, in self.remade, made now
        unless it is there already; stops where the release's tools are
        not this machine's, since no remake here could match it."""
        try:
            tools = buildinfo.here(self.commit.version, packages.release_tools(self.tree))
            with open(os.path.join(self.release, tables.artifact_file(
                    "buildinfo", self.commit.version)), encoding="utf-8") as file:
                differences = buildinfo.differences(buildinfo.read(file.read()), tools)
        except (buildinfo.Unknown, OSError, ValueError) as error:
            raise SystemExit(f"release-selftest: cannot tell whether the release's tools are "
                             f"this machine's: {error}") from None
        if differences:
            raise SystemExit("release-selftest: cannot remake the release here, with other "
                             f"tools than its own: {'; '.join(differences[:8])}")
        if self.remade.unusable(self.commit, tools) is None:
            return
        say(f"making the release of {self.commit.sha[:12]} again, in {self.remade.directory}")
        try:
            self.remade.make_unless_there(self.root, self.commit, tempfile.mkdtemp(dir=self.work),
                                          tools, self.focus)
        except remake.Failed as failure:
            raise SystemExit(f"release-selftest: {failure}") from None

    def chosen(self, damages):
        """The rows that --only names, by artifact (VERSION for the version)
        or by damage, or every row."""
        if not self.only:
            return damages
        version = self.commit.version
        chosen = [d for d in damages if tables.generic_name(d[0], version) in self.only or
                  d[0] in self.only or d[6] in self.only]
        named = {tables.generic_name(d[0], version) for d in damages} | \
            {d[0] for d in damages} | {d[6] for d in damages}
        unknown = [name for name in self.only if name not in named]
        if unknown:
            raise SystemExit(f"release-selftest: no row of tools/damages.txt damages or is "
                             f"called {', '.join(unknown)}")
        return chosen

    def expected(self, damaged, directory, label):
        """The failures that the check must report of one copy of the
        release, by artifact as the check names it: each damaged
        artifact's row's, and remade for every artifact whose bytes are no
        longer the release's, SHA256SUMS, written anew, among them."""
        wanted = {label + artifact: (failures, says, what)
                  for artifact, _, _, failures, says, what, _ in damaged}
        for name in sorted(os.listdir(self.release)):
            if self.focus and name not in self.focus:
                continue
            copied = os.path.join(directory, name)
            if os.path.exists(copied) and not filecmp.cmp(os.path.join(self.release, name),
                                                          copied, shallow=False):
                failures, says, what = wanted.get(label + name, (frozenset(), None,
                                                                 "its bytes changed with the "
                                                                 "others'"))
                wanted[label + name] = (failures | {"remade"}, says, what)
        return wanted

    def run(self):
        damages = self.chosen(self.damages())
        # Focused, the check reads only what is damaged, and the remake
        # holds only that.
        self.focus = sorted({d[0] for d in damages}) if self.only else []
        self.remake()
        drifted = self.repacked_otherwise()
        if drifted:
            say(f"packed again undamaged, {' '.join(drifted)} differs from the release's: the "
                "self-test does not pack as the release packs")
            return False
        rounds = self.rounds(damages)
        directories = []
        expected = {}
        for number, damaged in enumerate(rounds, 1):
            directory = self.copy if number == 1 else os.path.join(self.work, f"round-{number}")
            label = "" if number == 1 else f"round-{number}/"
            directories.append(directory)
            shutil.copytree(self.release, directory)
            test = self.in_directory(directory)
            # Each damage of a round is to an artifact of its own, so they
            # are done at once; SHA256SUMS is written anew after them.
            with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
                for done in [pool.submit(damage, test, artifact, argument)
                             for artifact, damage, argument, *_ in damaged
                             if damage is not release.sums]:
                    done.result()
            packing.write_sums(directory)
            for artifact, damage, argument, *_ in damaged:
                if damage is release.sums:
                    damage(test, artifact, argument)
            expected.update(self.expected(damaged, directory, label))

        say(f"running the check once over {len(damages)} damaged artifacts, in "
            f"{len(rounds)} copies of the release")
        checked = subprocess.run([os.path.join(self.root, "tools", "release-check"), *directories,
                                  "--remade", f"{self.remade.directory}={self.remade.vouched}",
                                  "--jobs", str(self.jobs), *self.handed,
                                  *(["--only", *self.focus] if self.focus else [])],
                                 capture_output=True, text=True, check=False)
        reported, messages = {}, {}
        for artifact, failure, message in TEXT.findall(checked.stderr):
            reported.setdefault(artifact, set()).add(failure)
            messages.setdefault(artifact, []).append(message)
        good = True
        if checked.returncode == 0:
            say("the check passed a damaged release")
            good = False
        if os.path.exists(self.mark):
            say("the check ran the amd64 .deb's postinst")
            good = False
        for artifact, (wanted, says, what) in expected.items():
            found = reported.pop(artifact, set())
            named = " and ".join(f"'{f}'" for f in sorted(wanted))
            if found != wanted:
                say(f"{artifact}: {what}: the check must report {named} and nothing else, "
                    f"and reported {', '.join(sorted(found)) or 'nothing'}")
                good = False
            elif says is not None and not any(says in message
                                              for message in messages.get(artifact, [])):
                say(f"{artifact}: {what}: the check reported {named}, but not for this "
                    f"damage: no message says \"{says}\"")
                good = False
            else:
                print(f"release-selftest: found: {artifact}: {' '.join(sorted(wanted))}: "
                      f"{what}")
        for artifact, found in sorted(reported.items()):
            say(f"the check failed {artifact}, which was not damaged: {', '.join(sorted(found))}")
            good = False
        if not good:
            say("what the check said:")
            sys.stderr.write(checked.stderr)
            return False
        say("the check reported each damage as its row says, and nothing else")
        return True


def arguments_of(arguments):
    parser = argparse.ArgumentParser(prog="tools/release-selftest", description=(
        "Damages copies of a release, one artifact per row of tools/damages.txt, and requires "
        "tools/release-check to report each damage as its row says (docs/releasing.md)."))
    parser.add_argument("release", metavar="ARTIFACT_DIR")
    parser.add_argument("--remade", type=remake.Kept.parse, metavar="DIR[=DIGEST]",
                        help="where the remake of the undamaged release is kept: used where "
                        "DIGEST vouches for it, else made there")
    parser.add_argument("--only", nargs="+", default=[], metavar="ROW",
                        help="only the rows that damage these artifacts (VERSION for the "
                        "version) or do these damages, and the check reads only those")
    parser.add_argument("--jobs", type=int, default=None, metavar="N",
                        help="readings at once (the CPUs this process may use)")
    parser.add_argument("--last-release", metavar="DIR[=DIGEST]",
                        help="handed to the check as it takes it")
    parser.add_argument("--wine", metavar="DIR", help="handed to the check as it takes it")
    return parser.parse_args(arguments)


def main(arguments):
    options = arguments_of(arguments)
    work = tempfile.mkdtemp()
    mark = None
    try:
        handed = [*(["--last-release", options.last_release] if options.last_release else []),
                  *(["--wine", os.path.abspath(options.wine)] if options.wine else [])]
        test = SelfTest(tables.ROOT, os.path.abspath(options.release), work, options.remade,
                        options.only, options.jobs, handed)
        mark = test.mark
        good = test.run()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if mark and os.path.exists(mark):
            os.remove(mark)
    raise SystemExit(0 if good else 1)
