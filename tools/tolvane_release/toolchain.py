"""What the release builds with: Debian's packages (scripts/setup.sh), the
cross build of the installer pinned to the archive and the address, and the
exact versions of what went into it."""
import os
import subprocess
from pathlib import Path

from tolvane_release.errors import ReleaseError, indented

ROOT = Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"
# Debian packages whose files end up in the installer or make it.
BUILD_PACKAGES = ("g++-mingw-w64-x86-64-posix", "gcc-mingw-w64-x86-64-posix-runtime",
                  "mingw-w64-x86-64-dev", "binutils-mingw-w64-x86-64", "libz-mingw-w64-dev",
                  "cmake", "ninja-build", "nasm")


def ensure_packages(*groups):
    """Installs the packages of `groups` (setup.sh); with "build", also builds
    libzip and ISA-L for MinGW once. Fails at once, naming them, where packages are
    missing and this is not root."""
    done = subprocess.run(["bash", str(SETUP), *groups], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise ReleaseError(f"the machine is not ready for the release:\n{indented(done.stdout, 20)}")


def deps_cache():
    return os.environ.get("TOLVANE_DEPS_CACHE") or \
        Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "tolvane-deps"


def libzip_prefix():
    return Path(deps_cache(), "libzip-prefix").read_text().strip()


def libzip_source():
    """The libzip source that setup.sh unpacked, which the package checker
    compiles as the installer's build does."""
    return Path(deps_cache(), "libzip-source").read_text().strip()


def isal_prefix():
    return Path(deps_cache(), "isal-prefix").read_text().strip()


def isal_source():
    """The ISA-L source that setup.sh unpacked, for the package checker too."""
    return Path(deps_cache(), "isal-source").read_text().strip()


def build_installer(build_dir, settings, targets, source=ROOT):
    """Configures BUILD_DIR (once) for the sources in `source` with the build
    settings `settings` ({name: value}, None to go back to the default) and
    builds `targets`. Returns the unsigned installer."""
    build_dir = Path(build_dir)
    environment = dict(os.environ, TOLVANE_LIBZIP_PREFIX=libzip_prefix(),
                       TOLVANE_ISAL_PREFIX=isal_prefix())
    definitions = [f"-U{name}" if value is None else f"-D{name}={value}"
                   for name, value in settings.items()]
    if (build_dir / "CMakeCache.txt").exists():
        # A kept build folder links the libzip and ISA-L that setup.sh made
        # now, not the ones it first found, which the record would not name.
        configure = ["cmake", "-S", str(source), "-B", str(build_dir),
                     f"-DCMAKE_PREFIX_PATH={libzip_prefix()};{isal_prefix()}", "-Ulibzip_DIR",
                     "-UISAL_LIBRARY", "-UISAL_INCLUDE_DIR", *definitions]
    else:
        configure = ["cmake", "--preset", "mingw-cross", "-B", str(build_dir),
                     "-DTOLVANE_BUILD_TESTS=OFF", *definitions]
    run(configure, f"cannot configure the build in {build_dir}", environment, source)
    run(["cmake", "--build", str(build_dir), "--target", *targets],
        f"the build failed (cmake --build {build_dir})", environment, source)
    return build_dir / "bin" / "Tolvane-Setup.exe"


def cmake_setting(build_dir, name):
    cache = Path(build_dir) / "CMakeCache.txt"
    if not cache.is_file():
        return None
    for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith(f"{name}:"):
            return line.split("=", 1)[1]
    return None


def check_version(version):
    """The version by the build's own rule (cmake/ValidateBuildSettings.cmake),
    asked before anything is built."""
    done = subprocess.run(["cmake", "-P", str(ROOT / "cmake" / "ValidateBuildSettings.cmake")],
                          env=dict(os.environ, TOLVANE_VERSION=version), capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise ReleaseError(cmake_message(done.stderr) or f"cmake refuses the version '{version}'",
                           2)


def cmake_message(stderr):
    """The text of a CMake error, one line: without its "CMake Error at
    FILE:LINE (message):" line and its "Call Stack" after it."""
    text = stderr.split("\n", 1)[-1]
    text = text.split("Call Stack (most recent call first):", 1)[0]
    return " ".join(text.split())


def run(command, failure, environment=None, cwd=ROOT):
    done = subprocess.run(command, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise ReleaseError(f"{failure}:\n{indented(done.stdout, 30)}")


def package_versions(build_dir=None, names=BUILD_PACKAGES):
    """{package: exact Debian version} of those installed, and of libzip and
    ISA-L the version of Debian's source package each was built from for
    MinGW: those BUILD_DIR links, when given, else the ones setup.sh made now."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n", *names],
                          capture_output=True, text=True)
    versions = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    versions["libzip (source package)"] = source_version(libzip_used(build_dir), "libzip-dev")
    versions["ISA-L (source package)"] = source_version(isal_used(build_dir), "libisal-dev")
    return versions


def libzip_used(build_dir=None):
    """The libzip prefix BUILD_DIR's configuration found, which its programs
    link; without one, what setup.sh made."""
    found = cmake_setting(build_dir, "libzip_DIR") if build_dir else None
    if found and not found.endswith("-NOTFOUND"):
        return Path(found).parents[2]  # PREFIX/lib/cmake/libzip
    return Path(libzip_prefix())


def isal_used(build_dir=None):
    """The ISA-L prefix BUILD_DIR's configuration found; without one, what
    setup.sh made."""
    found = cmake_setting(build_dir, "ISAL_LIBRARY") if build_dir else None
    if found and not found.endswith("-NOTFOUND"):
        return Path(found).parents[1]  # PREFIX/lib/libisal.a
    return Path(isal_prefix())


def source_version(prefix, package):
    """What setup.sh recorded when it built a library into `prefix`; for a
    build made before it recorded it, the source version of the Debian
    package (`package`) it was named after."""
    recorded = Path(prefix, "debian-source-version")
    if recorded.exists():
        return recorded.read_text().strip()
    done = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", package],
                          capture_output=True, text=True)
    return done.stdout.strip() or "unknown"


def toolchain_line(build_dir=None):
    done = subprocess.run(["x86_64-w64-mingw32-g++-posix", "--version"], capture_output=True,
                          text=True)
    compiler = done.stdout.splitlines()[0] if done.returncode == 0 else "unknown compiler"
    return (f"{compiler}, libzip {libzip_used(build_dir).name.removeprefix('libzip-')}, "
            f"ISA-L {isal_used(build_dir).name.removeprefix('isal-')}")
