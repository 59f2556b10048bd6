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
differs."""

import copy
import filecmp
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import pefile

from . import buildinfo, packages, packing, page, remake, tables

TEXT = re.compile(r"^release-check: ([^:]+): ([a-z-]+): (.*)$", re.MULTILINE)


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

def postinst(test, name, _):
    deb = Deb(test, name)
    script = deb.file("DEBIAN/postinst")
    with open(script, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\nset -e\ntouch {test.mark}\n")
    deb.modes["DEBIAN/postinst"] = 0o755
    deb.pack(files_changed=False)


def depends(test, name, _):
    deb = Deb(test, name)
    deb.control(lambda text: re.sub(r"(?m)^Depends: .*$", "Depends: libc6 (>= 2.99)", text))
    deb.pack(files_changed=False)


def installed_size(test, name, _):
    deb = Deb(test, name)
    deb.control(lambda text: re.sub(r"(?m)^Installed-Size: .*$", "Installed-Size: 46", text))
    deb.pack(files_changed=False)


def field_order(test, name, _):
    deb = Deb(test, name)

    def depends_first(text):
        lines = text.splitlines(True)
        return "".join([l for l in lines if l.startswith("Depends:")] +
                       [l for l in lines if not l.startswith("Depends:")])
    deb.control(depends_first)
    deb.pack(files_changed=False)


def program(test, name, other):
    donor = program_of(test, other)
    if name.endswith(".deb"):
        unpacked = Deb(test, name)
        shutil.copy(donor, unpacked.file("usr/bin/record-demo"))
    else:
        unpacked = Tarball(test, name)
        shutil.copy(donor, unpacked.file("bin/record-demo"))
    unpacked.pack()


def copyright_holder(test, name, _):
    deb = Deb(test, name)
    edit_text(deb.file("usr/share/doc/record-demo/copyright"),
              lambda text: re.sub(r"(?m)^Copyright: .*$", "Copyright: 1999 someone else", text))
    deb.pack()


def manual(test, name, _):
    if name.endswith(".deb"):
        unpacked = Deb(test, name)
        edit_text(unpacked.file("usr/share/man/man1/record-demo.1.gz"), another_page, True)
    else:
        unpacked = Tarball(test, name)
        edit_text(unpacked.file("share/man/man1/record-demo.1"), another_page)
    unpacked.pack()


def wrong_line(test, name, _):
    deb = Deb(test, name)
    path = deb.file("usr/bin/record-demo")
    with open(path, "rb") as file:
        data = file.read()
    if data.count(b"b %d\n") != 1:
        raise SystemExit(f"release-selftest: {name}'s program does not hold its second "
                         "line's format once")
    with open(path, "wb") as file:
        file.write(data.replace(b"b %d\n", b"B %d\n"))
    deb.pack()


def comment(test, name, _):
    deb = Deb(test, name)
    target = test.target(name)
    note = os.path.join(test.work, "comment")
    with open(note, "wb") as file:
        file.write(b"GCC: (Debian 12.2.0-14) 12.2.0\0")
    sh([f"{target.triplet}-objcopy", "--add-section", f".comment={note}",
        "--set-section-flags", ".comment=readonly,contents", deb.file("usr/bin/record-demo")])
    deb.pack()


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


def not_pie(test, name, _):
    target = test.target(name)
    tarball = Tarball(test, name)
    path = tarball.file("bin/record-demo")
    compiler = test.toolchains[target.kind, target.name].compiler
    sh([compiler, "-std=c++17", "-O2", "-fno-exceptions", "-static", "-no-pie", "-o", path,
        os.path.join(test.tree, "src", "main.cpp")])
    sh([f"{target.triplet}-strip", "--remove-section=.comment", "--remove-section=.note", path])
    tarball.pack()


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


def version(test, name, _):
    """The version resource's strings say another version; the program is
    otherwise the same."""
    archive = Zip(test, name)
    path = os.path.join(archive.dir, archive.top, "record-demo.exe")
    with open(path, "rb") as file:
        data = file.read()
    mine = test.commit.version.encode("utf-16-le")
    other = "".join("9" if c.isdigit() else c for c in test.commit.version).encode("utf-16-le")
    if mine not in data:
        raise SystemExit(f"release-selftest: {name}'s program holds no version string")
    with open(path, "wb") as file:
        file.write(data.replace(mine, other))
    archive.pack()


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


def release(test, name, _):
    """The same files, packed by rpmbuild under another release."""
    Rpm(test, name).pack(lambda text: re.sub(r"(?m)^Release: 1$", "Release: 7", text))


def one_byte(part):
    """The second line's format says B where b belongs: one byte."""
    if part.count(b"b %d\n") != 1:
        raise SystemExit("release-selftest: the page's module does not hold its second "
                         "line's format once")
    return part.replace(b"b %d\n", b"B %d\n")


