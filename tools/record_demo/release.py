# SPDX-License-Identifier: MIT
"""Makes every release artifact of the checked-out commit, into one
directory with a SHA256SUMS file over them.

One commit gives the same bytes whoever makes it, wherever and however:
every executable is built afresh in a scratch directory from the presets
alone, in an environment of the release's own (no exported compiler or
linker flags, umask 022, the C locale, UTC), every time stamp is the
commit's, every owner root, every mode the one cmake/artifacts.txt gives,
and every archive lists its files in one order.  Each executable must pass
the hardening check for its target, each .deb lintian with no tag at all
and the .rpm rpmlint with nothing that tools/accepted.txt does not accept,
before it counts as made.  The output directory holds either every
artifact and SHA256SUMS, or nothing."""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

from . import binaries, buildinfo, findings, native, packages, packing, page, policy, tables

# What the release keeps of its caller's environment: where programs, home
# and scratch space are, and a clock faked from outside (faketime, as
# reprotest's time variation sets it), so that the artifacts are shown not
# to depend on when they are made either.  FAKETIME_SHARED names the
# semaphore that the faketime wrapper makes for every program under it.
# Without it each program makes one of its own, named by its process
# number; a forked child that exits removes its parent's, and one that
# execs leaves its own behind, so that now and then a program finds
# neither its parent's semaphore nor a free name for one, and exits 1.
KEPT = ("LD_PRELOAD", "FAKETIME", "FAKETIME_SHARED", "FAKETIME_NO_CACHE", "NO_FAKE_STAT")
OWN = "RECORD_DEMO_RELEASE_ENVIRONMENT"

# The custom target of cmake/page.cmake that writes the page, in a
# WebAssembly build.
PAGE_TARGET = "record-demo-page"


def own_environment(script, arguments):
    """Runs the release again in an environment of its own, unless it
    runs in one already."""
    # Python itself sets LC_CTYPE when it coerces the C locale to UTF-8.
    allowed = {OWN, "PATH", "HOME", "TMPDIR", "LC_CTYPE", *KEPT}
    if os.environ.get(OWN) == "own" and set(os.environ) <= allowed:
        os.umask(0o022)
        os.environ.update(LC_ALL="C", TZ="UTC0")
        return
    environment = {OWN: "own", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "HOME": os.environ.get("HOME") or "/nonexistent",
                   "TMPDIR": os.environ.get("TMPDIR") or "/tmp"}
    environment.update({name: os.environ[name] for name in KEPT if os.environ.get(name)})
    os.execve("/usr/bin/python3", ["/usr/bin/python3", script, *arguments], environment)


class Failed(Exception):
    """A step of a job failed; the message says which."""


def say(message):
    print(f"release: {message}", file=sys.stderr, flush=True)


