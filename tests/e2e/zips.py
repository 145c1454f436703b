"""Archives made by the tests themselves with Python's zipfile: any name (raw
bytes included), method, host system and attributes, ZIP64 records, and
damage done afterwards to chosen fields."""
import io
import struct
import zipfile
from dataclasses import dataclass
from unittest import mock

EPOCH = (1980, 1, 1, 0, 0, 0)

# The WinZip AES extra field: AE-2, vendor "AE", AES-256, data deflated
# inside the encryption (method 99 in the headers).
AES_EXTRA = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, 8)

HOST_MSDOS = 0
HOST_UNIX = 3
DOS_READONLY = 0x01
DOS_DIRECTORY = 0x10


def unix(mode):
    """External attributes holding a Unix mode, as Unix zip tools write them."""
    return mode << 16


@dataclass
class Entry:
    name: object  # str, or bytes for names that are not valid UTF-8
    data: bytes = b""
    method: int = zipfile.ZIP_STORED
    host: int = HOST_MSDOS
    attr: int = 0
    utf8_flag: bool = None  # None: as zipfile decides (set for non-ASCII text)
    extra: bytes = b""


def _placeholder(index, length):
    """A unique ASCII stand-in of `length` bytes for a raw name."""
    text = f"~{index:03d}~"
    if length < len(text):
        raise ValueError("raw names must be at least 5 bytes long")
    return (text + "#" * length)[:length]


def make_zip(entries, zip64=False, comment=b""):
    """The archive's bytes. With zip64, every size, offset and the end record
    use the ZIP64 forms, however small the archive."""
    raw_names = {}
    buffer = io.BytesIO()
    limits = {"ZIP64_LIMIT": -1, "ZIP_FILECOUNT_LIMIT": -1} if zip64 else {}
    with mock.patch.multiple(zipfile, **limits) if limits else _nothing():
        with zipfile.ZipFile(buffer, "w") as archive:
            for index, e in enumerate(entries):
                name = e.name
                if isinstance(name, bytes):
                    raw_names[index] = name
                    name = _placeholder(index, len(name))
                info = zipfile.ZipInfo(name, date_time=EPOCH)
                info.create_system = e.host
                info.external_attr = e.attr
                info.compress_type = e.method
                info.extra = e.extra
                if e.utf8_flag:
                    info.flag_bits |= 0x800
                if zip64:
                    with archive.open(info, "w", force_zip64=True) as target:
                        target.write(e.data)
                else:
                    archive.writestr(info, e.data)
            archive.comment = comment
    data = buffer.getvalue()
    for index, raw in raw_names.items():
        stand_in = _placeholder(index, len(raw)).encode()
        assert data.count(stand_in) == 2, "placeholder must occur in both headers"
        data = data.replace(stand_in, raw)
    for index, e in enumerate(entries):
        if e.utf8_flag is False:  # raw bytes that do not claim to be UTF-8
            data = patch_entry(data, index, flags=0)
    return data


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _central_records(data):
    """Offsets of the central directory records, in order."""
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, end + 10)
    if offset == 0xFFFFFFFF or count == 0xFFFF:
        locator = data.rindex(b"PK\x06\x07", 0, end)
        (zip64_end,) = struct.unpack_from("<Q", data, locator + 8)
        count, size, offset = struct.unpack_from("<QQQ", data, zip64_end + 32)
    records = []
    at = offset
    for _ in range(count):
        assert data[at:at + 4] == b"PK\x01\x02"
        records.append(at)
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name_len + extra_len + comment_len
    return records


# Field offsets in the central record, and in the local header where it has one.
_FIELDS = {
    "flags": (8, 6, "<H"),
    "method": (10, 8, "<H"),
    "crc": (16, 14, "<I"),
    "compressed_size": (20, 18, "<I"),
    "size": (24, 22, "<I"),
}


def patch_entry(data, index, **fields):
    """Rewrites fields of entry `index` in both its central record and its
    local header: flags, method, crc, compressed_size, size."""
    data = bytearray(data)
    record = _central_records(bytes(data))[index]
    (local,) = struct.unpack_from("<I", data, record + 42)
    for field, value in fields.items():
        central_at, local_at, fmt = _FIELDS[field]
        struct.pack_into(fmt, data, record + central_at, value)
        struct.pack_into(fmt, data, local + local_at, value)
    return bytes(data)


def data_offset(data, index):
    """Where entry `index`'s (compressed) data starts."""
    record = _central_records(data)[index]
    (local,) = struct.unpack_from("<I", data, record + 42)
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    return local + 30 + name_len + extra_len


def package(files, empty_dirs=(), readonly=()):
    """A package as the maker ships it: "Tolvane/" and everything below it,
    deflated, MS-DOS attributes, names in UTF-8."""
    entries = [Entry("Tolvane/", attr=DOS_DIRECTORY)]
    for d in empty_dirs:
        entries.append(Entry(f"Tolvane/{d.strip('/')}/", attr=DOS_DIRECTORY))
    for name, data in files.items():
        attr = DOS_READONLY if name in readonly else 0
        entries.append(Entry(f"Tolvane/{name}", data, zipfile.ZIP_DEFLATED, attr=attr))
    return make_zip(entries)
