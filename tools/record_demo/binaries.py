# SPDX-License-Identifier: MIT
"""What an executable's headers record, read with pyelftools and pefile
(and a WebAssembly module's sections, read here): what it is built for,
how it is linked and which protections it shows."""

import re
from dataclasses import dataclass

import pefile
from elftools.common.exceptions import ELFError
from elftools.elf.constants import P_FLAGS
from elftools.elf.dynamic import DynamicSegment
from elftools.elf.elffile import ELFFile
from elftools.elf.enums import ENUM_NOTE_GNU_PROPERTY_TYPE
from elftools.elf.gnuversions import GNUVerNeedSection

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

    @property
    def interpreter(self):
        return any(kind == "PT_INTERP" for kind, _ in self.segments)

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
            needed, tags = [], {}
            for segment in elf.iter_segments():
                if isinstance(segment, DynamicSegment):
                    for tag in segment.iter_tags():
                        if tag.entry.d_tag == "DT_NEEDED":
                            needed.append(tag.needed)
                        elif tag.entry.d_tag in ("DT_FLAGS", "DT_FLAGS_1", "DT_BIND_NOW"):
                            tags[tag.entry.d_tag] = tag.entry.d_val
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
            return Elf(kind, header.e_type, segments, needed, tags, undefined, needs, gnu_hash,
                       control_flow_marks(elf))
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


def elf_protections(elf, c_library):
    """How each protection that an ELF program can show fares: name to
    None (holds), a reason it does not, or ("unreadable", why)."""
    static = not elf.interpreter and not elf.needed
    flags_1 = elf.dynamic_tags.get("DT_FLAGS_1", 0)
    result = {}
    if elf.type != "ET_DYN":
        result["pie"] = "not position-independent (ELF type is not DYN)"
    elif not flags_1 & DF_1_PIE:
        result["pie"] = "not marked as a PIE (no PIE in FLAGS_1)"
    else:
        result["pie"] = None
    types = [kind for kind, _ in elf.segments]
    result["relro"] = None if "PT_GNU_RELRO" in types else \
        "no read-only relocations (no GNU_RELRO segment)"
    bound_now = "DT_BIND_NOW" in elf.dynamic_tags or \
        elf.dynamic_tags.get("DT_FLAGS", 0) & DF_BIND_NOW or flags_1 & DF_1_NOW
    # A static executable at a fixed address has nothing to bind at all.
    nothing_to_bind = "PT_DYNAMIC" not in types
    result["now"] = None if bound_now or nothing_to_bind else \
        "symbols are bound lazily (no BIND_NOW), so RELRO is partial"
    stacks = [flags for kind, flags in elf.segments if kind == "PT_GNU_STACK"]
    if not stacks:
        result["noexecstack"] = "no GNU_STACK segment, so the stack may be executable"
    else:
        result["noexecstack"] = "the stack is executable" if stacks[0] & P_FLAGS.PF_X else None
    if static:
        why = ("unreadable", "a stripped static program carries the C library's own code, "
               "which has it whatever the program was compiled with")
        result["canary"] = why
        result["fortify"] = why
    else:
        result["canary"] = None if "__stack_chk_fail" in elf.undefined else \
            "not compiled with a stack protector (takes no __stack_chk_fail)"
        unchecked = elf.undefined & {"printf", "fprintf", "vprintf"}
        if "__printf_chk" not in elf.undefined:
            result["fortify"] = "printf is not fortified (takes no __printf_chk)"
        elif unchecked:
            result["fortify"] = f"unchecked calls remain: {', '.join(sorted(unchecked))}"
        else:
            result["fortify"] = None
    problems = []
    if elf.needed:
        problems.append(f"needs shared libraries: {' '.join(elf.needed)}")
    if elf.interpreter:
        problems.append("asks for a dynamic loader")
    result["static"] = "; ".join(problems) or None
    wx = [f"{index}" for index, (kind, flags) in enumerate(elf.segments)
          if kind == "PT_LOAD" and flags & P_FLAGS.PF_W and flags & P_FLAGS.PF_X]
    result["w-xor-x"] = None if not wx else \
        f"loaded segments both writable and executable: program headers {', '.join(wx)}"
    result["stack-clash"] = ("unreadable", "the program has no frame as large as a page, so "
                             "nothing in it is probed; the build's hardening test looks for "
                             "the probes in a function of its own")
    result["cfi"] = None if elf.control_flow_marks else \
        "carries no control-flow marks (no IBT and SHSTK, or BTI, property)"
    others = [name for name in elf.needed if name not in c_library]
    if not c_library:
        result["libc-only"] = "the build does not say which libraries are the C library"
    elif others:
        result["libc-only"] = f"needs libraries besides the C library ({' '.join(c_library)}): " \
            f"{' '.join(others)}"
    elif not any(name.startswith("libc.") for name in elf.needed):
        result["libc-only"] = f"does not name the C library: {' '.join(elf.needed) or 'nothing'}"
    else:
        result["libc-only"] = None
    return result


