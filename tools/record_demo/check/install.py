# SPDX-License-Identifier: MIT
"""The .debs of the CPUs that this machine runs itself, installed as a
user installs them, in a throwaway Debian root that Debian's own
mmdebstrap makes, never on the machine that runs the check: the last
release's package installed first, then this one over it, run from the
PATH, its manual page read with man, and purged, which must leave nothing
of either behind.  It runs only after everything else of the package held.

The root is made once per check, from the apt repository that this
machine's apt reaches, of this machine's Debian release, with both of
ARCHITECTURES; each package gets a copy of its own, so that two checks,
or two packages, cannot disturb each other or the host.  The other CPUs'
packages are read, not installed: running them would need binfmt_misc,
which would change the host."""

import os
import shutil
import subprocess

from .. import sandbox
from . import entries
from .commands import run
from .report import short

# The Debian architectures of the throwaway root: this machine's, and
# i386, whose programs an amd64 kernel runs without an emulator.
ARCHITECTURES = ("amd64", "i386")

# What the root holds besides Debian's minimal system: man, to read the
# manual page, and the i386 C library, which the i386 package needs.
INCLUDE = ("man-db", "libc6:i386")

# What dpkg and man keep of a package that has gone: their records, logs
# and caches, not its files.
BOOKKEEPING = ("var/lib/dpkg/", "var/log/", "var/cache/", "tmp/")


class Failed(Exception):
    """The throwaway root could not be made; the message says why."""


def make_root(scratch):
    """A tarball of a clean root of this machine's Debian release, made by
    mmdebstrap from the repository that apt reaches here."""
    with open("/etc/os-release", encoding="utf-8") as file:
        facts = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
    suite = facts.get("VERSION_CODENAME", "").strip('"')
    tarball = os.path.join(scratch, "throwaway-root.tar")
    # With standard input empty mmdebstrap takes apt's sources of this
    # machine, never a sources list from the caller.
    done = run(["mmdebstrap", "--quiet", "--mode=root", "--variant=minbase",
                f"--architectures={','.join(ARCHITECTURES)}", f"--include={','.join(INCLUDE)}",
                suite, tarball], stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode:
        raise Failed(f"mmdebstrap cannot make a {suite} root: {short(done.stderr)}")
    return tarball


def check(context, artifact, report):
    target = artifact.target
    if target.name not in ARCHITECTURES:
        return None
    if os.geteuid() != 0:
        report.fail("install", "installing it in a throwaway root with dpkg -i needs root")
        return None
    try:
        tarball = context.throwaway.result()
        last = context.last_packages.result()
    except Failed as failure:
        report.fail("install", str(failure))
        return None
    root = context.scratch_directory(f"root-{target.name}")
    if run(["tar", "-xf", tarball, "-C", root]).returncode:
        report.fail("install", "the throwaway root cannot be unpacked")
        return None
    before = listing(root)
    old = last and next((os.path.join(last, n) for n in sorted(os.listdir(last))
                         if n.startswith("record-demo_") and n.endswith(f"_{target.name}.deb")),
                        None)
    steps = [("install", ["dpkg", "-i", f"/tmp/{os.path.basename(old)}"])] if old else []
    for path in filter(None, (old, context.artifact_path(artifact.name))):
        shutil.copy(path, os.path.join(root, "tmp"))
    if not installed(report, root, steps, old and version_of(old)):
        return None
    new = context.artifact_path(artifact.name)
    if not installed(report, root, [("install", ["dpkg", "-i", f"/tmp/{artifact.name}"])],
                     version_of(new)):
        return None
    if old:
        newer = run(["dpkg", "--compare-versions", version_of(new), "ge", version_of(old)])
        if newer.returncode:
            report.fail("install", f"{version_of(new)} is older than the last release's "
                        f"{version_of(old)}, so dpkg -i downgrades it")
            return None
        report.hold(f"installed over the last release's package, {os.path.basename(old)}")
    used(context, report, target, root)
    purged = inside(root, ["dpkg", "--purge", "record-demo"])
    if purged.returncode:
        report.fail("install", f"dpkg --purge fails: {short(purged.stdout + purged.stderr)}")
        return None
    left = sorted(p for p in listing(root) - before if not p.startswith(BOOKKEEPING))
    if left:
        report.fail("install", f"dpkg --purge left behind: {' '.join('/' + p for p in left[:6])}")
    else:
        report.hold("dpkg --purge leaves nothing of it behind")
    return None


# The environment of what runs in the throwaway root: none of the
# check's own.
ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}


