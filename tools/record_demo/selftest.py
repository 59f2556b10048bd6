# SPDX-License-Identifier: MIT
"""Shows that the release check reads what the artifacts hold: copies a
real release, does each damage of tools/damages.txt to its artifact,
writes SHA256SUMS anew so that only the damage is left to find, runs the
check once, and fails unless the check reports of each damaged artifact
exactly the failure its row names, and nothing of any other artifact.
The damage to the amd64 .deb is a postinst that would leave a mark if
the check ever ran it."""

import base64
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

from . import check, tables

TEXT = re.compile(r"^release-check: ([^:]+): ([a-z-]+): (.*)$", re.MULTILINE)


def say(message):
    print(f"release-selftest: {message}", file=sys.stderr, flush=True)


def sh(command, **options):
    return subprocess.run(command, check=True, **options)


def gzip_n(data):
    return subprocess.run(["gzip", "-9n"], input=data, capture_output=True, check=True).stdout


class Unpacked:
    """An artifact unpacked into a directory, to be damaged and packed
    again as the release packs it, with every time stamp the commit's
    unless a damage says otherwise."""

    def __init__(self, test, name):
        self.test = test
        self.name = name
        self.path = os.path.join(test.copy, name)
        self.dir = tempfile.mkdtemp(dir=test.work)

    def stamp(self, epoch=None):
        epoch = self.test.commit.epoch if epoch is None else epoch
        for directory, subdirectories, files in os.walk(self.dir):
            for entry in subdirectories + files:
                os.utime(os.path.join(directory, entry), (epoch, epoch), follow_symlinks=False)
            os.utime(directory, (epoch, epoch))


class Deb(Unpacked):
    def __init__(self, test, name):
        super().__init__(test, name)
        sh(["dpkg-deb", "-R", self.path, self.dir])

    def file(self, inside):
        return os.path.join(self.dir, inside)

    def control(self, edit):
        path = self.file("DEBIAN/control")
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with open(path, "w", encoding="utf-8") as file:
            file.write(edit(text))

    def pack(self, files_changed=True):
        """Packs it again; where files changed, with md5sums and
        Installed-Size as dpkg-gencontrol would make them, so that only
        the damage stands out."""
        if files_changed:
            # dpkg-gencontrol counts a KiB, rounded up, for each file, and
            # one for each directory, the package's top one too.
            sums, size = [], 1
            for directory, subdirectories, files in os.walk(self.dir):
                if os.path.relpath(directory, self.dir).split(os.sep)[0] == "DEBIAN":
                    continue
                size += len([d for d in subdirectories if d != "DEBIAN"])
                for name in files:
                    path = os.path.join(directory, name)
                    size += (os.lstat(path).st_size + 1023) // 1024
                    with open(path, "rb") as file:
                        sums.append((os.path.relpath(path, self.dir),
                                     hashlib.md5(file.read()).hexdigest()))
            with open(self.file("DEBIAN/md5sums"), "w", encoding="utf-8") as file:
                file.writelines(f"{digest}  {path}\n" for path, digest in sorted(sums))
            self.control(lambda text: re.sub(r"(?m)^Installed-Size: .*$",
                                             f"Installed-Size: {size}", text))
        self.stamp()
        # dpkg-deb stamps the package's own members with SOURCE_DATE_EPOCH.
        sh(["dpkg-deb", "--root-owner-group", "-Zxz", "--threads-max=1", "--build", self.dir,
            self.path], stdout=subprocess.DEVNULL,
           env=dict(os.environ, SOURCE_DATE_EPOCH=str(self.test.commit.epoch)))


class Tarball(Unpacked):
    def __init__(self, test, name):
        super().__init__(test, name)
        sh(["tar", "-xzf", self.path, "-C", self.dir])
        self.top = name.removesuffix(".tar.gz")

    def file(self, inside):
        return os.path.join(self.dir, self.top, inside)

    def pack(self, owners=("--owner=root:0", "--group=root:0"), stamp=True):
        options = list(owners)
        if stamp:
            self.stamp()
            options.append(f"--mtime=@{self.test.commit.epoch}")
        with open(self.path, "wb") as output:
            tar = subprocess.Popen(["tar", "--sort=name", "--format=gnu", *options, "-cf", "-",
                                    self.top], cwd=self.dir, stdout=subprocess.PIPE)
            sh(["gzip", "-9n"], stdin=tar.stdout, stdout=output)
            tar.stdout.close()
            tar.wait()


