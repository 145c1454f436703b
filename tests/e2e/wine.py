"""Windows programs under Wine inside the sandbox (scripts/sandbox.sh): the
Windows names of Linux paths, and runs with an environment set from the
Windows side by fixtures/envrun.exe (Wine replaces LOCALAPPDATA, USERPROFILE,
TEMP and TMP with values of its own)."""
import os
import subprocess
import tempfile
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

from project import BUILD, FIXTURES

SANDBOX = os.environ.get("TOLVANE_SANDBOX")
WINEPREFIX = Path(os.environ.get("WINEPREFIX", BUILD / "wineprefix"))
DRIVE_C = WINEPREFIX / "drive_c"
# Wine's own PATH also names a powershell.exe of Wine's: tests set PATH whole.
SYSTEM_PATH = "C:\\windows\\system32;C:\\windows"


def windows_path(path):
    """The Windows name of a Linux path: C: for the prefix's drive_c, else Z:."""
    path = Path(path).resolve()
    try:
        return "C:\\" + str(path.relative_to(DRIVE_C.resolve())).replace("/", "\\")
    except ValueError:
        return "Z:" + str(path).replace("/", "\\")


def wine_command(program, env, cwd=None, args=()):
    """Runs `program` under Wine through envrun, with `env` set on the Windows
    side (a value of "" removes the variable)."""
    command = ["wine", str(FIXTURES / "envrun.exe")]
    if cwd is not None:
        command += ["--cwd", windows_path(cwd)]
    command += [f"{k}={v}" for k, v in env.items()]
    return command + ["--", windows_path(program), *args]


@dataclass
class Result:
    stdout: bytes
    returncode: int
    seconds: float

    @property
    def text(self):
        return self.stdout.decode("utf-8", errors="replace")


def run_windows(program, env, stdin=b"", cwd=None, args=(), timeout=120):
    """Runs a Windows program with standard output on a pipe and `stdin` as its
    whole input; returns what it wrote."""
    for attempt in (1, 2):
        started = time.monotonic()
        # Wine's messages go to a file: a pipe would be held open by every
        # process the program starts (the application), and the run would
        # last as long as they do.
        with tempfile.TemporaryFile() as errors:
            completed = subprocess.run(wine_command(program, env, cwd, args), input=stdin,
                                       stdout=subprocess.PIPE, stderr=errors, timeout=timeout)
            errors.seek(0)
            said = errors.read()[-500:].decode("utf-8", errors="replace")
        seconds = time.monotonic() - started
        # Wine itself failing to start, before the program ran: seen once on
        # a loaded machine, status 1 and not a byte within 14 ms. Started once
        # more; a program that really ends so fails the same way again.
        if completed.returncode == 0 or completed.stdout or seconds > 0.5 or attempt == 2:
            return Result(completed.stdout, completed.returncode, seconds)
        warnings.warn(f"wine ended at once with status {completed.returncode}, started again: "
                      + said)
