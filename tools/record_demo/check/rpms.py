# SPDX-License-Identifier: MIT
"""The .rpm, its header read with rpm's own library: rpmlint says nothing
that tools/accepted.txt does not accept; its name, version, release and
architecture the commit's, and the rest of its header (epoch, license,
summary, Provides, Obsoletes, Conflicts, every scriptlet and trigger, the
payload's compression, ...) what rpm's own parser reads in the commit's
build file; its build time and every file's the commit's time, its files,
modes and owners those of cmake/artifacts.txt, each file's flags those of
the build file, its digest that of what it installs, and no capabilities;
its Requires the build file's and what rpm finds that the program needs,
worked out from the program; installed into a scratch root, its files
what the commit makes and its program built for its target, hardened and
running; and the last release's rpm upgraded to it in another."""

import hashlib
import os
import re
import stat
import types

import rpm

from .. import binaries, findings, sandbox, tables
from . import claims, entries, install, licenses, programs
from .commands import run
from .report import short


# What the rpm's header says beyond its name, version, release and
# architecture, each compared with what rpm's own reading of the commit's
# build file says, by the failure that a difference is reported as.
# Requires are rpmbuild's reading of the program as much as the build
# file's, and are compared apart.
BUILD_FILE_TAGS = {
    "header": ("EPOCH", "OS", "LICENSE", "SUMMARY", "DESCRIPTION", "VENDOR", "PACKAGER", "GROUP",
               "URL", "BUGURL", "PLATFORM", "OPTFLAGS", "CHANGELOGTIME", "CHANGELOGNAME",
               "CHANGELOGTEXT"),
    "provides": ("PROVIDENEVRS",),
    "obsoletes": ("OBSOLETENEVRS",),
    "conflicts": ("CONFLICTNEVRS",),
    "weak-dependencies": ("RECOMMENDNEVRS", "SUGGESTNEVRS", "SUPPLEMENTNEVRS", "ENHANCENEVRS",
                          "ORDERNAME"),
    "scriptlets": tuple(f"{when}{part}" for when in ("PREIN", "POSTIN", "PREUN", "POSTUN",
                                                     "PRETRANS", "POSTTRANS")
                        for part in ("", "PROG", "FLAGS"))
    + ("VERIFYSCRIPT", "VERIFYSCRIPTPROG", "VERIFYSCRIPTFLAGS")
    + tuple(f"{kind}{part}" for kind in ("TRIGGER", "FILETRIGGER", "TRANSFILETRIGGER")
            for part in ("SCRIPTS", "SCRIPTPROG", "SCRIPTFLAGS", "NAME", "VERSION", "FLAGS",
                         "INDEX")),
}

# RFC 4880's number for SHA-256, which rpm records its file digests by.
SHA256 = 8

# A requirement that rpm adds for its own features (rpmlib()), or for a
# scriptlet's interpreter, which the scriptlets' comparison reads.
NOT_THE_PROGRAMS = rpm.RPMSENSE_RPMLIB | rpm.RPMSENSE_INTERP


def read_header(path):
    """The rpm's header; raises rpm.error when it cannot be read, or its
    digests do not match."""
    # rpm's library would say why on standard error, outside any report
    # line; rpmlint, run first, says it in the report.
    rpm.setVerbosity(rpm.RPMLOG_CRIT)
    with open(path, "rb") as file:
        return rpm.TransactionSet().hdrFromFdno(file.fileno())


def read_build_file(path, arch):
    """What rpm's own parser makes of the commit's build file for the rpm
    of arch: each tag of BUILD_FILE_TAGS, its Requires, and the payload's
    compressor and level, as "compressor level"."""
    rpm.setVerbosity(rpm.RPMLOG_CRIT)
    rpm.addMacro("_target_cpu", arch)
    try:
        header = rpm.TransactionSet().parseSpec(path).packages[0].header
        io = rpm.expandMacro("%{?_binary_payload}")
    finally:
        rpm.delMacro("_target_cpu")
    said = {tag: header[getattr(rpm, f"RPMTAG_{tag}")] for tags in BUILD_FILE_TAGS.values()
            for tag in tags}
    said["requires"] = frozenset(requirements(header))
    said["file flags"] = types.MappingProxyType(file_flags(path))
    made = re.fullmatch(r"w(\d*)\.(\w+)", io)
    said["payload"] = made and f"{PAYLOAD_IO.get(made.group(2), made.group(2))} {made.group(1)}"
    return said