def renamed_hook(part):
    """The store hook that binaryen's instrumentation calls, renamed."""
    if part.count(b"store_ptr") != 1:
        raise SystemExit("release-selftest: the page's traced copy does not name its store "
                         "hook once")
    return part.replace(b"store_ptr", b"store_ptx")


def moved(place):
    """A place of the trace, [function, file, line] from the innermost
    out, its lines in files of the source one further down."""
    return [[name, file, line + 1 if file else line] for name, file, line in place]


def shifted(part):
    """Every line that the sites of a traced copy name, of its stores
    and of its calls, one further down."""
    sites = json.loads(part)
    sites["accesses"] = [access[:3] + [access[3] and moved(access[3])] if access else access
                         for access in sites["accesses"]]
    sites["calls"] = [call[:2] + [moved(call[2])] for call in sites["calls"]]
    return page.json_part(sites)


def native_edit(part, edit):
    """The page's views of the CPUs as edit(x86-64's view, 32-bit x86's)
    leaves them."""
    views = {view["name"]: view for view in json.loads(part)}
    edit(views["x86-64"], views["x86"])
    return page.json_part(list(views.values()))


def other_step(view, other):
    """The 32-bit program's first step in the view of the .deb's."""
    view["steps"][0] = other["steps"][0]


def line_moved(view, _):
    """The first step's line one further down."""
    step = view["steps"][0]
    step[5] = moved(step[5])


def lines_build(view, other):
    """The view's lines said to be from the debug build of the other
    program, whose code is other."""
    view["lines"]["code"] = other["lines"]["code"]


def bulk_memory(part, work):
    """The module with one more function, which nothing calls, holding a
    memory.fill, as a toolchain that brings bulk memory would leave it:
    made with binaryen's own text format."""
    text_path, made = os.path.join(work, "bulk.wat"), os.path.join(work, "bulk.wasm")
    given = os.path.join(work, "given.wasm")
    with open(given, "wb") as file:
        file.write(part)
    sh(["wasm-dis", given, "-o", text_path])
    with open(text_path, encoding="utf-8") as file:
        text = file.read().rstrip()
    with open(text_path, "w", encoding="utf-8") as file:
        file.write(text.removesuffix(")") + "(func $unseen\n"
                   "  (memory.fill (i32.const 0) (i32.const 0) (i32.const 0)))\n)\n")
    sh(["wasm-as", "--enable-bulk-memory", "--enable-mutable-globals", text_path, "-o", made])
    with open(made, "rb") as file:
        return file.read()


# How bundled() changes a part of the page's bundle: the part's new bytes,
# given the parts and a scratch directory; None leaves the part out.
BUNDLE_EDITS = {
    "one-byte": lambda parts, name, _: one_byte(parts[name]),
    "plain": lambda parts, _, __: parts["module"],
    "hook": lambda parts, name, _: renamed_hook(parts[name]),
    "optimised": lambda parts, _, __: parts["traced"],
    "shifted": lambda parts, name, _: shifted(parts[name]),
    "dropped": lambda parts, _, __: None,
    "bulk-memory": lambda parts, name, work: bulk_memory(parts[name], work),
    "other-step": lambda parts, name, _: native_edit(parts[name], other_step),
    "line-moved": lambda parts, name, _: native_edit(parts[name], line_moved),
    "lines-build": lambda parts, name, _: native_edit(parts[name], lines_build),
}


