# SPDX-License-Identifier: MIT
"""Checks the artifacts of a release by their contents and as their users
meet them, and reports every failure by artifact, kind of failure and
reason, one line each:

    release-check: ARTIFACT: FAILURE: what was found, and what belongs

What each artifact must hold is worked out here from the release's own
commit (which the source tarball names): its tables (cmake/targets.txt,
cmake/artifacts.txt), the files it has, the documents and hardening
expectations that configuring it for each target writes, and each
target's toolchain.  The Depends of a .deb, the Requires of the .rpm and
the ELF or PE kind of every program are worked out from the target and
the program itself, never from the artifact's control data."""

import base64
import calendar
import concurrent.futures
import gzip
import hashlib
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib

from debian import debfile

from . import binaries, tables

ROOT_OWNER = ("root", "root", 0, 0)


def run(command, **options):
    """Runs a command, its output captured as text."""
    if "stdout" not in options and "stderr" not in options:
        options["capture_output"] = True
    return subprocess.run(command, text=True, check=False, **options)


def short(text, lines=6):
    text = text.strip()
    kept = text.splitlines()[:lines]
    return " / ".join(kept) + (" ..." if len(text.splitlines()) > lines else "")


class Report:
    """What the check found of one artifact: failures, each under its name,
    and what held."""

    def __init__(self, artifact):
        self.artifact = artifact
        self.failures = []
        self.held = []

    def fail(self, failure, message):
        self.failures.append((failure, message))

    def hold(self, message):
        self.held.append(message)

    def lines(self):
        for message in self.held:
            yield sys.stdout, f"release-check: {self.artifact}: {message}"
        for failure, message in self.failures:
            yield sys.stderr, f"release-check: {self.artifact}: {failure}: {message}"


class Expectations:
    """What configuring the commit for one target and linkage says: the
    hardening the program must show and the toolchain's facts."""

    def __init__(self, tree):
        self.tree = tree
        with open(os.path.join(tree, "hardening-Release.txt"), encoding="utf-8") as file:
            lines = [line.split(" ", 1) for line in file.read().splitlines() if line]
        self.must = [value for key, value in lines if key == "must"]
        self.left_out = dict(value.split(" ", 1) for key, value in lines if key == "left-out")
        self.c_library = [value for key, value in lines if key == "c-library"]
        with open(os.path.join(tree, "packaging", "toolchain"), encoding="utf-8") as file:
            facts = [line.split(" ", 1) for line in file.read().splitlines()]
        self.compiler = next(value for key, value in facts if key == "compiler")
        self.c_library_files = [value for key, value in facts if key == "c-library"]