# What a directive of the build file's %files marks a file as.
FILE_DIRECTIVES = {"%license": rpm.RPMFILE_LICENSE, "%doc": rpm.RPMFILE_DOC,
                   "%config": rpm.RPMFILE_CONFIG, "%ghost": rpm.RPMFILE_GHOST}


def file_flags(path):
    """What each file of the build file's %files is marked as (RPMFILE_
    flags), by its path without the leading /: its directives, and
    documentation where rpm marks a file as such by where it lies (its
    __docdir_path)."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    listed = re.search(r"(?ms)^%files\s*$(.*?)^%(?!dir|license|doc|config|ghost|attr|caps)\w",
                       text + "\n%end")
    documents = [d.rstrip("/") + "/" for d in rpm.expandMacro("%{__docdir_path}").split(":") if d]
    flags = {}
    for line in listed.group(1).splitlines():
        words = re.sub(r"%\w+\([^)]*\)", lambda m: m.group(0).split("(")[0], line).split()
        if not words:
            continue
        name = words[-1].removeprefix("/")
        flags[name] = 0
        for word in words[:-1]:
            flags[name] |= FILE_DIRECTIVES.get(word, 0)
        if "%dir" not in words and any(("/" + name).startswith(d) for d in documents):
            flags[name] |= rpm.RPMFILE_DOC
    return flags


# rpm's names for its payload's compressors, in its macros and in the
# header.
PAYLOAD_IO = {"gzdio": "gzip", "xzdio": "xz", "lzdio": "lzma", "bzdio": "bzip2",
              "zstdio": "zstd", "ufdio": "none"}


def requirements(header):
    """The requirements of a header that are neither rpm's own features
    nor a scriptlet's interpreter."""
    return [nevr for nevr, flags in zip(header[rpm.RPMTAG_REQUIRENEVRS],
                                        header[rpm.RPMTAG_REQUIREFLAGS])
            if not flags & NOT_THE_PROGRAMS]


def shown(value):
    if value in (None, [], b"", ""):
        return "nothing"
    if isinstance(value, list):
        return ", ".join(str(v) for v in value)
    return repr(value) if isinstance(value, (str, bytes)) else str(value)


def check_header(context, report, header):
    """Each tag of BUILD_FILE_TAGS, and the payload's compression, what the
    commit's build file says."""
    said = context.rpm_build_file
    for failure, tags in BUILD_FILE_TAGS.items():
        wrong = [f"{tag} is {shown(header[getattr(rpm, f'RPMTAG_{tag}')])}, where it says "
                 f"{shown(said[tag])}" for tag in tags
                 if header[getattr(rpm, f"RPMTAG_{tag}")] != said[tag]]
        if wrong:
            report.fail(failure, "its header is not what the commit's build file says: "
                        + "; ".join(wrong))
    payload = f"{header[rpm.RPMTAG_PAYLOADCOMPRESSOR]} {header[rpm.RPMTAG_PAYLOADFLAGS]}"
    if payload != said["payload"] or header[rpm.RPMTAG_PAYLOADFORMAT] != "cpio":
        report.fail("compression", f"its payload is {header[rpm.RPMTAG_PAYLOADFORMAT]} "
                    f"compressed as {payload}, where the commit's build file makes cpio "
                    f"compressed as {said['payload']}")


