"""Damaged archives and what the extraction says of each: the extraction
step's own tests and whole installations use the same table."""
import zipfile

import zips
from zips import Entry, make_zip, patch_entry


def stored(name, data=b"data"):
    return Entry(f"Tolvane/{name}", data)


# Each archive fails at its second entry: what the step reports, and whether
# the failing entry's file may exist (False: refused before any data).
def damaged(second, **patch):
    data = make_zip([stored("first.txt", b"first"), second, stored("later.txt")])
    return patch_entry(data, 1, **patch) if patch else data


def corrupt_first_byte(data, index):
    at = zips.data_offset(data, index)
    return data[:at] + b"\xff" + data[at + 1:]  # deflate block type 3 does not exist


ERROR_CASES = [
    ("not a zip", b"this is not an archive at all" * 10, "zip: not a valid zip file", None),
    ("empty file", b"", "zip: not a valid zip file", None),
    ("truncated end record", make_zip([stored("a")])[:-10], "zip: not a valid zip file", None),
    ("truncated directory", make_zip([stored("a"), stored("b")])[:-40], "zip: not a valid zip file", None),
    ("stored crc", damaged(stored("bad.bin", b"x" * 1000), crc=0x12345678), "zip: checksum error", True),
    ("deflated crc", damaged(Entry("Tolvane/bad.bin", b"x" * 1000, zipfile.ZIP_DEFLATED), crc=1),
     "zip: checksum error", True),
    ("crc of 0 with a data descriptor", damaged(stored("bad.bin", b"x" * 1000), crc=0, flags=0x08),
     "zip: checksum error", True),
    ("data longer than its size", damaged(stored("bad.bin", b"x" * 1000), size=10),
     "zip: not a valid zip file", True),
    ("data shorter than its size", damaged(stored("bad.bin", b"x" * 1000), size=5000),
     "unexpected EOF", True),
    ("data past the end of the file", damaged(stored("bad.bin", b"x" * 1000), compressed_size=10**6, size=10**6),
     "unexpected EOF", True),
    ("no data for its size", damaged(stored("bad.bin", b""), size=5), "unexpected EOF", True),
    ("corrupt deflate stream", corrupt_first_byte(damaged(Entry("Tolvane/bad.bin", b"x" * 1000,
                                                                zipfile.ZIP_DEFLATED)), 1),
     "zip: not a valid zip file", True),
    ("bzip2", damaged(Entry("Tolvane/bad.bin", b"x" * 1000, zipfile.ZIP_BZIP2)),
     "zip: unsupported compression algorithm", False),
    ("unknown method", damaged(stored("bad.bin"), method=77), "zip: unsupported compression algorithm", False),
    ("encrypted", damaged(stored("bad.bin"), flags=1), "zip: unsupported compression algorithm", False),
    ("AES encrypted", damaged(Entry("Tolvane/bad.bin", b"x" * 1000, zipfile.ZIP_DEFLATED,
                                    extra=zips.AES_EXTRA), method=99, flags=1),
     "zip: unsupported compression algorithm", False),
]