class Check:
    def __init__(self, root, directory):
        self.root = root
        self.directory = directory
        self.scratch = tempfile.mkdtemp()
        self.commit = None
        self.expectations = {}
        self.probes = {}

    # The commit and what it makes.

    def find_commit(self):
        """The release's commit, as git archive recorded it in the source
        tarball."""
        sources = [name for name in os.listdir(self.directory)
                   if re.fullmatch(r"record-demo-[0-9][^-]*\.tar\.gz", name)]
        if len(sources) != 1:
            raise SystemExit(f"release-check: {self.directory} holds no source tarball (or more "
                             "than one), so the release's commit is not known")
        with gzip.open(os.path.join(self.directory, sources[0])) as source:
            header = source.read(10240)
        found = run(["git", "get-tar-commit-id"], input=header.decode("latin-1"))
        sha = found.stdout.strip()
        if found.returncode != 0 or not sha:
            raise SystemExit(f"release-check: {sources[0]} does not name the commit it was "
                             "made from")
        if run(["git", "-C", self.root, "cat-file", "-e", f"{sha}^{{commit}}"]).returncode:
            raise SystemExit(f"release-check: {sources[0]} was made from {sha}, which this "
                             "repository does not hold; run the check in the repository that "
                             "made the release")
        self.commit = tables.commit(self.root, sha)
        print(f"release-check: the release of {self.commit.version}, commit {sha}")

    def unpack_commit(self):
        self.tree = os.path.join(self.scratch, "commit")
        os.mkdir(self.tree)
        archive = subprocess.Popen(["git", "-C", self.root, "-c", "tar.umask=022", "archive",
                                    "--format=tar", self.commit.sha], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-xf", "-", "-C", self.tree], stdin=archive.stdout, check=True)
        archive.stdout.close()
        archive.wait()
        self.targets = tables.targets(self.tree)
        self.toolchains = tables.toolchains(self.tree)
        self.rows = tables.artifact_rows(self.tree)
        well_formed = os.path.join(self.scratch, "well_formed")
        built = run(["c++", "-std=c++17", "-O2", "-o", well_formed,
                     os.path.join(self.tree, "tests", "well_formed.cpp")])
        if built.returncode:
            raise SystemExit(f"release-check: cannot build tests/well_formed.cpp: {built.stderr}")
        self.well_formed = well_formed

    def configure(self, target, static):
        """Configures the commit for the target, as the release builds it,
        for the hardening it must have and the documents it makes."""
        name = f"{target.preset}-{'static' if static else 'dynamic'}"
        tree = os.path.join(self.scratch, "expectations", name)
        option = ["-DRECORD_DEMO_STATIC=ON"] if static else []
        done = run(["cmake", "--preset", target.preset, "-B", tree, "-DRECORD_DEMO_TESTS=OFF",
                    *option], cwd=self.tree)
        if done.returncode:
            raise SystemExit(f"release-check: the commit cannot be configured for {name}: "
                             f"{short(done.stdout + done.stderr)}")
        return (target.name, static), Expectations(tree)

    def configure_all(self):
        wanted = [(t, False) for t in self.targets] + [(t, True) for t in self.targets if t.is_linux]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            self.expectations = dict(pool.map(lambda w: self.configure(*w), wanted))
        native = next(t for t in self.targets if t.kind == "native")
        self.reference = self.expectations[native.name, False].tree
        built = run(["cmake", "--build", self.reference, "--target", "record-demo-docs"])
        if built.returncode:
            raise SystemExit(f"release-check: the commit's documents cannot be built: "
                             f"{short(built.stdout)}")

    def made_from(self, row):
        """The bytes that a row's file must hold, as the commit makes
        them, and what they are called."""
        where, _, path = row.source.partition(":")
        base = self.tree if where == "source" else self.reference
        with open(os.path.join(base, path), "rb") as file:
            data = file.read()
        if row.made_as == "crlf":
            data = data.replace(b"\n", b"\r\n")
        elif row.made_as == "gzip":
            data = run_bytes(["gzip", "-9n"], data)
        what = f"the commit's {path}" + (" as gzip -9n" if row.made_as == "gzip" else "") + \
            (" with CRLF line ends" if row.made_as == "crlf" else "")
        return data, what

    def differences(self, name, wanted, found):
        """What diffoscope says of two versions of a file."""
        directory = tempfile.mkdtemp(dir=self.scratch)
        paths = []
        for label, data in (("expected", wanted), ("found", found)):
            path = os.path.join(directory, label, name)
            os.makedirs(os.path.dirname(path))
            with open(path, "wb") as file:
                file.write(data)
            paths.append(path)
        shown = run(["diffoscope", "--no-progress", "--text", "-", *paths])
        return short(shown.stdout, lines=12)

    # What every artifact is read for.

    def check_entries(self, report, entries, wanted, owners=True):
        """entries: path to (mode, user, group, uid, gid, mtime) as the
        artifact lists them; wanted: path to mode.  Every entry owned by
        root (0/0) and stamped with the commit's time, and the paths and
        modes exactly the wanted ones."""
        if set(entries) != set(wanted):
            extra = sorted(set(entries) - set(wanted))
            absent = sorted(set(wanted) - set(entries))
            report.fail("files", "its files are not exactly those of cmake/artifacts.txt:"
                        + (f" not listed there: {' '.join(extra)};" if extra else "")
                        + (f" missing: {' '.join(absent)}" if absent else ""))
        modes = [f"{path} {oct(entries[path][0])}" for path in sorted(entries)
                 if path in wanted and entries[path][0] != wanted[path]]
        if modes:
            report.fail("modes", f"modes not those of cmake/artifacts.txt (directories 0755): "
                        f"{', '.join(modes[:4])}")
        if owners:
            owned = [f"{path} {u}/{g} ({uid}/{gid})" for path, (_, u, g, uid, gid, _) in
                     sorted(entries.items()) if (u, g, uid, gid) != ROOT_OWNER]
            if owned:
                report.fail("owners", f"not owned by root/root (0/0): {', '.join(owned[:3])}")
        stamped = [f"{path} {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(entry[5]))}"
                   for path, entry in sorted(entries.items()) if entry[5] != self.commit.epoch]
        if stamped:
            stamp = time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(self.commit.epoch))
            report.fail("times", f"not stamped with the commit's time ({stamp} UTC): "
                        f"{', '.join(stamped[:3])}")

    def wanted_entries(self, kind, top=""):
        """Each path that an artifact of the kind must list, with its mode:
        its rows, and every directory on the way to them but in an rpm,
        which lists only the directories it owns."""
        wanted = {}
        for row in self.rows:
            if row.artifact != kind:
                continue
            path = row.path.rstrip("/")
            wanted[top + path + ("/" if row.is_directory and kind != "rpm" else "")] = row.mode
            if kind == "rpm":
                continue
            parts = path.split("/")[:-1]
            for depth in range(len(parts) + 1):
                wanted[top + "".join(p + "/" for p in parts[:depth])] = 0o755
        wanted.pop("", None)
        return wanted

    def check_contents(self, report, kind, read):
        """Every file but the program holds what its row says it is made
        from; read(path) gives a file of the artifact, or None."""
        for row in self.rows:
            if row.artifact != kind or row.is_directory or row.source == "program":
                continue
            found = read(row.path)
            wanted, what = self.made_from(row)
            if found is None:
                report.fail("content", f"holds no {row.path}")
            elif found != wanted:
                report.fail("content", f"{row.path} is not {what}: "
                            f"{self.differences(os.path.basename(row.path), wanted, found)}")

    def probe(self, target, expectations, link):
        """The ELF or PE header facts of a program that the target's
        compiler links as link says (pie, static-pie, static, or exe)."""
        key = (target.name, link)
        if key not in self.probes:
            directory = tempfile.mkdtemp(dir=self.scratch)
            source = os.path.join(directory, "probe.cpp")
            with open(source, "w", encoding="utf-8") as file:
                file.write("int main() { return 0; }\n")
            output = os.path.join(directory, "probe")
            flags = {"pie": ["-fPIE", "-pie"], "static-pie": ["-fPIE", "-static-pie"],
                     "static": ["-static"], "exe": []}[link]
            done = run([expectations.compiler, *flags, "-o", output, source])
            if done.returncode:
                raise SystemExit(f"release-check: the compiler for {target.preset} cannot link "
                                 f"a program ({link}): {short(done.stderr)}")
            if target.kind == "windows":
                self.probes[key] = binaries.read_pe(output + ".exe" if os.path.exists(
                    output + ".exe") else output).kind
            else:
                self.probes[key] = binaries.read_elf(output).kind
        return self.probes[key]

    def check_program(self, report, target, static, path, name):
        """The program, at path, which the artifact holds as name: built
        for the target, with every protection the build must have, and
        printing the well-formed report when run as its users run it.
        Returns whether all of it held."""
        expectations = self.expectations[target.name, static]
        if target.kind == "windows":
            program = binaries.read_pe(path)
            if program is None:
                report.fail("kind", f"{name} is not a PE program")
                return False
            link = "exe"
            offered = binaries.OFFERED["pe"]
        else:
            program = binaries.read_elf(path)
            if program is None:
                report.fail("kind", f"{name} is not an ELF program")
                return False
            # The probe is linked the way the program is, so that the two
            # are compared for what the target decides alone.
            if program.interpreter or program.needed:
                link = "pie"
            else:
                link = "static-pie" if program.type == "ET_DYN" else "static"
            offered = binaries.OFFERED["elf-static" if static else "elf-dynamic"]
        wanted = self.probe(target, expectations, link)
        wrong = [f"{fact} {program.kind[fact]} where {value} belongs"
                 for fact, value in wanted.items() if program.kind[fact] != value]
        if wrong:
            report.fail("kind", f"{name} is not built for {target.label}: {', '.join(wrong)}")
            return False

        if target.kind == "windows":
            found = binaries.pe_protections(program)
        else:
            found = binaries.elf_protections(program, expectations.c_library)
        held, shown = self.check_hardening(report, target, expectations, offered, found, name)
        if not self.check_run(report, target, path, name, program.bits):
            return False
        if held:
            report.hold(f"{name}: built for {target.label}; shows {shown}; "
                        "prints the well-formed report")
        return held

    def check_hardening(self, report, target, expectations, offered, found, name):
        """Every protection that the build must have, as found reads them
        off the program (name to None, a reason it fails, or ("unreadable",
        why)), and every one that the format offers named by the build.
        Returns whether all held, and what the program shows."""
        held = True
        unnamed = [p for p in offered if p not in expectations.must and p not in expectations.left_out]
        if unnamed:
            report.fail("hardening", f"the build's expectations name neither as a must nor as "
                        f"left out: {' '.join(unnamed)}")
            held = False
        lacking = [f"{p}: {found[p]}" for p in expectations.must
                   if p in found and isinstance(found[p], str)]
        unknown = [p for p in expectations.must if p not in found]
        if lacking or unknown:
            report.fail("hardening", f"{name} lacks what a build for {target.label} must have: "
                        + "; ".join(lacking + [f"{p}: no check knows it" for p in unknown]))
            held = False
        unreadable = {}
        for protection in expectations.must:
            if isinstance(found.get(protection), tuple):
                unreadable.setdefault(found[protection][1], []).append(protection)
        shown = " ".join(p for p in expectations.must if found.get(p) is None)
        shown += "".join(f"; {' and '.join(names)} cannot be read off it: {why}"
                         for why, names in unreadable.items())
        return held, shown

    def check_run(self, report, target, path, name, bits, quiet=False):
        """The program prints the well-formed report, with addresses bits
        wide at most, when its users run it: through the target's
        emulator, as the toolchain runs its programs.  quiet: nothing may
        go to standard error either."""
        emulator = list(self.toolchains[target.kind, target.name].emulator)
        output = os.path.join(self.scratch, f"report-{os.getpid()}-{id(report)}")
        try:
            with open(output, "wb") as out:
                ran = subprocess.run([*emulator, path], stdout=out, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, check=False)
        except OSError as error:
            report.fail("run", f"{name} cannot be started: {error.strerror}")
            return False
        judge = [self.well_formed, "--address-bits", str(bits)]
        if target.kind == "windows":
            judge.append("--crlf")
        errors = ran.stderr.decode(errors="replace")
        if ran.returncode != 0:
            report.fail("run", f"{name} exited {ran.returncode}: {short(errors)}")
            return False
        judged = run([*judge, output])
        if judged.returncode != 0:
            report.fail("run", f"{name} does not print the well-formed report: "
                        f"{judged.stderr.strip()}")
            return False
        if quiet and errors:
            report.fail("run", f"{name} prints the report, and writes to standard error too: "
                        f"{short(errors)}")
            return False
        return True

    def check_module(self, report, target, path, name):
        """The WebAssembly module at path, which the artifact holds as
        name: a module of the target's address width that imports only
        WASI preview 1's functions, so that any WASI runtime runs it, and
        exports what the page reads of its memory besides its entry point;
        with every protection the build must have, and printing the
        well-formed report under Node, with nothing on standard error.
        Returns whether all of it held."""
        expectations = self.expectations[target.name, False]
        with open(path, "rb") as file:
            data = file.read()
        try:
            module = binaries.read_wasm(data)
        except binaries.NotWasm as error:
            report.fail("kind", f"{name} is not a WebAssembly module: {error}")
            return False
        width = re.fullmatch(r"wasm(32|64)", target.name)
        if width is None or module.bits != int(width.group(1)):
            report.fail("kind", f"{name} has {module.bits}-bit addresses, which is not "
                        f"{target.label}")
            return False
        shaped = True
        foreign = binaries.foreign_imports(module)
        if foreign:
            report.fail("imports", f"{name} imports what is not a function of WASI preview 1 "
                        f"({binaries.WASI_PREVIEW1_MODULE}): {', '.join(foreign)}")
            shaped = False
        found = module.exports
        wrong = [f"{export} ({found.get(export, 'missing')}, where a {kind} belongs)"
                 for export, kind in MODULE_EXPORTS.items() if found.get(export) != kind]
        if wrong:
            report.fail("exports", f"{name} does not export what its runners read: "
                        f"{', '.join(wrong)}")
            shaped = False
        if not shaped:
            return False
        held, shown = self.check_hardening(report, target, expectations, binaries.OFFERED["wasm"],
                                           binaries.wasm_protections(module), name)
        if not self.check_run(report, target, path, name, module.bits, quiet=True):
            return False
        if held:
            functions = " ".join(n for _, n, _ in module.imports)
            report.hold(f"{name}: a {module.bits}-bit WebAssembly module for {target.label}, "
                        f"importing {functions} of WASI preview 1; shows {shown}; prints the "
                        "well-formed report under Node, and nothing on standard error")
        return held

    # Each kind of artifact.

    def check_source(self, report):
        name = tables.artifact_file("source", self.commit.version)
        top = name.removesuffix(".tar.gz")
        with open(os.path.join(self.directory, name), "rb") as file:
            found = file.read()
        archive = subprocess.run(["git", "-C", self.root, "-c", "tar.umask=022", "archive",
                                  "--format=tar", f"--prefix={top}/", self.commit.sha],
                                 capture_output=True, check=True).stdout
        wanted = run_bytes(["gzip", "-9n"], archive)
        if found != wanted:
            report.fail("source", "is not git archive of its commit, as gzip -9n packs it: "
                        f"{self.differences(name, wanted, found)}")
        else:
            report.hold("the same bytes as git archive of its commit")
        unpacked = os.path.join(self.scratch, "source")
        os.mkdir(unpacked)
        if run(["tar", "-xzf", os.path.join(self.directory, name), "-C", unpacked]).returncode:
            report.fail("source", "cannot be unpacked")
            return
        tree = os.path.join(unpacked, top)
        with open(os.path.join(tree, "README.md"), encoding="utf-8") as file:
            readme = file.read().splitlines()
        commands = {}
        for key, pattern in (("readme-run", r"cmake -S \. -B build/release && .*"),
                             ("readme-test", r"cmake -S \. -B build/test .*")):
            commands[key] = next((line for line in readme if re.fullmatch(pattern, line)), None)
            if commands[key] is None:
                report.fail(key, f"its README shows no command of the form {pattern}")
        if commands["readme-run"]:
            done = run(["sh", "-c", commands["readme-run"]], cwd=tree,
                       stderr=subprocess.STDOUT, stdout=subprocess.PIPE)
            output = os.path.join(self.scratch, "source-report")
            with open(output, "w", encoding="utf-8") as file:
                file.write("".join(line + "\n" for line in done.stdout.splitlines()[-17:]))
            if done.returncode:
                report.fail("readme-run", f"the README's build-and-run command fails: "
                            f"{short(done.stdout[-2000:])}")
            elif run([self.well_formed, output]).returncode:
                report.fail("readme-run", "the README's build-and-run command does not end "
                            "with the well-formed report")
            else:
                report.hold("the README's build-and-run command prints the report")
        if commands["readme-test"]:
            done = run(["sh", "-c", commands["readme-test"]], cwd=tree,
                       stderr=subprocess.STDOUT, stdout=subprocess.PIPE)
            if done.returncode:
                report.fail("readme-test", f"the README's build-and-test command fails: "
                            f"{short(done.stdout[-3000:], lines=12)}")
            else:
                passed = re.search(r".*tests passed.*", done.stdout)
                report.hold(f"the README's build-and-test command passes: "
                            f"{passed.group(0) if passed else ''}")

    def check_deb(self, report, target):
        name = report.artifact
        path = os.path.join(self.directory, name)
        linted = run(["lintian", "-I", "--fail-on", "error,warning,info", path])
        if linted.returncode:
            tags = [line for line in linted.stdout.splitlines() if re.match(r"[EWIXP]: ", line)]
            report.fail("lintian", " ".join(tags) or short(linted.stdout + linted.stderr))
        try:
            deb = debfile.DebFile(path)
        except (debfile.DebError, OSError, EOFError) as error:
            report.fail("unpack", f"cannot be read as a .deb: {error}")
            return
        control = deb.control
        self.check_members(report, path, control.tgz())
        scripts = sorted(set(control.tgz().getnames()) - {".", "./control", "./md5sums"})
        if scripts:
            report.fail("control-files", "has maintainer scripts or other control files: "
                        + " ".join(s.removeprefix("./") for s in scripts))
        data = deb.data.tgz()
        entries = {}
        files = {}
        for member in data.getmembers():
            entries[member.name + ("/" if member.isdir() and member.name != "." else "")] = (
                member.mode, member.uname, member.gname, member.uid, member.gid, member.mtime)
            if member.isfile():
                files[member.name.removeprefix("./")] = data.extractfile(member).read()
        if "." in entries:
            entries["./"] = entries.pop(".")
        self.check_entries(report, entries, self.wanted_entries("deb", "./"))
        sums = control.md5sums(encoding="utf-8") if control.has_file("md5sums") else {}
        wrong = sorted(p for p, data_ in files.items()
                       if sums.get(p) != hashlib.md5(data_).hexdigest())
        if wrong or set(sums) != set(files):
            report.fail("md5sums", f"DEBIAN/md5sums does not match its files: "
                        f"{' '.join(wrong or sorted(set(sums) ^ set(files)))}")
        self.check_contents(report, "deb", files.get)

        # Depends: the target's C library package, at the newest GLIBC_
        # version that the program needs, from the program itself.
        unpacked = os.path.join(self.scratch, f"deb-{target.name}")
        if run(["dpkg-deb", "-x", path, unpacked]).returncode:
            report.fail("unpack", "dpkg-deb cannot unpack it")
            return
        program = os.path.join(unpacked, "usr", "bin", "record-demo")
        depends = control.debcontrol().get("Depends", "")
        wanted = self.wanted_depends(target, program)
        if depends != wanted:
            report.fail("depends", f"Depends is '{depends}', where the program asks for "
                        f"'{wanted}'")
        # The rest of the control file is what dpkg-gencontrol makes of
        # the commit's, over the package's own files.
        packaging = os.path.join(self.reference, "packaging", "debian")
        made = f"{unpacked}.control"
        generated = run(["dpkg-gencontrol", f"-c{packaging}/control", f"-l{packaging}/changelog",
                         f"-f{unpacked}.files", f"-P{unpacked}", f"-O{made}",
                         f"-DArchitecture={target.name}", f"-Vshlibs:Depends={depends}"],
                        cwd=self.scratch)
        if generated.returncode:
            report.fail("control", f"dpkg-gencontrol cannot make its control file: "
                        f"{short(generated.stderr)}")
        else:
            with open(made, "rb") as file:
                wanted_control = file.read()
            found_control = control.get_content("control")
            if found_control != wanted_control:
                report.fail("control", "its control file is not what dpkg-gencontrol makes of "
                            "the commit's: "
                            f"{self.differences('control', wanted_control, found_control)}")
        if self.check_program(report, target, False, program, "usr/bin/record-demo") and \
                not report.failures:
            report.hold(f"Architecture: {target.name}, Depends: {depends}")
            if target.kind == "native":
                self.install_deb(report, path)

    def check_members(self, report, path, control):
        """What a .deb holds besides its files: the ar members that hold
        its parts, and its control files, owned by root and stamped with
        the commit's time like everything else."""
        with open(path, "rb") as file:
            data = file.read()
        found = []
        at = 8
        while at + 60 <= len(data):
            header = data[at:at + 60]
            name = header[:16].decode(errors="replace").strip()
            mtime, uid, gid = (int(header[a:b].strip() or b"0") for a, b in
                               ((16, 28), (28, 34), (34, 40)))
            found.append((f"ar member {name}", "root", "root", uid, gid, mtime))
            at += 60 + int(header[48:58].strip() or b"0")
            at += at % 2
        found += [(f"control file {m.name}", m.uname or "root", m.gname or "root", m.uid, m.gid,
                   m.mtime) for m in control.getmembers()]
        owned = [f"{what} ({uid}/{gid})" for what, _, _, uid, gid, _ in found if (uid, gid) != (0, 0)]
        if owned:
            report.fail("owners", f"not owned by root (0/0): {', '.join(owned[:3])}")
        stamped = [f"{what} {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(mtime))}"
                   for what, _, _, _, _, mtime in found if mtime != self.commit.epoch]
        if stamped:
            report.fail("times", "not stamped with the commit's time "
                        f"({time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(self.commit.epoch))} "
                        f"UTC): {', '.join(stamped[:3])}")

    def wanted_depends(self, target, program):
        elf = binaries.read_elf(program)
        if elf is None:
            return "(a program that is not ELF)"
        expectations = self.expectations[target.name, False]
        soname = next((n for n in elf.needed if n.startswith("libc.")), None)
        library = next((f for f in expectations.c_library_files
                        if os.path.basename(f) == soname), None)
        package = None
        if library:
            owner = run(["dpkg", "-S", os.path.realpath(library)])
            if owner.returncode:
                owner = run(["dpkg", "-S", library])
            owner = owner.stdout.split(":")[0] if owner.returncode == 0 else None
            for name in (owner, f"{owner}:{target.name}") if owner else ():
                shlibs = f"/var/lib/dpkg/info/{name}.shlibs"
                if os.path.exists(shlibs):
                    with open(shlibs, encoding="utf-8") as file:
                        for line in file:
                            fields = line.split()
                            if len(fields) >= 3 and soname == f"{fields[0]}.so.{fields[1]}":
                                package = fields[2].split(":")[0]
        newest = binaries.newest_glibc(elf)
        if not package or not newest:
            return "(cannot tell the C library package and version that the program needs)"
        return f"{package} (>= {newest})"

    def install_deb(self, report, path):
        """The native package, installed as a user would: only when
        everything else held, since it runs as root."""
        if os.geteuid() != 0:
            report.fail("install", "installing it with dpkg -i needs root")
            return
        if run(["dpkg", "-s", "record-demo"]).returncode == 0:
            report.fail("install", "record-demo is installed already, so dpkg -i would replace "
                        "it; remove it first")
            return
        done = run(["dpkg", "-i", path])
        if done.returncode:
            report.fail("install", f"dpkg -i fails: {short(done.stdout + done.stderr)}")
            return
        try:
            where = shutil.which("record-demo")
            if where != "/usr/bin/record-demo":
                report.fail("install", f"after dpkg -i, record-demo on the PATH is '{where}'")
            else:
                output = os.path.join(self.scratch, "installed-report")
                with open(output, "wb") as out:
                    ran = subprocess.run(["record-demo"], stdout=out, check=False)
                if ran.returncode or run([self.well_formed, output]).returncode:
                    report.fail("install", "record-demo on the PATH does not print the "
                                "well-formed report")
                else:
                    report.hold("installed, record-demo on the PATH prints the report")
            manual = run(["man", "record-demo"], env=dict(os.environ, MANPAGER="cat",
                                                         MANWIDTH="80"))
            if manual.returncode or "EXIT STATUS" not in manual.stdout:
                report.fail("install", f"man record-demo does not render the page: "
                            f"{short(manual.stdout + manual.stderr)}")
            else:
                report.hold("man record-demo renders the page")
        finally:
            removed = run(["dpkg", "-r", "record-demo"])
        if removed.returncode:
            report.fail("install", f"dpkg -r fails: {short(removed.stdout + removed.stderr)}")
            return
        left = [f"/{p}" for p in self.wanted_entries("deb")
                if not p.endswith("/") and os.path.lexists(f"/{p}")]
        if left:
            report.fail("install", f"dpkg -r left files behind: {' '.join(left)}")
        else:
            report.hold("dpkg -r leaves none of its files")

    def check_rpm(self, report, target):
        path = os.path.join(self.directory, report.artifact)
        linted = run(["rpmlint", "-c", os.path.join(self.tree, "tools", "rpmlint.toml"), path])
        if linted.returncode:
            report.fail("rpmlint", " ".join(line for line in linted.stdout.splitlines()
                                            if ": E: " in line) or short(linted.stdout))
        header = run(["rpm", "-qp", "--qf",
                      "%{NAME} %{VERSION} %{RELEASE} %{ARCH}|%{OPTFLAGS}|%{BUILDTIME}",
                      path]).stdout
        nevra, optflags, built = (header.split("|") + ["", ""])[:3]
        if built.strip() != str(self.commit.epoch):
            report.fail("times", f"its build time is {built.strip() or 'missing'}, not the "
                        f"commit's time, {self.commit.epoch}")
        wanted = f"record-demo {self.commit.version} 1 {target.uname}"
        if nevra != wanted:
            report.fail("header", f"is '{nevra}', not '{wanted}'")
        if optflags and optflags != "(none)":
            report.fail("header", f"claims compiler flags that its build did not use: {optflags}")
        listing = run(["rpm", "-qp", "--qf",
                       "[%{FILEMODES} %{FILEUSERNAME} %{FILEGROUPNAME} %{FILEMTIMES} "
                       "%{FILENAMES}\n]", path]).stdout
        entries = {}
        for line in listing.splitlines():
            mode, user, group, mtime, name = line.split(" ", 4)
            numeric = 0 if (user, group) == ("root", "root") else -1
            entries[name.removeprefix("/")] = (int(mode) & 0o7777, user, group, numeric, numeric,
                                               int(mtime))
        self.check_entries(report, entries, self.wanted_entries("rpm"))
        rpmroot = os.path.join(self.scratch, "rpm-root")
        os.mkdir(rpmroot)
        installed = run(["rpm", "--root", rpmroot, "--initdb"])
        if installed.returncode == 0:
            installed = run(["rpm", "--root", rpmroot, "--nodeps", "--noscripts", "-i", path])
        if installed.returncode:
            report.fail("install", f"rpm -i into a scratch root fails: "
                        f"{short(installed.stdout + installed.stderr)}")
            return

        def read(inside):
            try:
                with open(os.path.join(rpmroot, inside), "rb") as file:
                    return file.read()
            except OSError:
                return None

        self.check_contents(report, "rpm", read)
        program = os.path.join(rpmroot, "usr", "bin", "record-demo")
        requires = {line.strip() for line in run(["rpm", "-qpR", path]).stdout.splitlines()
                    if not line.startswith("rpmlib(")}
        wanted_requires = self.wanted_requires(program)
        if requires != wanted_requires:
            report.fail("requires", f"Requires are not what the program needs: asks for "
                        f"{' '.join(sorted(requires - wanted_requires)) or 'nothing more'}, "
                        f"lacks {' '.join(sorted(wanted_requires - requires)) or 'nothing'}")
        if self.check_program(report, target, False, program, "usr/bin/record-demo") and \
                not report.failures:
            report.hold("installed into a scratch root, its program prints the report")

    @staticmethod
    def wanted_requires(program):
        """What rpm finds that a program needs: each library it is linked
        against, each symbol version it asks of one, and the loader's hash
        style."""
        elf = binaries.read_elf(program)
        if elf is None:
            return set()
        suffix = "(64bit)" if elf.bits == 64 else ""
        wanted = {f"{library}(){suffix}" for library in elf.needed}
        for library, versions in elf.version_needs.items():
            wanted |= {f"{library}({v}){suffix}" for v in versions if v != "GLIBC_PRIVATE"}
        if elf.gnu_hash:
            wanted.add("rtld(GNU_HASH)")
        return wanted

    def check_tarball(self, report, kind, target):
        """A tarball that unpacks into one directory named like it: its
        entries and the files besides the program, as the rows of kind
        say.  Returns the directory it unpacks into, or None."""
        name = report.artifact
        top = name.removesuffix(".tar.gz")
        try:
            archive = tarfile.open(os.path.join(self.directory, name), "r:gz")
            members = archive.getmembers()
        except (tarfile.TarError, OSError, EOFError) as error:
            report.fail("unpack", f"cannot be read: {error}")
            return None
        entries = {m.name + ("/" if m.isdir() else ""): (m.mode, m.uname, m.gname, m.uid, m.gid,
                                                         m.mtime) for m in members}
        self.check_entries(report, entries, self.wanted_entries(kind, f"{top}/"))

        def read(inside):
            try:
                return archive.extractfile(f"{top}/{inside}").read()
            except (KeyError, AttributeError):
                return None

        self.check_contents(report, kind, read)
        unpacked = os.path.join(self.scratch, f"{kind}-{target.name}")
        os.mkdir(unpacked)
        if run(["tar", "-xzf", os.path.join(self.directory, name), "-C", unpacked]).returncode:
            report.fail("unpack", "cannot be unpacked")
            return None
        return os.path.join(unpacked, top)

    def program_row(self, kind):
        return next(row for row in self.rows if row.artifact == kind and row.source == "program")

    def check_portable(self, report, target):
        top = self.check_tarball(report, "portable", target)
        if top is None:
            return
        inside = self.program_row("portable").path
        if self.check_program(report, target, True, os.path.join(top, inside), inside) and \
                not report.failures:
            report.hold(f"a static program for {target.label}, run from the unpacked tree")

    def check_wasm(self, report, target):
        top = self.check_tarball(report, "wasm", target)
        if top is None:
            return
        inside = self.program_row("wasm").path
        if self.check_module(report, target, os.path.join(top, inside), inside) and \
                not report.failures:
            report.hold(f"the module for {target.label}, run from the unpacked tree")

    def check_page(self, report, target):
        """The page: an HTML file of this release, whose policy lets it load
        nothing and run only its own script and style, and which runs the
        very module that the release's archive holds."""
        with open(os.path.join(self.directory, report.artifact), "rb") as file:
            data = file.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            report.fail("kind", f"is not UTF-8 text, so no browser reads it as this page: {error}")
            return
        if not re.match(r"<!doctype html>", text, re.IGNORECASE):
            report.fail("kind", "is not an HTML page: it does not begin with <!DOCTYPE html>")
            return
        page = Page(text)
        version = self.commit.version
        named = sorted(set(re.findall(r"\brecord-demo\s+v?([0-9][0-9A-Za-z.~+-]*[0-9A-Za-z])",
                                      " ".join(page.text))))
        if named != [version]:
            report.fail("version", f"names record-demo {', '.join(named) or 'with no version'}, "
                        f"where {version}, the release's version, belongs")
        for problem in page.policy_problems():
            report.fail("policy", problem)
        archive = tables.artifact_file("wasm", version, target)
        inside = self.program_row("wasm").path
        try:
            module = page_module(text)
        except ValueError as error:
            report.fail("module", f"holds no module as tools/page inlines it: {error}")
            return
        try:
            with tarfile.open(os.path.join(self.directory, archive), "r:gz") as tarball:
                released = tarball.extractfile(f"{archive.removesuffix('.tar.gz')}/{inside}").read()
        except (tarfile.TarError, OSError, EOFError, KeyError, AttributeError) as error:
            report.fail("module", f"cannot be compared with {archive}'s {inside}, which cannot "
                        f"be read: {error}")
            return
        if module != released:
            first = next((i for i, (a, b) in enumerate(zip(module, released)) if a != b),
                         min(len(module), len(released)))
            report.fail("module", f"the module it runs is not the {inside} of {archive}: "
                        f"{len(module)} bytes where {len(released)} belong, the first "
                        f"difference at byte {first}")
        if not report.failures:
            report.hold(f"record-demo {version}; its policy lets it load nothing and run only "
                        f"its own script and style; it runs {archive}'s {inside}, byte for byte")

    def check_zip(self, report, target):
        name = report.artifact
        top = name.removesuffix(".zip")
        try:
            archive = zipfile.ZipFile(os.path.join(self.directory, name))
            infos = archive.infolist()
        except (zipfile.BadZipFile, OSError) as error:
            report.fail("unpack", f"cannot be read: {error}")
            return
        entries = {}
        for info in infos:
            # A zip records local time, two seconds at a time; the release
            # writes it in UTC.
            stamp = calendar.timegm(info.date_time + (0, 0, 0))
            mode = (info.external_attr >> 16) & 0o7777
            entries[info.filename] = (mode, "root", "root", 0, 0, stamp)
        # Two seconds at a time: zip rounds an odd second up, others down.
        epoch = self.commit.epoch
        kept = {epoch - epoch % 2, epoch + epoch % 2}
        entries = {path: entry[:5] + (epoch if entry[5] in kept else entry[5],)
                   for path, entry in entries.items()}
        self.check_entries(report, entries, self.wanted_entries("zip", f"{top}/"), owners=False)

        def read(inside):
            try:
                return archive.read(f"{top}/{inside}")
            except (KeyError, zipfile.BadZipFile, zlib.error):
                return None

        self.check_contents(report, "zip", read)
        unpacked = os.path.join(self.scratch, f"zip-{target.name}")
        archive.extractall(unpacked)
        program = os.path.join(unpacked, top, "record-demo.exe")
        pe = binaries.read_pe(program)
        if pe is not None:
            numbers = ".".join(str(n) for n in tables.natural_key(self.commit.version)) + ".0"
            said = {field: pe.strings.get(field) for field in ("FileVersion", "ProductVersion")}
            said.update({field: value for field, value in pe.fixed_versions.items()})
            wanted = {"FileVersion": self.commit.version, "ProductVersion": self.commit.version,
                      "file version number": numbers, "product version number": numbers}
            wrong = [f"{field} {said.get(field) or 'missing'}" for field in wanted
                     if said.get(field) != wanted[field]]
            if wrong:
                report.fail("version", f"record-demo.exe's version resource says "
                            f"{', '.join(wrong)}, not {self.commit.version}")
        if self.check_program(report, target, False, program, "record-demo.exe") and \
                not report.failures:
            report.hold(f"under Wine, record-demo.exe {self.commit.version} prints the report "
                        "with CRLF line ends")

    # The whole release.

    def check_sums(self, report, expected):
        path = os.path.join(self.directory, "SHA256SUMS")
        present = sorted(n for n in os.listdir(self.directory) if n != "SHA256SUMS")
        if not os.path.exists(path):
            report.fail("sums", "missing, so the artifacts are not a complete release")
            return
        listed, malformed, twice = {}, [], []
        with open(path, encoding="utf-8", errors="replace") as file:
            for line in file:
                found = re.fullmatch(r"([0-9a-f]{64})  (.+)", line.rstrip("\n"))
                if not found:
                    malformed.append(line.strip()[:60])
                elif found.group(2) in listed:
                    twice.append(found.group(2))
                else:
                    listed[found.group(2)] = found.group(1)
        if malformed:
            report.fail("sums", f"lines that are not DIGEST  NAME: {'; '.join(malformed[:2])}")
        if twice:
            report.fail("sums", f"names an artifact twice: {' '.join(twice)}")
        wrong = []
        for name, digest in listed.items():
            try:
                with open(os.path.join(self.directory, name), "rb") as file:
                    if hashlib.sha256(file.read()).hexdigest() != digest:
                        wrong.append(name)
            except OSError:
                wrong.append(name)
        if wrong:
            report.fail("sums", f"does not match: {' '.join(wrong)}")
        if sorted(listed) != present:
            unlisted = sorted(set(present) - set(listed))
            absent = sorted(set(listed) - set(present))
            report.fail("sums", f"does not name exactly the artifacts in {self.directory}:"
                        + (f" not listed: {' '.join(unlisted)};" if unlisted else "")
                        + (f" listed but not there: {' '.join(absent)}" if absent else ""))
        if not report.failures:
            report.hold("every checksum matches")

    def check(self):
        self.find_commit()
        self.unpack_commit()
        self.configure_all()
        expected = tables.release_artifacts(self.commit.version, self.tree)
        reports = []
        sums = Report("SHA256SUMS")
        self.check_sums(sums, expected)
        reports.append(sums)
        present = set(os.listdir(self.directory)) - {"SHA256SUMS"}
        for name in sorted(present - {name for name, _, _ in expected}):
            extra = Report(name)
            extra.fail("unexpected", "not an artifact of this release")
            reports.append(extra)
        work = []
        for name, kind, target in expected:
            report = Report(name)
            reports.append(report)
            if name not in present:
                report.fail("missing", f"the release makes it, and {self.directory} does not "
                            "hold it")
            else:
                work.append((report, kind, target))
        checks = {"source": lambda r, t: self.check_source(r), "deb": self.check_deb,
                  "rpm": self.check_rpm, "portable": self.check_portable, "zip": self.check_zip,
                  "wasm": self.check_wasm, "page": self.check_page}
        def checked(report, kind, target):
            # Whatever an artifact holds, its report says what is wrong with
            # it: an artifact that the check cannot read fails, never stops
            # the check of the others.
            try:
                checks[kind](report, target)
            except Exception as error:  # pylint: disable=broad-except
                report.fail("unreadable", f"cannot be read as a {kind} artifact: "
                            f"{type(error).__name__}: {error}")

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for future in [pool.submit(checked, *item) for item in work]:
                future.result()
        failures = 0
        for report in reports:
            for stream, line in report.lines():
                print(line, file=stream)
            failures += len(report.failures)
        if failures:
            print(f"release-check: {failures} failures", file=sys.stderr)
            return False
        print(f"release-check: every artifact in {self.directory} passed")
        return True


