# SPDX-License-Identifier: MIT
"""The project's tables, read once: the targets, what each artifact holds,
and the facts of the commit that every artifact carries."""

import io
import os
import re
import subprocess
import tarfile
import tempfile
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rows(path, separator=" | "):
    """The rows of a table: its lines that are neither empty nor
    comments, each split into its fields."""
    result = []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if separator == " ":
                fields = line.split()
            else:
                fields = [field.strip() for field in line.split(separator.strip())]
            result.append((number, fields))
    return result


@dataclass(frozen=True)
class Target:
    """One row of cmake/targets.txt."""

    kind: str
    name: str
    triplet: str
    uname: str        # what `uname -m` says there, or None where no one name
    processor: str    # what the build gives CMAKE_SYSTEM_PROCESSOR
    runner: str
    description: str
    note: str

    @property
    def preset(self):
        """The configure, build, test and workflow preset of the target.
        The native CPU is built by the test preset."""
        if self.kind == "native":
            return "test"
        return self.label

    @property
    def label(self):
        """How people call the target: linux-ARCH, windows-NAME, or the
        WebAssembly triplet."""
        if self.kind == "wasi":
            return self.triplet
        return f"{'linux' if self.is_linux else self.kind}-{self.name}"

    @property
    def is_linux(self):
        return self.kind in ("native", "linux")


def targets(root=ROOT):
    """Every target, in the table's order."""
    path = os.path.join(root, "cmake", "targets.txt")
    found = []
    for number, fields in rows(path):
        if len(fields) != 8:
            raise SystemExit(f"{path}:{number}: not eight fields")
        kind, name, triplet, uname, *rest = fields
        target = Target(kind, name, triplet, None if uname == "-" else uname, *rest)
        if target.kind not in ("native", "linux", "windows", "wasi"):
            raise SystemExit(f"{path}:{number}: no such kind: {target.kind}")
        found.append(target)
    names = [(t.kind, t.name) for t in found]
    if len(set(names)) != len(names):
        raise SystemExit(f"{path}: a target is named twice")
    if [t.kind for t in found].count("native") != 1:
        raise SystemExit(f"{path}: there must be one native target")
    return found


@dataclass(frozen=True)
class Toolchain:
    """What a target's toolchain file says about it (cmake -P
    cmake/describe-targets.cmake)."""

    compiler: str
    package: str
    emulator: tuple


def toolchains(root=ROOT):
    """Each target's compiler, the compiler's Debian package and the
    command that runs its programs here, by (kind, name), as its
    toolchain file sets them: the rule that names them is the toolchain's
    alone."""
    script = os.path.join(root, "cmake", "describe-targets.cmake")
    done = subprocess.run(["cmake", "-P", script], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"cmake -P {script} failed:\n{done.stderr}")
    result = {}
    for line in done.stdout.splitlines():
        kind, name, compiler, package, emulator = line.split("\t")
        result[kind, name] = Toolchain(compiler, package, tuple(emulator.split()))
    return result


@dataclass(frozen=True)
class Row:
    """One row of cmake/artifacts.txt: a file that an artifact holds."""

    artifact: str
    path: str
    mode: int
    source: str
    made_as: str

    @property
    def is_directory(self):
        return self.path.endswith("/")


ARTIFACTS = ("install", "portable", "deb", "rpm", "zip", "wasm")


def artifact_rows(root=ROOT):
    """Every row of the table of what each artifact holds."""
    path = os.path.join(root, "cmake", "artifacts.txt")
    found = []
    for number, fields in rows(path, separator=" "):
        if len(fields) != 5:
            raise SystemExit(f"{path}:{number}: not five fields")
        artifact, inside, mode, source, made_as = fields
        if artifact not in ARTIFACTS:
            raise SystemExit(f"{path}:{number}: no such artifact: {artifact}")
        found.append(Row(artifact, inside, int(mode, 8), source, made_as))
    return found


