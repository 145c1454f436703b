"""Damaged archives and what a whole installation says of each under Wine
(the extraction's own table of damage runs natively, on the model of a
Windows file system)."""
import zipfile

from zips import Entry, make_zip, patch_entry


def stored(name, data=b"data"):
    return Entry(f"Tolvane/{name}", data)


# Each archive fails at its second entry: what the step reports, and whether
# the failing entry's file may exist (False: refused before any data).
def damaged(second, **patch):
    data = make_zip([stored("first.txt", b"first"), second, stored("later.txt")])
    return patch_entry(data, 1, **patch) if patch else data


ERROR_CASES = [
    ("not a zip", b"this is not an archive at all" * 10, "zip: not a valid zip file", None),
    ("truncated end record", make_zip([stored("a")])[:-10], "zip: not a valid zip file", None),
    ("stored crc", damaged(stored("bad.bin", b"x" * 1000), crc=0x12345678), "zip: checksum error", True),
    ("deflated crc", damaged(Entry("Tolvane/bad.bin", b"x" * 1000, zipfile.ZIP_DEFLATED), crc=1),
     "zip: checksum error", True),
    ("data shorter than its size", damaged(stored("bad.bin", b"x" * 1000), size=5000),
     "unexpected EOF", True),
    ("bzip2", damaged(Entry("Tolvane/bad.bin", b"x" * 1000, zipfile.ZIP_BZIP2)),
     "zip: unsupported compression algorithm", False),
]
