# SPDX-License-Identifier: MIT
"""Everything the check compares a release with, worked out once, before
any artifact is read, from the release's own commit: the commit, its
files unpacked, its tables, each target configured as the release builds
it, the judge of a well-formed report, and scratch space.  The context is
made complete by make() and never changes after; every check of an
artifact is handed it."""

import concurrent.futures
import os
import tempfile
import types
from dataclasses import dataclass

from .. import findings, packages, packing, policy, remake, tables
from ..native import VIEWS as NATIVE_VIEWS
from . import install, rpms
from .commands import run
from .report import short


@dataclass(frozen=True)
class Artifact:
    """One artifact of the release: its file name, its type (source, deb,
    rpm, portable, zip, wasm, page, or sums for SHA256SUMS) and the target
    it is built for (None for those of the whole release)."""

    name: str
    artifact_type: str
    target: object


SUMS = Artifact("SHA256SUMS", "sums", None)

# The build of the source as written, which a WASI build defines beside
# record-demo, for the page to trace.
AS_WRITTEN = "record-demo-as-written"
# record-demo built the same way with its debug information, which names
# the lines of the page's steps: of the module, and of each program that
# a native view of the page traces.
LINES = "record-demo-lines"


@dataclass(frozen=True)
class Build:
    """What configuring the commit for one target and linkage says: the
    hardening its program must have, and the facts of its toolchain."""

    tree: str                # the configured build tree
    must: tuple              # each protection the program must show
    left_out: dict           # each protection left out, with the reason
    c_library: tuple         # the sonames that make up the C library
    compiler: str
    c_library_files: tuple   # the C library's files in the target's root
    emulator: tuple          # what runs the target's programs here, if anything
    stack_above: str         # the hex address that the target's stack lies above, or None


def read_build(tree, emulator):
    with open(os.path.join(tree, "hardening-Release.txt"), encoding="utf-8") as file:
        lines = [line.split(" ", 1) for line in file.read().splitlines() if line]
    with open(os.path.join(tree, "packaging", "toolchain"), encoding="utf-8") as file:
        facts = [line.split(" ", 1) for line in file.read().splitlines()]
    return Build(
        tree=tree,
        must=tuple(value for key, value in lines if key == "must"),
        left_out=dict(value.split(" ", 1) for key, value in lines if key == "left-out"),
        c_library=tuple(value for key, value in lines if key == "c-library"),
        compiler=next(value for key, value in facts if key == "compiler"),
        c_library_files=tuple(value for key, value in facts if key == "c-library"),
        emulator=tuple(emulator),
        stack_above=next((value for key, value in facts if key == "stack-above"), None))


@dataclass(frozen=True)
class Options:
    """What the caller asks of the check besides the directories: where
    the remake and the last release lie, each as a remake.Kept (or None:
    made in scratch space), where the Wine prefixes are kept (or None: made
    in scratch space), the artifacts to read (all where empty), and how
    many readings run at once."""

    remade: object = None
    last_release: object = None
    wine: str = None
    only: tuple = ()
    jobs: int = 1
    remake: bool = True


