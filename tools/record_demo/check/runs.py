# SPDX-License-Identifier: MIT
"""A program of the release run as its users run it, in a sandbox of its
own (sandbox.py: the user nobody, private /tmp, only its own scratch
directory writable, no network), and traced, so that what it writes is
seen and lands nowhere:

- natively, under strace -f, which stops only at the calls that can
  create, open for writing, rename or delete a file (--seccomp-bpf);
- for another CPU, under the target's qemu-user with its own -strace,
  written to a file (-D), never to the program's standard error;
- under Wine, with strace -f over Wine and every process it starts, in
  the target's Wine prefix; Wine writes its registry and its server's
  files for any program, so what counts is what the program's run writes
  beyond what the same run of a program that does nothing writes;
- a WebAssembly module, by the runner that ships beside it, under Node,
  with a watcher preloaded (wasi-watch.cjs) that records how the runner
  sets WASI up (its preopened directories and environment) and every
  WASI call that the module makes.

Each run returns what the program printed on either stream, its exit
status, and each write that its trace shows."""

import fcntl
import json
import os
import re
import shutil
import subprocess
import threading
from dataclasses import dataclass

from .. import sandbox

# The calls that can create, open for writing, rename or delete a file.
CALLS = ("open", "openat", "openat2", "creat", "unlink", "unlinkat", "rename", "renameat",
         "renameat2", "mkdir", "mkdirat", "rmdir", "link", "linkat", "symlink", "symlinkat",
         "truncate", "mknod", "mknodat")
OPENING = ("open", "openat", "openat2")
WRITING = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND)\b")
# What is no file that a program could leave behind: the kernel's own.
NOT_FILES = re.compile(r"/proc/.*|/dev/(null|zero|full|tty|random|urandom)")
CALL = re.compile(r"^(?:\[?pid\s+)?(?:\d+\]?\s+)?(\w+)\((.*)$")

# The watcher that a WASI runner is started with.
WATCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                     "wasi-watch.cjs")
# The WASI calls that reach a file by its path, and the descriptors that
# the standard streams are.
WASI_PATHS = re.compile(r"path_.*")
STANDARD_STREAMS = (0, 1, 2)

# How long a program of the release may take to print its seventeen lines,
# under the slowest of its runners, traced (Wine makes a prefix apart).
PATIENCE = 120

# The program that does nothing, whose run under Wine shows what Wine
# writes for any program.
NOTHING = "int main() { return 0; }\n"


@dataclass
class Ran:
    status: int       # the exit status, or None where it could not start
    output: str       # the file that holds what it wrote to standard output
    errors: str       # what it wrote to standard error
    writes: list      # each write that its trace shows, as "CALL PATH"
    watched: dict     # for a module: how its runner set WASI up ({} otherwise)
    problem: str = None   # why it could not be run or traced, if it could not


def writes_of(trace):
    """Each call of an strace or qemu -strace log that creates, opens for
    writing, renames or deletes a file, as "CALL PATH" (a path that qemu
    shows by its address alone as ?)."""
    found = []
    for line in trace.splitlines():
        call = CALL.match(line.strip())
        if not call or call.group(1) not in CALLS:
            continue
        name, arguments = call.groups()
        if name in OPENING and not WRITING.search(arguments):
            continue
        paths = re.findall(r'"((?:[^"\\]|\\.)*)"', arguments)
        path = paths[0] if paths else "?"
        if NOT_FILES.fullmatch(path):
            continue
        found.append(f"{name} {path}")
    return found


def normalised(write, prefix):
    """A write with what differs from run to run of the same program made
    the same: the prefix's own path, process and thread numbers, and the
    random names of temporary files."""
    write = write.replace(prefix, "PREFIX")
    return re.sub(r"[0-9a-f]{6,}|\d+", "#", write)


def run_in_sandbox(work, argv, output, readable, env=None, pass_fds=(), extra_writable=()):
    """Runs argv in a sandbox whose writable directory is work (and
    extra_writable), standard output to the file output."""
    with open(output, "wb") as out:
        return sandbox.run(argv, readable=readable, writable=[work, *extra_writable],
                           home=work, env=env, stdout=out, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, pass_fds=pass_fds, timeout=PATIENCE)


def traced(context, target, path, work):
    """Runs the program at path as its users run it on the target, traced,
    with work as its own directory (the user nobody's); returns a Ran."""
    build = context.build(target)
    output = os.path.join(work, "report")
    trace = os.path.join(work, "trace")
    readable = [context.scratch]
    if target.kind == "windows":
        return wine_run(context, target, path, work, output)
    if build.emulator:
        argv = [*build.emulator, "-strace", "-D", trace, path]
    else:
        argv = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", f"trace={','.join(CALLS)}",
                "-o", trace, path]
    done = run_in_sandbox(work, argv, output, readable)
    try:
        with open(trace, encoding="utf-8", errors="replace") as file:
            shown = writes_of(file.read())
    except OSError:
        return Ran(done.returncode, output, done.stderr.decode(errors="replace"), [], {},
                   "its run left no trace")
    return Ran(done.returncode, output, done.stderr.decode(errors="replace"), shown, {})


