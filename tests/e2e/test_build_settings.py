"""Configuring the build: settings that would make an installer that cannot
work are refused before anything is built."""
import os
import subprocess

import pytest

from project import SOURCE, cmake_setting

DIGEST = "ab" * 32


def configure(tmp_path, **settings):
    prefix = cmake_setting("CMAKE_PREFIX_PATH")
    command = ["cmake", "-S", str(SOURCE), "-B", str(tmp_path / "build"), "-G", "Ninja",
               f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/mingw-w64-x86_64.cmake",
               f"-DCMAKE_PREFIX_PATH={prefix}", "-DTOLVANE_BUILD_TESTS=OFF"]
    command += [f"-D{name}={value}" for name, value in settings.items()]
    return subprocess.run(command, capture_output=True, text=True, env=dict(os.environ))


@pytest.mark.parametrize("settings,message", [
    ({"TOLVANE_ARCHIVE_SHA256": "xyz"}, "is not hexadecimal"),
    ({"TOLVANE_ARCHIVE_SHA256": "ab" * 31}, "has 62 digits"),
    ({"TOLVANE_ARCHIVE_SHA256": DIGEST,
      "TOLVANE_DOWNLOAD_URL": "http://example.test/download/tolvane-windows-latest.zip"},
     "is not an https address"),
    ({"TOLVANE_ARCHIVE": "/nonexistent/tolvane-windows-latest.zip"}, "does not exist"),
], ids=["not-hex", "short", "http", "missing-archive"])
def test_unusable_settings_fail_to_configure(tmp_path, settings, message):
    result = configure(tmp_path, **settings)
    assert result.returncode != 0
    assert message in " ".join(result.stderr.split()), result.stderr  # CMake wraps its lines


def test_given_digest_is_used_as_given(tmp_path):
    result = configure(tmp_path, TOLVANE_ARCHIVE_SHA256=DIGEST.upper())
    assert result.returncode == 0, result.stderr
    subprocess.run(["cmake", "--build", str(tmp_path / "build"), "--target",
                    "windows-installer/tolvane_setup-settings/build_settings.h"],
                   check=True, capture_output=True)
    header = (tmp_path / "build/windows-installer/tolvane_setup-settings/build_settings.h").read_text()
    assert f'expectedArchiveDigest[] = "{DIGEST}"' in header
