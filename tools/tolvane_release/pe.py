"""What a Windows program file says of itself, read without Windows: its
sections, its Authenticode signature's place, and the strings of its version
resource (where the installer names its version, address, digest and
commit)."""
import struct
from dataclasses import dataclass

RT_VERSION = 16
SECURITY_DIRECTORY = 4
RESOURCE_DIRECTORY = 2


class NotAProgram(Exception):
    pass


@dataclass
class Section:
    name: str
    virtual_address: int
    virtual_size: int
    raw_offset: int
    raw_size: int


@dataclass
class Program:
    data: bytes
    sections: list
    directories: list  # (rva, size) per data directory
    header_size: int   # the headers' bytes, before the first section

    def rva_to_offset(self, rva):
        for s in self.sections:
            if s.virtual_address <= rva < s.virtual_address + max(s.virtual_size, s.raw_size):
                return s.raw_offset + rva - s.virtual_address
        raise NotAProgram(f"address {rva:#x} lies in no section")

    def signed(self):
        offset, size = self.directories[SECURITY_DIRECTORY]
        return offset != 0 and size != 0

    def region_of(self, offset):
        """Where a byte of the file lies: the headers, a section, the
        signature, or what follows the sections."""
        if offset < self.header_size:
            return "the headers"
        for s in self.sections:
            if s.raw_offset <= offset < s.raw_offset + s.raw_size:
                return f"section {s.name}"
        signature, size = self.directories[SECURITY_DIRECTORY]
        if signature and signature <= offset < signature + size:
            return "the signature"
        return "the data after the sections"


def read_program(data):
    try:
        if data[:2] != b"MZ":
            raise NotAProgram("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotAProgram("no PE header")
        count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories_at = optional + (112 if magic == 0x20B else 96)
        directory_count = struct.unpack_from("<I", data, directories_at - 4)[0]
        directories = [struct.unpack_from("<II", data, directories_at + 8 * i)
                       for i in range(min(directory_count, 16))]
        sections = []
        table = optional + optional_size
        for i in range(count):
            name, vsize, vaddr, rsize, roffset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            sections.append(Section(name.rstrip(b"\0").decode("ascii", "replace"), vaddr, vsize,
                                    roffset, rsize))
        header_size = min((s.raw_offset for s in sections if s.raw_size), default=len(data))
        return Program(data, sections, directories, header_size)
    except struct.error:
        raise NotAProgram("cut short")


def version_resource(program):
    """The raw VS_VERSIONINFO data: the first resource of type RT_VERSION."""
    rva, _ = program.directories[RESOURCE_DIRECTORY]
    if rva == 0:
        raise NotAProgram("no resources")
    base = program.rva_to_offset(rva)
    data = program.data

    def entries(offset):
        named, ids = struct.unpack_from("<12xHH", data, offset)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, offset + 16 + 8 * i)

    def first_leaf(offset):
        for _, target in entries(offset):
            if target & 0x80000000:
                return first_leaf(base + (target & 0x7FFFFFFF))
            return base + target
        raise NotAProgram("an empty resource directory")

    for identifier, target in entries(base):
        if identifier == RT_VERSION and target & 0x80000000:
            leaf = first_leaf(base + (target & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", data, leaf)
            start = program.rva_to_offset(data_rva)
            return data[start:start + size]
    raise NotAProgram("no version resource")


def version_info(data):
    """A VS_VERSIONINFO block: (the fixed file info words, {string name: value})."""
    strings = {}

    def key_at(pos):
        end = pos
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[pos:end].decode("utf-16-le"), end + 2

    def align(pos):
        return (pos + 3) & ~3

    def block(pos):
        length, value_length, kind = struct.unpack_from("<HHH", data, pos)
        end = pos + length
        key, cursor = key_at(pos + 6)
        cursor = align(cursor)
        value = None
        if value_length:
            size = value_length * 2 if kind == 1 else value_length  # text values count characters
            value = data[cursor:cursor + size]
            cursor = align(cursor + size)
        while cursor < end:
            block(cursor)
            cursor = align(cursor + struct.unpack_from("<H", data, cursor)[0])
        if kind == 1:
            strings[key] = (value or b"").decode("utf-16-le").rstrip("\0")
        return key, value

    key, fixed = block(0)
    if key != "VS_VERSION_INFO" or fixed is None:
        raise NotAProgram("a damaged version resource")
    words = struct.unpack_from("<13I", fixed)
    if words[0] != 0xFEEF04BD:
        raise NotAProgram("a damaged version resource")
    return words, strings


def version_strings(data):
    """The version resource's strings of the program `data`."""
    return version_info(version_resource(read_program(data)))[1]


def first_difference(a, b):
    """The offset of the first byte where `a` and `b` differ, or None."""
    for start in range(0, max(len(a), len(b)), 1 << 16):
        if a[start:start + (1 << 16)] != b[start:start + (1 << 16)]:
            return next(i for i in range(start, start + (1 << 16))
                        if i >= len(a) or i >= len(b) or a[i] != b[i])
    return None