@dataclass(frozen=True)
class Context:
    root: str          # the repository, which holds the release's commit
    directory: str     # the release's artifacts
    scratch: str       # the check's own, removed when it ends
    commit: tables.Commit
    tree: str          # the commit's files, as git archive gives them
    rows: tuple        # cmake/artifacts.txt
    builds: dict       # (target name, static) to its Build
    reference: str     # the native build tree, which holds the built documents
    judge: str         # tests/well_formed.cpp, built
    artifacts: tuple   # every Artifact the release makes but SHA256SUMS
    tool_packages: tuple  # the Debian packages that the commit's tools/release needs
    remade: object     # a remake.Kept: where the release made again from its commit lies
    accepted: tuple    # tools/accepted.txt: what the standard judges may say
    policy: dict       # tools/policy.txt's rules, by name, as this check's code reads them
    jobs: int          # how many readings run at once
    wine: str          # where each Windows target's Wine prefix is made, or lies already
    selected: tuple    # the names of the artifacts that are read (all where nothing was asked)
    remake: bool       # whether the release is made again to compare
    rpm_build_file: dict  # what rpm reads in the commit's build file of the rpm
    # What takes long is started by make() and waited for where it is read:
    last_release: object   # the tables.Commit of the release before this one, or None
    last_packages: object  # a Future of the directory of its artifacts, or of None
    throwaway: object      # a Future of a tarball of a clean Debian root
    as_written: dict       # WASI target name to a Future of its record-demo-as-written and LINES
    lines: dict            # (target name, static) of a native view to a Future of its LINES
    background: tuple      # every Future above, which the check waits for before it ends

    def wine_prefix(self, target):
        """The Wine prefix of a Windows target's programs, the user
        nobody's (sandbox.py)."""
        return os.path.join(self.wine, f"prefix-{target.name}")

    def build(self, target, static=False):
        return self.builds[target.name, static]

    def artifact_path(self, name):
        return os.path.join(self.directory, name)

    def scratch_directory(self, label):
        """A new, empty directory of the check's scratch space, which the
        programs run in a sandbox may read."""
        directory = tempfile.mkdtemp(prefix=f"{label}-", dir=self.scratch)
        os.chmod(directory, 0o755)
        return directory

    def rows_of(self, artifact_type):
        return [row for row in self.rows if row.artifact == artifact_type]

    def program_row(self, artifact_type):
        return next(row for row in self.rows_of(artifact_type) if row.source == "program")

    def made_from(self, row):
        """The bytes that a row's file must hold, as the commit makes
        them, and what they are called."""
        where, _, path = row.source.partition(":")
        base = self.tree if where == "source" else self.reference
        with open(os.path.join(base, path), "rb") as file:
            data = packing.made_as(file.read(), row.made_as)
        steps = row.made_as.split(",")
        what = f"the commit's {path}" + (" as gzip -9n" if "gzip" in steps else "") + \
            (" with CRLF line ends" if "crlf" in steps else "") + \
            (" without the markers of what tools/generate writes" if "unmarked" in steps else "")
        return data, what

    def differences(self, name, wanted, found):
        """What diffoscope says of two versions of a file."""
        directory = self.scratch_directory("differences")
        paths = []
        for label, data in (("expected", wanted), ("found", found)):
            path = os.path.join(directory, label, name)
            os.makedirs(os.path.dirname(path))
            with open(path, "wb") as file:
                file.write(data)
            paths.append(path)
        shown = run(["diffoscope", "--no-progress", "--text", "-", *paths])
        return short(shown.stdout, lines=12)


def make(root, directory, scratch, options=Options()):
    """The context of the release in directory, whose commit root holds,
    read as options say; stops the check, saying why, where the commit
    cannot be known, built or configured."""
    try:
        commit = packing.release_commit(root, directory)
    except packing.Failed as failure:
        raise SystemExit(f"release-check: {failure}") from None
    print(f"release-check: the release of {commit.version}, commit {commit.sha}")
    tree = os.path.join(scratch, "commit")
    os.mkdir(tree)
    packing.unpack_commit(root, commit.sha, tree)
    targets = tuple(tables.targets(tree))
    all_artifacts = tuple(Artifact(*found) for found in
                          tables.release_artifacts(commit.version, tree))
    try:
        artifacts = tuple(tables.selected(all_artifacts, commit.version, options.only,
                                          lambda artifact: artifact.name))
    except SystemExit as stop:
        raise SystemExit(f"release-check: {stop}") from None
    kinds = {(a.artifact_type, a.target.name if a.target else None) for a in artifacts}
    last = tables.last_release(root, commit.sha)
    background = concurrent.futures.ThreadPoolExecutor(4)
    throwaway = background.submit(install.make_root, scratch) if any(
        kind == "deb" and name in install.ARCHITECTURES for kind, name in kinds) else done(None)
    wants_last = any(kind == "rpm" or (kind == "deb" and name in install.ARCHITECTURES)
                     for kind, name in kinds)
    kept_last = options.last_release or remake.Kept(os.path.join(scratch, "last-release-artifacts"))
    last_packages = background.submit(release_of, root, last, kept_last, scratch) \
        if last and wants_last else done(None)
    toolchains = tables.toolchains(tree)
    judge = os.path.join(scratch, "well_formed")
    built = run(["c++", "-std=c++17", "-O2", "-o", judge,
                 os.path.join(tree, "tests", "well_formed.cpp")])
    if built.returncode:
        raise SystemExit(f"release-check: cannot build tests/well_formed.cpp: {built.stderr}")
    os.chmod(judge, 0o755)
    # Each target of what is read, dynamic, and static too for a portable
    # tarball, and the native one, whose build tree holds the documents.
    read_targets = {a.target.name for a in artifacts if a.target}
    wanted = [(t, False) for t in targets if t.name in read_targets or t.kind == "native"]
    wanted += [(t, True) for t in targets if ("portable", t.name) in kinds]
    # A page's native views are read against record-demo-lines of their
    # targets' builds.
    pages_read = any(kind == "page" for kind, _ in kinds)
    for view in NATIVE_VIEWS if pages_read else ():
        target = next(t for t in targets if t.name == view.target)
        if (target, view.static) not in wanted:
            wanted.append((target, view.static))
    builds = configure(tree, wanted, toolchains, scratch, options.jobs)
    as_written = {t.name: background.submit(build_as_written, builds[t.name, False].tree)
                  for t in targets if t.kind == "wasi" and ("page", t.name) in kinds}
    lines = {(view.target, view.static): background.submit(
        build_lines, builds[view.target, view.static].tree)
        for view in NATIVE_VIEWS if pages_read}
    background.shutdown(wait=False)
    native = next(t for t in targets if t.kind == "native")
    reference = builds[native.name, False].tree
    built = run(["cmake", "--build", reference, "--target", "record-demo-docs"])
    if built.returncode:
        raise SystemExit(f"release-check: the commit's documents cannot be built: "
                         f"{short(built.stdout)}")
    wine = options.wine or os.path.join(scratch, "wine")
    os.makedirs(wine, exist_ok=True)
    return Context(
        root=root, directory=directory, scratch=scratch, commit=commit, tree=tree,
        rows=tuple(tables.artifact_rows(tree)),
        builds=types.MappingProxyType(builds),
        reference=reference, judge=judge, accepted=tuple(findings.accepted(tree)),
        rpm_build_file=types.MappingProxyType(rpms.read_build_file(
            os.path.join(reference, "packaging", "rpm", "record-demo.rpmbuild"),
            tables.rpm_arch(native))),
        last_release=last, last_packages=last_packages, throwaway=throwaway,
        as_written=types.MappingProxyType(as_written), lines=types.MappingProxyType(lines),
        background=(throwaway, last_packages, *as_written.values(), *lines.values()),
        artifacts=artifacts,
        tool_packages=tuple(packages.release_tools(tree)),
        remade=options.remade or remake.Kept(os.path.join(scratch, "remade")),
        policy=types.MappingProxyType(policy.read(root)), jobs=options.jobs, wine=wine,
        selected=tuple(options.only), remake=options.remake)


