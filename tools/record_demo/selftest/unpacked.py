# SPDX-License-Identifier: MIT
"""An artifact of a copy of the release unpacked, to be damaged and packed
again with the release's own packer, and the helpers that the damages of
every kind of artifact share."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

from .. import packing, tables


def say(message):
    print(f"release-selftest: {message}", file=sys.stderr, flush=True)


def sh(command, **options):
    return subprocess.run(command, check=True, **options)


class Unpacked:
    """An artifact unpacked into a directory, to be damaged and packed
    again with the release's own packer: every time stamp the commit's
    and every mode its row's, unless a damage says otherwise."""

    def __init__(self, test, name, top="", directory=None):
        self.test = test
        self.name = name
        self.path = os.path.join(directory or test.copy, name)
        self.dir = tempfile.mkdtemp(dir=test.work)
        self.top = top
        self.artifact_type, self.target = test.artifacts[name]
        # The mode of each file by its path under dir; a damage may add
        # to it.
        self.modes = packing.modes(self.artifact_type, test.tree, top)

    def file(self, inside):
        return os.path.join(self.dir, self.top, inside)

    def settle(self, epoch, keep_modes):
        if keep_modes:
            packing.stamp(self.dir, epoch)
        else:
            packing.normalise(self.dir, self.modes, epoch)


class Deb(Unpacked):
    def __init__(self, test, name, directory=None):
        super().__init__(test, name, directory=directory)
        sh(["dpkg-deb", "-R", self.path, self.dir])

    def control(self, edit):
        path = self.file("DEBIAN/control")
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with open(path, "w", encoding="utf-8") as file:
            file.write(edit(text))

    def pack(self, files_changed=True):
        """Packs it again; where files changed, with its control file made
        anew over them as the release makes it (Installed-Size among it),
        with the Depends that it has, so that only the damage stands
        out."""
        if files_changed:
            debian = self.file("DEBIAN")
            aside = tempfile.mkdtemp(dir=self.test.work)
            shutil.move(debian, aside)
            with open(os.path.join(aside, "DEBIAN", "control"), encoding="utf-8") as file:
                depends = re.search(r"(?m)^Depends: (.*)$", file.read()).group(1)
            control = packing.debian_control(self.test.packaging("debian"), self.dir,
                                             self.target.name, depends, aside)
            shutil.move(os.path.join(aside, "DEBIAN"), debian)
            with open(os.path.join(debian, "control"), "wb") as file:
                file.write(control)
        packing.pack_deb(self.dir, self.path, self.test.commit.epoch, self.modes)


class Tarball(Unpacked):
    def __init__(self, test, name, directory=None):
        top = name.removesuffix(".tar.gz")
        super().__init__(test, name, top, directory)
        sh(["tar", "-xzf", self.path, "-C", self.dir])

    def pack(self, owner=packing.ROOT_USER_GROUP, epoch=None, keep_modes=False):
        epoch = self.test.commit.epoch if epoch is None else epoch
        self.settle(epoch, keep_modes)
        packing.tar_gz(self.dir, self.top, self.path, epoch, owner)


class Zip(Unpacked):
    def __init__(self, test, name, directory=None):
        top = name.removesuffix(".zip")
        super().__init__(test, name, top, directory)
        sh(["unzip", "-q", self.path, "-d", self.dir])

    def pack(self, keep_modes=False):
        self.settle(self.test.commit.epoch, keep_modes)
        packing.zip_tree(self.dir, self.top, self.path)


