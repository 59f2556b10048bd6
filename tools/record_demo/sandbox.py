# SPDX-License-Identifier: MIT
"""Runs a program of the release, or anything the check starts that runs
one, where nothing it does can land outside the check's scratch space:
as the unprivileged user nobody, in namespaces of its own (mounts, PIDs,
IPC, host name and the network, which has no interface but a loopback
that is down), with a /tmp, /var/tmp, /run/lock and /dev/shm of its own
that vanish with it, every other directory of the machine as the user
nobody sees it (which may write none of them), and only the directories
it is given writable.  unshare (util-linux) makes the namespaces and
setpriv drops to nobody, so what a program writes is seen by its trace
(programs.py) and lands nowhere.

Root is needed to make the namespaces.  A program that must be root
(dpkg in a throwaway root, rpm --root) runs as root in the same
namespaces with every file system but its writable directories read-only
(as_root)."""

import os
import shlex
import subprocess

# The user and group that a program runs as: nobody and nogroup.
NOBODY = 65534

# The directories that anyone may write, which the sandbox replaces with
# empty ones of its own.
PRIVATE = ("/tmp", "/var/tmp", "/run/lock", "/dev/shm")

# Where a directory that the program is given waits while the private
# directories are mounted over it: in the sandbox's own /dev/shm, which is
# mounted first.
WAITING = "/dev/shm/.given"

ENVIRONMENT = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C",
               "TZ": "UTC0"}


class Unavailable(Exception):
    """The sandbox cannot be made here; the message says why."""


def closed_ancestors(paths):
    """The directories above the given paths that the user nobody may not
    pass through (a scratch directory of mktemp -d is 0700 root), the
    highest of each path only, outside the private ones: the sandbox
    covers each with an empty file system of its own, in which the given
    paths are put back, so that a program reaches what it is given
    wherever the check's scratch lies, and nothing else below them."""
    found = set()
    for path in paths:
        parts = os.path.abspath(path).split(os.sep)[1:-1]
        for depth in range(1, len(parts) + 1):
            ancestor = os.sep + os.path.join(*parts[:depth])
            if any(ancestor == p or ancestor.startswith(p + os.sep) for p in PRIVATE):
                break
            if not _passable(os.stat(ancestor)):
                found.add(ancestor)
                break
    return sorted(found)


def _passable(status):
    if status.st_uid == NOBODY:
        return bool(status.st_mode & 0o100)
    if status.st_gid == NOBODY:
        return bool(status.st_mode & 0o010)
    return bool(status.st_mode & 0o001)


def _script(readable, writable, as_root, cwd, private=PRIVATE, read_only=True):
    """The shell script that unshare runs: each given directory moved
    aside, the private directories mounted, and empty ones over every
    directory above a given one that nobody may not pass through, each
    given directory moved back to its own path (read-only unless
    writable), and the command run as nobody (or as root, with the rest
    of the machine read-only)."""
    lines = ["set -e", "mount -n --make-rprivate /",
             f"mount -n -t tmpfs -o mode=1777,nosuid,nodev tmpfs {PRIVATE[-1]}",
             f"mkdir {WAITING}"]
    given = [(path, False) for path in readable] + [(path, True) for path in writable]
    for number, (path, _) in enumerate(given):
        lines += [f"mkdir {WAITING}/{number}",
                  f"mount -n --rbind {shlex.quote(path)} {WAITING}/{number}"]
    for directory in private:
        if directory != PRIVATE[-1]:
            lines.append(f"if [ -d {directory} ]; then mount -n -t tmpfs -o "
                         f"mode=1777,nosuid,nodev tmpfs {directory}; fi")
    if not as_root:
        for directory in closed_ancestors([path for path, _ in given]):
            lines.append(f"mount -n -t tmpfs -o mode=0755,nosuid,nodev tmpfs "
                         f"{shlex.quote(directory)}")
    if as_root and read_only:
        # Everything else read-only: the root file system and whatever is
        # mounted on it but the kernel's own.
        lines.append("awk '{print $2}' /proc/self/mounts | while read -r point; do "
                     "case $point in /proc*|/sys*|/dev*|/tmp|/var/tmp|/run/lock) ;; "
                     "*) mount -n -o remount,bind,ro \"$point\" 2>/dev/null || true ;; esac; done")
    for number, (path, rw) in enumerate(given):
        quoted = shlex.quote(path)
        lines += [f"mkdir -p {quoted} 2>/dev/null || [ -d {quoted} ]",
                  f"mount -n --move {WAITING}/{number} {quoted}"]
        if not rw:
            lines.append(f"mount -n -o remount,bind,ro {quoted}")
    lines += [f"rmdir {WAITING}/* {WAITING}" if given else f"rmdir {WAITING}"]
    lines.append(f"cd {shlex.quote(cwd)}")
    if as_root:
        lines.append('exec "$@"')
    else:
        lines.append(f'exec setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups '
                     '--no-new-privs -- "$@"')
    return "\n".join(lines)


