"""The package: an application folder packed (make_package) or a ready
archive taken as it is, then judged by the installer's own rules through the
native checker (tools/package_check), built here once and kept."""
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

from tolvane_release import layout, pe, toolchain
from tolvane_release.errors import ReleaseError, step

TOOLS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOOLS))
import make_package  # noqa: E402  (tools/make_package.py, shared with the build and the tests)


def build_checker(build_dir):
    """The package checker, built natively into BUILD_DIR/package-check once;
    later releases only check that it is current."""
    folder = Path(build_dir) / "package-check"
    checker = folder / "package_check"
    sources = {"TOLVANE_LIBZIP_SOURCE": toolchain.libzip_source(),
               "TOLVANE_ISAL_SOURCE": toolchain.isal_source()}
    with step("package checker: building" if not checker.exists() else "package checker"):
        # Configured again when setup.sh unpacked another source of either.
        if any(toolchain.cmake_setting(folder, name) != path for name, path in sources.items()):
            toolchain.run(["cmake", "-S", str(TOOLS / "package_check"), "-B", str(folder), "-G",
                           "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                           *(f"-D{name}={path}" for name, path in sources.items())],
                          "cannot configure the package checker")
        toolchain.run(["cmake", "--build", str(folder)], "cannot build the package checker")
    return checker


def check_address(checker, address):
    """The address as the installer itself reads it (its own parser, in the
    checker): refused where the installer would refuse it, or where it reads
    another host or port than the release checked."""
    done = subprocess.run([str(checker), "--address", address.url], capture_output=True, text=True)
    if done.returncode == 1:
        raise ReleaseError(f"the address '{address.url}' is refused by the installer's own address "
                           f"parser: {done.stdout.strip()}", 2)
    if done.returncode != 0:
        raise ReleaseError(f"cannot check the address: {(done.stdout + done.stderr).strip()}")
    host, port, _ = done.stdout.split("\n", 2)
    if (host, int(port)) != (address.host, address.port):
        raise ReleaseError(f"the address '{address.url}' reads as {host}:{port} to the installer but "
                           f"as {address.host}:{address.port} to the release", 2)


def prepare(source, archive):
    """Writes the package of `source` (a folder or a .zip) to `archive`."""
    source = Path(source)
    if source.is_dir():
        try:
            make_package.make_package(str(source), str(archive))
        except make_package.NotPackable as e:
            raise ReleaseError(f"cannot pack {source}: {e}")
        except OSError as e:
            raise ReleaseError(f"cannot pack {source}: {e}")
    elif source.is_file():
        try:
            shutil.copyfile(source, archive)
        except OSError as e:
            raise ReleaseError(f"cannot read {source}: {e.strerror}")
    else:
        raise ReleaseError(f"{source} is neither a folder nor a file", 2)


def check(checker, archive, source):
    """The archive as the installer will read it: refused wherever the
    installer would refuse it or fail on it, and where the release's own
    rules say no. Returns the checker's totals."""
    done = subprocess.run([str(checker), str(archive)], capture_output=True, text=True)
    if done.returncode == 1:
        complaint = done.stdout.strip()
        hints = layout.hints(Path(source)) if layout.MISPLACED.search(complaint) else []
        raise ReleaseError(f"the package of {source} cannot be released: {complaint}" +
                           "".join(f"\n  {hint}" for hint in hints))
    if done.returncode != 0:
        raise ReleaseError(f"cannot check the package of {source}: "
                           f"{(done.stdout + done.stderr).strip()}")
    check_program(archive, source)
    return done.stdout.strip()


def check_program(archive, source):
    """The package's Tolvane.exe (found as Windows finds it, in any case) is
    a Windows x86-64 program: a text file, a 32-bit or an ARM program
    installs, and then does not start on the users' machines."""
    with zipfile.ZipFile(archive) as package:
        name = next(info for info in package.infolist()
                    if info.filename.lower() == layout.PROGRAM.lower())
        with package.open(name) as program:
            head = program.read(pe.HEADER_BYTES)
    if reason := pe.not_a_windows_program(head):
        raise ReleaseError(f"the package of {source} cannot be released: its {name.filename} is "
                           f"not a Windows x86-64 program: {reason}")
