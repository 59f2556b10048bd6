# SPDX-License-Identifier: MIT
"""A WebAssembly module's sections, imports and exports, read from its
bytes: what the hardening check, the release check and the page's trace
ask of a module.  It needs no library beyond Python's own, so that the
page can be made where pyelftools and pefile are not installed."""

from dataclasses import dataclass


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


def sections(data):
    """Each section of a module after its version: its id, where it
    starts, where its contents start and where it ends; raises NotWasm
    where one is cut short."""
    reader = _Bytes(data, 8)
    while reader.at < len(data):
        start = reader.at
        section = reader.byte()
        size = reader.unsigned()
        at = reader.at
        reader.take(size)
        yield section, start, at, reader.at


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
    module = Wasm([], [], {}, False)
    for section, start, at, end in sections(data):
        if section > 13:
            raise NotWasm(f"a section of unknown id {section} at byte {start}")
        body = _Bytes(data, at, end)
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