def command(argv, readable=(), writable=(), as_root=False, cwd=None, private=PRIVATE,
            read_only=True, network=False):
    """The command line that runs argv in a sandbox where the directories
    readable can be read (nothing else of /tmp can) and those of writable
    written, besides its private ones, in cwd (by default the first
    writable directory, or /); with network, in the machine's network (for
    what must reach the apt repository, as the check itself does)."""
    cwd = cwd or (writable[0] if writable else "/")
    return ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
            "--kill-child", "--mount-proc", "--ipc", "--uts", *([] if network else ["--net"]),
            "/bin/sh", "-c",
            _script(readable, writable, as_root, cwd, private, read_only), "sandbox", *argv]


# Puts the descriptors given as its first argument (FROM:TO,...) where a
# program expects them, then runs the program: a shell can move only
# descriptors below 10.
PLACE = ("import fcntl, os, sys\n"
         "pairs = [tuple(map(int, pair.split(':'))) for pair in sys.argv[1].split(',')]\n"
         "# Each moved aside first, so that none lands on another before it moves.\n"
         "aside = [(fcntl.fcntl(given, fcntl.F_DUPFD, 100), wanted) for given, wanted in pairs]\n"
         "for given, _ in pairs:\n"
         "    os.close(given)\n"
         "for moved, wanted in aside:\n"
         "    os.dup2(moved, wanted)\n"
         "    os.close(moved)\n"
         "os.execvp(sys.argv[2], sys.argv[2:])\n")


def with_descriptors(argv, placed):
    """argv, run with each descriptor of placed (given: wanted) moved to
    where it is wanted; pass the given ones to the sandbox."""
    pairs = ",".join(f"{given}:{wanted}" for given, wanted in placed.items())
    return ["/usr/bin/python3", "-c", PLACE, pairs, *argv]


def keep_in(scratch):
    """Makes HOME and TMPDIR of this process, and so of everything that
    it starts, directories of scratch (home and tmp), which go with it:
    tools leave their caches, databases and prefixes there."""
    home, temporary = os.path.join(scratch, "home"), os.path.join(scratch, "tmp")
    os.mkdir(home)
    os.mkdir(temporary)
    os.environ.update(HOME=home, TMPDIR=temporary)


def prepare(*directories):
    """Makes the directories, which the check made for a program, the
    user nobody's, so that the program may write them."""
    for directory in directories:
        os.makedirs(directory, exist_ok=True)
        for top, subdirectories, files in os.walk(directory):
            for name in [top] + [os.path.join(top, n) for n in subdirectories + files]:
                os.lchown(name, NOBODY, NOBODY)


def environment(home, **more):
    """What a program in the sandbox is given: a PATH, the C locale, UTC,
    home, and its private /tmp; nothing of the check's own."""
    found = dict(ENVIRONMENT, HOME=home, TMPDIR="/tmp")
    found.update(more)
    return found


# How long anything may run in a sandbox: a program of the release ends
# in a moment, and the README's build and tests in a few minutes.
TIMEOUT = 600


class TimedOut(Exception):
    """What ran in a sandbox did not end in time, and was killed with
    everything it started."""


def run(argv, readable=(), writable=(), home=None, env=None, as_root=False, timeout=TIMEOUT,
        cwd=None, **options):
    """Runs argv in a sandbox (see command()), with the environment env
    (by default environment(home)), its exit status the caller's to
    judge; kills it, and everything in its namespaces, after timeout
    seconds (TimedOut)."""
    if os.geteuid() != 0:
        raise Unavailable("a sandbox is made with unshare, which needs root")
    home = home or (writable[0] if writable else "/nonexistent")
    if env is None:
        env = environment(home)
    try:
        return subprocess.run(command(argv, readable, writable, as_root, cwd), env=env,
                              check=False, timeout=timeout, cwd="/", **options)
    except FileNotFoundError as error:
        raise Unavailable(f"{error.filename} is missing: apt-get install util-linux") from None
    except subprocess.TimeoutExpired:
        raise TimedOut(f"{' '.join(argv[:3])} did not end in {timeout} s") from None