def module_run(context, runner, module, work):
    """Runs the module at module with the runner beside it, under Node,
    watched (wasi-watch.cjs); returns a Ran whose writes are the module's
    WASI calls that reach a file, and whose watched says how the runner set
    WASI up."""
    output = os.path.join(work, "report")
    watch = os.path.join(work, "wasi-watch.cjs")
    shutil.copy(WATCH, watch)
    os.chmod(watch, 0o644)
    log_read, log_write = os.pipe()
    lines = []

    def drain():
        with os.fdopen(log_read, "rb") as pipe:
            lines.extend(pipe.read().decode(errors="replace").splitlines())

    reader = threading.Thread(target=drain)
    reader.start()
    # The watcher writes to descriptor 3, where a shell in the sandbox puts
    # the pipe's end.
    argv = sandbox.with_descriptors(["node", "--no-warnings", "--require", watch, runner, module],
                                    {log_write: 3})
    try:
        done = run_in_sandbox(work, argv, output, [context.scratch], pass_fds=(log_write,))
    finally:
        os.close(log_write)
        reader.join()
    watched, writes = {}, []
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if entry.get("kind") == "wasi":
            watched = entry
        elif entry.get("kind") == "call":
            name, fd = entry.get("name", ""), entry.get("fd")
            if WASI_PATHS.fullmatch(name) or (name.startswith("fd_") and
                                              name not in ("fd_fdstat_get", "fd_close") and
                                              fd not in STANDARD_STREAMS):
                writes.append(f"{name} {fd}")
    problem = None if watched else "the runner started no WASI that the watcher saw"
    return Ran(done.returncode, output, done.stderr.decode(errors="replace"), writes, watched,
               problem)


# Wine: one prefix per Windows target, made once, and what Wine writes for
# a program that does nothing in it, found once.
_PREFIXES = {}
_PREFIXES_LOCK = threading.Lock()


def wine_environment(context, target, work):
    """The environment of the target's Wine, as its toolchain file gives
    it (env VARIABLE=VALUE... LOADER), with the check's prefix, and the
    loader."""
    words = list(context.build(target).emulator)
    if words[:1] == ["env"]:
        words = words[1:]
    environment = sandbox.environment(work)
    while words and "=" in words[0]:
        name, _, value = words.pop(0).partition("=")
        environment[name] = value
    environment["WINEPREFIX"] = context.wine_prefix(target)
    return environment, words


def nothing_program(context, target):
    """The program that does nothing, built for the target."""
    directory = context.scratch_directory(f"nothing-{target.name}")
    source = os.path.join(directory, "nothing.cpp")
    with open(source, "w", encoding="utf-8") as file:
        file.write(NOTHING)
    made = os.path.join(directory, "nothing.exe")
    # Linked as the release links a Windows program: its run time
    # statically, so that it needs only what Windows ships.
    done = subprocess.run([context.build(target).compiler, "-static", "-o", made, source],
                          capture_output=True, text=True, check=False)
    return made if done.returncode == 0 else None


def wine_traced(context, target, program, work, output):
    environment, loader = wine_environment(context, target, work)
    trace = os.path.join(work, "trace")
    argv = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", f"trace={','.join(CALLS)}", "-o",
            trace, *loader, program]
    done = run_in_sandbox(work, argv, output, [context.scratch], env=environment,
                          extra_writable=[context.wine])
    try:
        with open(trace, encoding="utf-8", errors="replace") as file:
            shown = writes_of(file.read())
    except OSError:
        shown = None
    return done, shown


def wine_prefix(context, target):
    """The target's prefix, made the first time, and what Wine writes for
    a program that does nothing in it, normalised; or a reason why there is
    no such prefix."""
    prefix = context.wine_prefix(target)
    with _PREFIXES_LOCK:
        entry = _PREFIXES.setdefault(prefix, {"lock": threading.Lock()})
    with entry["lock"]:
        if "baseline" in entry or "problem" in entry:
            return entry
        nothing = nothing_program(context, target)
        if nothing is None:
            entry["problem"] = "the program that does nothing cannot be built for it"
            return entry
        with prefix_lock(prefix):
            work = context.scratch_directory(f"wine-{target.name}")
            sandbox.prepare(work)
            os.makedirs(context.wine, exist_ok=True)
            os.chown(context.wine, sandbox.NOBODY, sandbox.NOBODY)
            if not os.path.isfile(os.path.join(prefix, "system.reg")):
                environment, loader = wine_environment(context, target, work)
                made = run_in_sandbox(work, [*loader, nothing], os.path.join(work, "made"),
                                      [context.scratch], env=environment,
                                      extra_writable=[context.wine])
                if made.returncode:
                    entry["problem"] = f"Wine cannot make its prefix: " \
                        f"{made.stderr.decode(errors='replace')[-300:]}"
                    return entry
            done, shown = wine_traced(context, target, nothing, work, os.path.join(work, "out"))
        if shown is None or done.returncode:
            entry["problem"] = "the program that does nothing cannot be traced under Wine"
            return entry
        entry["baseline"] = {normalised(w, prefix) for w in shown}
    return entry


class prefix_lock:
    """A lock on a Wine prefix that holds across processes too: two checks
    handed the same prefixes (--wine) run Wine in it one at a time."""

    def __init__(self, prefix):
        self.path = prefix + ".lock"

    def __enter__(self):
        self.file = open(self.path, "a", encoding="utf-8")   # pylint: disable=consider-using-with
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_):
        fcntl.flock(self.file, fcntl.LOCK_UN)
        self.file.close()


def wine_run(context, target, program, work, output):
    entry = wine_prefix(context, target)
    if "problem" in entry:
        return Ran(None, output, "", [], {}, entry["problem"])
    prefix = context.wine_prefix(target)
    with entry["lock"], prefix_lock(prefix):
        done, shown = wine_traced(context, target, program, work, output)
    if shown is None:
        return Ran(done.returncode, output, done.stderr.decode(errors="replace"), [], {},
                   "its run under Wine left no trace")
    beyond = [w for w in shown if normalised(w, prefix) not in entry["baseline"]]
    return Ran(done.returncode, output, done.stderr.decode(errors="replace"), beyond, {})
