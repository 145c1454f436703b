"""Whole installations with the sandbox's download server: the package lands
below LOCALAPPDATA\\Tolvane, the stand-in Tolvane.exe starts from the
installer's working directory with its standard handles on the null device,
and every failure of the extraction ends in the failure message and exit 0."""
import os
import time
import zipfile

import pytest

from damaged_archives import ERROR_CASES, stored
from folders import is_readonly, tree
from messages import CLOSING_HINT, INSTALLED_LINE, SUPPORT_LINE, installing
from project import FIXTURES, sha256
from wine import windows_path
from zips import DOS_READONLY, Entry, make_zip, package

APP = (FIXTURES / "Tolvane.exe").read_bytes()
FILES = {
    "Tolvane.exe": APP,
    "README.txt": b"read me",
    "data/config.ini": b"[a]\nb=1\n",
    "资源/说明.txt": "说明".encode(),
    "LICENSE.txt": b"read-only licence",
}


def record_of(user, timeout=20):
    """What the stand-in application wrote, or None if it never ran (nobody
    waits for it, so the record may come after the installer has ended)."""
    record = user.root / "app-ran.txt"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if record.exists() and record.read_bytes().endswith(b"\n"):
            text = record.read_text(encoding="utf-8")
            if "stderr=" in text:
                return dict(line.split("=", 1) for line in text.splitlines())
        time.sleep(0.1)
    return None


def run(user, install, archive, cwd=None):
    cwd = cwd or user.root
    env = {"TOLVANE_APP_RECORD": windows_path(user.root / "app-ran.txt")}
    return install(archive, env=env, stdin=b"\n", cwd=cwd)


def test_complete_installation_starts_the_application(user, install):
    cwd = user.root / "启动目录"
    cwd.mkdir()
    archive = package(FILES, empty_dirs=["plugins"], readonly=["LICENSE.txt"])
    result = run(user, install, archive, cwd=cwd)

    assert result.returncode == 0
    assert result.text.startswith("正在下载岚舟 Windows "), result.text
    assert result.text.endswith(installing(user) + INSTALLED_LINE + CLOSING_HINT), result.text
    assert tree(user.install_dir) == {
        **FILES, "data": None, "资源": None, "plugins": None}
    assert is_readonly(user.install_dir / "LICENSE.txt")
    assert not is_readonly(user.install_dir / "README.txt")

    record = record_of(user)
    assert record == {
        "cwd": windows_path(cwd),  # the installer's, not the install folder
        "cmdline": f'"{windows_path(user.install_dir / "Tolvane.exe")}"',
        "stdin": "nul", "stdout": "nul", "stderr": "nul",
    }


def test_package_without_the_application_still_ends_normally(user, install):
    files = {k: v for k, v in FILES.items() if k != "Tolvane.exe"}
    result = run(user, install, package(files))
    assert result.returncode == 0
    assert result.text.endswith(installing(user) + INSTALLED_LINE + CLOSING_HINT), result.text
    assert SUPPORT_LINE not in result.text
    assert record_of(user, timeout=3) is None


def test_second_run_installs_over_the_first(user, install):
    first = package({"Tolvane.exe": APP, "old.txt": b"v1", "data/config.ini": b"v1"})
    assert run(user, install, first).text.endswith(CLOSING_HINT)
    (user.install_dir / "data" / "mine.ini").write_bytes(b"the user's")
    assert record_of(user) is not None
    (user.root / "app-ran.txt").unlink()

    second = package({"Tolvane.exe": APP, "data/config.ini": b"v2", "new.txt": b"v2"})
    result = run(user, install, second)
    assert result.text.endswith(installing(user) + INSTALLED_LINE + CLOSING_HINT), result.text
    assert tree(user.install_dir) == {
        "Tolvane.exe": APP, "old.txt": b"v1", "new.txt": b"v2", "data": None,
        "data/config.ini": b"v2", "data/mine.ini": b"the user's"}
    assert record_of(user) is not None


@pytest.mark.parametrize("archive,expected,partial", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_extraction_failure_is_reported_and_exits_zero(user, install, archive, expected, partial):
    result = run(user, install, archive)
    assert result.returncode == 0
    assert result.text.endswith(installing(user) + f"安装失败：{expected}\n" + SUPPORT_LINE), \
        result.text
    assert INSTALLED_LINE not in result.text
    if partial is not None:
        assert (user.install_dir / "first.txt").read_bytes() == b"first"
        assert not (user.install_dir / "later.txt").exists()
    assert record_of(user, timeout=1) is None


def test_illegal_entry_stops_the_installation(user, install):
    archive = make_zip([stored("first.txt", b"first"), stored("../evil.exe"), stored("later.txt")])
    result = run(user, install, archive)
    assert result.text.endswith(
        installing(user) + "安装失败：非法压缩路径: Tolvane/../evil.exe\n" + SUPPORT_LINE), result.text
    assert not (user.local / "evil.exe").exists()
    assert (user.install_dir / "first.txt").exists()


def test_read_only_file_from_an_earlier_installation_fails_the_next(user, install):
    archive = make_zip([Entry("Tolvane/Tolvane.exe", APP, zipfile.ZIP_DEFLATED),
                        Entry("Tolvane/locked.dat", b"v1", attr=DOS_READONLY)])
    assert run(user, install, archive).text.endswith(CLOSING_HINT)
    result = run(user, install, archive)
    locked = windows_path(user.install_dir / "locked.dat")
    prefix = installing(user) + f"安装失败：open {locked}: "
    assert prefix in result.text and result.text.endswith(SUPPORT_LINE), result.text
    assert result.returncode == 0


# The system's text for a full disk (ERROR_DISK_FULL): Windows's, Wine's.
DISK_FULL = ("There is not enough space on the disk", "Disk full")
BIG = os.urandom(3 << 20)  # stored as it is: more than the small disk has left


@pytest.mark.parametrize("full", ["temp", "local"])
def test_full_disk_is_the_systems_write_error(user, install, small_disk, full):
    """A full disk under the temporary folder stops the download, one under
    LOCALAPPDATA the extraction: the system's reason, in the "write <path>:"
    form, a normal end, and nothing written where the disk had room."""
    archive = make_zip([stored("first.txt", b"first"), stored("big.bin", BIG)])
    small_disk(user.temp if full == "temp" else user.local, free=256 << 10)
    before = {k: v for k, v in tree(user.root).items() if not k.startswith("local/Tolvane")}
    result = run(user, install, archive)
    assert result.returncode == 0
    failed_at = user.archive if full == "temp" else user.install_dir / "big.bin"
    assert result.text.endswith(tuple(f"安装失败：write {windows_path(failed_at)}: {reason}\n"
                                      + SUPPORT_LINE for reason in DISK_FULL)), result.text
    assert record_of(user, timeout=1) is None
    after = tree(user.root)
    if full == "temp":
        assert "正在安装到" not in result.text
        # The partial archive stays for the user to see; the next run truncates it.
        assert 0 < len(after.pop("temp/tolvane-windows-latest.zip")) < len(archive)
        assert not user.install_dir.exists()
    else:
        assert sha256(after.pop("temp/tolvane-windows-latest.zip")) == sha256(archive)
        assert after.pop("local/Tolvane/first.txt") == b"first"
        assert 0 < len(after.pop("local/Tolvane/big.bin")) < len(BIG)
        after.pop("local/Tolvane")
    assert after == before
