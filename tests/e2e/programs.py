"""Small Windows programs for the tests of the release's signing and of the
verifier, made in seconds without building the installer: a program whose
version resource names what a release's installer names, copies of it signed
with test certificates, and damaged copies as a stranger might hand them
over."""
import struct
import subprocess
from pathlib import Path

# What the release's installer names in its version resource; the commit is
# one that no repository has, so that a verification stops before building.
STRINGS = {
    "FileDescription": "岚舟安装程序",
    "FileVersion": "1.0.0",
    "DownloadURL": "https://download.tolvane.test/download/tolvane-windows-latest.zip",
    "ArchiveSHA256": "ab" * 32,
    "SourceCommit": "1" * 40,
    "SourceTree": "clean",
}


def make_program(folder, strings=None):
    """A console program of a few KiB with a version resource holding
    `strings`: folder/program.exe."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    values = "\n".join(f'   VALUE "{key}", "{value}"' for key, value in (strings or STRINGS).items())
    (folder / "program.rc").write_text(f"""\
#pragma code_page(65001)
1 VERSIONINFO
FILEVERSION 1,0,0,0
BEGIN
 BLOCK "StringFileInfo"
 BEGIN
  BLOCK "080404b0"
  BEGIN
{values}
  END
 END
 BLOCK "VarFileInfo"
 BEGIN
  VALUE "Translation", 0x804, 1200
 END
END
""", encoding="utf-8")
    (folder / "program.c").write_text("int main(void) { return 0; }\n")
    subprocess.run(["x86_64-w64-mingw32-windres", "-c", "65001", "program.rc", "-O", "coff",
                    "-o", "program.res.o"], cwd=folder, check=True, capture_output=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-s", "-O2", "program.c", "program.res.o", "-o",
                    "program.exe"], cwd=folder, check=True, capture_output=True)
    return folder / "program.exe"


def sign(program, pfx, password_file, signed, timestamp_url=None):
    """`program` signed with the certificate of `pfx` into `signed`."""
    command = ["osslsigncode", "sign", "-pkcs12", str(pfx), "-readpass", str(password_file),
               "-h", "sha256", "-in", str(program), "-out", str(signed)]
    if timestamp_url:
        command += ["-ts", timestamp_url]
    Path(signed).unlink(missing_ok=True)
    subprocess.run(command, check=True, capture_output=True)
    return Path(signed)


def unsign(signed, unsigned):
    Path(unsigned).unlink(missing_ok=True)
    subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(unsigned)],
                   check=True, capture_output=True)
    return Path(unsigned)


def version_block(data):
    """(offset, length) of the VS_VERSIONINFO block in a program's bytes."""
    at = data.index("VS_VERSION_INFO".encode("utf-16-le")) - 6
    return at, int.from_bytes(data[at:at + 2], "little")


def patched(data, offset, replacement):
    changed = bytearray(data)
    changed[offset:offset + len(replacement)] = replacement
    return bytes(changed)


def security_directory(data):
    """The file offset of the certificate table's entry in the PE header."""
    header = int.from_bytes(data[0x3C:0x40], "little")
    magic = int.from_bytes(data[header + 24:header + 26], "little")
    return header + 24 + (112 if magic == 0x20B else 96) + 8 * 4


# Damage as a stranger's file may have it, each made from a program's bytes.
def zero_length_child(data):
    at, _ = version_block(data)
    child = at + 92  # after the header, the key "VS_VERSION_INFO" and VS_FIXEDFILEINFO
    assert data[child + 6:child + 34] == "StringFileInfo".encode("utf-16-le")
    return patched(data, child, b"\0\0")


def unterminated_key(data):
    at, length = version_block(data)
    return patched(data, at + 6, b"A\0" * ((length - 6) // 2))


def cut_in_half(data):
    return data[:len(data) // 2]


def signature_outside(data):
    entry = security_directory(data)
    return patched(data, entry, (len(data) - 16).to_bytes(4, "little") + (4096).to_bytes(4, "little"))


def signature_garbage(data):
    """The signature's PKCS#7 bytes overwritten past its first few."""
    entry = security_directory(data)
    offset = int.from_bytes(data[entry:entry + 4], "little")
    size = int.from_bytes(data[entry + 4:entry + 8], "little")
    assert offset and size, "not signed"
    return patched(data, offset + 8 + 16, b"\x30\x82\xff\xff" * ((size - 24) // 4))


def der_header(tag, length):
    """A DER element's tag and definite length, for `length` bytes of content."""
    if length < 0x80:
        return bytes([tag, length])
    size = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size


def with_certificates(signature, count):
    """The Authenticode signature (PKCS#7 SignedData, DER) with `count`
    certificates: copies of those it carries, the signer's last, so that
    finding it reads them all. Put together from the signature's own
    elements (re-encoding that many with asn1crypto would take long), the
    large part copied once."""
    from asn1crypto import cms
    info = cms.ContentInfo.load(signature)
    signed = info["content"]
    serial = signed["signer_infos"][0]["sid"].chosen["serial_number"].native
    carried = [c.chosen for c in signed["certificates"]]
    mine = next(c.dump() for c in carried if c.serial_number == serial)
    others = [c.dump() for c in carried if c.serial_number != serial] or [mine]
    copies = count - 1
    certificates = others * (copies // len(others)) + others[:copies % len(others)] + [mine]
    size = sum(map(len, certificates))
    before = b"".join(signed[name].dump() for name in ("version", "digest_algorithms",
                                                          "encap_content_info"))
    after = signed["crls"].dump() + signed["signer_infos"].dump()
    certificates_header = der_header(0xA0, size)
    signed_size = len(before) + len(certificates_header) + size + len(after)
    signed_header = der_header(0x30, signed_size)
    content = der_header(0xA0, len(signed_header) + signed_size)
    kind = info["content_type"].dump()
    outer = der_header(0x30, len(kind) + len(content) + len(signed_header) + signed_size)
    return b"".join([outer, kind, content, signed_header, before, certificates_header,
                     *certificates, after])


def with_signature(data, signature):
    """A signed program's bytes with its certificate table holding
    `signature` instead (one WIN_CERTIFICATE, padded to 8 bytes)."""
    entry = security_directory(data)
    offset = int.from_bytes(data[entry:entry + 4], "little")
    table = struct.pack("<IHH", 8 + len(signature), 0x0200, 2) + signature
    table += b"\0" * (-len(table) % 8)
    return patched(data[:offset], entry, struct.pack("<II", offset, len(table))) + table
