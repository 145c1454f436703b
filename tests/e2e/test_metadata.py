"""What Windows reads from the installer file before running it: the
application manifest and the version resource."""
import re
import struct
import subprocess
import xml.etree.ElementTree as ET

import pytest

from project import RELEASE_INSTALLER, TEST_INSTALLER, version

ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-4fd50a15a9a1}"
RT_VERSION, RT_MANIFEST = 16, 24


def resource(path, type_id):
    data = subprocess.run(["wrestool", "--extract", "--raw", f"--type={type_id}", str(path)], check=True,
                          capture_output=True).stdout
    assert data, f"no resource of type {type_id} in {path.name}"
    return data


def _key(data, pos):
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def _align(pos):
    return (pos + 3) & ~3


def version_info(data):
    """Reads a VS_VERSIONINFO block: (fixed file info words, {string name: value})."""
    strings = {}

    def block(pos):
        length, value_length, kind = struct.unpack_from("<HHH", data, pos)
        end = pos + length
        key, cursor = _key(data, pos + 6)
        cursor = _align(cursor)
        value = None
        if value_length:
            size = value_length * 2 if kind == 1 else value_length  # text values count characters
            value = data[cursor:cursor + size]
            cursor = _align(cursor + size)
        children = []
        while cursor < end:
            children.append(block(cursor))
            cursor = _align(cursor + struct.unpack_from("<H", data, cursor)[0])
        if kind == 1 and value is not None:
            strings[key] = value.decode("utf-16-le").rstrip("\0")
        return key, value, children

    key, fixed, _ = block(0)
    assert key == "VS_VERSION_INFO"
    words = struct.unpack_from("<13I", fixed)
    assert words[0] == 0xFEEF04BD
    return words, strings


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
    fixed, strings = version_info(resource(installer, RT_VERSION))
    built = version()
    numbers = [int(n) for n in re.findall(r"\d+", built)] + [0, 0, 0, 0]
    packed = ((numbers[0] << 16 | numbers[1]), (numbers[2] << 16 | numbers[3]))
    assert (fixed[2], fixed[3]) == packed  # file version
    assert (fixed[4], fixed[5]) == packed  # product version
    assert strings["ProductName"] == "岚舟"
    assert strings["FileDescription"] == "岚舟安装程序"
    assert strings["FileVersion"] == built
    assert strings["ProductVersion"] == built
    assert strings["OriginalFilename"] == installer.name