def edit_script(test, name, edit):
    """The page's one script as edit(script) leaves it, and the policy's
    hash of it made anew, so that the browser would still run it and only
    the edit is wrong."""
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    scripts = re.findall(r"<script>(.*?)</script>", text, re.DOTALL)
    if len(scripts) != 1:
        raise SystemExit(f"release-selftest: {name} does not have one script")
    other = edit(scripts[0])

    def digest(script):
        # As the check reads a policy's source, without the quotes, which
        # the page's attribute writes as character references.
        return page.csp_hash(script).strip("'")

    if text.count(digest(scripts[0])) != 1:
        raise SystemExit(f"release-selftest: {name}'s policy does not name its script's hash once")
    text = text.replace(digest(scripts[0]), digest(other)).replace(scripts[0], other)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def bundled(test, name, argument):
    """One part of the page's bundle changed, as "PART HOW" says (HOW one
    of BUNDLE_EDITS), and the page's bundle and the lengths of its parts
    written again as tools/page writes them."""
    part, _, how = argument.partition(" ")

    def edit(script):
        values = {}
        for const in ("BUNDLE", "PARTS"):
            found = re.findall(rf"^const {const} = (.*);$", script, re.MULTILINE)
            if len(found) != 1:
                raise SystemExit(f"release-selftest: {name}'s script does not set const "
                                 f"{const} once")
            values[const] = found[0]
        parts = page.unbundle(json.loads(values["BUNDLE"]), json.loads(values["PARTS"]))
        if part not in parts or how not in BUNDLE_EDITS:
            raise SystemExit(f"release-selftest: no such damage to {name}'s bundle: {argument}")
        changed = BUNDLE_EDITS[how](parts, part, tempfile.mkdtemp(dir=test.work))
        if changed is None:
            del parts[part]
        else:
            parts[part] = changed
        packed, lengths = page.bundle(parts)
        for const, value in (("BUNDLE", packed), ("PARTS", lengths)):
            script = script.replace(f"const {const} = {values[const]};",
                                    f"const {const} = {page.script_value(value)};")
        return script

    edit_script(test, name, edit)


def unsupplied(test, name, function):
    """The page's script hands the modules no such WASI function: its
    method left out of what the script's wasi() returns."""

    def edit(script):
        method = re.compile(rf"^\t\t{re.escape(function)}\(.*?^\t\t\}},\n",
                            re.MULTILINE | re.DOTALL)
        if len(method.findall(script)) != 1:
            raise SystemExit(f"release-selftest: {name}'s script does not supply {function} "
                             "once")
        return method.sub("", script)

    edit_script(test, name, edit)


def elf_padding(test, name, _):
    """The last byte of the program's ELF identification, padding that
    every reader skips, set: the program runs and reads as before, and
    only the remake shows it."""
    tarball = Tarball(test, name)
    path = tarball.file("bin/record-demo")
    with open(path, "r+b") as file:
        ident = file.read(16)
        if ident[:4] != b"\x7fELF" or ident[15] != 0:
            raise SystemExit(f"release-selftest: {name}'s program is not ELF with its "
                             "identification's padding zero")
        file.seek(15)
        file.write(b"\x01")
    tarball.pack()


def version_name(test, name, _):
    """The .deb says the other name that its commit might have been given:
    VERSION alone for a snapshot, a snapshot's for a release."""
    commit = test.commit
    other = commit.numeric_version if commit.version != commit.numeric_version else \
        f"{commit.version}+git19700101T000000.{'0' * 12}"
    deb = Deb(test, name)
    deb.control(lambda text: re.sub(r"(?m)^Version: .*$", f"Version: {other}", text))
    deb.pack(files_changed=False)


