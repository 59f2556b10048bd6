# SPDX-License-Identifier: MIT
"""What an executable's headers record, read with pyelftools and pefile
(and a WebAssembly module's sections and a COFF object's symbols, read
here): what it is built for, how it is linked and which protections it
shows.

This is the one reader of protections: the build's hardening test
(tools/hardening-check) and the release check both ask it.  What each
format offers is written in cmake/protections.txt, and there is one check
here for each protection offered there, and no other: offered() refuses
the table when the two differ."""

import io
import os
import re
import struct
from dataclasses import dataclass

import pefile
from elftools.common.exceptions import ELFError
from elftools.elf.constants import P_FLAGS, SH_FLAGS
from elftools.elf.dynamic import DynamicSegment
from elftools.elf.elffile import ELFFile
from elftools.elf.enums import ENUM_NOTE_GNU_PROPERTY_TYPE
from elftools.elf.gnuversions import GNUVerNeedSection
from elftools.elf.segments import InterpSegment

from . import tables
from .webassembly import WASI_PREVIEW1, WASI_PREVIEW1_MODULE, WASM_CODE

DF_BIND_NOW = 0x8
DF_1_NOW = 0x1
DF_1_PIE = 0x08000000


@dataclass
class Elf:
    """The facts of one ELF file."""

    kind: dict            # what it is built for: class, byte order, machine, ...
    type: str             # ET_EXEC or ET_DYN
    segments: list        # (type, flags) of each program header
    needed: list          # DT_NEEDED
    dynamic_tags: dict    # tag name: value, for the tags that say how it binds
    undefined: set        # the names of the dynamic symbols it takes from elsewhere
    version_needs: dict   # library: [version names it asks of it]
    gnu_hash: bool
    control_flow_marks: bool  # x86's IBT and SHSTK, or ARM's BTI
    loader: str           # the path that PT_INTERP asks for, or None
    search_paths: dict    # DT_RUNPATH and DT_RPATH, by tag name, where it has them
    symbol_table: bool    # whether it keeps .symtab, which strip takes out
    load_alignments: tuple = ()  # the alignment of each loaded segment (PT_LOAD)

    @property
    def interpreter(self):
        return any(kind == "PT_INTERP" for kind, _ in self.segments)

    @property
    def static(self):
        """Linked fully static: it asks for no loader and names no shared
        library.  Having a dynamic section does not tell: a static PIE has
        one, for its own relocations."""
        return not self.interpreter and not self.needed

    @property
    def bits(self):
        return self.kind["class"]


def read_elf(path):
    """The facts of an ELF file, or None when it is not one."""
    try:
        with open(path, "rb") as file:
            elf = ELFFile(file)
            header = elf.header
            kind = {
                "class": elf.elfclass,
                "byte order": "little-endian" if elf.little_endian else "big-endian",
                "machine": header.e_machine,
                "flags": hex(header.e_flags),
                "ELF ABI": header.e_ident.EI_OSABI,
                "ABI version": header.e_ident.EI_ABIVERSION,
            }
            segments = [(s.header.p_type, s.header.p_flags) for s in elf.iter_segments()]
            needed, tags, search_paths, loader = [], {}, {}, None
            for segment in elf.iter_segments():
                if isinstance(segment, InterpSegment):
                    loader = segment.get_interp_name()
                if isinstance(segment, DynamicSegment):
                    for tag in segment.iter_tags():
                        if tag.entry.d_tag == "DT_NEEDED":
                            needed.append(tag.needed)
                        elif tag.entry.d_tag in ("DT_FLAGS", "DT_FLAGS_1", "DT_BIND_NOW"):
                            tags[tag.entry.d_tag] = tag.entry.d_val
                        elif tag.entry.d_tag == "DT_RUNPATH":
                            search_paths["RUNPATH"] = tag.runpath
                        elif tag.entry.d_tag == "DT_RPATH":
                            search_paths["RPATH"] = tag.rpath
            undefined = set()
            symbols = elf.get_section_by_name(".dynsym")
            if symbols is not None:
                undefined = {s.name for s in symbols.iter_symbols()
                             if s.entry.st_shndx == "SHN_UNDEF" and s.name}
            needs = {}
            for section in elf.iter_sections():
                if isinstance(section, GNUVerNeedSection):
                    for verneed, auxiliaries in section.iter_versions():
                        needs[verneed.name] = [a.name for a in auxiliaries]
            gnu_hash = elf.get_section_by_name(".gnu.hash") is not None
            alignments = tuple(s.header.p_align for s in elf.iter_segments()
                               if s.header.p_type == "PT_LOAD")
            return Elf(kind, header.e_type, segments, needed, tags, undefined, needs, gnu_hash,
                       control_flow_marks(elf), loader, search_paths,
                       elf.get_section_by_name(".symtab") is not None, alignments)
    except (ELFError, OSError, ValueError):
        return None