class Zip(Unpacked):
    def __init__(self, test, name):
        super().__init__(test, name)
        sh(["unzip", "-q", self.path, "-d", self.dir])
        self.top = name.removesuffix(".zip")

    def pack(self):
        self.stamp()
        entries = []
        for directory, subdirectories, files in os.walk(os.path.join(self.dir, self.top)):
            entries += [os.path.relpath(os.path.join(directory, e), self.dir)
                        for e in subdirectories + files]
        os.remove(self.path)
        listing = "".join(f"{e}\n" for e in sorted(entries + [self.top])).encode()
        sh(["zip", "-q", "-X", "-@", self.path], cwd=self.dir, input=listing,
           env=dict(os.environ, TZ="UTC0"))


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
        file.write(gzip_n(text.encode()) if compressed else text.encode())


def another_page(text):
    return text.replace("builds three records", "builds four records")


# The damages, by the name that tools/damages.txt gives them.

def postinst(test, name, _):
    deb = Deb(test, name)
    script = deb.file("DEBIAN/postinst")
    with open(script, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\nset -e\ntouch {test.mark}\n")
    os.chmod(script, 0o755)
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
    tarball.pack(owners=("--owner=1000", "--group=1000"))


def times(test, name, _):
    tarball = Tarball(test, name)
    tarball.stamp(epoch=981173106)   # 2001-02-03 04:05:06 UTC
    tarball.pack(stamp=False)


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
    unpacked.pack()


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
        file.write(gzip_n(damaged))


def release(test, name, _):
    """The same files, packed by rpmbuild under another release."""
    root = tempfile.mkdtemp(dir=test.work)
    sh(["rpm", "--root", root, "--initdb"])
    sh(["rpm", "--root", root, "--nodeps", "--noscripts", "-i", os.path.join(test.copy, name)])
    buildroot = tempfile.mkdtemp(dir=test.work)
    shutil.copytree(os.path.join(root, "usr"), os.path.join(buildroot, "usr"))
    reference = os.path.join(test.work, "reference")
    sh(["cmake", "--preset", "test", "-B", reference, "-DRECORD_DEMO_TESTS=OFF"], cwd=test.tree,
       stdout=subprocess.DEVNULL)
    build_file = os.path.join(test.work, "other.rpmbuild")
    with open(os.path.join(reference, "packaging", "rpm", "record-demo.rpmbuild"),
              encoding="utf-8") as file:
        text = file.read()
    with open(build_file, "w", encoding="utf-8") as file:
        file.write(re.sub(r"(?m)^Release: 1$", "Release: 7", text))
    rpms = os.path.join(test.work, "rpms")
    sh(["rpmbuild", "-bb", "--quiet", "--target", test.target(name).uname,
        "--define", f"_topdir {test.work}/rpmbuild", "--define", f"_rpmdir {rpms}",
        "--define", "_build_name_fmt other.rpm", "--buildroot", buildroot, build_file],
       env=dict(os.environ, SOURCE_DATE_EPOCH=str(test.commit.epoch)),
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.copy(os.path.join(rpms, "other.rpm"), os.path.join(test.copy, name))


def inlined_module(test, name, archive):
    """The page runs a module whose second line says B where b belongs,
    one byte away from the archive's; the policy's hash of the page's
    script is made anew, so that the browser would still run it and only
    the module is wrong."""
    inside = next(row.path for row in tables.holds("wasm", test.tree) if row.source == "program")
    with tarfile.open(os.path.join(test.release, archive), "r:gz") as tarball:
        module = tarball.extractfile(f"{archive.removesuffix('.tar.gz')}/{inside}").read()
    if module.count(b"b %d\n") != 1:
        raise SystemExit(f"release-selftest: {archive}'s module does not hold its second "
                         "line's format once")
    path = os.path.join(test.copy, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    scripts = re.findall(r"<script>(.*?)</script>", text, re.DOTALL)
    mine = base64.b64encode(module).decode()
    if len(scripts) != 1 or scripts[0].count(mine) != 1:
        raise SystemExit(f"release-selftest: {name} does not hold {archive}'s module, as "
                         "base64, once in its one script")
    other = scripts[0].replace(mine, base64.b64encode(module.replace(b"b %d\n", b"B %d\n"))
                               .decode())

    def digest(script):
        # As the check reads a policy's source, without the quotes, which
        # the page's attribute writes as character references.
        return check.csp_hash(script).strip("'")

    if text.count(digest(scripts[0])) != 1:
        raise SystemExit(f"release-selftest: {name}'s policy does not name its script's hash once")
    text = text.replace(digest(scripts[0]), digest(other)).replace(scripts[0], other)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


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


DAMAGES = {
    "postinst": postinst, "depends": depends, "installed-size": installed_size,
    "field-order": field_order, "program": program, "copyright": copyright_holder,
    "manual": manual, "wrong-line": wrong_line, "comment": comment, "extra-file": extra_file,
    "not-pie": not_pie, "owners": owners, "times": times, "modes": modes,
    "license": license_text, "version": version, "source-license": source_license, "release": release,
    "inlined-module": inlined_module, "remove": remove, "add": add, "sums": sums,
}


class SelfTest:
    def __init__(self, root, release_dir):
        self.root = root
        self.release = release_dir
        self.work = tempfile.mkdtemp()
        self.copy = os.path.join(self.work, "artifacts")
        # Not under /tmp, which lintian would rightly call insecure in a
        # maintainer script, and which would then be a second failure.
        self.mark = f"/run/record-demo-selftest-{os.getpid()}"
        # What the damages take from the release's own commit (its tables,
        # its source), which the source tarball names.
        source = next((n for n in sorted(os.listdir(release_dir))
                       if re.fullmatch(r"record-demo-[0-9][^-]*\.tar\.gz", n)), None)
        if source is None:
            raise SystemExit(f"release-selftest: {release_dir} holds no source tarball")
        with gzip.open(os.path.join(release_dir, source)) as file:
            header = file.read(10240)
        sha = subprocess.run(["git", "get-tar-commit-id"], input=header, capture_output=True,
                             check=True).stdout.decode().strip()
        self.commit = tables.commit(root, sha)
        self.tree = os.path.join(self.work, "commit")
        os.mkdir(self.tree)
        archive = subprocess.Popen(["git", "-C", root, "archive", "--format=tar", sha],
                                   stdout=subprocess.PIPE)
        sh(["tar", "-xf", "-", "-C", self.tree], stdin=archive.stdout)
        archive.stdout.close()
        archive.wait()
        self.targets = tables.targets(self.tree)
        self.toolchains = tables.toolchains(self.tree)

    def by_name(self, name):
        return next(t for t in self.targets if t.name == name)

    def target(self, artifact):
        """The target that an artifact of the release is for."""
        return next(t for n, _, t in tables.release_artifacts(self.commit.version, self.tree)
                    if n == artifact)

    def damages(self):
        path = os.path.join(self.root, "tools", "damages.txt")
        found = []
        for number, fields in tables.rows(path):
            if len(fields) != 5:
                raise SystemExit(f"{path}:{number}: not five fields")
            artifact, damage, failure, says, what = fields
            function, _, argument = damage.partition(" ")
            if function not in DAMAGES:
                raise SystemExit(f"{path}:{number}: no damage is called {function}")
            version = self.commit.version
            found.append((artifact.replace("VERSION", version), DAMAGES[function],
                          argument.replace("VERSION", version), failure,
                          says.replace("VERSION", version), what))
        named = [artifact for artifact, *_ in found]
        if len(set(named)) != len(named):
            raise SystemExit(f"{path}: an artifact is damaged twice")
        return found

    def run(self):
        damages = self.damages()
        shutil.copytree(self.release, self.copy)
        for artifact, damage, argument, *_ in damages:
            if damage is not sums:
                damage(self, artifact, argument)
        listing = sorted(n for n in os.listdir(self.copy) if n != "SHA256SUMS")
        with open(os.path.join(self.copy, "SHA256SUMS"), "w", encoding="utf-8") as file:
            for name in listing:
                with open(os.path.join(self.copy, name), "rb") as artifact_file:
                    file.write(f"{hashlib.sha256(artifact_file.read()).hexdigest()}  {name}\n")
        for artifact, damage, argument, *_ in damages:
            if damage is sums:
                damage(self, artifact, argument)

        say(f"running the check once over {len(damages)} damaged artifacts")
        checked = subprocess.run([os.path.join(self.root, "tools", "release-check"), self.copy],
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
        for artifact, _, _, failure, says, what in damages:
            found = reported.pop(artifact, set())
            if found != {failure}:
                say(f"{artifact}: {what}: the check must report '{failure}' and nothing else, "
                    f"and reported {', '.join(sorted(found)) or 'nothing'}")
                good = False
            elif not any(says in message for message in messages.get(artifact, [])):
                say(f"{artifact}: {what}: the check reported '{failure}', but not for this "
                    f"damage: its message does not say \"{says}\"")
                good = False
            else:
                print(f"release-selftest: found: {artifact}: {failure}: {what}")
        for artifact, found in sorted(reported.items()):
            say(f"the check failed {artifact}, which was not damaged: {', '.join(sorted(found))}")
            good = False
        if not good:
            say("what the check said:")
            sys.stderr.write(checked.stderr)
            return False
        say("the check reported each damage as its row says, and nothing else")
        return True


def main(arguments):
    if len(arguments) != 1:
        raise SystemExit("usage: tools/release-selftest ARTIFACT_DIR")
    test = SelfTest(tables.ROOT, os.path.abspath(arguments[0]))
    try:
        good = test.run()
    finally:
        shutil.rmtree(test.work, ignore_errors=True)
        if os.path.exists(test.mark):
            os.remove(test.mark)
    raise SystemExit(0 if good else 1)
