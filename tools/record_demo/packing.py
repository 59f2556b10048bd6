# SPDX-License-Identifier: MIT
"""How a release packs its artifacts, and how its commit is read back
from them.  The release packs with these functions, and the self-test
repacks each artifact it damages with them, so that a damaged artifact
differs from the release's only by its damage; the release check remakes
with them what it compares bytes with.

Each function that runs a tool takes log, an open text file that gets
the command and its output, as the release keeps one per build; without
one the output is kept, and a failure carries it."""

import gzip
import hashlib
import os
import re
import shutil
import subprocess

from . import generated, tables

# git archive's own default is the user's umask; 022 makes the source's
# modes the same wherever it is made.
GIT_ARCHIVE = ("-c", "tar.umask=022", "archive", "--format=tar")

# What every tarball of a release is packed with, but for its time stamp
# and owner.
TAR = ("tar", "--sort=name", "--format=gnu")

ROOT_USER_GROUP = ("root:0", "root:0")

SOURCE_TARBALL = re.compile(r"record-demo-[0-9][^-]*\.tar\.gz")


class Failed(Exception):
    """A tool failed while packing: what failed, and what it said on
    standard error when no log kept it."""

    def __init__(self, what, output=""):
        super().__init__(what + (f": {output.strip()}" if output.strip() else ""))
        self.output = output


def _run(what, command, log=None, **options):
    """Runs a tool; without a log, what it prints is captured, its
    standard output for the caller."""
    if log is not None:
        log.write(f"$ {' '.join(command)}\n")
        log.flush()
        options.setdefault("stdout", log)
        options.setdefault("stderr", log)
    else:
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run(command, check=False, **options)
    if done.returncode != 0:
        said = done.stderr if isinstance(done.stderr, bytes) else b""
        raise Failed(f"{what} failed", said.decode(errors="replace"))
    return done


def _pipe(what, first, second, output, log=None, cwd=None):
    """first | second > output, both run in cwd."""
    if log is not None:
        log.write(f"$ {' '.join(first)} | {' '.join(second)}\n")
        log.flush()
    errors = log if log is not None else subprocess.DEVNULL
    producer = subprocess.Popen(first, cwd=cwd, stdout=subprocess.PIPE, stderr=errors)
    consumer = subprocess.run(second, cwd=cwd, stdin=producer.stdout, stdout=output,
                              stderr=errors, check=False)
    producer.stdout.close()
    if producer.wait() != 0 or consumer.returncode != 0:
        raise Failed(f"{what} failed")


# The source tarball and the commit it names.

def source_tarball(root, commit):
    """The source tarball's bytes: git archive of the commit (a
    tables.Commit) under a top directory named like the tarball,
    compressed with gzip -9n."""
    top = tables.artifact_file("source", commit.version).removesuffix(".tar.gz")
    archive = _run("git archive", ["git", "-C", root, *GIT_ARCHIVE, f"--prefix={top}/",
                                   commit.sha]).stdout
    return gzip_bytes(archive)


def archived_commit(directory):
    """The commit that the release in directory was made from, as git
    archive recorded it in the source tarball's first header."""
    sources = [name for name in os.listdir(directory) if SOURCE_TARBALL.fullmatch(name)]
    if len(sources) != 1:
        raise Failed(f"{directory} holds no source tarball (or more than one), so the "
                     "release's commit is not known")
    with gzip.open(os.path.join(directory, sources[0])) as source:
        header = source.read(10240)
    found = subprocess.run(["git", "get-tar-commit-id"], input=header, capture_output=True,
                           check=False)
    sha = found.stdout.decode(errors="replace").strip()
    if found.returncode != 0 or not sha:
        raise Failed(f"{sources[0]} does not name the commit it was made from")
    return sha


def release_commit(root, directory):
    """The commit that the release in directory was made from; root must
    hold it."""
    sha = archived_commit(directory)
    if subprocess.run(["git", "-C", root, "cat-file", "-e", f"{sha}^{{commit}}"],
                      capture_output=True, check=False).returncode:
        raise Failed(f"the release in {directory} was made from {sha}, which this repository "
                     "does not hold; run the check in the repository that made the release")
    return tables.commit(root, sha)


