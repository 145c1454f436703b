"""Where the sources and the build are, and what the build was configured
with: every test takes the version and the installers from here."""
import functools
import hashlib
import os
import re
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TOLVANE_BUILD_DIR", SOURCE / "build/mingw-cross"))
BIN = BUILD / "bin"
FIXTURES = BUILD / "fixtures"

TEST_INSTALLER = BIN / "Tolvane-Setup-test.exe"
RELEASE_INSTALLER = BIN / "Tolvane-Setup.exe"
ARCHIVE_NAME = "tolvane-windows-latest.zip"
# The sample package the build pins the installer to.
SAMPLE_PACKAGE = BUILD / "sample" / ARCHIVE_NAME


def cmake_setting(name, build=BUILD):
    """The value of `name` in the CMake cache of `build`, or None."""
    cache = (Path(build) / "CMakeCache.txt").read_text()
    match = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", cache, re.M)
    return match.group(1) if match else None


@functools.cache
def version(build=BUILD):
    """The version the installers of `build` show and send in the User-Agent."""
    return cmake_setting("TOLVANE_VERSION", build)


@functools.cache
def sample_package():
    return SAMPLE_PACKAGE.read_bytes()


def sha256(data):
    return hashlib.sha256(data).hexdigest()
