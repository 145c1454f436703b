"""A winhttp.dll or bcrypt.dll lying beside the installer (the Downloads
folder) must never be loaded into it."""
import os
import shutil
import subprocess

from messages import banner, installing
from project import FIXTURES, TEST_INSTALLER, sample_package, sha256
from wine import wine_command

SAMPLE = sample_package()

PLANTED = ("winhttp.dll", "bcrypt.dll")


def wine_env():
    # Wine reads DLL overrides from the Linux environment: prefer a native
    # (here: planted) winhttp.dll and bcrypt.dll as Windows itself would.
    overrides = os.environ.get("WINEDLLOVERRIDES", "")
    return {**os.environ, "WINEDLLOVERRIDES": f"{overrides};winhttp,bcrypt=n,b".lstrip(";")}


def run(program, env, cwd, args=()):
    return subprocess.run(wine_command(program, env, cwd, args), env=wine_env(), input=b"",
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)


def markers(folder):
    return sorted(p.name for p in folder.glob("*-was-loaded.txt"))


def test_planted_system_dlls_are_not_loaded(user, server):
    downloads = user.profile / "Downloads"
    downloads.mkdir()
    installer = downloads / TEST_INSTALLER.name
    shutil.copy(TEST_INSTALLER, installer)
    shutil.copy(FIXTURES / "planted" / "planted_dll_loader.exe", downloads)
    for name in PLANTED:
        shutil.copy(FIXTURES / "planted" / "planted.dll", downloads / name)

    # The control: a program that loads these names the default way picks
    # the planted ones up, so the check below can see a fault.
    for name in PLANTED:
        assert run(downloads / "planted_dll_loader.exe", {}, downloads, (name,)).returncode == 0
    assert markers(downloads) == [f"{name}-was-loaded.txt" for name in sorted(PLANTED)]
    for marker in downloads.glob("*-was-loaded.txt"):
        marker.unlink()

    srv = server(SAMPLE)
    env = {**user.env(), "TOLVANE_TEST_DOWNLOAD_URL": srv.url,
           "TOLVANE_TEST_ARCHIVE_SHA256": sha256(SAMPLE)}
    text = run(installer, env, downloads).stdout.decode("utf-8", errors="replace")
    assert text.startswith(banner(srv.url) + installing(user)), text
    assert markers(downloads) == []