def check(context, artifact, report):
    program_name = context.program_row("rpm").path
    target = artifact.target
    path = context.artifact_path(artifact.name)
    try:
        said = findings.rpmlint(context.tree, path)
    except findings.Unreadable as error:
        report.fail("rpmlint", f"rpmlint cannot read it: {error}")
    else:
        wrong = findings.unaccepted(context.accepted, "rpmlint", said, lambda where: True)
        if wrong:
            report.fail("rpmlint", f"rpmlint says what tools/accepted.txt does not accept: "
                        f"{'; '.join(wrong)}")
    try:
        header = read_header(path)
    except rpm.error as error:
        report.fail("unpack", f"cannot be read as an rpm: {error}")
        return None
    built = header[rpm.RPMTAG_BUILDTIME]
    if built != context.commit.epoch:
        report.fail("times", f"its build time is {built or 'missing'}, not the commit's time, "
                    f"{context.commit.epoch}")
    found = " ".join(str(header[tag]) for tag in (rpm.RPMTAG_NAME, rpm.RPMTAG_VERSION,
                                                  rpm.RPMTAG_RELEASE, rpm.RPMTAG_ARCH))
    wanted = f"record-demo {context.commit.version} 1 {tables.rpm_arch(target)}"
    if found != wanted:
        report.fail("header", f"is '{found}', not '{wanted}'")
    check_header(context, report, header)
    check_policy(context, report, header)
    claims.check_description(context, report, header[rpm.RPMTAG_SUMMARY] or "",
                             header[rpm.RPMTAG_DESCRIPTION] or "")
    listed = {}
    for file in rpm.files(header):
        # An rpm records owners by name alone.
        number = 0 if (file.user, file.group) == ("root", "root") else -1
        listed[file.name.removeprefix("/")] = entries.Entry(
            file.mode & 0o7777, file.user, file.group, number, number, file.mtime)
    entries.check_entries(context, report, listed, entries.wanted_entries(context, "rpm"))
    entries.check_installed_paths(context, report, listed)

    # Installed as rpm installs it, scriptlets and all, in a scratch root
    # and a sandbox where nothing else can be written: a scriptlet that the
    # reading above let through would run, where it is seen.
    root = context.scratch_directory("rpm-root")
    installed = run(["rpm", "--root", root, "--initdb"])
    if installed.returncode == 0:
        installed = rpm_in(context, root, ["--nodeps", "-i", path])
    if installed.returncode:
        report.fail("install", f"rpm -i into a scratch root fails: "
                    f"{short(installed.stdout + installed.stderr)}")
        return None

    def read(inside):
        try:
            with open(os.path.join(root, inside), "rb") as file:
                return file.read()
        except OSError:
            return None

    entries.check_contents(context, report, "rpm", read)
    licenses.check_files(context, report, {name: read(name) for name in listed
                                           if not name.endswith("/") and read(name) is not None})
    check_files(report, header, read, context.rpm_build_file["file flags"])
    check_upgrade(context, report, path, header)
    program = os.path.join(root, program_name)
    # Only what the program needs, whatever the build file asks for: the
    # policy's rule.
    requires = set(requirements(header))
    needed = wanted_requires(program)
    if requires != needed:
        report.fail("requires", f"Requires are not what the program needs: asks for "
                    f"{' '.join(sorted(requires - needed)) or 'nothing more'}, "
                    f"lacks {' '.join(sorted(needed - requires)) or 'nothing'}")
    programs.check_program(context, report, target, False, program, program_name)
    return "installed into a scratch root, its program prints the report"


# The tags that hold a scriptlet or a trigger, which the policy's
# maintainer-scripts rule forbids (its rpm-tags rule reads the rest).
SCRIPT_TAGS = re.compile(r"(PREIN|POSTIN|PREUN|POSTUN|PRETRANS|POSTTRANS|VERIFYSCRIPT|"
                         r"TRIGGER|FILETRIGGER|TRANSFILETRIGGER).*")


def check_policy(context, report, header):
    """The rpm's header holds only the tags that the policy allows, no
    scriptlet or trigger, and provides only its own name."""
    present = [rpm.tagnames.get(tag, str(tag)) for tag in header.keys()]
    scripts = sorted(tag for tag in present if SCRIPT_TAGS.fullmatch(tag))
    if scripts:
        report.fail("maintainer-scripts", f"has scriptlets or triggers: {', '.join(scripts)}")
    allowed = context.policy["rpm-tags"].words("Tags")
    others = sorted(tag for tag in present if tag not in allowed and tag not in scripts)
    if others:
        report.fail("rpm-tags", f"its header has tags that the policy does not allow: "
                    f"{', '.join(others)}")
    own = f"{header[rpm.RPMTAG_VERSION]}-{header[rpm.RPMTAG_RELEASE]}"
    if header[rpm.RPMTAG_EPOCH] is not None:
        own = f"{header[rpm.RPMTAG_EPOCH]}:{own}"
    name = header[rpm.RPMTAG_NAME]
    arch = header[rpm.RPMTAG_ARCH].replace("_", "-")
    wanted = {f"{name} = {own}", f"{name}({arch}) = {own}"}
    provided = set(header[rpm.RPMTAG_PROVIDENEVRS])
    if provided != wanted:
        report.fail("rpm-tags", f"provides {', '.join(sorted(provided - wanted)) or 'nothing'} "
                    f"beyond its own name, and lacks {', '.join(sorted(wanted - provided)) or 'nothing'}")


