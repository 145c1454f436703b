"""Fixtures of the end-to-end tests: the real executables run under Wine
inside the sandbox (scripts/sandbox.sh), each test in folders of its own on
the Wine drive. The helpers they use live in plain modules (project, wine,
users, messages, shortcuts, …) that the tests import."""
import contextlib
import itertools
import os
import subprocess
import warnings

import pytest

from certificates import make_server_certificates
from console_run import Console
from download_server import DownloadServer
from project import TEST_INSTALLER, sha256
from shortcuts import PowerShell
from tinyproxy import Tinyproxy
from users import make_user
from wine import DRIVE_C, SANDBOX, run_windows, wine_command


def pytest_configure(config):
    if not SANDBOX:
        raise pytest.UsageError("the end-to-end tests run inside scripts/sandbox.sh (see README)")


@contextlib.contextmanager
def closed_at_the_end(make):
    """A function that calls `make` and keeps what it returns, each closed
    when the block ends, the latest first."""
    made = []

    def start(*args, **kwargs):
        made.append(make(*args, **kwargs))
        return made[-1]

    try:
        yield start
    finally:
        for thing in reversed(made):
            thing.close()


@pytest.fixture
def user(request):
    name = "".join(c if c.isalnum() else "_" for c in request.node.name)[:80]
    return make_user(DRIVE_C / "e2e" / request.node.module.__name__ / name)


@pytest.fixture
def console():
    """console(program, env, cwd=None, raw=False): a Windows program in a
    pseudo-terminal, which Wine treats as a console (console_run.Console),
    once it has shown something."""
    with closed_at_the_end(Console) as start:
        def run(program, env, cwd=None, raw=False):
            command = wine_command(program, env, cwd)
            c = start(command, raw=raw)
            if c.shows_something(timeout=60):
                return c
            # Not a byte, where the first line comes within a second: seen once
            # on CI, the console empty for two minutes while the program ran
            # to its end. Started once more in a new terminal; a program that
            # never shows anything fails the same way the second time.
            warnings.warn(f"console showed nothing, started again: {c.state()}")
            c.kill_session()
            return start(command, raw=raw)
        yield run


@pytest.fixture
def tmpfs():
    """tmpfs(folder, size="16m"): a file system of its own mounted on
    `folder` until the test ends. The mount lives in the sandbox's own mount
    namespace, where Wine's server runs too."""
    mounted = []

    def mount(folder, size="16m"):
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                       check=True)
        mounted.append(folder)

    yield mount
    for folder in reversed(mounted):
        subprocess.run(["umount", "-l", str(folder)], check=False)


@pytest.fixture
def small_disk(tmpfs):
    """small_disk(folder, free): mounts a 4 MiB tmpfs on `folder` and fills it
    with one file, `filler`, until only `free` bytes are left."""

    def mount(folder, free=0):
        tmpfs(folder, "4m")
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

    return mount


@pytest.fixture
def server():
    """Starts download servers for the test: server(archive_bytes, **faults)."""
    with closed_at_the_end(lambda archive=b"", **faults: DownloadServer(SANDBOX, archive, **faults)) as start:
        yield start


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """The server certificates of certificates.make_server_certificates."""
    return make_server_certificates(SANDBOX, tmp_path_factory.mktemp("certs"))


@pytest.fixture
def tinyproxy(tmp_path):
    """tinyproxy(credentials=None, connect_port=None): a proxy of the test's own."""
    number = itertools.count()
    with closed_at_the_end(lambda credentials=None, connect_port=None:
                           Tinyproxy(tmp_path / f"proxy{next(number)}", credentials,
                                     connect_port)) as start:
        yield start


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


@pytest.fixture
def powershell(user):
    return PowerShell(user.root)