def unpack_commit(root, sha, into):
    """The commit's files, as the source tarball holds them, in the
    directory into, which must be empty."""
    _pipe("unpacking the commit", ["git", "-C", root, *GIT_ARCHIVE, sha],
          ["tar", "-xf", "-", "-C", into], None)


# Time stamps, modes and compression.

def gzip_bytes(data):
    """data as gzip -9n compresses it: with no name and no time in its
    header, so that the same data gives the same bytes."""
    return _run("gzip -9n", ["gzip", "-9n"], input=data).stdout


def gzip_header():
    """The ten bytes that gzip -9n begins everything it compresses with:
    deflate, no flags (so no file name), no time, the best compression,
    Unix."""
    return gzip_bytes(b"")[:10]


def made_as(data, steps):
    """What an artifact holds of a file whose bytes are data, made as its
    row of cmake/artifacts.txt says, step by step (steps: its "as"
    column): gzip, as gzip -9n compresses it; crlf, every line end a
    carriage return and a newline; unmarked, the README without the
    markers of the blocks that tools/generate writes."""
    for step in steps.split(","):
        if step == "gzip":
            data = gzip_bytes(data)
        elif step == "crlf":
            data = data.replace(b"\n", b"\r\n")
        elif step == "unmarked":
            data = generated.without_markers(generated.README, data)
        elif step != "-":
            raise ValueError(f"no such way of making a file: {step}")
    return data


def modes(artifact_type, root, top=""):
    """The mode of each file of an artifact, by its path in the tree that
    is packed: cmake/artifacts.txt's rows."""
    return {os.path.join(top, row.path): row.mode for row in tables.holds(artifact_type, root)}


def stamp(top, epoch):
    """Every entry under top, top too, stamped with epoch."""
    for directory, subdirectories, files in os.walk(top):
        for name in files + subdirectories:
            os.utime(os.path.join(directory, name), (epoch, epoch), follow_symlinks=False)
    os.utime(top, (epoch, epoch))


def normalise(top, file_modes, epoch):
    """Every directory 0755, every file the mode file_modes gives it by its
    path under top (0644 if none), every time stamp epoch."""
    for directory, _, files in os.walk(top):
        os.chmod(directory, 0o755)
        for name in files:
            path = os.path.join(directory, name)
            os.chmod(path, file_modes.get(os.path.relpath(path, top), 0o644))
    stamp(top, epoch)


def strip_program(strip, path, log=None):
    """Takes out of a program, which cmake --install --strip has stripped,
    the compiler's name for itself (.comment) and the notes, as dh_strip
    leaves them out."""
    _run("stripping .comment", [strip, "--remove-section=.comment", "--remove-section=.note",
                                path], log)


# The archives.

def tar_gz(parent, top, output, epoch, owner=ROOT_USER_GROUP, log=None):
    """The directory top, which lies in parent, as a tarball at output:
    entries in name order, every one owned as owner (user, group) says and
    stamped with epoch, compressed with gzip -9n."""
    user, group = owner
    with open(output, "wb") as packed:
        _pipe(f"packing {os.path.basename(output)}",
              [*TAR, f"--owner={user}", f"--group={group}", f"--mtime=@{epoch}", "-cf", "-", top],
              ["gzip", "-9n"], packed, log, cwd=parent)


def zip_tree(parent, top, output, log=None):
    """The directory top, which lies in parent, as a zip at output, its
    entries in name order and without the extra fields that would record
    owners and more times.  A zip records local time: it is packed in UTC,
    so the times are those the files are stamped with."""
    entries = [top]
    for directory, subdirectories, files in os.walk(os.path.join(parent, top)):
        entries += [os.path.relpath(os.path.join(directory, name), parent)
                    for name in subdirectories + files]
    listing = "".join(f"{entry}\n" for entry in sorted(entries)).encode()
    if os.path.lexists(output):
        os.remove(output)
    _run(f"packing {os.path.basename(output)}", ["zip", "-q", "-X", "-@", output], log,
         cwd=parent, input=listing, env=dict(os.environ, TZ="UTC0"))


