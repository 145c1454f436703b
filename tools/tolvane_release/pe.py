"""What a Windows program file says of itself, read without Windows: its
sections, its Authenticode signature, and the strings of its version resource
(where the installer names its version, address, digest and commit).

The verifier reads files from strangers, so the file is parsed by pefile
(Debian's python3-pefile, a parser used daily on malware), within bounds of
size and time; whatever pefile cannot make sense of is a NotAProgram, never
an exception of pefile's own."""
import contextlib
import importlib
import signal
import struct
import time
from dataclasses import dataclass, field

from tolvane_release.errors import ReleaseError

MAX_SIZE = 64 << 20  # an installer is a few MiB
TIME_LIMIT = 10  # seconds for reading one file, its signature included; pefile takes milliseconds
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2
SECURITY_DIRECTORY = "IMAGE_DIRECTORY_ENTRY_SECURITY"
RESOURCE_DIRECTORY = "IMAGE_DIRECTORY_ENTRY_RESOURCE"


class NotAProgram(Exception):
    pass


@dataclass
class Section:
    name: str
    raw_offset: int
    raw_size: int


@dataclass
class Program:
    size: int
    sections: list
    header_size: int  # the headers' bytes, before the first section
    signature_range: tuple  # (offset, size) of the certificate table, or (0, 0)
    signature: bytes = None  # the first certificate's PKCS#7 SignedData, None when unsigned
    signature_count: int = 0  # the entries of the certificate table
    strings: dict = field(default_factory=dict)  # the version resource's strings

    def signed(self):
        return self.signature is not None

    def region_of(self, offset):
        """Where a byte of the file lies: the headers, a section, the
        signature, or what follows the sections."""
        if offset < self.header_size:
            return "the headers"
        for s in self.sections:
            if s.raw_offset <= offset < s.raw_offset + s.raw_size:
                return f"section {s.name}"
        start, size = self.signature_range
        if size and start <= offset < start + size:
            return "the signature"
        return "the data after the sections"


def pefile_module():
    try:
        return importlib.import_module("pefile")
    except ImportError:
        raise ReleaseError("python3-pefile is missing: bash scripts/setup.sh sign installs it")


_deadline = None  # (time.monotonic() at which the running time_limit ends, its seconds)


@contextlib.contextmanager
def time_limit(seconds=None, named=None):
    """Raises NotAProgram when the block runs longer than `seconds` (default
    TIME_LIMIT; the message names `named` seconds when given, a limit that
    began earlier; in the main thread, where signals arrive; elsewhere
    unbounded). Inside another such block it runs under that one's limit,
    which it neither extends nor disarms: one limit for a whole reading, the
    tools it runs included (remaining() bounds their runs). Past the limit
    the alarm comes again every quarter second, since a parser's bare
    "except:" may take one for its own fault and read on."""
    global _deadline
    if _deadline is not None:
        yield
        return
    seconds = TIME_LIMIT if seconds is None else seconds

    def expired(signum, frame):
        raise NotAProgram(over_limit())

    try:
        previous = signal.signal(signal.SIGALRM, expired)
    except ValueError:  # not the main thread
        yield
        return
    _deadline = (time.monotonic() + seconds, seconds if named is None else named)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds, 0.25)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        _deadline = None


def remaining():
    """Seconds left of the running time_limit (at least a little, so that a
    tool started at the end still gets stopped by its own timeout), or None
    outside one."""
    if _deadline is None:
        return None
    return max(_deadline[0] - time.monotonic(), 0.01)


def over_limit():
    return f"reading and checking it took longer than {_deadline[1]:g} s" if _deadline else \
        "reading and checking it took too long"


def read_program(data):
    """The Program that `data` is, or NotAProgram saying why it is none."""
    pefile = pefile_module()
    if len(data) > MAX_SIZE:
        raise NotAProgram(f"{len(data)} bytes, more than any installer ({MAX_SIZE >> 20} MiB)")
    with time_limit():
        try:
            pe = pefile.PE(data=data, fast_load=True)
            pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY[RESOURCE_DIRECTORY]])
            program = Program(size=len(data), sections=sections_of(pe, len(data)),
                              header_size=header_size(pe, len(data)),
                              signature_range=signature_range(pe, len(data)),
                              signature=signature_of(pe, data),
                              signature_count=certificate_count(pe, data), strings=strings_of(pe))
            if not program.strings:
                check_version_warnings(pe)
            return program
        except NotAProgram:
            raise
        except pefile.PEFormatError as e:
            raise NotAProgram(str(e.value))
        except Exception as e:  # pefile's own faults on a hostile file: still not a program we can read
            raise NotAProgram(f"pefile cannot read it ({type(e).__name__}: {e})")


def sections_of(pe, size):
    sections = [Section(s.Name.rstrip(b"\0").decode("ascii", "replace"), s.PointerToRawData,
                        s.SizeOfRawData) for s in pe.sections]
    for s in sections:
        if s.raw_offset + s.raw_size > size:
            raise NotAProgram(f"it is cut short: section {s.name} ends at byte "
                              f"{s.raw_offset + s.raw_size}, the file at byte {size}")
    return sections


def header_size(pe, size):
    return min((s.PointerToRawData for s in pe.sections if s.SizeOfRawData), default=size)