def inside(root, command, **options):
    """A command run in the throwaway root, as root: dpkg."""
    return run(["chroot", root, *command], env=ENVIRONMENT, **options)


def as_user(root, command, **options):
    """A command run in the throwaway root as its users run it: as the user
    nobody, in a sandbox where only the root can be written."""
    if "stdout" not in options and "stderr" not in options:
        options["capture_output"] = True
    return sandbox.run(["chroot", f"--userspec={sandbox.NOBODY}:{sandbox.NOBODY}", root,
                        *command], writable=[root], as_root=True, env=dict(ENVIRONMENT),
                       text=options.pop("text", True), **options)


def version_of(deb):
    return run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()


def installed(report, root, steps, version):
    """Runs steps (what, command) in root; then record-demo is installed at
    version, if one is given.  Returns whether all of it held."""
    for what, command in steps:
        done = inside(root, command)
        if done.returncode:
            report.fail(what, f"{' '.join(command)} fails in a throwaway root: "
                        f"{short(done.stdout + done.stderr)}")
            return False
    if version:
        found = inside(root, ["dpkg-query", "-W", "-f", "${Version} ${Status}", "record-demo"])
        if found.stdout != f"{version} install ok installed":
            report.fail("install", f"after dpkg -i, dpkg says record-demo is "
                        f"'{found.stdout or found.stderr.strip()}', not {version} installed")
            return False
    return True


def used(context, report, target, root):
    """record-demo run from the PATH as the user's shell finds it, and its
    manual page read with man."""
    where = as_user(root, ["sh", "-c", "command -v record-demo"]).stdout.strip()
    wanted = "/" + next(p for p in entries.wanted_entries(context, "deb") if p.endswith("bin/record-demo"))
    if where != wanted:
        report.fail("install", f"after dpkg -i, record-demo on the PATH is '{where}', not "
                    f"{wanted}")
    else:
        output = os.path.join(context.scratch_directory("installed"), "report")
        with open(output, "wb") as out:
            ran = as_user(root, ["record-demo"], stdout=out, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, text=False)
        build = context.build(target)
        judge = [context.judge] + (["--stack-above", build.stack_above] if build.stack_above
                                   else [])
        judged = run([*judge, output])
        if ran.returncode or judged.returncode:
            report.fail("install", f"record-demo on the PATH does not print the well-formed "
                        f"report: exit {ran.returncode}; {judged.stderr.strip()}")
        else:
            report.hold("installed, record-demo on the PATH prints the report")
    manual = as_user(root, ["env", "MANPAGER=cat", "MANWIDTH=80", "HOME=/tmp", "man",
                            "record-demo"])
    if manual.returncode or "EXIT STATUS" not in manual.stdout:
        report.fail("install", f"man record-demo does not render the page: "
                    f"{short(manual.stdout + manual.stderr)}")
    else:
        report.hold("man record-demo renders the page")


def listing(root):
    """Every path under root, relative to it, directories ending in /."""
    found = set()
    for directory, subdirectories, files in os.walk(root):
        here = os.path.relpath(directory, root)
        prefix = "" if here == "." else here + "/"
        found |= {prefix + d + "/" for d in subdirectories}
        found |= {prefix + f for f in files}
    return found