# The GNU properties that mark a program for control-flow protection, by
# the machine they belong to (the numbers from 0xc0000000 on are each
# processor's own), with the bits that must all be set: x86's IBT and
# shadow stack, ARM's BTI.
CONTROL_FLOW_PROPERTIES = {
    "EM_X86_64": (ENUM_NOTE_GNU_PROPERTY_TYPE["GNU_PROPERTY_X86_FEATURE_1_AND"], 0x3),
    "EM_386": (ENUM_NOTE_GNU_PROPERTY_TYPE["GNU_PROPERTY_X86_FEATURE_1_AND"], 0x3),
    "EM_AARCH64": (0xc0000000, 0x1),  # GNU_PROPERTY_AARCH64_FEATURE_1_AND, BTI
}


def control_flow_marks(elf):
    """Whether the program's GNU property note marks it for IBT and a
    shadow stack (x86) or for BTI (ARM).  pyelftools names only some
    property types and decodes only their values: the others come as a
    number and bytes."""
    wanted = CONTROL_FLOW_PROPERTIES.get(elf.header.e_machine)
    if wanted is None:
        return False
    order = "little" if elf.little_endian else "big"
    properties = []
    for segment in elf.iter_segments():
        if segment.header.p_type != "PT_NOTE":
            continue
        try:
            properties += [prop for note in segment.iter_notes()
                           if note["n_type"] == "NT_GNU_PROPERTY_TYPE_0" for prop in note["n_desc"]]
        except (ELFError, ValueError):
            continue
    for prop in properties:
        number, data = prop["pr_type"], prop["pr_data"]
        if isinstance(number, str):
            number = ENUM_NOTE_GNU_PROPERTY_TYPE.get(number)
        if isinstance(data, bytes):
            data = int.from_bytes(data[:4], order)
        if isinstance(data, int) and (number, data & wanted[1]) == wanted:
            return True
    return False


def newest_glibc(elf):
    """The newest GLIBC_ symbol version that a program asks for, or
    None."""
    versions = [v[6:] for names in elf.version_needs.values() for v in names
                if re.fullmatch(r"GLIBC_[0-9.]+", v)]
    return max(versions, key=lambda v: tuple(int(p) for p in v.split("."))) if versions else None


@dataclass
class Pe:
    """The facts of one PE file."""

    kind: dict
    characteristics: int
    dlls: list
    strings: dict   # the version resource's strings
    writable_code: list  # the sections both writable and executable
    fixed_versions: dict  # the version resource's numbers
    relocations: int     # the size of its base relocation directory
    subsystem: str       # IMAGE_SUBSYSTEM_WINDOWS_CUI for a console program

    @property
    def bits(self):
        return 64 if self.kind["format"] == "PE32+" else 32