@dataclass
class Pe:
    """The facts of one PE file."""

    kind: dict
    characteristics: int
    dlls: list
    strings: dict   # the version resource's strings
    writable_code: list  # the sections both writable and executable
    fixed_versions: dict  # the version resource's numbers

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
    return Pe(kind, pe.OPTIONAL_HEADER.DllCharacteristics, dlls, strings, writable_code, fixed)


SYSTEM_DLLS = re.compile(r"(KERNEL32|ADVAPI32|msvcrt|ucrtbase)\.dll|api-ms-win-.*", re.IGNORECASE)


def pe_protections(pe):
    flags = pe.characteristics
    return {
        "dynamicbase": None if flags & 0x40 else "no ASLR (DYNAMIC_BASE is not set)",
        "high-entropy-va": None if flags & 0x20 else
        "ASLR without high entropy (HIGH_ENTROPY_VA is not set)",
        "nxcompat": None if flags & 0x100 else "no DEP (NX_COMPAT is not set)",
        "canary": ("unreadable", "a stripped program has no symbols, and its statically linked "
                   "run time brings its own stack-protector code"),
        "system-dlls-only": None if all(SYSTEM_DLLS.fullmatch(d) for d in pe.dlls) else
        f"needs a DLL that Windows does not ship: "
        f"{' '.join(d for d in pe.dlls if not SYSTEM_DLLS.fullmatch(d))}",
        "w-xor-x": None if not pe.writable_code else
        f"sections both writable and executable: {' '.join(pe.writable_code)}",
    }


class NotWasm(ValueError):
    """The file is not a WebAssembly binary module; the message says
    why."""


# Every function of WASI preview 1, the interface of the module
# wasi_snapshot_preview1, which every WASI runtime offers.
WASI_PREVIEW1_MODULE = "wasi_snapshot_preview1"
WASI_PREVIEW1 = frozenset("""
    args_get args_sizes_get environ_get environ_sizes_get clock_res_get
    clock_time_get fd_advise fd_allocate fd_close fd_datasync fd_fdstat_get
    fd_fdstat_set_flags fd_fdstat_set_rights fd_filestat_get
    fd_filestat_set_size fd_filestat_set_times fd_pread fd_prestat_get
    fd_prestat_dir_name fd_pwrite fd_read fd_readdir fd_renumber fd_seek
    fd_sync fd_tell fd_write path_create_directory path_filestat_get
    path_filestat_set_times path_link path_open path_readlink
    path_remove_directory path_rename path_symlink path_unlink_file
    poll_oneoff proc_exit proc_raise sched_yield random_get sock_accept
    sock_recv sock_send sock_shutdown""".split())

# The kinds of what a module imports or exports, by their codes.
WASM_KINDS = {0: "function", 1: "table", 2: "memory", 3: "global", 4: "tag"}
WASM_CODE = 10


@dataclass
class Wasm:
    """The facts of one WebAssembly module."""

    version: int
    sections: list        # the ids of its sections, in order
    imports: list         # (module, name, kind) of each import
    exports: dict         # name: kind
    memory64: bool        # whether a memory it defines or imports has 64-bit addresses

    @property
    def bits(self):
        return 64 if self.memory64 else 32