class Rpm(Unpacked):
    """An rpm's files, as rpm installs them into a scratch root, to be
    packed again by rpmbuild."""

    def __init__(self, test, name, directory=None):
        super().__init__(test, name, directory=directory)
        root = tempfile.mkdtemp(dir=test.work)
        sh(["rpm", "--root", root, "--initdb"])
        # --force-debian: rpm on Debian would warn of its use on every
        # install, into the self-test's output.
        sh(["rpm", "--root", root, "--force-debian", "--nodeps", "--noscripts", "-i",
            self.path])
        shutil.copytree(os.path.join(root, "usr"), os.path.join(self.dir, "usr"))

    def pack(self, edit=None):
        """Packs it again, from the commit's build file as edit(text)
        changes it, if it is given."""
        with open(os.path.join(self.test.packaging("rpm"), "record-demo.rpmbuild"),
                  encoding="utf-8") as file:
            text = file.read()
        if edit:
            text = edit(text)
        build_file = os.path.join(tempfile.mkdtemp(dir=self.test.work), "record-demo.rpmbuild")
        with open(build_file, "w", encoding="utf-8") as file:
            file.write(text)
        epoch = self.test.commit.epoch
        self.settle(epoch, keep_modes=False)
        made = packing.rpmbuild(build_file, self.dir, tables.rpm_arch(self.target),
                                tempfile.mkdtemp(dir=self.test.work), epoch)
        shutil.copy(made, self.path)


# The packer of each type of artifact that a damage packs again.
UNPACKED = {"deb": Deb, "portable": Tarball, "wasm": Tarball, "zip": Zip, "rpm": Rpm}


def program_of(test, name):
    """Where an artifact keeps its program, unpacked."""
    if name.endswith(".deb"):
        return Deb(test, name).file("usr/bin/record-demo")
    return Tarball(test, name).file("bin/record-demo")


def edit_text(path, edit, compressed=False):
    with open(path, "rb") as file:
        data = file.read()
    text = edit((gzip.decompress(data) if compressed else data).decode())
    with open(path, "wb") as file:
        file.write(packing.gzip_bytes(text.encode()) if compressed else text.encode())


def another_page(text):
    return text.replace("builds three records", "builds four records")


# The damages, by the name that tools/damages.txt gives them.


def rebuilt(test, name, *link_flags, strip=True, compile_flags=()):
    """The artifact packed again with its program built afresh from the
    commit, as the release builds it for the artifact (static for a
    portable tarball), compiled with compile_flags and linked with
    link_flags besides its own, and stripped as the release strips it, or
    not at all."""
    artifact_type, target = test.artifacts[name]
    tree = tempfile.mkdtemp(dir=test.work)
    static = ["-DRECORD_DEMO_STATIC=ON"] if artifact_type == "portable" else []
    # CMake starts its compiler flags from CXXFLAGS, before those that the
    # toolchain file gives.
    sh(["cmake", "--preset", target.preset, "-B", tree, "-DRECORD_DEMO_TESTS=OFF", *static,
        f"-DCMAKE_EXE_LINKER_FLAGS={' '.join(link_flags)}"], cwd=test.tree,
       stdout=subprocess.DEVNULL, env=dict(os.environ, CXXFLAGS=" ".join(compile_flags)))
    sh(["cmake", "--build", tree, "--target", "record-demo", "record-demo-docs"],
       stdout=subprocess.DEVNULL)
    prefix = tempfile.mkdtemp(dir=test.work)
    sh(["cmake", "--install", tree, "--prefix", prefix, "--component", artifact_type,
        *(["--strip"] if strip else [])], stdout=subprocess.DEVNULL)
    inside = next(r.path for r in tables.holds(artifact_type, test.tree) if r.source == "program")
    program = os.path.join(prefix, inside)
    if strip:
        with open(os.path.join(tree, "packaging", "toolchain"), encoding="utf-8") as file:
            tool = re.search(r"(?m)^strip (.*)$", file.read()).group(1)
        packing.strip_program(tool, program)
    unpacked = UNPACKED[artifact_type](test, name)
    shutil.copy(program, unpacked.file(inside))
    unpacked.pack()


def patched_program(test, name, old, new):
    """The artifact packed again with its program's one copy of old
    replaced by new, of the same length."""
    unpacked = UNPACKED[test.artifacts[name][0]](test, name)
    inside = next(r.path for r in tables.holds(unpacked.artifact_type, test.tree)
                  if r.source == "program")
    path = unpacked.file(inside)
    with open(path, "rb") as file:
        data = file.read()
    if data.count(old) != 1 or len(old) != len(new):
        raise SystemExit(f"release-selftest: {name}'s program does not hold {old!r} once")
    with open(path, "wb") as file:
        file.write(data.replace(old, new))
    unpacked.pack()