def holds(artifact, root=ROOT):
    """The rows of one artifact."""
    return [row for row in artifact_rows(root) if row.artifact == artifact]


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], check=True,
                          capture_output=True, text=True).stdout.strip()


@dataclass(frozen=True)
class Commit:
    """The commit that a release is of: its hash, its version name and its
    time, which is every time stamp in every artifact, and VERSION, the
    numbers that the name starts with."""

    sha: str
    version: str           # what every artifact shows: VERSION, or a snapshot's name
    epoch: int
    numeric_version: str   # VERSION: the release, or the one that a snapshot follows


# The files of a commit that cmake/version.cmake names it from.
VERSION_FILES = ("VERSION", "CHANGELOG.md", "cmake/version.cmake", "cmake/changelog.cmake",
                 "cmake/archived-commit.txt")


def version_name(root, sha):
    """The commit's version name, as a build of its source tarball names
    itself: the commit's own cmake/version.cmake, run on its files as git
    archive gives them (which names the commit in them).  A commit from
    before version names were worked out is named by its VERSION, as its
    own tools named it."""
    version = git(root, "show", f"{sha}:VERSION").splitlines()[0].strip()
    if subprocess.run(["git", "-C", root, "cat-file", "-e", f"{sha}:cmake/version.cmake"],
                      capture_output=True, check=False).returncode:
        return version
    archive = subprocess.run(["git", "-C", root, "archive", "--format=tar", sha, *VERSION_FILES],
                             check=True, capture_output=True).stdout
    with tempfile.TemporaryDirectory() as tree:
        with tarfile.open(fileobj=io.BytesIO(archive)) as files:
            files.extractall(tree)
        done = subprocess.run(["cmake", "-P", os.path.join(tree, "cmake", "version.cmake")],
                              capture_output=True, text=True, check=False)
    if done.returncode or not done.stdout.strip():
        raise SystemExit(f"cannot name the version of {sha}: cmake/version.cmake says "
                         f"{done.stderr.strip() or 'nothing'}")
    return done.stdout.strip()


def commit(root, rev="HEAD"):
    sha = git(root, "rev-parse", f"{rev}^{{commit}}")
    return Commit(sha, version_name(root, sha), int(git(root, "show", "-s", "--format=%ct", sha)),
                  git(root, "show", f"{sha}:VERSION").splitlines()[0].strip())


def lists_nothing_unreleased(changelog):
    """Whether CHANGELOG.md's text lists nothing under its Unreleased
    heading (or has none): what a commit that is a release has."""
    lines = changelog.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("## [Unreleased]")), None)
    if start is None:
        return True
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.strip():
            return False
    return True


def newest_release(changelog):
    """The version of the newest release that CHANGELOG.md's text lists,
    or None."""
    found = re.search(r"(?m)^## \[([0-9]+\.[0-9]+\.[0-9]+)\]", changelog)
    return found.group(1) if found else None


def cuts(changelog, parent):
    """Whether a commit whose CHANGELOG.md is changelog, and whose first
    parent's is parent, cut a release: it lists nothing unreleased, and
    its newest release is not in its parent's changelog.  A later commit
    that lists nothing unreleased cut nothing: it would be named as the
    release, and is not one."""
    newest = newest_release(changelog)
    return bool(newest) and lists_nothing_unreleased(changelog) and \
        not re.search(rf"(?m)^## \[{re.escape(newest)}\]", parent)


