# SPDX-License-Identifier: MIT
"""The record of the tools that a release was made with, after Debian's
.buildinfo: every Debian package that tools/release needs
(packages.release_tools: the packages of tools/packages.txt for building
and releasing, each target's compiler package) and everything they depend
on, each with its exact version and architecture, as dpkg's status says
they are installed.  One commit gives the same bytes only with the same
tools, so the check compares the record with the machine it runs on
before it makes the release again there.

The record is one deb822 paragraph:

    Format: 1.0
    Source: record-demo
    Version: VERSION_NAME
    Build-Architecture: amd64
    Installed-Build-Depends:
     NAME:ARCH (= VERSION),
     ...

its packages in name and architecture order, each once."""

import re
import subprocess
from dataclasses import dataclass

STATUS = "/var/lib/dpkg/status"
FORMAT = "1.0"
SOURCE = "record-demo"
FIELDS = ("Format", "Source", "Version", "Build-Architecture", "Installed-Build-Depends")
ENTRY = re.compile(r"([a-z0-9][a-z0-9+.-]+):([a-z0-9-]+) \(= ([0-9][A-Za-z0-9.+~:-]*)\)")


class Unknown(Exception):
    """What is installed here does not say which package a tool comes from."""


@dataclass(frozen=True, order=True)
class Package:
    name: str
    arch: str
    version: str

    def __str__(self):
        return f"{self.name}:{self.arch} (= {self.version})"


@dataclass(frozen=True)
class Record:
    version: str         # the release's version name
    architecture: str    # the machine's, as dpkg names it
    packages: tuple      # every Package, in order

    def text(self):
        entries = ",\n".join(f" {package}" for package in self.packages)
        return (f"Format: {FORMAT}\nSource: {SOURCE}\nVersion: {self.version}\n"
                f"Build-Architecture: {self.architecture}\n"
                f"Installed-Build-Depends:\n{entries}\n")


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def installed(status=STATUS):
    """Every package that dpkg's status holds as installed, by name: its
    paragraphs, one per architecture."""
    from debian import deb822   # pylint: disable=import-outside-toplevel
    found = {}
    with open(status, encoding="utf-8") as file:
        for paragraph in deb822.Packages.iter_paragraphs(file, use_apt_pkg=False):
            if paragraph.get("Status", "").split()[-1:] == ["installed"]:
                found.setdefault(paragraph["Package"], []).append(paragraph)
    return found


def fits(candidate, arch, qualifier):
    """Whether an installed package can satisfy a dependency of a package
    of architecture arch (its name qualified with :qualifier, or not), by
    the rules of Multi-Arch."""
    own, multi = candidate["Architecture"], candidate.get("Multi-Arch", "no")
    if qualifier not in (None, "any", "native"):
        return own == qualifier
    return own in (arch, "all") or multi == "foreign" or (qualifier == "any" and
                                                          multi == "allowed")


def tools(names, native, status=STATUS):
    """The packages that the named ones (NAME or NAME:ARCH) come from, with
    all that they depend on (Pre-Depends and Depends), as installed here:
    of each dependency's alternatives, the first that an installed package,
    or one that provides it, satisfies.  Raises Unknown where one is not
    installed."""
    packages = installed(status)
    providers = {}
    for paragraphs in packages.values():
        for paragraph in paragraphs:
            for group in paragraph.relations["provides"]:
                for provided in group:
                    providers.setdefault(provided["name"], []).append(paragraph)

    def chosen(name, arch, qualifier):
        for pool in (packages.get(name, []), providers.get(name, [])):
            fitting = sorted((p for p in pool if fits(p, arch, qualifier)),
                             key=lambda p: (p["Architecture"] != arch, p["Package"],
                                            p["Architecture"]))
            if fitting:
                return fitting[0]
        return None

    wanted = []
    for name in names:
        bare, _, qualifier = name.partition(":")
        found = chosen(bare, native, qualifier or None)
        if found is None:
            raise Unknown(f"{name} is not installed as a Debian package here")
        wanted.append(found)
    seen = {}
    while wanted:
        paragraph = wanted.pop()
        key = (paragraph["Package"], paragraph["Architecture"])
        if key in seen:
            continue
        seen[key] = Package(*key, paragraph["Version"])
        arch = native if key[1] == "all" else key[1]
        for relation in ("pre-depends", "depends"):
            for group in paragraph.relations[relation]:
                found = next(filter(None, (chosen(alternative["name"], arch,
                                                  alternative.get("archqual"))
                                           for alternative in group)), None)
                if found is None:
                    raise Unknown(f"{key[0]}:{key[1]} depends on "
                                  f"{' | '.join(a['name'] for a in group)}, which is not "
                                  "installed here")
                wanted.append(found)
    return tuple(sorted(seen.values()))


def here(version, names, status=STATUS):
    """The record that a release of version made here would hold."""
    native = architecture()
    return Record(version, native, tools(names, native, status))


def read(text):
    """The record in text; raises ValueError, saying what is wrong, when
    it is not one."""
    from debian import deb822   # pylint: disable=import-outside-toplevel
    paragraphs = list(deb822.Deb822.iter_paragraphs(text.splitlines(True)))
    if len(paragraphs) != 1:
        raise ValueError(f"it holds {len(paragraphs)} paragraphs, where one belongs")
    fields = paragraphs[0]
    if tuple(fields) != FIELDS:
        raise ValueError(f"its fields are {', '.join(fields) or 'none'}, where "
                         f"{', '.join(FIELDS)} belong, in that order")
    for field, value in (("Format", FORMAT), ("Source", SOURCE)):
        if fields[field] != value:
            raise ValueError(f"its {field} is '{fields[field]}', not '{value}'")
    packages = []
    for entry in fields["Installed-Build-Depends"].replace("\n", " ").split(","):
        found = ENTRY.fullmatch(entry.strip())
        if not found:
            raise ValueError(f"'{entry.strip()}' is not NAME:ARCH (= VERSION)")
        packages.append(Package(*found.groups()))
    if packages != sorted(set(packages)) or len({(p.name, p.arch) for p in packages}) != \
            len(packages):
        raise ValueError("its packages are not each named once, in name and architecture "
                         "order")
    record = Record(fields["Version"], fields["Build-Architecture"], tuple(packages))
    if record.text() != text:
        raise ValueError("it is not laid out as the release writes it (one package a line, "
                         "each line but the last ending in a comma)")
    return record


def differences(recorded, made_here):
    """How the tools of the record differ from those here: each package
    that one of them names at another version, or that only one of them
    names."""
    theirs = {(p.name, p.arch): p.version for p in recorded.packages}
    mine = {(p.name, p.arch): p.version for p in made_here.packages}
    found = []
    if recorded.architecture != made_here.architecture:
        found.append(f"this machine is {made_here.architecture}, the release was made on "
                     f"{recorded.architecture}")
    for key in sorted(set(theirs) | set(mine)):
        name = f"{key[0]}:{key[1]}"
        if key not in mine:
            found.append(f"{name} is not installed here, and the release was made with "
                         f"{theirs[key]}")
        elif key not in theirs:
            found.append(f"{name} {mine[key]} is a tool here, and the release was made "
                         "without it")
        elif theirs[key] != mine[key]:
            found.append(f"{name} is {mine[key]} here, where the release was made with "
                         f"{theirs[key]}")
    return found