def done(value):
    """A Future that holds value already."""
    future = concurrent.futures.Future()
    future.set_result(value)
    return future


def release_of(root, commit, kept, scratch):
    """The artifacts of commit as its own tools/release makes them, in
    kept (a remake.Kept), made in a clone of root in scratch unless kept
    holds them already: where the last release's packages come from, which
    this release's upgrade."""
    work = tempfile.mkdtemp(prefix="last-release-", dir=scratch)
    try:
        kept.make_unless_there(root, commit, work)
    except remake.Failed as failure:
        raise install.Failed(f"the last release, {commit.version} ({commit.sha[:7]}), "
                             f"cannot be made with its own tools: {failure}") from None
    return kept.directory


def build_as_written(tree):
    """The bytes of record-demo-as-written, the same source built as
    written, which the page traces, and of LINES, whose line table names
    the lines of the module's steps, as the commit's own preset builds
    them in the target's configured tree, at once; built once, for every
    reading of a page.  Raises RuntimeError where the commit cannot build
    them."""
    built = run(["cmake", "--build", tree, "--target", AS_WRITTEN, LINES])
    if built.returncode:
        raise RuntimeError(f"cmake --build --target {AS_WRITTEN} {LINES} fails: "
                           f"{short(built.stdout + built.stderr)}")
    # Named as cmake/platform/Platform/WASI.cmake names executables.
    found = []
    for name in (AS_WRITTEN, LINES):
        with open(os.path.join(tree, name + ".wasm"), "rb") as file:
            found.append(file.read())
    return tuple(found)


def build_lines(tree):
    """The path of LINES as the commit's own preset builds it in a native
    view's configured tree.  Raises RuntimeError where the commit cannot
    build it."""
    built = run(["cmake", "--build", tree, "--target", LINES])
    if built.returncode:
        raise RuntimeError(f"cmake --build --target {LINES} fails: "
                           f"{short(built.stdout + built.stderr)}")
    return os.path.join(tree, LINES)


def configure(tree, wanted, toolchains, scratch, jobs):
    """Each (target, static) of wanted configured as the release builds
    it, for the hardening it must have and the documents it makes: (target
    name, static) to its Build."""

    def configured(target, static):
        name = f"{target.preset}-{'static' if static else 'dynamic'}"
        build_tree = os.path.join(scratch, "expectations", name)
        option = ["-DRECORD_DEMO_STATIC=ON"] if static else []
        done = run(["cmake", "--preset", target.preset, "-B", build_tree,
                    "-DRECORD_DEMO_TESTS=OFF", *option], cwd=tree)
        if done.returncode:
            raise SystemExit(f"release-check: the commit cannot be configured for {name}: "
                             f"{short(done.stdout + done.stderr)}")
        emulator = toolchains[target.kind, target.name].emulator
        return (target.name, static), read_build(build_tree, emulator)

    wanted = [(t, static) for t, static in wanted]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return dict(pool.map(lambda w: configured(*w), wanted))
