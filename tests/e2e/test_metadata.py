"""What Windows reads from the installer file before running it: the
application manifest and the version resource."""
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

from project import RELEASE_INSTALLER, SAMPLE_PACKAGE, TEST_INSTALLER, cmake_setting, sha256, version
from tolvane_release.pe import pefile_module, read_program

ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-4fd50a15a9a1}"
RT_VERSION, RT_MANIFEST = 16, 24


def resource(path, type_id):
    data = subprocess.run(["wrestool", "--extract", "--raw", f"--type={type_id}", str(path)], check=True,
                          capture_output=True).stdout
    assert data, f"no resource of type {type_id} in {path.name}"
    return data


@pytest.mark.parametrize("installer", [RELEASE_INSTALLER, TEST_INSTALLER], ids=["release", "test"])
def test_manifest_runs_as_invoker_on_windows_10_and_11_with_long_paths(installer):
    # Without asInvoker Windows elevates a program named "...Setup..." and the
    # installation lands in the administrator's profile, not the user's.
    root = ET.fromstring(resource(installer, RT_MANIFEST))
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    assert levels == ["asInvoker"]
    assert [e.get("uiAccess") for e in root.iter(ASM_V3 + "requestedExecutionLevel")] == ["false"]
    assert WINDOWS_10_AND_11 in {e.get("Id") for e in root.iter(COMPAT + "supportedOS")}
    long_paths = [e.text for e in root.iter() if e.tag.endswith("}longPathAware")]
    assert long_paths == ["true"]


@pytest.mark.parametrize("installer", [RELEASE_INSTALLER, TEST_INSTALLER], ids=["release", "test"])
def test_version_resource_names_the_product_and_the_built_version(installer):
    assert resource(installer, RT_VERSION)
    fixed = pefile_module().PE(str(installer)).VS_FIXEDFILEINFO[0]
    strings = read_program(installer.read_bytes()).strings
    built = version()
    numbers = [int(n) for n in re.findall(r"\d+", built)] + [0, 0, 0, 0]
    packed = ((numbers[0] << 16 | numbers[1]), (numbers[2] << 16 | numbers[3]))
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == packed
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == packed
    assert strings["ProductName"] == "岚舟"
    assert strings["FileDescription"] == "岚舟安装程序"
    assert strings["FileVersion"] == built
    assert strings["ProductVersion"] == built  # no commit given to this build
    assert strings["OriginalFilename"] == installer.name
    # For tools that check what the installer is.
    assert strings["DownloadURL"] == cmake_setting("TOLVANE_DOWNLOAD_URL")
    assert strings["ArchiveSHA256"] == sha256(SAMPLE_PACKAGE.read_bytes())
    assert (strings["SourceCommit"], strings["SourceTree"]) == ("", "")