def record_version(test, name, package):
    """The record of the tools names another version of one package."""
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    entry = re.compile(rf"(?m)^ ({re.escape(package)} \(= [^)]*)\)")
    if len(entry.findall(text)) != 1:
        raise SystemExit(f"release-selftest: {name} does not name {package} once")
    with open(path, "w", encoding="utf-8") as file:
        file.write(entry.sub(r" \1+1)", text))


def remove(test, name, _):
    os.remove(os.path.join(test.copy, name))


def add(test, name, _):
    donor = next(n for n in sorted(os.listdir(test.copy)) if n.endswith(".deb"))
    shutil.copy(os.path.join(test.copy, donor), os.path.join(test.copy, name))


def sums(test, name, _):
    """Done last, after SHA256SUMS is written anew: one checksum altered."""
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        lines = file.readlines()
    victim = tables.artifact_file("deb", test.commit.version, test.by_name("ppc64"))
    with open(path, "w", encoding="utf-8") as file:
        for line in lines:
            if line.endswith(f"  {victim}\n"):
                line = ("0" if line[0] != "0" else "1") + line[1:]
            file.write(line)


def marked_readme(test, name, _):
    """The README as the source holds it, with the markers of the blocks
    that tools/generate writes."""
    tarball = Tarball(test, name)
    shutil.copy(os.path.join(test.tree, "README.md"), tarball.file("README.md"))
    tarball.pack()


# What a damage to the rpm's build file changes in it, by the name that
# tools/damages.txt gives: a line added to its preamble (after License:),
# a section added before %files, or a line replaced.
BUILD_FILE = {
    "lua-post": ("section", "%post -p <lua>\nprint('record-demo is installed')\n"),
    "sh-post": ("section", "%post\necho record-demo is installed\n"),
    "trigger": ("section", "%triggerin -- man-db\ntrue\n"),
    "obsoletes": ("preamble", "Obsoletes: coreutils"),
    "provides": ("preamble", "Provides: libc.so.6()(64bit)"),
    "conflicts": ("preamble", "Conflicts: busybox"),
    "epoch": ("preamble", "Epoch: 1"),
    "license": ("replace", ("License: MIT", "License: GPL-2.0-only")),
    "payload": ("replace", ("%define _binary_payload w9.gzdio", "%define _binary_payload w6.xzdio")),
    "capabilities": ("replace", ("\n/usr/bin/record-demo\n",
                                 "\n%caps(cap_net_raw=ep) /usr/bin/record-demo\n")),
    "documentation": ("replace", ("\n/usr/bin/record-demo\n", "\n%doc /usr/bin/record-demo\n")),
}


def build_file(test, name, change):
    """The rpm packed again from its build file, changed as BUILD_FILE
    says."""
    how, what = BUILD_FILE[change]

    def edit(text):
        if how == "section":
            changed = text.replace("\n%files\n", f"\n{what}\n%files\n", 1)
        elif how == "preamble":
            changed = re.sub(r"(?m)^(License: .*)$", lambda m: f"{m.group(1)}\n{what}", text,
                             count=1)
        else:
            changed = text.replace(*what, 1)
        if changed == text:
            raise SystemExit(f"release-selftest: the rpm's build file has no place for {change}")
        return changed
    Rpm(test, name).pack(edit)


def rebuilt(test, name, *link_flags, strip=True):
    """The artifact packed again with its program built afresh from the
    commit, as the release builds it for the artifact (static for a
    portable tarball), linked with link_flags besides its own, and
    stripped as the release strips it, or not at all."""
    artifact_type, target = test.artifacts[name]
    tree = tempfile.mkdtemp(dir=test.work)
    static = ["-DRECORD_DEMO_STATIC=ON"] if artifact_type == "portable" else []
    sh(["cmake", "--preset", target.preset, "-B", tree, "-DRECORD_DEMO_TESTS=OFF", *static,
        f"-DCMAKE_EXE_LINKER_FLAGS={' '.join(link_flags)}"], cwd=test.tree,
       stdout=subprocess.DEVNULL)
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


