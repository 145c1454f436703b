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
    # The release's rule, which the release asks of the same file.
    ({"TOLVANE_ARCHIVE_SHA256": DIGEST, "TOLVANE_VERSION": "v" * 65}, "must be 1 to 64 letters"),
], ids=["not-hex", "short", "http", "missing-archive", "version-too-long"])
def test_unusable_settings_fail_to_configure(tmp_path, settings, message):
    result = configure(tmp_path, **settings)
    assert result.returncode != 0
    assert message in " ".join(result.stderr.split()), result.stderr  # CMake wraps its lines


# An address goes into the program whole or not at all: CMake would cut it
# at a ";" (its list separator), and a quote or backslash would end or change
# the text the program carries.
@pytest.mark.parametrize("url", [
    "https://download.tolvane.test/a;b/tolvane-windows-latest.zip",
    "https://download.tolvane.test/a b/tolvane-windows-latest.zip",
    'https://download.tolvane.test/a"b/tolvane-windows-latest.zip',
    "https://download.tolvane.test/a\\b/tolvane-windows-latest.zip",
    "https://download.tolvane.test/a\tb/tolvane-windows-latest.zip",
    "https://download.tolvane.test/下载/tolvane-windows-latest.zip",
], ids=["semicolon", "blank", "quote", "backslash", "tab", "non-ascii"])
def test_address_with_a_character_it_may_not_hold_fails_to_configure(tmp_path_factory, url):
    result = configure(tmp_path_factory.getbasetemp() / "addresses", TOLVANE_ARCHIVE_SHA256=DIGEST,
                       TOLVANE_DOWNLOAD_URL=url)
    assert result.returncode != 0
    # CMake wraps its lines: compared with every run of white space as one blank.
    expected = " ".join(f"The download address '{url}' holds a character".split())
    assert expected in " ".join(result.stderr.split()), result.stderr


def test_address_reaches_the_program_whole(tmp_path):
    url = "https://download.tolvane.test:8443/a'b(c)!*+,=~/tolvane-windows-latest.zip?x=[1]&y=%41$"
    result = configure(tmp_path, TOLVANE_ARCHIVE_SHA256=DIGEST, TOLVANE_DOWNLOAD_URL=url)
    assert result.returncode == 0, result.stderr
    header = settings_header(tmp_path)
    assert f'downloadURL[] = "{url}"' in header


def settings_header(tmp_path):
    subprocess.run(["cmake", "--build", str(tmp_path / "build"), "--target",
                    "windows-installer/tolvane_setup-settings/build_settings.h"],
                   check=True, capture_output=True)
    return (tmp_path / "build/windows-installer/tolvane_setup-settings/build_settings.h").read_text()


def test_given_digest_is_used_as_given(tmp_path):
    result = configure(tmp_path, TOLVANE_ARCHIVE_SHA256=DIGEST.upper())
    assert result.returncode == 0, result.stderr
    header = settings_header(tmp_path)
    assert f'expectedArchiveDigest[] = "{DIGEST}"' in header
