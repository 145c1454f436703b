"""The PowerShell stand-in that saves the desktop shortcut, the script the
installer hands it, and links read back with IShellLinkW."""
import shutil

from project import FIXTURES
from wine import SYSTEM_PATH, run_windows, windows_path

POWERSHELL_STUB = FIXTURES / "powershell" / "powershell.exe"
# The script the shortcut step hands to PowerShell for a user whose home is
# {home} (as it appears quoted) and who installs below it.
SHORTCUT_SCRIPT = ("$s=(New-Object -COM WScript.Shell).CreateShortcut('{home}\\Desktop\\岚舟.lnk');"
                   "$s.TargetPath='{home}\\AppData\\Local\\Tolvane\\Tolvane.exe';"
                   "$s.WorkingDirectory='{home}\\AppData\\Local\\Tolvane';$s.Save()")


class PowerShell:
    """The PowerShell stand-in in a folder of the test's own (with a blank in
    its name), and what it recorded of its last run."""

    def __init__(self, root):
        self.dir = root / "Windows PowerShell"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.exe = self.dir / "powershell.exe"
        shutil.copy(POWERSHELL_STUB, self.exe)
        self.record = root / "powershell-record.txt"

    def env(self, on_path=True):
        """PATH with (or without) the stand-in before the system folders, and
        the record file."""
        path = f"{windows_path(self.dir)};{SYSTEM_PATH}" if on_path else SYSTEM_PATH
        return {"PATH": path, "PATHEXT": ".COM;.EXE;.BAT;.CMD",
                "TOLVANE_POWERSHELL_RECORD": windows_path(self.record)}

    def recorded(self):
        """exe, cwd, stdin/stdout/stderr kinds, cmdline and args of the last
        run; None when it never ran."""
        if not self.record.exists():
            return None
        fields = dict(line.split("=", 1) for line in self.record.read_text("utf-8").splitlines())
        fields["args"] = [fields[f"arg{i}"] for i in range(int(fields["argc"]))]
        return fields


def read_link(path):
    """The target and working directory of a shell link, read with IShellLinkW;
    None when it cannot be read."""
    result = run_windows(FIXTURES / "shortcut_tool.exe", {}, args=("read", windows_path(path)))
    if result.returncode != 0:
        return None
    return dict(line.split("=", 1) for line in result.text.splitlines())