def loader(test, name, path):
    """The program linked to ask for the loader at path."""
    rebuilt(test, name, f"-Wl,--dynamic-linker={path}")


def unstripped(test, name, _):
    """The program as the build links it, before strip."""
    rebuilt(test, name, strip=False)


def search_path(test, name, path):
    """The program linked with a library search path of its own."""
    rebuilt(test, name, f"-Wl,-rpath,{path}", "-Wl,--enable-new-dtags")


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


def cut_address(test, name, _):
    """The address lines printed with %x, which on a 64-bit CPU prints the
    address's lower 32 bits alone."""
    patched_program(test, name, b"%lx\n\0", b"%x\n\0\0")


def pe_header(test, name, change):
    """The exe's optional header changed: gui, the GUI subsystem; or
    no-relocations, its base relocation directory emptied, DYNAMIC_BASE
    kept."""
    archive = Zip(test, name)
    path = os.path.join(archive.dir, archive.top, "record-demo.exe")
    pe = pefile.PE(path)
    if change == "gui":
        pe.OPTIONAL_HEADER.Subsystem = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
    else:
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        directory.VirtualAddress = directory.Size = 0
    data = pe.write()
    pe.close()
    with open(path, "wb") as file:
        file.write(data)
    archive.pack()


def extended_time(test, name, _):
    """Packed by zip without -X, which records owners and an extended time
    stamp besides the DOS time, and the extended time stamps then made to
    say 2030 (unzip sets a file's time from them)."""
    archive = Zip(test, name)
    archive.settle(test.commit.epoch, keep_modes=False)
    entries = sorted(os.path.relpath(os.path.join(d, n), archive.dir)
                     for d, subdirectories, files in os.walk(os.path.join(archive.dir, archive.top))
                     for n in subdirectories + files)
    os.remove(archive.path)
    sh(["zip", "-q", "-@", archive.path], cwd=archive.dir,
       input="".join(f"{e}\n" for e in [archive.top] + entries).encode(),
       env=dict(os.environ, TZ="UTC0"))
    with open(archive.path, "rb") as file:
        data = bytearray(file.read())
    later = struct.pack("<I", 1893456000)   # 2030-01-01 00:00:00 UTC
    stamps = [m.start() for m in re.finditer(rb"UT[\x05\x09\x0d]\x00[\x01-\x07]", data)]
    if not stamps:
        raise SystemExit(f"release-selftest: zip wrote no extended time stamp into {name}")
    for at in stamps:
        data[at + 5:at + 9] = later
    with open(archive.path, "wb") as file:
        file.write(data)


def deb_compressor(test, name, compressor):
    """Packed by dpkg-deb with another compressor."""
    deb = Deb(test, name)
    packing.pack_deb(deb.dir, deb.path, test.commit.epoch, deb.modes, compressor=compressor)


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


DAMAGES = {
    "postinst": postinst, "depends": depends, "installed-size": installed_size,
    "field-order": field_order, "program": program, "copyright": copyright_holder,
    "manual": manual, "wrong-line": wrong_line, "comment": comment, "extra-file": extra_file,
    "not-pie": not_pie, "owners": owners, "times": times, "modes": modes,
    "license": license_text, "version": version, "source-license": source_license, "release": release,
    "bundled": bundled, "unsupplied": unsupplied, "remove": remove, "add": add, "sums": sums,
    "elf-padding": elf_padding, "version-name": version_name, "record-version": record_version,
    "build-file": build_file, "loader": loader, "unstripped": unstripped,
    "search-path": search_path, "cut-address": cut_address, "pe-header": pe_header,
    "extended-time": extended_time, "deb-compressor": deb_compressor, "gzip-header": gzip_header,
    "marked-readme": marked_readme,
}


