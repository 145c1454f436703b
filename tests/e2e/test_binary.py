"""The shipped executable itself: what it needs from the system."""
import re
import struct
import subprocess

from project import RELEASE_INSTALLER

# DLLs that every Windows x86-64 installation has.
WINDOWS_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "msvcrt.dll", "ws2_32.dll", "winhttp.dll", "bcrypt.dll", "crypt32.dll", "ntdll.dll",
    "shlwapi.dll", "version.dll", "secur32.dll", "ucrtbase.dll",
}


def imported_dlls(path):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(path)], check=True,
                          capture_output=True, text=True).stdout
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}


def test_release_executable_imports_only_windows_dlls():
    dlls = imported_dlls(RELEASE_INSTALLER)
    assert dlls, "no import table read"
    assert dlls <= WINDOWS_DLLS, dlls - WINDOWS_DLLS
    assert not any(name.startswith(("libzip", "zlib", "libstdc++", "libgcc", "libwinpthread"))
                   for name in dlls)


def test_only_the_test_build_reads_settings_from_the_environment():
    # The shipped installer must install exactly the package it was built for.
    assert b"TOLVANE_TEST_" not in RELEASE_INSTALLER.read_bytes()
    assert "TOLVANE_TEST_".encode("utf-16-le") not in RELEASE_INSTALLER.read_bytes()


def test_release_executable_is_stripped_and_at_most_one_mebibyte():
    data = RELEASE_INSTALLER.read_bytes()
    assert len(data) <= 1024 * 1024, f"{len(data)} bytes"
    # COFF header after "PE\0\0": no symbol table left in the shipped file.
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    symbol_table, symbols = struct.unpack_from("<II", data, pe + 4 + 8)
    assert (symbol_table, symbols) == (0, 0)