def signature_range(pe, size):
    """The certificate table's file offset and size (its "address" is a file
    offset, not an RVA), checked against the file."""
    entry = next((d for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY if d.name == SECURITY_DIRECTORY),
                 None)
    if entry is None:
        return (0, 0)
    offset, length = entry.VirtualAddress, entry.Size
    if offset == 0 and length == 0:
        return (0, 0)
    if offset == 0 or length == 0 or offset + length > size:
        raise NotAProgram(f"its certificate table ({length} bytes at {offset}) lies outside the "
                          f"file ({size} bytes)")
    return (offset, length)


def signature_of(pe, data):
    """The first WIN_CERTIFICATE's PKCS#7 SignedData, or None when unsigned."""
    offset, length = signature_range(pe, len(data))
    if not length:
        return None
    if length < 8:
        raise NotAProgram("its certificate table is shorter than its header")
    entry_length, revision, kind = struct.unpack_from("<IHH", data, offset)
    if not 8 < entry_length <= length:
        raise NotAProgram(f"its certificate entry says {entry_length} bytes, in a table of "
                          f"{length}")
    if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise NotAProgram(f"its certificate is of type {kind}, not an Authenticode signature "
                          "(PKCS#7 SignedData)")
    return bytes(data[offset + 8:offset + entry_length])


def certificate_count(pe, data):
    """How many WIN_CERTIFICATE entries the certificate table holds (each
    starts at a multiple of 8 bytes from the table's start)."""
    offset, length = signature_range(pe, len(data))
    count, at = 0, 0
    while at + 8 <= length:
        entry_length = struct.unpack_from("<I", data, offset + at)[0]
        if entry_length < 8:
            break
        count += 1
        at += (entry_length + 7) & ~7
    return count


def strings_of(pe):
    """{name: value} of the version resource's string tables (the first
    table that names a key wins); {} when there is no version resource."""
    strings = {}
    for info in (getattr(pe, "FileInfo", None) or []):
        for block in info:
            if getattr(block, "Key", b"") != b"StringFileInfo":
                continue
            for table in getattr(block, "StringTable", []):
                for key, value in table.entries.items():
                    strings.setdefault(key.decode("utf-8", "replace"),
                                       value.decode("utf-8", "replace").rstrip("\0"))
    return strings


def check_version_warnings(pe):
    """pefile reads a damaged version resource as none, with a warning."""
    for warning in pe.get_warnings():
        if "VS_VERSION_INFO" in warning or "version information" in warning:
            raise NotAProgram(f"its version resource is damaged ({warning[:120]})")


def version_strings(data):
    """The version resource's strings of the program `data`."""
    return read_program(data).strings


HEADER_BYTES = 1 << 16  # where a program's headers are, whatever its size
MACHINES = {0x8664: "x86-64", 0x14C: "32-bit x86", 0xAA64: "ARM64", 0x1C4: "32-bit ARM",
            0x200: "Itanium"}
IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL = 0x0002, 0x2000
PE32_PLUS = 0x20B
WINDOWS_SUBSYSTEMS = {2, 3}  # a GUI or console program; 1 is a driver, 10 and up EFI


def not_a_windows_program(head):
    """Why the file whose first bytes are `head` is not a Windows x86-64
    program that Windows would start, or None when it is one. Reads the
    headers alone, as the loader looks at them first."""
    if head[:4] == b"\x7fELF":
        return "it is a Linux (ELF) program"
    if head[:2] != b"MZ":
        start = head[:24]
        if all(32 <= byte < 127 or byte in b"\t\r\n" for byte in start):
            shown, kind = start.decode("ascii").encode("unicode_escape").decode(), ": a text file?"
        else:
            shown, kind = start.hex(" "), ""
        size = f"{len(head)} bytes" if len(head) < HEADER_BYTES else "a file"
        return f"it does not start as one ({size} starting with '{shown}'{kind})"
    if len(head) < 0x40:
        return "it is cut short inside its first header"
    at = struct.unpack_from("<I", head, 0x3C)[0]
    if at + 24 + 2 > len(head) or head[at:at + 4] != b"PE\0\0":
        return "it has a DOS header but no Windows (PE) header after it"
    machine, _, _, _, _, optional_size, characteristics = struct.unpack_from("<HHIIIHH", head,
                                                                             at + 4)
    if machine != 0x8664:
        return f"it is a program for {MACHINES.get(machine, f'machine 0x{machine:04x}')}"
    if characteristics & IMAGE_FILE_DLL:
        return "it is a DLL, not a program"
    if not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "its header does not mark it as a program that can run"
    optional = at + 24
    if optional_size < 70 or optional + 70 > len(head):
        return "its optional header is cut short"
    magic = struct.unpack_from("<H", head, optional)[0]
    if magic != PE32_PLUS:
        return f"its optional header is not a 64-bit one (magic 0x{magic:x})"
    subsystem = struct.unpack_from("<H", head, optional + 68)[0]
    if subsystem not in WINDOWS_SUBSYSTEMS:
        return f"it is not a Windows GUI or console program (subsystem {subsystem})"
    return None


def checksum_field(data):
    """The file offsets (start, end) of the optional header's CheckSum, or
    (0, 0) where the file has no PE header."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return (0, 0)
    at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64
    return (at, at + 4) if at + 4 <= len(data) else (0, 0)


def first_difference(a, b):
    """The offset of the first byte where `a` and `b` differ, or None."""
    for start in range(0, max(len(a), len(b)), 1 << 16):
        if a[start:start + (1 << 16)] != b[start:start + (1 << 16)]:
            return next(i for i in range(start, start + (1 << 16))
                        if i >= len(a) or i >= len(b) or a[i] != b[i])
    return None
