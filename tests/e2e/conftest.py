"""Shared fixtures of the end-to-end tests: the real executables run under
Wine inside the sandbox (scripts/sandbox.sh), each test in folders of its own
on the Wine drive."""
import hashlib
import os
import pty
import select
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from download_server import DownloadServer

BUILD = Path(os.environ.get("TOLVANE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build/mingw-cross"))
SOURCE = Path(__file__).resolve().parents[2]
BIN = BUILD / "bin"
FIXTURES = BUILD / "fixtures"
SANDBOX = os.environ.get("TOLVANE_SANDBOX")
WINEPREFIX = Path(os.environ.get("WINEPREFIX", BUILD / "wineprefix"))
DRIVE_C = WINEPREFIX / "drive_c"

TEST_INSTALLER = BIN / "Tolvane-Setup-test.exe"
RELEASE_INSTALLER = BIN / "Tolvane-Setup.exe"
SUPPORT_LINE = "请把本窗口截图发给客服。按 Enter 退出。\n"
CLOSING_HINT = "如果没有自动启动，请从桌面快捷方式或安装目录打开 Tolvane.exe。按 Enter 退出安装器。\n"
INSTALLED_LINE = "岚舟已安装，正在启动。\n"


def pytest_configure(config):
    if not SANDBOX:
        raise pytest.UsageError("the end-to-end tests run inside scripts/sandbox.sh (see README)")


def windows_path(path):
    """The Windows name of a Linux path: C: for the prefix's drive_c, else Z:."""
    path = Path(path).resolve()
    try:
        return "C:\\" + str(path.relative_to(DRIVE_C.resolve())).replace("/", "\\")
    except ValueError:
        return "Z:" + str(path).replace("/", "\\")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@dataclass
class Result:
    stdout: bytes
    returncode: int
    seconds: float

    @property
    def text(self):
        return self.stdout.decode("utf-8", errors="replace")


@dataclass
class UserDirs:
    """A user's folders on the Wine drive: LOCALAPPDATA, USERPROFILE (with a
    Desktop) and TEMP, all below one folder of the test's own."""
    root: Path
    local: Path
    profile: Path
    temp: Path

    @property
    def install_dir(self):
        return self.local / "Tolvane"

    @property
    def archive(self):
        return self.temp / "tolvane-windows-latest.zip"

    def env(self):
        return {
            "LOCALAPPDATA": windows_path(self.local),
            "USERPROFILE": windows_path(self.profile),
            "TEMP": windows_path(self.temp),
            "TMP": windows_path(self.temp),
        }


@pytest.fixture
def user(request):
    name = "".join(c if c.isalnum() else "_" for c in request.node.name)[:80]
    root = DRIVE_C / "e2e" / request.node.module.__name__ / name
    shutil.rmtree(root, ignore_errors=True)
    dirs = UserDirs(root, root / "local", root / "profile", root / "temp")
    for d in (dirs.local, dirs.profile / "Desktop", dirs.temp):
        d.mkdir(parents=True)
    return dirs


def wine_command(program, env, cwd=None, args=()):
    """Runs `program` under Wine through envrun, with `env` set on the Windows
    side (a value of "" removes the variable)."""
    command = ["wine", str(FIXTURES / "envrun.exe")]
    if cwd is not None:
        command += ["--cwd", windows_path(cwd)]
    command += [f"{k}={v}" for k, v in env.items()]
    return command + ["--", windows_path(program), *args]


def run_windows(program, env, stdin=b"", cwd=None, args=(), timeout=120):
    """Runs a Windows program with standard output on a pipe and `stdin` as its
    whole input; returns what it wrote."""
    started = time.monotonic()
    completed = subprocess.run(wine_command(program, env, cwd, args), input=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return Result(completed.stdout, completed.returncode, time.monotonic() - started)


class Console:
    """A Windows program in a pseudo-terminal, which Wine treats as a console."""

    def __init__(self, program, env, cwd=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            command = wine_command(program, env, cwd)
            os.execvp(command[0], command)
        self.output = b""

    def read_until(self, text, timeout=60):
        """Reads until `text` (UTF-8) has appeared; returns everything read."""
        wanted = text.encode()
        deadline = time.monotonic() + timeout
        while wanted not in self.output and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        return self.output.decode("utf-8", errors="replace")

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if ready:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            self.output += chunk
            return bool(chunk)
        return False

    def running(self):
        pid, _ = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self.pid = None
        return False

    def press_enter(self):
        os.write(self.fd, b"\r")

    def wait(self, timeout=30):
        """Waits for the program to end; returns its exit status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._read(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = None
                while self._read(0.05):
                    pass
                return os.waitstatus_to_exitcode(status)
        raise TimeoutError("the program did not end")

    def close(self):
        if self.pid:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


@pytest.fixture
def console():
    opened = []

    def start(program, env, cwd=None):
        c = Console(program, env, cwd)
        opened.append(c)
        return c

    yield start
    for c in opened:
        c.close()


@pytest.fixture
def small_disk():
    """small_disk(folder, free): mounts a 4 MiB tmpfs on `folder` and fills it
    with one file, `filler`, until only `free` bytes are left. The mount lives
    in the sandbox's own mount namespace, where Wine's server runs too."""
    mounted = []

    def mount(folder, free=0):
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)], check=True)
        mounted.append(folder)
        filler = folder / "filler"
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        os.truncate(filler, max(filler.stat().st_size - free, 0))
        return filler

    yield mount
    for folder in reversed(mounted):
        subprocess.run(["umount", "-l", str(folder)], check=False)


@pytest.fixture
def server():
    """Starts download servers for the test: server(archive_bytes)."""
    started = []

    def start(archive=b"", **kwargs):
        s = DownloadServer(SANDBOX, archive, **kwargs)
        started.append(s)
        return s

    yield start
    for s in started:
        s.close()


@pytest.fixture
def install(user, server):
    """Serves `archive` and runs the test installer for `user` against it,
    expecting that archive's digest unless told otherwise."""

    def run(archive, env=None, stdin=b"", digest=None, cwd=None, served=None):
        srv = served or server(archive)
        full_env = user.env()
        full_env["TOLVANE_TEST_DOWNLOAD_URL"] = srv.url
        full_env["TOLVANE_TEST_ARCHIVE_SHA256"] = digest or sha256(archive)
        full_env.update(env or {})
        result = run_windows(TEST_INSTALLER, full_env, stdin=stdin, cwd=cwd)
        result.server = srv
        return result

    return run


POWERSHELL_STUB = FIXTURES / "powershell" / "powershell.exe"
# The script the shortcut step hands to PowerShell for a user whose home is
# {home} (as it appears quoted) and who installs below it.
SHORTCUT_SCRIPT = ("$s=(New-Object -COM WScript.Shell).CreateShortcut('{home}\\Desktop\\岚舟.lnk');"
                   "$s.TargetPath='{home}\\AppData\\Local\\Tolvane\\Tolvane.exe';"
                   "$s.WorkingDirectory='{home}\\AppData\\Local\\Tolvane';$s.Save()")
# Wine's own PATH also names a powershell.exe of Wine's: tests set PATH whole.
SYSTEM_PATH = "C:\\windows\\system32;C:\\windows"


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


@pytest.fixture
def powershell(user):
    return PowerShell(user.root)


def read_link(path):
    """The target and working directory of a shell link, read with IShellLinkW;
    None when it cannot be read."""
    result = run_windows(FIXTURES / "shortcut_tool.exe", {}, args=("read", windows_path(path)))
    if result.returncode != 0:
        return None
    return dict(line.split("=", 1) for line in result.text.splitlines())
