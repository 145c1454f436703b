#!/usr/bin/env bash
# usage: bench/download.sh [SIZE_MIB...]   (default: 64 1024)
#
# Downloads an archive of each size from the stand-in server with the test
# installer under Wine, inside the sandbox, and prints the throughput and the
# installer's peak memory (VmHWM of its Wine process, read from /proc while it
# waits for Enter). Peak memory must not grow with the archive's size. Not a
# test: it prints figures and asserts nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
bash "$root/scripts/build.sh" >/dev/null
export TOLVANE_SOURCE_DIR=$root
exec bash "$root/scripts/sandbox.sh" "$TOLVANE_BUILD_DIR" /usr/bin/python3 - "$@" <<'PY'
import hashlib, os, shutil, subprocess, sys, time
sys.path.insert(0, os.path.join(os.environ["TOLVANE_SOURCE_DIR"], "tests", "e2e"))
from conftest import DRIVE_C, TEST_INSTALLER, UserDirs, wine_command
from download_server import DownloadServer

sizes = [int(s) for s in sys.argv[1:]] or [64, 1024]
work = DRIVE_C / "bench-download"
shutil.rmtree(work, ignore_errors=True)
user = UserDirs(work, work / "local", work / "profile", work / "temp")
for d in (user.local, user.profile / "Desktop", user.temp):
    d.mkdir(parents=True)


def make_archive(path, mib):
    digest = hashlib.sha256()
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            chunk = block[i % 256:] + block[:i % 256]  # not all the same MiB
            f.write(chunk)
            digest.update(chunk)
    return digest.hexdigest()


def installer_pid():
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                cmdline = open(f"/proc/{pid}/cmdline", "rb").read()
            except OSError:
                continue
            if TEST_INSTALLER.name.encode() in cmdline and b"envrun" not in cmdline:
                return int(pid)
    return None


def peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


print(f"{'archive':>10} {'seconds':>8} {'MiB/s':>8} {'peak memory':>12}")
for mib in sizes:
    source = work / f"served-{mib}.bin"
    digest = make_archive(source, mib)
    server = DownloadServer(os.environ["TOLVANE_SANDBOX"], archive_file=str(source))
    env = {**user.env(), "TOLVANE_TEST_DOWNLOAD_URL": server.url,
           "TOLVANE_TEST_ARCHIVE_SHA256": digest}
    started = time.monotonic()
    proc = subprocess.Popen(wine_command(TEST_INSTALLER, env), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    output = b""
    while "正在安装到".encode() not in output and "安装失败".encode() not in output:
        line = proc.stdout.readline()
        if not line:
            break
        output += line
    seconds = time.monotonic() - started
    pid = installer_pid()
    peak = peak_kib(pid) if pid else 0
    proc.stdin.close()  # ends the wait for Enter
    output += proc.stdout.read()
    proc.wait(60)
    server.close()
    if "正在安装到".encode() not in output:
        print(output.decode(errors="replace"))
        sys.exit(f"the {mib} MiB download failed")
    print(f"{mib:>6} MiB {seconds:>8.1f} {mib / seconds:>8.1f} {peak / 1024:>9.1f} MiB")
    source.unlink()
    user.archive.unlink()
shutil.rmtree(work, ignore_errors=True)
PY