def last_release(root, sha):
    """The release before the commit sha: the newest commit before it on
    its first-parent line that cut a release (cuts()), or None where there
    is none."""
    if git(root, "rev-list", "--count", "--first-parent", sha) == "1":
        return None
    history = git(root, "rev-list", "--first-parent", f"{sha}^").split()
    blobs = subprocess.run(["git", "-C", root, "cat-file", "--batch-check=%(objectname)"],
                           input="".join(f"{c}:CHANGELOG.md\n" for c in history),
                           capture_output=True, text=True, check=True).stdout.splitlines()
    texts = {}

    def text(blob):
        if blob not in texts:
            texts[blob] = "" if blob.endswith(" missing") else git(root, "cat-file", "-p", blob)
        return texts[blob]

    for index, (candidate, blob) in enumerate(zip(history, blobs)):
        parent = text(blobs[index + 1]) if index + 1 < len(blobs) else ""
        if cuts(text(blob), parent):
            return commit(root, candidate)
    return None


def natural_key(version_text):
    """A version such as 2.34 or 2.3.4 as numbers, for comparing."""
    return tuple(int(part) for part in re.findall(r"\d+", version_text))


def rpm_arch(target):
    """The rpm's name for the target's CPU: what rpmbuild --target takes,
    the header's ARCH and the end of the rpm's file name."""
    return target.uname


def artifact_file(kind, version, target=None):
    """The file name of an artifact of a release: source, deb, rpm,
    portable, zip or wasm, the last four of one target, page, the one
    page of the release, or buildinfo, the record of the tools it was made
    with."""
    if kind == "source":
        return f"record-demo-{version}.tar.gz"
    if kind == "buildinfo":
        return f"record-demo-{version}.buildinfo"
    if kind == "deb":
        return f"record-demo_{version}_{target.name}.deb"
    if kind == "rpm":
        return f"record-demo-{version}-1.{rpm_arch(target)}.rpm"
    if kind == "portable":
        return f"record-demo-{version}-linux-{target.name}.tar.gz"
    if kind == "zip":
        return f"record-demo-{version}-windows-{target.name}.zip"
    if kind == "wasm":
        return f"record-demo-{version}-{target.label}.tar.gz"
    if kind == "page":
        return f"record-demo-{version}.html"
    raise ValueError(kind)


def release_artifacts(version, root=ROOT):
    """Every artifact of a release: (file name, kind, target), the source
    and the record of its tools first.  Each Linux CPU gives its .deb and portable tarball, the native
    one the .rpm too, each Windows target its .zip, each WebAssembly target
    its archive; the first WebAssembly target's build gives the page too,
    which is one for the whole release, since a browser runs the same
    module wherever it is."""
    found = [(artifact_file(kind, version), kind, None) for kind in ("source", "buildinfo")]
    for target in targets(root):
        if target.kind == "windows":
            kinds = ["zip"]
        elif target.kind == "wasi":
            kinds = ["wasm"]
            if not any(kind == "page" for _, kind, _ in found):
                kinds.append("page")
        else:
            kinds = ["deb", "portable"]
        if target.kind == "native":
            kinds.append("rpm")
        found += [(artifact_file(kind, version, target), kind, target) for kind in kinds]
    return found


def generic_name(name, version):
    """An artifact's file name with its version name as the word VERSION,
    as the tables name it (tools/damages.txt, tools/plants.txt) and as
    --only takes it, so that one name holds for every version."""
    return name.replace(version, "VERSION")


def selected(artifacts, version, only, name=lambda artifact: artifact[0]):
    """The artifacts that only names, by file name (name(artifact)) or by
    generic_name(), in their own order; all of them where only is empty.
    Stops, naming them, where a name is no artifact's."""
    if not only:
        return list(artifacts)
    names = {generic_name(name(found), version) for found in artifacts} | \
        {name(found) for found in artifacts}
    unknown = [wanted for wanted in only if wanted not in names]
    if unknown:
        raise SystemExit(f"no artifact of the release is called {', '.join(unknown)} (the "
                         "release's artifacts are listed by tools/release --list)")
    return [found for found in artifacts
            if name(found) in only or generic_name(name(found), version) in only]


def cpus():
    """How many CPUs this process may run on: those of its affinity mask,
    which a container or taskset may make fewer than the machine has."""
    return len(os.sched_getaffinity(0))