class Job:
    """One build tree and what is packed from it: a dynamic build gives
    the target's .deb (the native one the .rpm too, a Windows one its
    .zip), a static one the portable tarball, a WebAssembly build, which
    has no static variant, its archive and the page."""

    def __init__(self, release, target, static):
        self.release = release
        self.target = target
        self.static = static
        variant = "-static" if static else "" if target.kind == "wasi" else "-dynamic"
        self.name = f"{target.preset}{variant}"
        # The kinds of artifact that it packs: all of its own, unless the
        # release is asked for only some (Release.focus).
        self.packs = set(self.kinds())
        self.tree = os.path.join(release.work, "trees", self.name)
        self.log = os.path.join(release.work, "logs", f"{self.name}.log")

    def kinds(self):
        """The kinds of artifact (tables.release_artifacts) that the job's
        build gives."""
        if self.static:
            return ("portable",)
        if self.target.kind == "windows":
            return ("zip",)
        if self.target.kind == "wasi":
            return ("wasm", "page")
        return ("deb", "rpm") if self.target.kind == "native" else ("deb",)

    def step(self, what, command, cwd=None, env=None, stdout=None):
        """Runs a command with its output in the job's log."""
        with open(self.log, "a", encoding="utf-8") as log:
            log.write(f"$ {' '.join(command)}\n")
            log.flush()
            done = subprocess.run(command, cwd=cwd or self.release.root, env=env,
                                  stdout=stdout or log, stderr=log, check=False)
        if done.returncode != 0:
            raise Failed(f"{what} failed")
        return done

    def pack(self, function, *args, **options):
        """Runs one of the packer's functions with the job's log."""
        with open(self.log, "a", encoding="utf-8") as log:
            return function(*args, log=log, **options)

    def toolchain(self, fact):
        """What the build says of its toolchain: compiler, strip, or the
        C library's files."""
        path = os.path.join(self.tree, "packaging", "toolchain")
        with open(path, encoding="utf-8") as file:
            lines = [line.split(" ", 1) for line in file.read().splitlines()]
        return [value for key, value in lines if key == fact]

    def run(self):
        say(f"building {self.name}")
        static = ["-DRECORD_DEMO_STATIC=ON"] if self.static else []
        # The version name is the commit's, which a clone's build could not
        # tell by itself (cmake/version.cmake).
        self.step("configuring", ["cmake", "--preset", self.target.preset, "-B", self.tree, *static,
                                  f"-DRECORD_DEMO_VERSION_NAME={self.release.commit.version}"])
        wanted = ["record-demo", "record-demo-docs", "hardening_inputs"]
        if self.target.kind == "wasi":
            wanted.append(PAGE_TARGET)
        self.step("building", ["cmake", "--build", self.tree, "--target", *wanted])
        # CI=true: a hardening test that cannot read the program for want
        # of a library fails instead of being skipped, which ctest would
        # count as passed.
        self.step(f"the hardening check for {self.target.preset}",
                  ["ctest", "--test-dir", self.tree, "-R", "^(elf|pe|wasm)_hardening$",
                   "--no-tests=error", "--output-on-failure"],
                  env=dict(os.environ, CI="true"))
        if self.target.kind == "windows":
            self.pack_archive("zip")
            return
        if self.target.kind == "wasi":
            # A module is no ELF file: there is no GNU triplet to compare
            # with Debian's architectures.
            if "wasm" in self.packs:
                self.pack_archive("wasm")
            if "page" in self.packs:
                self.pack_page()
            return
        triplet = subprocess.run([self.toolchain("compiler")[0], "-dumpmachine"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        arch = subprocess.run(["dpkg-architecture", "-t", triplet, "-qDEB_HOST_ARCH"],
                              capture_output=True, text=True, check=False).stdout.strip()
        if arch != self.target.name:
            raise Failed(f"the build is for {arch or triplet}, but cmake/targets.txt says "
                         f"{self.target.name}" + (": a release is made on an amd64 machine, "
                                                  "whose native build gives the amd64 .deb and "
                                                  "the x86_64 .rpm"
                                                  if self.target.kind == "native" else ""))
        if self.static:
            self.pack_archive("portable")
        else:
            if "deb" in self.packs:
                self.pack_deb()
            if "rpm" in self.packs:
                self.pack_rpm()

    def install(self, artifact, prefix, destdir=""):
        """Installs the artifact's component, stripped, and checks that
        exactly its rows were installed; returns the root of its files."""
        environment = dict(os.environ, DESTDIR=destdir)
        self.step(f"installing {artifact}", ["cmake", "--install", self.tree, "--prefix", prefix,
                                             "--component", artifact, "--strip"], env=environment)
        top = destdir + prefix if destdir else prefix
        rows = tables.holds(artifact, self.release.root)
        wanted = {row.path for row in rows if not row.is_directory}
        found = set()
        for directory, _, files in os.walk(top):
            found |= {os.path.relpath(os.path.join(directory, f), top) for f in files}
        if found != wanted:
            raise Failed(f"cmake --install of {artifact} put {sorted(found - wanted)} in place, "
                         f"which cmake/artifacts.txt does not list, and not "
                         f"{sorted(wanted - found)}, which it does")
        for row in rows:
            if "unmarked" in row.made_as.split(","):
                # What cmake --install put in place, made as the row says
                # (the rest of the steps are the build's).
                path = os.path.join(top, row.path)
                with open(path, "rb") as file:
                    data = packing.made_as(file.read(), "unmarked")
                with open(path, "wb") as file:
                    file.write(data)
            # A module has no .comment: wasm-opt dropped every custom
            # section of it, and its strip is true.
            if row.source == "program" and self.target.kind != "wasi":
                self.pack(packing.strip_program, self.toolchain("strip")[0],
                          os.path.join(top, row.path))
        return top

    def depends(self, program):
        """What the .deb depends on: the package that holds the C library,
        at least at the version that the program needs.  dpkg-shlibdeps
        finds the package in the C library's shlibs or symbols file; for a
        foreign CPU it reads the cross package's shlibs, which names the
        target's own package (libc6.1:alpha) at the cross package's
        version, so there the version is the newest GLIBC_ symbol version
        the program asks for."""
        packaging = os.path.join(self.tree, "packaging")
        if self.target.kind == "native":
            found = self.step("dpkg-shlibdeps", ["dpkg-shlibdeps", "-O", program], cwd=packaging,
                              stdout=subprocess.PIPE).stdout.decode()
            return found.strip().removeprefix("shlibs:Depends=")
        directories = sorted({"-l" + os.path.dirname(f) for f in self.toolchain("c-library")})
        environment = dict(os.environ, DEB_HOST_ARCH=self.target.name)
        found = self.step("dpkg-shlibdeps", ["dpkg-shlibdeps", *directories, "-O", program],
                          cwd=packaging, env=environment, stdout=subprocess.PIPE).stdout.decode()
        package = found.strip().removeprefix("shlibs:Depends=").split(" ")[0].split(":")[0]
        newest = binaries.newest_glibc(binaries.read_elf(program))
        if not package or not newest:
            raise Failed(f"cannot tell the C library package that {program} needs")
        return f"{package} (>= {newest})"

    def pack_deb(self):
        work = self.release.work
        deb = tables.artifact_file("deb", self.release.commit.version, self.target)
        package = os.path.join(work, "packages", self.name)
        top = self.install("deb", "/", destdir=package)
        depends = self.depends(os.path.join(top, "usr/bin/record-demo"))
        # The control file is made before DEBIAN/ exists, so that
        # Installed-Size counts what the package installs alone.
        control = self.pack(packing.debian_control, os.path.join(self.tree, "packaging", "debian"),
                            package, self.target.name, depends,
                            os.path.join(work, "control", self.name))
        os.mkdir(os.path.join(package, "DEBIAN"))
        with open(os.path.join(package, "DEBIAN", "control"), "wb") as file:
            file.write(control)
        made = os.path.join(work, deb)
        self.pack(packing.pack_deb, package, made, self.release.commit.epoch,
                  packing.modes("deb", self.release.root))
        try:
            said = findings.lintian(made)
        except findings.Unreadable as error:
            raise Failed(f"lintian cannot read {deb}: {error}") from None
        wrong = findings.unaccepted(findings.accepted(self.release.root), "lintian", said,
                                    lambda where: where[0] == "every" or
                                    where == ("target", self.target.name))
        if wrong:
            raise Failed(f"lintian says of {deb} what tools/accepted.txt does not accept: "
                         f"{'; '.join(wrong)}")
        shutil.move(made, os.path.join(self.release.staging, deb))

    def pack_rpm(self):
        work = self.release.work
        epoch = self.release.commit.epoch
        buildroot = os.path.join(work, "packages", f"{self.name}-rpm")
        self.install("rpm", "/", destdir=buildroot)
        packing.normalise(buildroot, packing.modes("rpm", self.release.root), epoch)
        rpm = self.pack(packing.rpmbuild, os.path.join(self.tree, "packaging", "rpm",
                                                       "record-demo.rpmbuild"),
                        buildroot, tables.rpm_arch(self.target), work, epoch)
        name = tables.artifact_file("rpm", self.release.commit.version, self.target)
        if os.path.basename(rpm) != name:
            raise Failed(f"rpmbuild made {os.path.basename(rpm)}, not {name}")
        try:
            said = findings.rpmlint(self.release.root, rpm)
        except findings.Unreadable as error:
            raise Failed(f"rpmlint cannot read {name}: {error}") from None
        wrong = findings.unaccepted(findings.accepted(self.release.root), "rpmlint", said,
                                    lambda where: True)
        if wrong:
            raise Failed(f"rpmlint says of {name} what tools/accepted.txt does not accept: "
                         f"{'; '.join(wrong)}")
        shutil.move(rpm, os.path.join(self.release.staging, name))

    def pack_archive(self, artifact):
        """The portable tarball, the WebAssembly archive and the .zip
        unpack into one directory named like the archive."""
        name = tables.artifact_file(artifact, self.release.commit.version, self.target)
        top = name.removesuffix(".tar.gz").removesuffix(".zip")
        parent = os.path.join(self.release.work, "packages", self.name)
        epoch = self.release.commit.epoch
        self.install(artifact, os.path.join(parent, top))
        packing.normalise(parent, packing.modes(artifact, self.release.root, top), epoch)
        made = os.path.join(self.release.staging, name)
        if artifact == "zip":
            self.pack(packing.zip_tree, parent, top, made)
        else:
            self.pack(packing.tar_gz, parent, top, made, epoch)

    def pack_page(self):
        """The page, as the build made it, if the release holds it of this
        target: the build makes it from the module and the commit's files
        alone, with nothing of when or where it is made."""
        version = self.release.commit.version
        name = tables.artifact_file("page", version)
        if (name, "page", self.target) not in tables.release_artifacts(version,
                                                                       self.release.root):
            return
        made = os.path.join(self.tree, name)
        if not os.path.isfile(made):
            raise Failed(f"the build made no {name} (the {PAGE_TARGET} target of "
                         "cmake/page.cmake writes it)")
        shutil.copyfile(made, os.path.join(self.release.staging, name))


class Release:
    def __init__(self, root, out, only=(), jobs=None):
        self.root = root
        self.out = out
        self.staging = f"{out}.partial"
        self.commit = None
        self.work = None
        self.only = tuple(only)
        self.width = jobs or tables.cpus()

    def check_checkout(self):
        """A release is of a commit, and of this repository's own commit
        only, with every tool it needs."""
        top = subprocess.run(["git", "-C", self.root, "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, check=False).stdout.strip()
        if not top or os.path.realpath(top) != os.path.realpath(self.root):
            raise SystemExit(
                f"release: {self.root} is not the top level of a git clone of record-demo, so "
                "it has no commit to release (an unpacked source tarball has none).  Run "
                "tools/release in a clone of the repository.  Nothing was made.")
        if tables.git(self.root, "status", "--porcelain"):
            raise SystemExit("release: the work tree differs from the commit (git status); "
                             "commit or stash the changes first.  Nothing was made.")
        missing = packages.missing(packages.RELEASE, self.root)
        if missing:
            raise SystemExit("release: missing tools; nothing was made.  Install the Debian "
                             f"packages: {' '.join(missing)}")

    def all_jobs(self):
        found = []
        for target in tables.targets(self.root):
            found.append(Job(self, target, static=False))
            if target.is_linux:
                found.append(Job(self, target, static=True))
        return found

    def artifacts(self):
        """Every artifact of the release, as (file name, kind, target,
        the job that makes it, or None for the source and the record of
        the tools, which the release makes itself)."""
        jobs = self.all_jobs()
        found = []
        for name, kind, target in tables.release_artifacts(self.commit.version, self.root):
            job = next((j for j in jobs if j.target == target and kind in j.kinds()), None)
            found.append((name, kind, target, job and job.name))
        return found

    def focus(self):
        """The jobs that make what the release is asked for, each packing
        only that: every artifact, or those that --only names, by file name
        or as tables.generic_name() writes it, or by the job that makes
        them.  The source tarball and the record of the tools are made
        whatever is asked for: the source names the commit that the check
        reads the release against, and the record the tools it compares."""
        jobs = self.all_jobs()
        if not self.only:
            return jobs
        artifacts = self.artifacts()
        named = {j.name for j in jobs}
        artifact_names = [n for n in self.only if n not in named]
        chosen = tables.selected(artifacts, self.commit.version, artifact_names) \
            if artifact_names else []
        pages = {target for _, kind, target, _ in chosen if kind == "page"}
        if pages:
            # A page runs its archive's module, and its native views must
            # be of the very programs that their artifacts ship: they are
            # made with it, to compare.
            shipping = {native.artifact_of(view, self.commit.version, self.root)
                        for view in native.VIEWS}
            chosen += [found for found in artifacts if found not in chosen and (
                found[0] in shipping or (found[1] == "wasm" and found[2] in pages))]
        wanted = {}
        for job in jobs:
            if job.name in self.only:
                wanted[job.name] = set(job.kinds())
        for _, kind, _, job_name in chosen:
            if job_name:
                wanted.setdefault(job_name, set()).add(kind)
        focused = []
        for job in jobs:
            if job.name in wanted:
                job.packs = wanted[job.name]
                focused.append(job)
        return focused

    def made_names(self, jobs):
        """The file names of what the jobs pack, with the source and the
        record of the tools."""
        return {name for name, kind, target, job_name in self.artifacts()
                if job_name is None or any(j.name == job_name and kind in j.packs
                                           for j in jobs)}

    def check_output(self):
        """The output directory is made anew, so it must be one that holds
        a release, or nothing: never the clone, nor anything around it."""
        out, root = os.path.realpath(self.out), os.path.realpath(self.root)
        build = os.path.join(root, "build")
        if out == root or root.startswith(out + os.sep) or \
                (out.startswith(root + os.sep) and not out.startswith(build + os.sep)):
            raise SystemExit(f"release: {self.out} is the clone, holds it, or lies in it outside "
                             "build/; give a directory of its own.  Nothing was made.")
        if os.path.isdir(out):
            names = {name for name, _, _ in tables.release_artifacts(
                self.commit.version, self.root)} | {"SHA256SUMS"}
            others = sorted(set(os.listdir(out)) - names)
            if others:
                raise SystemExit(f"release: {self.out} is not a release directory (it holds "
                                 f"{', '.join(others[:3])}), so it is not made anew.  Nothing "
                                 "was made.")
        elif os.path.lexists(out):
            raise SystemExit(f"release: {self.out} is not a directory.  Nothing was made.")

    def make(self):
        self.check_checkout()
        self.commit = tables.commit(self.root)
        self.check_policy()
        self.check_output()
        try:
            tools = buildinfo.here(self.commit.version, packages.release_tools(self.root))
        except buildinfo.Unknown as unknown:
            raise SystemExit(f"release: cannot record the tools that the release is made "
                             f"with: {unknown}.  Nothing was made.") from None
        os.environ["SOURCE_DATE_EPOCH"] = str(self.commit.epoch)
        say(f"making the artifacts of {self.commit.version}, commit {self.commit.sha[:12]}, in "
            f"{self.out}")
        shutil.rmtree(self.out, ignore_errors=True)
        shutil.rmtree(self.staging, ignore_errors=True)
        os.makedirs(self.staging)
        self.work = tempfile.mkdtemp()
        try:
            os.makedirs(os.path.join(self.work, "logs"))
            self.build_all()
            self.check_native_views()
            self.pack_source()
            with open(os.path.join(self.staging, tables.artifact_file(
                    "buildinfo", self.commit.version)), "w", encoding="utf-8") as record:
                record.write(tools.text())
            packing.write_sums(self.staging)
            os.rename(self.staging, self.out)
        finally:
            shutil.rmtree(self.staging, ignore_errors=True)
            shutil.rmtree(self.work, ignore_errors=True)
        count = len(os.listdir(self.out)) - 1
        say(f"made {count} artifacts in {self.out}; check them with tools/release-check {self.out}")

    def check_policy(self):
        """The release gate's policy can be read, and where it is not the
        last release's, the changelog says so."""
        rules = policy.read(self.root)
        why = policy.unannounced(self.root, self.commit,
                                 tables.last_release(self.root, self.commit.sha), rules)
        if why:
            raise SystemExit(f"release: policy-changelog: {why}.  Nothing was made.")

    def build_all(self):
        jobs = self.focus()
        failures = []
        with concurrent.futures.ThreadPoolExecutor(self.width) as pool:
            running = {pool.submit(job.run): job for job in jobs}
            for future in concurrent.futures.as_completed(running):
                job = running[future]
                try:
                    future.result()
                except Exception as failure:  # pylint: disable=broad-except
                    failures.append((job, failure))
        for job, failure in failures:
            if os.path.exists(job.log):
                with open(job.log, encoding="utf-8", errors="replace") as log:
                    sys.stderr.write(log.read())
            say(f"{job.name}: {failure}")
        if failures:
            raise SystemExit("release: nothing was made")

    def check_native_views(self):
        """The page's views of the CPUs that the release ships programs
        for traced the very programs of their artifacts: the WebAssembly
        build made them from programs it built the same way itself
        (cmake/page.cmake), which only the same bytes make true."""
        name = tables.artifact_file("page", self.commit.version)
        path = os.path.join(self.staging, name)
        if not os.path.isfile(path):
            return
        with open(path, encoding="utf-8") as file:
            views = json.loads(page.parts_of(file.read())["native"])
        wrong = native.unshipped(views, self.staging, self.commit.version, self.root)
        for view, problem in wrong:
            say(f"the page's {view.title} view {problem}")
        if wrong:
            raise SystemExit("release: nothing was made")

    def pack_source(self):
        say("packing the source")
        name = tables.artifact_file("source", self.commit.version)
        try:
            data = packing.source_tarball(self.root, self.commit)
        except packing.Failed as failure:
            raise SystemExit(f"release: packing the source failed ({failure}); nothing was "
                             "made") from None
        with open(os.path.join(self.staging, name), "wb") as output:
            output.write(data)


def listing(root):
    """What tools/release --list prints: each artifact, by the name that
    --only takes, with the step that makes it."""
    release = Release(root, None)
    release.commit = tables.commit(root)
    rows = [(tables.generic_name(name, release.commit.version), job or "the release itself")
            for name, _, _, job in release.artifacts()]
    width = max(len(name) for name, _ in rows)
    return "".join(f"{name:<{width}}  {job}\n" for name, job in rows)


def arguments_of(arguments):
    parser = argparse.ArgumentParser(prog="tools/release", description=(
        "Makes the release artifacts of the checked-out commit (docs/releasing.md)."))
    parser.add_argument("output", nargs="?", metavar="OUTPUT_DIR",
                        help="where the artifacts go (build/artifacts)")
    parser.add_argument("--list", action="store_true",
                        help="print each artifact and the step that makes it, and make nothing")
    parser.add_argument("--only", nargs="+", default=[], metavar="NAME",
                        help="make only these artifacts (as --list names them, or their steps), "
                        "with the source tarball and the record of the tools")
    parser.add_argument("--jobs", type=int, default=None, metavar="N",
                        help="steps run at once (the CPUs this process may use)")
    return parser.parse_args(arguments)


def main(script, arguments):
    own_environment(script, arguments)
    options = arguments_of(arguments)
    root = tables.ROOT
    if options.list:
        sys.stdout.write(listing(root))
        return
    out = os.path.abspath(options.output) if options.output else \
        os.path.join(root, "build", "artifacts")
    try:
        Release(root, out, options.only, options.jobs).make()
    except KeyboardInterrupt:
        raise SystemExit(130) from None
