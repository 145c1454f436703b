"""The desktop shortcut within a whole installation of the sample package:
made through PowerShell before the application starts, and never able to
cost the user the installation."""
import shutil
import time

import pytest

from messages import CLOSING_HINT, INSTALLED_LINE, SUPPORT_LINE
from project import TEST_INSTALLER, sample_package, sha256
from shortcuts import SHORTCUT_SCRIPT as SCRIPT, read_link
from wine import SYSTEM_PATH, run_windows, windows_path

SAMPLE = sample_package()

FOLDERS = [
    pytest.param("a", "a", id="plain"),
    pytest.param("O'Brien", "O''Brien", id="apostrophe"),
    pytest.param("O’Brien", "O’’Brien", id="typographic-apostrophe"),
    pytest.param("张伟", "张伟", id="chinese"),
]


def make_home(user, name, desktop=True):
    home = user.root / "Users" / name
    home.mkdir(parents=True)
    if desktop:
        (home / "Desktop").mkdir()
    return home


def env_for(user, home, powershell, on_path=True):
    """No LOCALAPPDATA, so that the installation lands below the home folder."""
    return {**powershell.env(on_path), "USERPROFILE": windows_path(home), "LOCALAPPDATA": "",
            "TOLVANE_APP_RECORD": windows_path(user.root / "app-ran.txt")}


def app_started(user, timeout=20):
    """Whether the installed application ran (nobody waits for it, so its
    record may come after the installer has ended)."""
    record = user.root / "app-ran.txt"
    deadline = time.monotonic() + timeout
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    return record.exists()


def assert_completed(result):
    assert SUPPORT_LINE not in result.text, result.text
    assert result.text.endswith(INSTALLED_LINE + CLOSING_HINT), result.text


@pytest.mark.parametrize("name,quoted", FOLDERS)
def test_installation_makes_the_desktop_shortcut(user, install, powershell, name, quoted):
    home = make_home(user, name)
    result = install(SAMPLE, env=env_for(user, home, powershell), stdin=b"\n")
    assert_completed(result)

    program = windows_path(powershell.dir) + "\\powershell.EXE"
    script = SCRIPT.format(home=windows_path(home.parent) + "\\" + quoted)
    expected = f'"{program}" -NoProfile -ExecutionPolicy Bypass -Command "{script}"'
    assert powershell.recorded()["cmdline"].encode("utf-8") == expected.encode("utf-8")

    install_dir = windows_path(home) + "\\AppData\\Local\\Tolvane"
    assert read_link(home / "Desktop" / "岚舟.lnk") == {
        "target": install_dir + "\\Tolvane.exe", "workdir": install_dir}
    assert app_started(user)


def test_no_home_folder_installs_without_powershell(user, install, powershell):
    env = {**powershell.env(), "USERPROFILE": ""}  # LOCALAPPDATA still set
    result = install(SAMPLE, env=env, stdin=b"\n")
    assert_completed(result)
    assert powershell.recorded() is None


# (desktop folder, stand-in on PATH, stand-in's exit status, stand-in runs)
FAILURES = [
    pytest.param(False, True, None, True, id="no-desktop"),
    pytest.param(True, True, "1", True, id="powershell-fails"),
    pytest.param(True, False, None, False, id="powershell-missing"),
]


@pytest.mark.parametrize("desktop,on_path,exit_status,runs", FAILURES)
def test_shortcut_failure_is_silent_and_installation_completes(
        user, install, powershell, desktop, on_path, exit_status, runs):
    home = make_home(user, "a", desktop=desktop)
    env = env_for(user, home, powershell, on_path=on_path)
    if exit_status:
        env["TOLVANE_POWERSHELL_EXIT"] = exit_status
    result = install(SAMPLE, env=env, stdin=b"\n")
    assert_completed(result)
    assert app_started(user)
    assert (powershell.recorded() is not None) == runs


def test_powershell_beside_the_installer_or_in_its_working_directory_never_runs(
        user, server, powershell):
    # A downloaded installer runs from Downloads, often as its working
    # directory too: a powershell.exe planted there must never start.
    downloads = user.root / "Downloads"
    (downloads / "bin").mkdir(parents=True)
    installer = downloads / TEST_INSTALLER.name
    shutil.copy(TEST_INSTALLER, installer)
    for planted in (downloads / "powershell.exe", downloads / "bin" / "powershell.exe"):
        shutil.copy(powershell.exe, planted)
    home = make_home(user, "a")
    archive = SAMPLE
    srv = server(archive)
    env = {**user.env(), **env_for(user, home, powershell, on_path=False),
           "PATH": ";.;bin;.\\bin;;" + SYSTEM_PATH,
           "TOLVANE_TEST_DOWNLOAD_URL": srv.url, "TOLVANE_TEST_ARCHIVE_SHA256": sha256(archive)}
    result = run_windows(installer, env, stdin=b"\n", cwd=downloads)
    assert_completed(result)
    assert powershell.recorded() is None