# The .deb.

# What dpkg-deb compresses a .deb's control and data members with.
DEB_COMPRESSOR = "xz"

def debian_control(packaging, package, arch, depends, scratch, log=None):
    """The control file that dpkg-gencontrol makes of the build's
    packaging/debian files for the package's files, which lie under
    package (with no DEBIAN/ yet): the fields in dpkg's order, and
    Installed-Size counted by dpkg's own rule."""
    os.makedirs(scratch, exist_ok=True)
    made = os.path.join(scratch, f"control-{arch}")
    _run("dpkg-gencontrol", [
        "dpkg-gencontrol", f"-c{packaging}/control", f"-l{packaging}/changelog",
        f"-f{scratch}/files-{arch}", f"-P{package}", f"-O{made}", f"-DArchitecture={arch}",
        f"-Vshlibs:Depends={depends}"], log, cwd=scratch)
    with open(made, "rb") as file:
        control = file.read()
    os.remove(made)
    return control


def pack_deb(package, output, epoch, file_modes, log=None, compressor=DEB_COMPRESSOR):
    """The .deb of the tree package, whose DEBIAN/ holds its control file
    and any other control files: DEBIAN/md5sums written over every other
    file, the tree normalised (DEBIAN/'s files 0644 unless file_modes says
    otherwise), and dpkg-deb's members owned by root, stamped with epoch
    and compressed with compressor (the release's, unless the self-test
    packs one otherwise)."""
    sums = []
    for directory, _, files in os.walk(package):
        for name in files:
            path = os.path.join(directory, name)
            inside = os.path.relpath(path, package)
            if inside.split(os.sep)[0] == "DEBIAN":
                continue
            with open(path, "rb") as file:
                sums.append((inside, hashlib.md5(file.read()).hexdigest()))
    with open(os.path.join(package, "DEBIAN", "md5sums"), "w", encoding="utf-8") as file:
        file.writelines(f"{digest}  {path}\n" for path, digest in sorted(sums))
    normalise(package, file_modes, epoch)
    # dpkg-deb stamps the package's own members with SOURCE_DATE_EPOCH.
    _run("dpkg-deb", ["dpkg-deb", "--root-owner-group", f"-Z{compressor}", "--threads-max=1",
                      "--build", package, output], log,
         env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))


# The .rpm.

def rpmbuild(build_file, buildroot, arch, work, epoch, log=None):
    """The rpm that rpmbuild makes of the files under buildroot, which are
    normalised already, as build_file says; everything it writes stays in work,
    whatever HOME is.  Returns the rpm's path."""
    rpms = os.path.join(work, "rpms")
    shutil.rmtree(rpms, ignore_errors=True)
    _run("rpmbuild", [
        "rpmbuild", "-bb", "--target", arch,
        "--define", f"_topdir {work}/rpmbuild", "--define", f"_rpmdir {rpms}",
        # Debian's rpm keeps its database in HOME, which rpmbuild opens.
        "--define", f"_dbpath {work}/rpmdb",
        "--define", "_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm",
        "--buildroot", buildroot, build_file], log,
        env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    made = os.listdir(rpms) if os.path.isdir(rpms) else []
    if len(made) != 1:
        raise Failed(f"rpmbuild made {len(made)} packages, where one belongs")
    return os.path.join(rpms, made[0])


# The release's checksums.

def sums_text(directory, besides=()):
    """What SHA256SUMS holds over every other file of the directory but
    those named besides, in name order."""
    lines = []
    for name in sorted(os.listdir(directory)):
        if name == "SHA256SUMS" or name in besides:
            continue
        with open(os.path.join(directory, name), "rb") as file:
            lines.append(f"{hashlib.sha256(file.read()).hexdigest()}  {name}\n")
    return "".join(lines)


def write_sums(directory):
    text = sums_text(directory)
    with open(os.path.join(directory, "SHA256SUMS"), "w", encoding="utf-8") as sums:
        sums.write(text)
