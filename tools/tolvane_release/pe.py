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


_limited = False  # whether a time_limit block is running


@contextlib.contextmanager
def time_limit():
    """Raises NotAProgram when the block runs longer than TIME_LIMIT (in the
    main thread, where signals arrive; elsewhere unbounded). Inside another
    such block it runs under that one's limit, which it neither extends nor
    disarms: one limit for a whole reading. Past the limit the alarm comes
    again every quarter second, since a parser's bare "except:" may take
    one for its own fault and read on."""
    global _limited
    if _limited:
        yield
        return

    def expired(signum, frame):
        raise NotAProgram(f"reading it took longer than {TIME_LIMIT} s")

    try:
        previous = signal.signal(signal.SIGALRM, expired)
    except ValueError:  # not the main thread
        yield
        return
    _limited = True
    try:
        signal.setitimer(signal.ITIMER_REAL, TIME_LIMIT, 0.25)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        _limited = False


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
                              signature=signature_of(pe, data), strings=strings_of(pe))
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


def first_difference(a, b):
    """The offset of the first byte where `a` and `b` differ, or None."""
    for start in range(0, max(len(a), len(b)), 1 << 16):
        if a[start:start + (1 << 16)] != b[start:start + (1 << 16)]:
            return next(i for i in range(start, start + (1 << 16))
                        if i >= len(a) or i >= len(b) or a[i] != b[i])
    return None
