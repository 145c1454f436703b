"""The desktop shortcut step on its own (shortcut_tool.exe runs
createDesktopShortcut), with the PowerShell stand-in: the exact command line
PowerShell receives, the link it saves, and every way the step can fail."""
import shutil

import pytest

from project import FIXTURES
from shortcuts import SHORTCUT_SCRIPT as SCRIPT, read_link
from wine import run_windows, windows_path

SHORTCUT_TOOL = FIXTURES / "shortcut_tool.exe"

# User folder names and how they must appear inside the script's
# single-quoted strings: each of PowerShell's five single quotes doubled.
FOLDERS = [
    pytest.param("a", "a", id="plain"),
    pytest.param("O'Brien", "O''Brien", id="apostrophe"),
    pytest.param("O’Brien", "O’’Brien", id="typographic-apostrophe"),
    pytest.param("张伟", "张伟", id="chinese"),
    pytest.param("‘a‚ b‛", "‘‘a‚‚ b‛‛", id="other-single-quotes"),
]


def make_home(user, name, desktop=True):
    """C:\\...\\Users\\NAME with (or without) a Desktop, and an installed
    Tolvane.exe below AppData\\Local\\Tolvane."""
    home = user.root / "Users" / name
    install_dir = home / "AppData" / "Local" / "Tolvane"
    install_dir.mkdir(parents=True)
    (install_dir / "Tolvane.exe").write_bytes(b"")
    if desktop:
        (home / "Desktop").mkdir()
    return home


def make_shortcut(home, env, tool=SHORTCUT_TOOL, cwd=None):
    """Runs the step as the driver would for this home; returns its output."""
    install_dir = windows_path(home / "AppData" / "Local" / "Tolvane")
    full_env = {"USERPROFILE": windows_path(home), **env}
    result = run_windows(tool, full_env, cwd=cwd,
                         args=("create", install_dir + "\\Tolvane.exe", install_dir))
    return result.text


@pytest.mark.parametrize("name,quoted", FOLDERS)
def test_powershell_gets_the_exact_command_and_saves_the_link(user, powershell, name, quoted):
    home = make_home(user, name)
    assert make_shortcut(home, powershell.env()) == "ok\n"

    program = windows_path(powershell.dir) + "\\powershell.EXE"
    script = SCRIPT.format(home=windows_path(home.parent) + "\\" + quoted)
    expected = f'"{program}" -NoProfile -ExecutionPolicy Bypass -Command "{script}"'
    ran = powershell.recorded()
    assert ran["cmdline"].encode("utf-8") == expected.encode("utf-8")
    assert ran["args"] == [program, "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script]
    # Nothing PowerShell prints may reach the user's console.
    assert (ran["stdin"], ran["stdout"], ran["stderr"]) == ("nul", "nul", "nul")

    install_dir = windows_path(home) + "\\AppData\\Local\\Tolvane"
    assert read_link(home / "Desktop" / "岚舟.lnk") == {
        "target": install_dir + "\\Tolvane.exe", "workdir": install_dir}


def test_no_home_folder_starts_no_powershell(user, powershell):
    home = make_home(user, "a")
    assert make_shortcut(home, {**powershell.env(), "USERPROFILE": ""}) == "ok\n"
    assert powershell.recorded() is None


def test_failures_are_reported_with_their_cause(user, powershell):
    program = windows_path(powershell.dir) + "\\powershell.EXE"

    # No Desktop folder: PowerShell cannot save the link and says so.
    home = make_home(user, "no-desktop", desktop=False)
    output = make_shortcut(home, powershell.env())
    assert output == f"error: run {program}: exit status 1\n"
    assert powershell.recorded() is not None
    assert not (home / "Desktop").exists()

    # Any status other than 0 is a failure, even with the link saved.
    home = make_home(user, "status")
    output = make_shortcut(home, {**powershell.env(), "TOLVANE_POWERSHELL_EXIT": "7"})
    assert output == f"error: run {program}: exit status 7\n"

    # Not on PATH.
    home = make_home(user, "missing")
    powershell.record.unlink()
    output = make_shortcut(home, powershell.env(on_path=False))
    assert output.startswith("error: find powershell: "), output
    assert powershell.recorded() is None

    # Found but not a program.
    powershell.exe.write_bytes(b"not a program")
    output = make_shortcut(home, powershell.env())
    assert output.startswith(f"error: start {program}: "), output


@pytest.mark.parametrize("on_path", [False, True], ids=["not-on-path", "on-path-after-them"])
def test_powershell_beside_the_program_or_in_its_working_directory_never_runs(
        user, powershell, on_path):
    # A downloaded installer runs from Downloads, often as its working
    # directory too: a powershell.exe planted there must not be started,
    # neither by the system's own search nor through "." or relative PATH entries.
    downloads = user.root / "Downloads"
    (downloads / "bin").mkdir(parents=True)
    tool = downloads / "shortcut_tool.exe"
    shutil.copy(SHORTCUT_TOOL, tool)
    for planted in (downloads / "powershell.exe", downloads / "bin" / "powershell.exe"):
        shutil.copy(powershell.exe, planted)
    home = make_home(user, "a")

    env = powershell.env(on_path)
    env["PATH"] = ";.;bin;.\\bin;;" + env["PATH"]
    output = make_shortcut(home, env, tool=tool, cwd=downloads)
    ran = powershell.recorded()
    if on_path:
        assert output == "ok\n"
        assert ran["exe"].lower() == (windows_path(powershell.dir) + "\\powershell.exe").lower()
    else:
        assert output.startswith("error: find powershell: ")
        assert ran is None