class _Bytes:
    """Reads a module's encoding from a place in its bytes on."""

    def __init__(self, data, at=0, end=None):
        self.data = data
        self.at = at
        self.end = len(data) if end is None else end

    def byte(self):
        if self.at >= self.end:
            raise NotWasm(f"cut short at byte {self.at}")
        self.at += 1
        return self.data[self.at - 1]

    def unsigned(self, bits=32):
        """An unsigned LEB128 number of at most bits bits."""
        value, shift = 0, 0
        while True:
            byte = self.byte()
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
            if shift >= bits + 7:
                raise NotWasm(f"a number at byte {self.at} is longer than {bits} bits allow")
        if value >> bits:
            raise NotWasm(f"a number at byte {self.at} does not fit in {bits} bits")
        return value

    def take(self, count):
        if self.at + count > self.end:
            raise NotWasm(f"cut short: what begins at byte {self.at} takes {count} bytes, "
                          f"and {self.end - self.at} follow")
        self.at += count
        return self.data[self.at - count:self.at]

    def name(self):
        try:
            return self.take(self.unsigned()).decode("utf-8")
        except UnicodeDecodeError as error:
            raise NotWasm(f"a name at byte {self.at} is not UTF-8") from error

    def limits(self):
        """A memory's or table's limits; whether its addresses are 64-bit."""
        flags = self.byte()
        if flags & ~0x07:
            raise NotWasm(f"limits with unknown flags {flags:#x} at byte {self.at}")
        bits = 64 if flags & 0x04 else 32
        self.unsigned(bits)
        if flags & 0x01:
            self.unsigned(bits)
        return bool(flags & 0x04)


def read_wasm(data):
    """The facts of a WebAssembly binary module, from its bytes; raises
    NotWasm when it is not one."""
    if data[:4] != b"\0asm":
        raise NotWasm("it does not begin with the magic \\0asm")
    if len(data) < 8:
        raise NotWasm("it ends inside its version")
    version = int.from_bytes(data[4:8], "little")
    if version != 1:
        raise NotWasm(f"its binary format version is {version}, not 1")
    module = Wasm(version, [], [], {}, False)
    reader = _Bytes(data, 8)
    while reader.at < len(data):
        section = reader.byte()
        if section > 13:
            raise NotWasm(f"a section of unknown id {section} at byte {reader.at - 1}")
        size = reader.unsigned()
        body = _Bytes(data, reader.at, reader.at + size)
        reader.take(size)
        module.sections.append(section)
        if section == 2:
            for _ in range(body.unsigned()):
                where, name, code = body.name(), body.name(), body.byte()
                if code not in WASM_KINDS:
                    raise NotWasm(f"an import of unknown kind {code} at byte {body.at}")
                if code == 0:
                    body.unsigned()
                elif code == 1:
                    body.byte()
                    body.limits()
                elif code == 2:
                    module.memory64 |= body.limits()
                elif code == 3:
                    body.take(2)
                else:
                    body.byte()
                    body.unsigned()
                module.imports.append((where, name, WASM_KINDS[code]))
        elif section == 5:
            for _ in range(body.unsigned()):
                module.memory64 |= body.limits()
        elif section == 7:
            for _ in range(body.unsigned()):
                name, code = body.name(), body.byte()
                body.unsigned()
                if code not in WASM_KINDS:
                    raise NotWasm(f"an export of unknown kind {code} at byte {body.at}")
                module.exports[name] = WASM_KINDS[code]
        if section in (2, 5, 7) and body.at != body.end:
            raise NotWasm(f"section {section} holds more than its entries")
    return module


def foreign_imports(wasm):
    """What a module imports that is not a function of WASI preview 1, as
    MODULE.NAME (KIND)."""
    return [f"{where}.{name} ({kind})" for where, name, kind in wasm.imports
            if where != WASI_PREVIEW1_MODULE or kind != "function" or name not in WASI_PREVIEW1]


def wasm_protections(wasm):
    """How each protection that a module can show fares, as for ELF.
    Nothing reads a stack protector off a module, so a build that must
    have canary fails for want of a check."""
    shared = [f"{where}.{name} ({kind})" for where, name, kind in wasm.imports
              if kind in ("memory", "table")]
    if WASM_CODE not in wasm.sections:
        w_xor_x = "has no code section"
    elif shared:
        w_xor_x = f"imports memory or a table that its host can write: {' '.join(shared)}"
    else:
        w_xor_x = None
    foreign = foreign_imports(wasm)
    return {
        "w-xor-x": w_xor_x,
        "wasi-only": None if not foreign else
        f"imports more than WASI's functions: {' '.join(foreign)}",
    }


# What each format offers, as this check knows it, whatever a build's
# expectations file says: a build must name each as a must or leave it
# out with a reason.
ELF = ("pie", "relro", "now", "noexecstack", "canary", "fortify", "stack-clash", "cfi", "w-xor-x")
OFFERED = {
    "elf-dynamic": ELF + ("libc-only",),
    "elf-static": ELF + ("static",),
    "pe": ("dynamicbase", "high-entropy-va", "nxcompat", "canary", "system-dlls-only",
           "safeseh", "w-xor-x"),
    "wasm": ("w-xor-x", "canary", "wasi-only"),
}
