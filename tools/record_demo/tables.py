# SPDX-License-Identifier: MIT
"""The project's tables, read once: the targets, what each artifact holds,
and the facts of the commit that every artifact carries."""

import os
import re
import subprocess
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
    machine: str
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
    def uname(self):
        """What `uname -m` prints on the CPU, or None where it does not
        tell this CPU from another."""
        return None if self.machine == "-" else self.machine

    @property
    def is_linux(self):
        return self.kind in ("native", "linux")


def targets(root=ROOT):
    """Every target, in the table's order."""
    path = os.path.join(root, "cmake", "targets.txt")
    found = []
    for number, fields in rows(path):
        if len(fields) != 7:
            raise SystemExit(f"{path}:{number}: not seven fields")
        target = Target(*fields)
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


def version(root=ROOT):
    with open(os.path.join(root, "VERSION"), encoding="utf-8") as file:
        return file.readline().strip()


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], check=True,
                          capture_output=True, text=True).stdout.strip()


@dataclass(frozen=True)
class Commit:
    """The commit that a release is of: its hash, its version and its time,
    which is every time stamp in every artifact."""

    sha: str
    version: str
    epoch: int


def commit(root, rev="HEAD"):
    sha = git(root, "rev-parse", f"{rev}^{{commit}}")
    return Commit(sha, git(root, "show", f"{sha}:VERSION").splitlines()[0].strip(),
                  int(git(root, "show", "-s", "--format=%ct", sha)))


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


def last_release(root, sha):
    """The release before the commit sha: the newest commit before it on
    its first-parent line whose CHANGELOG.md lists nothing unreleased, or
    None where there is none."""
    if git(root, "rev-list", "--count", "--first-parent", sha) == "1":
        return None
    history = git(root, "rev-list", "--first-parent", f"{sha}^").split()
    blobs = subprocess.run(["git", "-C", root, "cat-file", "--batch-check=%(objectname)"],
                           input="".join(f"{c}:CHANGELOG.md\n" for c in history),
                           capture_output=True, text=True, check=True).stdout.splitlines()
    released = {}
    for candidate, blob in zip(history, blobs):
        if blob not in released:
            text = "" if blob.endswith(" missing") else git(root, "cat-file", "-p", blob)
            released[blob] = lists_nothing_unreleased(text)
        if released[blob]:
            return commit(root, candidate)
    return None


def natural_key(version_text):
    """A version such as 2.34 or 2.3.4 as numbers, for comparing."""
    return tuple(int(part) for part in re.findall(r"\d+", version_text))


def rpm_arch(target):
    """The rpm's name for the target's CPU: what rpmbuild --target takes,
    the header's ARCH and the end of the rpm's file name."""
    return target.machine


def artifact_file(kind, version, target=None):
    """The file name of an artifact of a release: source, deb, rpm,
    portable, zip or wasm, the last four of one target, or page, the one
    page of the release."""
    if kind == "source":
        return f"record-demo-{version}.tar.gz"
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
    first.  Each Linux CPU gives its .deb and portable tarball, the native
    one the .rpm too, each Windows target its .zip, each WebAssembly target
    its archive; the first WebAssembly target's build gives the page too,
    which is one for the whole release, since a browser runs the same
    module wherever it is."""
    found = [(artifact_file("source", version), "source", None)]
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