# What a module must export besides what WASI asks for: where its static
# data ends, where its heap begins and its stack pointer, which the page
# reads to draw where the records lie.
MODULE_EXPORTS = {"memory": "memory", "_start": "function", "__data_end": "global",
                  "__heap_base": "global", "__stack_pointer": "global"}


class Page(html.parser.HTMLParser):
    """What a page holds, as a browser reads it: its text, its inline
    scripts and styles, and the policies that its meta elements set."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.text, self.scripts, self.styles, self.policies = [], [], [], []
        self.raw = None      # the script or style element that the parser is in
        self.inside = None   # the pieces of its text, if it is inline
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "meta" and (attrs.get("http-equiv") or "").lower() == \
                "content-security-policy":
            self.policies.append(attrs.get("content") or "")
        if tag in ("script", "style"):
            self.raw = tag
            self.inside = [] if "src" not in attrs else None
            (self.scripts if tag == "script" else self.styles).append(self.inside)

    def handle_endtag(self, tag):
        if tag == self.raw:
            self.raw = self.inside = None

    def handle_data(self, data):
        if self.raw is None:
            self.text.append(data)
        elif self.inside is not None:
            self.inside.append(data)

    def policy_problems(self):
        """What keeps the page from standing alone: a policy that lets it
        load anything, or that blocks its own script or style."""
        if not self.policies:
            return ["sets no Content-Security-Policy, so it may load anything from anywhere"]
        if len(self.policies) > 1:
            return [f"sets {len(self.policies)} Content-Security-Policies, where one belongs"]
        directives = {}
        for directive in self.policies[0].split(";"):
            words = directive.split()
            if words:
                directives.setdefault(words[0].lower(), words[1:])
        problems = []
        if directives.get("default-src") != ["'none'"]:
            problems.append(f"its policy's default-src is "
                            f"{' '.join(directives.get('default-src', [])) or 'missing'}, "
                            "where 'none' belongs, so that it loads nothing")
        # A source list may hold only what loads nothing and runs nothing
        # but the page's own: 'none', a hash of its inline script or
        # style, and compiling WebAssembly.  Any other source, keywords
        # such as 'unsafe-inline' or 'strict-dynamic' included, lets it
        # load or run more.
        standing_alone = ("'none'", "'wasm-unsafe-eval'")
        loading = [f"{name} {source}" for name, sources in directives.items()
                   if name.endswith("-src") for source in sources
                   if source not in standing_alone and not re.fullmatch(
                       r"'sha256-[A-Za-z0-9+/]+={0,2}'", source)]
        if loading:
            problems.append(f"its policy lets it load or run more than its own: "
                            f"{', '.join(loading)}")
        for kind, pieces in (("script", self.scripts), ("style", self.styles)):
            allowed = directives.get(f"{kind}-src", directives.get("default-src", []))
            blocked = [number for number, piece in enumerate(pieces, 1)
                       if piece is not None and csp_hash("".join(piece)) not in allowed]
            if blocked:
                problems.append(f"its policy blocks its own inline {kind} "
                                f"{', '.join(map(str, blocked))}: its {kind}-src holds no "
                                "hash of it")
        return problems


def csp_hash(text):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return f"'sha256-{base64.b64encode(digest).decode()}'"


def page_module(text):
    """The module that a page runs, as tools/page inlines it: base64 in a
    JSON string, the value of `const MODULE` in the page's script.  Raises
    ValueError when there is none."""
    scripts = ["".join(piece) for piece in Page(text).scripts if piece is not None]
    found = [m for script in scripts for m in
             re.finditer(r'\bconst MODULE = ("(?:[^"\\\n]|\\.)*");', script)]
    if len(found) != 1:
        raise ValueError(f"its scripts set const MODULE {len(found)} times, where once belongs")
    try:
        return base64.b64decode(json.loads(found[0].group(1)), validate=True)
    except ValueError as error:
        raise ValueError(f"const MODULE is not a string of base64: {error}") from error


def run_bytes(command, data):
    return subprocess.run(command, input=data, capture_output=True, check=True).stdout


def main(arguments):
    if len(arguments) > 1:
        raise SystemExit("usage: tools/release-check [ARTIFACT_DIR]")
    os.environ.update(LC_ALL="C", TZ="UTC0")
    directory = os.path.abspath(arguments[0] if arguments else
                                os.path.join(tables.ROOT, "build", "artifacts"))
    if not os.path.isdir(directory):
        raise SystemExit(f"release-check: {directory} is not a directory of artifacts")
    check = Check(tables.ROOT, directory)
    try:
        ok = check.check()
    finally:
        shutil.rmtree(check.scratch, ignore_errors=True)
    raise SystemExit(0 if ok else 1)
