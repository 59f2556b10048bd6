# SPDX-License-Identifier: MIT
"""The damages to a tarball's entries and files: the portable and
WebAssembly archives, and the source."""

import gzip
import os
import shutil
import tempfile

from .. import packing
from .unpacked import sh, Deb, Tarball, Zip, edit_text, another_page


def manual(test, name, _):
    if name.endswith(".deb"):
        unpacked = Deb(test, name)
        edit_text(unpacked.file("usr/share/man/man1/record-demo.1.gz"), another_page, True)
    else:
        unpacked = Tarball(test, name)
        edit_text(unpacked.file("share/man/man1/record-demo.1"), another_page)
    unpacked.pack()


def extra_file(test, name, _):
    if name.endswith(".deb"):
        unpacked = Deb(test, name)
        path = unpacked.file("usr/share/doc/record-demo/NOTES")
    else:
        unpacked = Tarball(test, name)
        path = unpacked.file("NOTES")
    with open(path, "w", encoding="utf-8") as file:
        file.write("Notes.\n")
    os.chmod(path, 0o644)
    unpacked.pack()


def owners(test, name, _):
    tarball = Tarball(test, name)
    tarball.pack(owner=("1000", "1000"))


def times(test, name, _):
    tarball = Tarball(test, name)
    tarball.pack(epoch=981173106)   # 2001-02-03 04:05:06 UTC


def modes(test, name, _):
    if name.endswith(".zip"):
        unpacked = Zip(test, name)
        change = lambda mode: 0o777
    else:
        unpacked = Tarball(test, name)
        change = lambda mode: mode | 0o020
    for directory, subdirectories, files in os.walk(unpacked.dir):
        for entry in subdirectories + files:
            path = os.path.join(directory, entry)
            os.chmod(path, change(os.lstat(path).st_mode & 0o7777))
    unpacked.pack(keep_modes=True)


def license_text(test, name, _):
    tarball = Tarball(test, name)
    with open(tarball.file("LICENSE"), "w", encoding="utf-8") as file:
        file.write("All rights reserved.\n")
    tarball.pack()


def source_license(test, name, _):
    """The source tarball keeps the header that names its commit, its
    first two blocks, which tar --delete would drop; its LICENSE is
    swapped."""
    top = name.removesuffix(".tar.gz")
    with gzip.open(os.path.join(test.copy, name)) as file:
        archive = file.read()
    work = tempfile.mkdtemp(dir=test.work)
    files = os.path.join(work, "files.tar")
    with open(files, "wb") as file:
        file.write(archive)
    sh(["tar", "-xf", files, "-C", work, f"{top}/LICENSE"])
    edit_text(os.path.join(work, top, "LICENSE"),
              lambda text: "Proprietary License\n" + text.split("\n", 1)[1])
    sh(["tar", "--delete", "-f", files, f"{top}/LICENSE"])
    sh(["tar", "-rf", files, "-C", work, "--owner=root:0", "--group=root:0",
        f"--mtime=@{test.commit.epoch}", f"{top}/LICENSE"])
    with open(files, "rb") as file:
        damaged = archive[:1024] + file.read()
    with open(os.path.join(test.copy, name), "wb") as file:
        file.write(packing.gzip_bytes(damaged))


def marked_readme(test, name, _):
    """The README as the source holds it, with the markers of the blocks
    that tools/generate writes."""
    tarball = Tarball(test, name)
    shutil.copy(os.path.join(test.tree, "README.md"), tarball.file("README.md"))
    tarball.pack()


def setuid(test, name, _):
    """The program setuid, every other mode and time kept."""
    tarball = Tarball(test, name)
    tarball.modes[os.path.join(tarball.top, "bin/record-demo")] = 0o4755
    tarball.pack()


def runner(test, name, _):
    """The suite's own WASI runner in the shipped one's place, which hands
    the module the whole environment (and would preopen what it is told
    to)."""
    tarball = Tarball(test, name)
    shutil.copy(os.path.join(test.tree, "tools", "wasi-run.mjs"), tarball.file("record-demo.mjs"))
    tarball.pack()


# How runner_edit() changes the shipped runner: one more line on standard
# output, or a warning on standard error; the module is left as it is.
RUNNER_EDITS = {
    "extra-line": "process.stdout.write('one more line\\n');\n",
    "warning": "process.stderr.write('record-demo: a warning\\n');\n",
}


def runner_edit(test, name, how):
    """The shipped runner with one more statement before it runs the
    module, as RUNNER_EDITS says."""
    tarball = Tarball(test, name)
    path = tarball.file("record-demo.mjs")
    edit_text(path, lambda text: text.replace("exit(wasi.start(instance));",
                                              RUNNER_EDITS[how] + "exit(wasi.start(instance));", 1))
    tarball.pack()


def gzip_header(test, name, how):
    """The tarball compressed again by gzip as how says: named, gzip -9
    of a file, which records its name and time; or fast, gzip -1n."""
    with gzip.open(os.path.join(test.copy, name)) as file:
        archive = file.read()
    work = tempfile.mkdtemp(dir=test.work)
    plain = os.path.join(work, name.removesuffix(".gz"))
    with open(plain, "wb") as file:
        file.write(archive)
    os.utime(plain, (test.commit.epoch, test.commit.epoch))
    sh(["gzip", "-9" if how == "named" else "-1n", plain])
    shutil.copy(plain + ".gz", os.path.join(test.copy, name))


# The damages of this kind, by the name that tools/damages.txt gives them.
DAMAGES = {
    "manual": manual,
    "extra-file": extra_file,
    "owners": owners,
    "times": times,
    "modes": modes,
    "license": license_text,
    "source-license": source_license,
    "marked-readme": marked_readme,
    "gzip-header": gzip_header,
    "setuid": setuid,
    "runner": runner,
    "runner-edit": runner_edit,
}