class SelfTest:
    """A copy of a release to damage, and what the damages take from the
    release's own commit, which the source tarball names: its tree, its
    tables, its targets and their toolchains, each artifact's type and
    target, and the native build's packaging files."""

    def __init__(self, root, release_dir, work, remade=None):
        self.root = root
        self.release = release_dir
        self.work = work
        self.copy = os.path.join(work, "artifacts")
        self.remade = remade or os.path.join(work, "remade")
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
            artifact, damage, failures, says, what = fields
            function, _, argument = damage.partition(" ")
            if function not in DAMAGES:
                raise SystemExit(f"{path}:{number}: no damage is called {function}")
            version = self.commit.version
            found.append((artifact.replace("VERSION", version), DAMAGES[function],
                          argument.replace("VERSION", version), frozenset(failures.split()),
                          says.replace("VERSION", version), what))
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
        for artifact_type, unpacked in UNPACKED.items():
            name = next(n for n, (t, _) in self.artifacts.items() if t == artifact_type)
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
        if remake.unusable(self.remade, self.commit, tools) is None:
            return
        say(f"making the release of {self.commit.sha[:12]} again, in {self.remade}")
        try:
            remake.make(self.root, self.commit, self.remade, tempfile.mkdtemp(dir=self.work))
        except remake.Failed as failure:
            raise SystemExit(f"release-selftest: {failure}") from None

    def expected(self, damaged, directory, label):
        """The failures that the check must report of one copy of the
        release, by artifact as the check names it: each damaged
        artifact's row's, and remade for every artifact whose bytes are no
        longer the release's, SHA256SUMS, written anew, among them."""
        wanted = {label + artifact: (failures, says, what)
                  for artifact, _, _, failures, says, what in damaged}
        for name in sorted(os.listdir(self.release)):
            copied = os.path.join(directory, name)
            if os.path.exists(copied) and not filecmp.cmp(os.path.join(self.release, name),
                                                          copied, shallow=False):
                failures, says, what = wanted.get(label + name, (frozenset(), None,
                                                                 "its bytes changed with the "
                                                                 "others'"))
                wanted[label + name] = (failures | {"remade"}, says, what)
        return wanted

    def run(self):
        damages = self.damages()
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
            for artifact, damage, argument, *_ in damaged:
                if damage is not sums:
                    damage(test, artifact, argument)
            packing.write_sums(directory)
            for artifact, damage, argument, *_ in damaged:
                if damage is sums:
                    damage(test, artifact, argument)
            expected.update(self.expected(damaged, directory, label))

        say(f"running the check once over {len(damages)} damaged artifacts, in "
            f"{len(rounds)} copies of the release")
        checked = subprocess.run([os.path.join(self.root, "tools", "release-check"), "--remade",
                                  self.remade, *directories],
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
        for artifact, (failures, says, what) in expected.items():
            found = reported.pop(artifact, set())
            named = " and ".join(f"'{f}'" for f in sorted(failures))
            if found != failures:
                say(f"{artifact}: {what}: the check must report {named} and nothing else, "
                    f"and reported {', '.join(sorted(found)) or 'nothing'}")
                good = False
            elif says is not None and not any(says in message
                                              for message in messages.get(artifact, [])):
                say(f"{artifact}: {what}: the check reported {named}, but not for this "
                    f"damage: no message says \"{says}\"")
                good = False
            else:
                print(f"release-selftest: found: {artifact}: {' '.join(sorted(failures))}: "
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


USAGE = "usage: tools/release-selftest [--remade REMAKE_DIR] ARTIFACT_DIR"


def main(arguments):
    remade = None
    if arguments[:1] == ["--remade"] and len(arguments) > 1:
        remade = os.path.abspath(arguments[1])
        arguments = arguments[2:]
    if len(arguments) != 1 or arguments[0].startswith("-"):
        raise SystemExit(USAGE)
    work = tempfile.mkdtemp()
    mark = None
    try:
        test = SelfTest(tables.ROOT, os.path.abspath(arguments[0]), work, remade)
        mark = test.mark
        good = test.run()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if mark and os.path.exists(mark):
            os.remove(mark)
    raise SystemExit(0 if good else 1)