def check_files(report, header, read, flags):
    """Each file's digest, as the header records it, that of the file that
    the payload installs, by the algorithm that rpm writes (SHA-256), and no
    file given capabilities."""
    algorithm = header[rpm.RPMTAG_FILEDIGESTALGO]
    if algorithm != SHA256:
        report.fail("digests", f"its files' digests are of algorithm {algorithm}, not SHA-256 "
                    f"({SHA256})")
        return
    wrong, capable, marked = [], [], []
    for file in rpm.files(header):
        inside = file.name.removeprefix("/")
        if file.fflags != flags.get(inside):
            marked.append(f"{inside} {file.fflags:#x} where the build file says "
                          f"{flags.get(inside, 0):#x}")
        if not stat.S_ISDIR(file.mode):
            data = read(inside)
            if data is None or file.digest != hashlib.sha256(data).hexdigest():
                wrong.append(f"{inside} ({file.digest or 'none'})")
        if file.caps:
            capable.append(f"{inside} {file.caps}")
    if wrong:
        report.fail("digests", f"its header's digests are not those of the files it installs: "
                    f"{', '.join(wrong)}")
    if capable:
        report.fail("capabilities", f"gives files capabilities: {', '.join(capable)}")
    if marked:
        report.fail("file-flags", f"marks its files otherwise than its build file (as "
                    f"documentation, license, configuration, ...): {', '.join(marked)}")


def check_upgrade(context, report, path, header):
    """In a scratch root of its own, the last release's rpm installed and
    this one over it with rpm -U: then this one alone is installed, and
    rpm -V finds its files as its header says."""
    try:
        last = context.last_packages.result()
    except install.Failed as failure:
        report.fail("upgrade", str(failure))
        return
    arch = header[rpm.RPMTAG_ARCH]
    old = last and next((os.path.join(last, n) for n in sorted(os.listdir(last))
                         if n.startswith("record-demo-") and n.endswith(f".{arch}.rpm")), None)
    if not old:
        return
    was = read_header(old)
    label = [(h[rpm.RPMTAG_EPOCH], h[rpm.RPMTAG_VERSION], h[rpm.RPMTAG_RELEASE])
             for h in (was, header)]
    order = rpm.labelCompare(*[tuple(None if v is None else str(v) for v in l) for l in label])
    if order > 0:
        report.fail("upgrade", f"{header[rpm.RPMTAG_NEVR]} is older than the last release's "
                    f"{was[rpm.RPMTAG_NEVR]}")
        return
    root = context.scratch_directory("rpm-upgrade")
    again = ["--replacepkgs"] if order == 0 else []
    for command in (["--initdb"], ["--nodeps", "-i", old], ["--nodeps", "-U", *again, path]):
        done = rpm_in(context, root, command, os.path.dirname(old))
        if done.returncode:
            report.fail("upgrade", f"rpm {' '.join(os.path.basename(c) for c in command)} "
                        f"fails in a scratch root: {short(done.stdout + done.stderr)}")
            return
    found = run(["rpm", "--root", root, "-q", "--qf", "%{NEVRA}\n", "record-demo"]).stdout.split()
    verified = run(["rpm", "--root", root, "-V", "--nodeps", "record-demo"])
    if found != [header[rpm.RPMTAG_NEVRA]] or verified.returncode:
        report.fail("upgrade", f"after rpm -U over {was[rpm.RPMTAG_NEVRA]}, rpm -q says "
                    f"{' '.join(found) or 'nothing'} and rpm -V "
                    f"{short(verified.stdout) or 'nothing'}")
    else:
        report.hold(f"rpm -U {'reinstalls it over' if order == 0 else 'upgrades'} the last "
                    f"release's {was[rpm.RPMTAG_NEVRA]}")


def rpm_in(context, root, arguments, *readable):
    """rpm --root root with arguments, as root, in a sandbox where only
    root can be written: any scriptlet runs chrooted there, and what it
    does lands there."""
    return sandbox.run(["rpm", "--root", root, *arguments],
                       readable=[context.scratch, context.directory, *readable], writable=[root],
                       as_root=True, env=dict(os.environ), capture_output=True, text=True)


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