def read_pe(path):
    try:
        pe = pefile.PE(path)
    except (pefile.PEFormatError, OSError):
        return None
    kind = {"machine": pefile.MACHINE_TYPE.get(pe.FILE_HEADER.Machine, hex(pe.FILE_HEADER.Machine)),
            "format": "PE32+" if pe.OPTIONAL_HEADER.Magic == 0x20B else "PE32"}
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    dlls = [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    writable_code = [section.Name.rstrip(b"\0").decode(errors="replace")
                     for section in pe.sections
                     if section.Characteristics & 0x20000000 and section.Characteristics & 0x80000000]
    fixed = {}
    for info in getattr(pe, "VS_FIXEDFILEINFO", [])[:1]:
        for field, high, low in (("file version number", info.FileVersionMS, info.FileVersionLS),
                                 ("product version number", info.ProductVersionMS,
                                  info.ProductVersionLS)):
            fixed[field] = f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    return Pe(kind, pe.OPTIONAL_HEADER.DllCharacteristics, dlls, strings, writable_code, fixed,
              relocations.Size if relocations.VirtualAddress else 0,
              pefile.SUBSYSTEM_TYPE.get(subsystem, str(subsystem)))


SYSTEM_DLLS = re.compile(r"(KERNEL32|ADVAPI32|msvcrt|ucrtbase)\.dll|api-ms-win-.*", re.IGNORECASE)


def foreign_imports(wasm):
    """What a module imports that is not a function of WASI preview 1, as
    MODULE.NAME (KIND)."""
    return [f"{where}.{name} ({kind})" for where, name, kind in wasm.imports
            if where != WASI_PREVIEW1_MODULE or kind != "function" or name not in WASI_PREVIEW1]


class NotObject(ValueError):
    """A file that the build should have made is missing or not an object
    file; the message says which."""


@dataclass(frozen=True)
class Built:
    """What a build makes beside its program, from which the hardening test
    reads what the program itself cannot show.

    calls: the functions that the program's own object files call from
    elsewhere; the compiler's protections (canary, fortify) are read off
    them, because a static program carries the C library's own
    stack-protector and printf code, and a MinGW one its run time's,
    whatever the program was compiled with.
    large_frame: the code of one function whose frame is larger than a
    page (the program has none), built with the hardening flags and built
    with them and -fno-stack-clash-protection, or None where it was not
    built: the probes are what tells the two apart."""

    calls: frozenset
    large_frame: tuple = None


def read_built(objects, large_frame=None):
    """What the build made beside the program: objects, the paths of its
    own object files; large_frame, the paths of the probed and the
    unprobed function, or None.  Raises NotObject."""
    if not objects:
        raise NotObject("no object files given")
    calls = set()
    for path in objects:
        calls |= _object(path)[0]
    code = None
    if large_frame is not None:
        code = tuple(_object(path)[1] for path in large_frame)
        if None in code:
            raise NotObject(f"the stack-clash probes are looked for in ELF objects only, not "
                            f"{' '.join(large_frame)}")
    return Built(frozenset(calls), code)


def _object(path):
    """The functions that an object file calls from elsewhere, and its
    code (None for COFF, whose code nothing compares)."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise NotObject(f"no such object file: {path} ({error.strerror})") from error
    if data[:4] == b"\x7fELF":
        return _elf_object(path, data)
    return _coff_object(path, data)


def _elf_object(path, data):
    try:
        elf = ELFFile(io.BytesIO(data))
        if elf.header.e_type != "ET_REL":
            raise NotObject(f"{path} is not an object file ({elf.header.e_type})")
        symbols = elf.get_section_by_name(".symtab")
        calls = set() if symbols is None else \
            {s.name for s in symbols.iter_symbols() if s.entry.st_shndx == "SHN_UNDEF" and s.name}
        code = b"".join(section.data() for section in elf.iter_sections()
                        if section.header.sh_flags & SH_FLAGS.SHF_EXECINSTR)
    except NotObject:
        raise
    except (ELFError, ValueError) as error:
        raise NotObject(f"{path} cannot be read as an ELF object: {error}") from error
    return calls, code


# A COFF object's header, and each entry of its symbol table.
COFF_HEADER = struct.Struct("<HHIIIHH")
COFF_SYMBOL = struct.Struct("<8sIhHBB")
IMAGE_FILE_MACHINE_I386 = 0x14C
# i386, x86-64, ARM Thumb-2 and ARM64: what MinGW compiles for.
COFF_MACHINES = {IMAGE_FILE_MACHINE_I386, 0x8664, 0x1C4, 0xAA64}
IMAGE_SYM_CLASS_EXTERNAL = 2


def _coff_object(path, data):
    """What a COFF object, as MinGW writes them, calls from elsewhere: the
    external symbols of no section.  On 32-bit x86 a C name carries a
    leading underscore, which is taken off.  pefile reads images, not
    objects, so this is read here."""
    try:
        machine, sections, _, table, count, optional, _ = COFF_HEADER.unpack_from(data)
        if machine == 0 and sections == 0xFFFF:
            raise NotObject(f"{path} is a big COFF object (-mbig-obj), which is not read here")
        if machine not in COFF_MACHINES:
            raise NotObject(f"{path} is neither an ELF nor a COFF object file")
        if optional:
            raise NotObject(f"{path} is an image, not an object file")
        strings = table + count * COFF_SYMBOL.size
        calls, index = set(), 0
        while index < count:
            name, value, section, _, storage, auxiliary = \
                COFF_SYMBOL.unpack_from(data, table + index * COFF_SYMBOL.size)
            index += 1 + auxiliary
            if section != 0 or value != 0 or storage != IMAGE_SYM_CLASS_EXTERNAL:
                continue
            if name[:4] == b"\0\0\0\0":
                start = strings + int.from_bytes(name[4:], "little")
                name = data[start:data.index(b"\0", start)]
            name = name.rstrip(b"\0").decode("ascii")
            if machine == IMAGE_FILE_MACHINE_I386:
                name = name.removeprefix("_")
            calls.add(name)
    except NotObject:
        raise
    except (struct.error, ValueError) as error:
        raise NotObject(f"{path} cannot be read as a COFF object: {error}") from error
    return calls, None


# The checks, one per protection that a format offers: each is given what
# is known of the program (a Subject) and returns None where the
# protection holds, why it does not, or ("unreadable", why) where nothing
# known of the program tells.
CHECKS = {"elf": {}, "pe": {}, "wasm": {}}

# The formats that cmake/protections.txt lists offers for, and whose
# checks read each.
FORMATS = {"elf-dynamic": "elf", "elf-static": "elf", "pe": "pe", "wasm": "wasm"}


@dataclass(frozen=True)
class Subject:
    """What a check is given: the program's facts (Elf, Pe or Wasm); for
    ELF the names of the libraries that count as the C library, as the
    build's expectations give them; and what the build made beside it, or
    None where only the program is at hand (the release check)."""

    program: object
    c_library: tuple = ()
    built: Built = None


def _check(family, name):
    def register(function):
        CHECKS[family][name] = function
        return function
    return register


def _results(family, subject):
    return {name: check(subject) for name, check in CHECKS[family].items()}


def elf_protections(elf, c_library, built=None):
    """How each protection that an ELF program can show fares: name to
    None (holds), a reason it does not, or ("unreadable", why)."""
    return _results("elf", Subject(elf, tuple(c_library), built))


def pe_protections(pe, built=None):
    """How each protection that a PE program can show fares, as for ELF."""
    return _results("pe", Subject(pe, (), built))


def wasm_protections(wasm):
    """How each protection that a module can show fares, as for ELF."""
    return _results("wasm", Subject(wasm))


@_check("elf", "pie")
def _pie(subject):
    elf = subject.program
    if elf.type != "ET_DYN":
        return "not position-independent (ELF type is not DYN)"
    if not elf.dynamic_tags.get("DT_FLAGS_1", 0) & DF_1_PIE:
        return "not marked as a PIE (no PIE in FLAGS_1)"
    return None


@_check("elf", "relro")
def _relro(subject):
    if "PT_GNU_RELRO" in [kind for kind, _ in subject.program.segments]:
        return None
    return "no read-only relocations (no GNU_RELRO segment)"


@_check("elf", "now")
def _now(subject):
    elf = subject.program
    tags = elf.dynamic_tags
    if "DT_BIND_NOW" in tags or tags.get("DT_FLAGS", 0) & DF_BIND_NOW or \
            tags.get("DT_FLAGS_1", 0) & DF_1_NOW:
        return None
    # A static executable at a fixed address has nothing to bind at all.
    if "PT_DYNAMIC" not in [kind for kind, _ in elf.segments]:
        return None
    return "symbols are bound lazily (no BIND_NOW), so RELRO is partial"


@_check("elf", "noexecstack")
def _noexecstack(subject):
    stacks = [flags for kind, flags in subject.program.segments if kind == "PT_GNU_STACK"]
    if not stacks:
        return "no GNU_STACK segment, so the stack may be executable"
    return "the stack is executable" if stacks[0] & P_FLAGS.PF_X else None


STATIC_CODE = ("unreadable", "a stripped static program carries the C library's own code, "
               "which has it whatever the program was compiled with")


def _elf_calls(subject):
    """The functions that the program's own code calls from elsewhere: off
    its object files where the build gave them, else off the program's
    dynamic symbols; None for a static program without them."""
    if subject.built is not None:
        return subject.built.calls
    return None if subject.program.static else subject.program.undefined


def _canary(calls):
    # i386 position-independent code calls __stack_chk_fail_local, which
    # calls __stack_chk_fail.
    if calls & {"__stack_chk_fail", "__stack_chk_fail_local"}:
        return None
    return "not compiled with a stack protector (calls no __stack_chk_fail)"


@_check("elf", "canary")
def _elf_canary(subject):
    calls = _elf_calls(subject)
    return STATIC_CODE if calls is None else _canary(calls)


@_check("elf", "fortify")
def _fortify(subject):
    calls = _elf_calls(subject)
    if calls is None:
        return STATIC_CODE
    unchecked = calls & {"printf", "fprintf", "vprintf"}
    if "__printf_chk" not in calls:
        return "printf is not fortified (calls no __printf_chk)"
    if unchecked:
        return f"unchecked calls remain: {', '.join(sorted(unchecked))}"
    return None


@_check("elf", "stack-clash")
def _stack_clash(subject):
    if subject.built is None:
        return ("unreadable", "the program has no frame as large as a page, so nothing in it "
                "is probed; the build's hardening test looks for the probes in a function "
                "of its own")
    if subject.built.large_frame is None:
        return "the function with a frame larger than a page was not built, so the " \
            "stack-clash probes cannot be looked for"
    probed, unprobed = subject.built.large_frame
    if probed == unprobed:
        return "no stack-clash probes: a frame larger than a page is built the same with " \
            "-fstack-clash-protection as without"
    return None


@_check("elf", "cfi")
def _cfi(subject):
    if subject.program.control_flow_marks:
        return None
    return "carries no control-flow marks (no IBT and SHSTK, or BTI, property)"


@_check("elf", "w-xor-x")
def _elf_w_xor_x(subject):
    wx = [f"{index}" for index, (kind, flags) in enumerate(subject.program.segments)
          if kind == "PT_LOAD" and flags & P_FLAGS.PF_W and flags & P_FLAGS.PF_X]
    if not wx:
        return None
    return f"loaded segments both writable and executable: program headers {', '.join(wx)}"


@_check("elf", "static")
def _static(subject):
    elf = subject.program
    problems = []
    if elf.needed:
        problems.append(f"needs shared libraries: {' '.join(elf.needed)}")
    if elf.interpreter:
        problems.append("asks for a dynamic loader")
    return "; ".join(problems) or None


@_check("elf", "libc-only")
def _libc_only(subject):
    needed, c_library = subject.program.needed, subject.c_library
    others = [name for name in needed if name not in c_library]
    if not c_library:
        return "the build does not say which libraries are the C library"
    if others:
        return f"needs libraries besides the C library ({' '.join(c_library)}): " \
            f"{' '.join(others)}"
    if not any(name.startswith("libc.") for name in needed):
        return f"does not name the C library: {' '.join(needed) or 'nothing'}"
    return None


# The protections that are a bit of a PE program's DllCharacteristics,
# with what a program lacks without it.
PE_CHARACTERISTICS = {
    "dynamicbase": (0x40, "no ASLR (DYNAMIC_BASE is not set)"),
    "high-entropy-va": (0x20, "ASLR without high entropy (HIGH_ENTROPY_VA is not set)"),
    "nxcompat": (0x100, "no DEP (NX_COMPAT is not set)"),
}


def _characteristic(bit, lacking):
    def check(subject):
        return None if subject.program.characteristics & bit else lacking
    return check


for _name, (_bit, _lacking) in PE_CHARACTERISTICS.items():
    if _name != "dynamicbase":
        _check("pe", _name)(_characteristic(_bit, _lacking))


@_check("pe", "dynamicbase")
def _dynamicbase(subject):
    # Windows moves a program only with its base relocations: one that
    # claims DYNAMIC_BASE without them (strip, or ld's
    # --disable-reloc-section) is loaded where it was linked, or not at
    # all.
    bit, lacking = PE_CHARACTERISTICS["dynamicbase"]
    if not subject.program.characteristics & bit:
        return lacking
    if not subject.program.relocations:
        return "DYNAMIC_BASE is set, but its base relocations are gone, so it cannot be moved"
    return None


@_check("pe", "canary")
def _pe_canary(subject):
    if subject.built is None:
        return ("unreadable", "a stripped program has no symbols, and its statically linked "
                "run time brings its own stack-protector code")
    return _canary(subject.built.calls)


@_check("pe", "system-dlls-only")
def _system_dlls_only(subject):
    others = [dll for dll in subject.program.dlls if not SYSTEM_DLLS.fullmatch(dll)]
    return None if not others else f"needs a DLL that Windows does not ship: {' '.join(others)}"


@_check("pe", "w-xor-x")
def _pe_w_xor_x(subject):
    if not subject.program.writable_code:
        return None
    return f"sections both writable and executable: {' '.join(subject.program.writable_code)}"


@_check("wasm", "w-xor-x")
def _wasm_w_xor_x(subject):
    module = subject.program
    if WASM_CODE not in module.sections:
        return "has no code section"
    shared = [f"{where}.{name} ({kind})" for where, name, kind in module.imports
              if kind in ("memory", "table")]
    if shared:
        return f"imports memory or a table that its host can write: {' '.join(shared)}"
    return None


@_check("wasm", "wasi-only")
def _wasi_only(subject):
    foreign = foreign_imports(subject.program)
    return None if not foreign else f"imports more than WASI's functions: {' '.join(foreign)}"


def offered(format, root=tables.ROOT):
    """The protections that a program of the format offers (elf-dynamic,
    elf-static, pe or wasm), in the order of cmake/protections.txt's
    offers rows: whatever a build's expectations say, a build must name
    each as a must or leave it out with a reason."""
    return offers(root)[format]


def offers(root=tables.ROOT):
    """What each format offers, by format.  Refuses the table when a
    protection is offered that no check reads, or a check reads one that
    no format offers."""
    path = os.path.join(root, "cmake", "protections.txt")
    found = {name: [] for name in FORMATS}
    for number, fields in tables.rows(path):
        if fields[0] != "offers":
            continue
        if len(fields) != 3:
            raise SystemExit(f"{path}:{number}: not three fields "
                             "(offers | FORMATS | PROTECTIONS)")
        for name in fields[1].split():
            if name not in FORMATS:
                raise SystemExit(f"{path}:{number}: no such format: {name} (the formats are "
                                 f"{' '.join(FORMATS)})")
            found[name] += [p for p in fields[2].split() if p not in found[name]]
    for family, checks in CHECKS.items():
        offered_here = {p for name, read_by in FORMATS.items() if read_by == family
                        for p in found[name]}
        unchecked = [p for p in sorted(offered_here) if p not in checks]
        if unchecked:
            raise SystemExit(f"{path}: {family} programs offer {' '.join(unchecked)}, which "
                             "no check reads (tools/record_demo/binaries.py)")
        unoffered = [p for p in checks if p not in offered_here]
        if unoffered:
            raise SystemExit(f"{path}: no {family} program offers {' '.join(unoffered)}, "
                             "which tools/record_demo/binaries.py has a check for")
    return {name: tuple(protections) for name, protections in found.items()}
