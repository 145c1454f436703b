"""The maker's release (tools/tolvane_release) with its slow steps stood in
for, so that publishing can be tested in a fraction of a second: no Debian
packages, no package checker, no build (the "installer" is a few bytes that
carry its version and its archive's digest, as the real one carries them),
no Wine (the checks only record what they were asked). Everything else, the
order of the steps, the site, the journal, the locks and every refusal, is
the release's own.

Faults go into the renames that publish (os.replace, as the release renames
with it), counted from 0 in one run, the journal's own writes left out:
{"at": N, "when": "before" | "after", "how": HOW}, HOW one of
  interrupt  KeyboardInterrupt raised there, as a signal's exception would be
  sigint, sigterm   that signal sent to the release itself
  kill       SIGKILL: the release ends at once, as at a power loss
  enospc     the rename fails: no space left on the device
and into the check of a site: {"check": "kill" | "wait"}; "wait" holds the
check until the file named by "go" exists, after writing "started".

In the test's own process: run(...); as a process of its own:
python3 fake_release.py FAULTS_JSON ARG... (what run_process does). With
program="site", scripts/site.sh's commands run in place of the release,
with the same faults."""
import io
import json
import os
import signal
import subprocess
import sys
import time
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOOLS = HERE.parents[1] / "tools"
sys.path.insert(0, str(TOOLS))

from tolvane_release import (check, cli, errors, journal, package, site_commands,  # noqa: E402
                             sources, toolchain)

URL = "https://download.tolvane.test/download/tolvane-windows-latest.zip"
ARCHIVE_NAME = "tolvane-windows-latest.zip"
INSTALLER_NAME = "Tolvane-Setup.exe"


def archive_bytes(version, size=0):
    """What the fake package of `version` holds: its name, padded to `size`."""
    data = f"the package of version {version}\n".encode()
    return data + b"\0" * max(size - len(data), 0)


def installer_bytes(version, digest):
    return f"MZ a stand-in installer, version {version}, archive SHA-256 {digest}\n".encode()


def pinned_digest(installer_data):
    """The archive digest an installer carries (as the real one carries it)."""
    return installer_data.decode().rsplit(" ", 1)[1].strip()


class Stubs:
    """The stand-ins, and what the checks were asked."""

    def __init__(self, faults=(), check_fault=None):
        self.faults = list(faults)
        self.check_fault = check_fault or {}
        self.checks = []
        self.renames = 0
        self.version = None

    def install(self, setattr):
        real_replace = os.replace

        def replace(source, target, **kwargs):
            if str(target).endswith((".release-journal", ".release-journal.new")):
                return real_replace(source, target, **kwargs)
            number, self.renames = self.renames, self.renames + 1
            self._fault(number, "before", target)
            real_replace(source, target, **kwargs)
            self._fault(number, "after", target)

        def build_installer(build_dir, settings, targets, source=None):
            self.version = settings["TOLVANE_VERSION"]
            built = Path(build_dir) / "bin" / INSTALLER_NAME
            built.parent.mkdir(parents=True, exist_ok=True)
            built.write_bytes(installer_bytes(self.version, settings["TOLVANE_ARCHIVE_SHA256"]))
            return built

        def check_site(build_dir, site, address, log, installed=None):
            self.checks.append({"site": str(site), "installed": installed})
            how = self.check_fault.get("check")
            if how == "kill":
                os.kill(os.getpid(), signal.SIGKILL)
            if how == "wait":
                Path(self.check_fault["started"]).write_text(str(os.getpid()))
                while not Path(self.check_fault["go"]).exists():
                    time.sleep(0.02)

        setattr(os, "replace", replace)
        setattr(cli.source_tree, "state", lambda *args: sources.Sources("c" * 40, False))
        setattr(toolchain, "ensure_packages", lambda *groups: None)
        setattr(toolchain, "build_installer", build_installer)
        setattr(toolchain, "cmake_setting", lambda build_dir, name: self.version)
        setattr(toolchain, "check_version", lambda version: None)  # (cmake's rule)
        setattr(toolchain, "package_versions", lambda *args: {"stand-in": "1"})
        setattr(toolchain, "toolchain_line", lambda *args: "a stand-in toolchain")
        setattr(package, "build_checker", lambda build_dir: None)
        setattr(package, "check_address", lambda checker, address: None)
        setattr(package, "check", lambda checker, archive, source: "a stand-in package")
        setattr(check, "check_environment", lambda: None)
        setattr(check, "install_once", lambda *args: self.checks.append({"pair": args}))
        setattr(check, "check_site", check_site)

    def _fault(self, number, when, target):
        for fault in self.faults:
            if fault["at"] != number or fault["when"] != when:
                continue
            how = fault["how"]
            if how == "interrupt":
                raise KeyboardInterrupt
            if how == "enospc":
                raise OSError(28, "No space left on device", str(target))
            os.kill(os.getpid(), {"sigint": signal.SIGINT, "sigterm": signal.SIGTERM,
                                  "kill": signal.SIGKILL}[how])


class Outcome:
    def __init__(self, status, stdout, stderr, checks=()):
        self.status, self.stdout, self.stderr, self.checks = status, stdout, stderr, list(checks)

    @property
    def last_line(self):
        lines = self.stderr.strip().splitlines()
        return lines[-1] if lines else ""

    def __repr__(self):
        return f"status {self.status}\n{self.stdout}{self.stderr}"


def arguments(source, build_dir, version=None, site=None, output=None, check=False, url=URL):
    """The release's arguments; the stand-in installers are no program files,
    so a site's newest is not asked whether it is signed."""
    return [*(["--site", str(site), "--allow-unsigned"] if site else []),
            *(["--output", str(output)] if output else []),
            *(["--version", version] if version else []), *([] if check else ["--no-check"]),
            "--build-dir", str(build_dir), str(source), url]


PROGRAMS = {"release": cli.main, "site": site_commands.main}


def run(monkeypatch, args, faults=(), check_fault=None, program="release"):
    """The release's main(args) (or site.sh's) with the stand-ins, in this
    process."""
    stubs = Stubs(faults, check_fault)
    with monkeypatch.context() as patch:
        stubs.install(patch.setattr)
        patch.setattr(errors, "PROGRAM", errors.PROGRAM)  # site.sh names itself
        journal.published.clear()
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            status = PROGRAMS[program]([str(a) for a in args])
    return Outcome(status, out.getvalue(), err.getvalue(), stubs.checks)


def start_process(args, faults=(), check_fault=None, program="release"):
    """The release (or site.sh) with the stand-ins as a process of its own."""
    return subprocess.Popen([sys.executable, str(Path(__file__)),
                             json.dumps({"faults": list(faults), "check": check_fault or {},
                                         "program": program}),
                             *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def run_process(args, faults=(), check_fault=None, program="release"):
    process = start_process(args, faults, check_fault, program)
    stdout, stderr = process.communicate(timeout=60)
    return Outcome(process.returncode, stdout, stderr)


if __name__ == "__main__":
    given = json.loads(sys.argv[1])
    Stubs(given["faults"], given["check"]).install(setattr)
    sys.exit(PROGRAMS[given.get("program", "release")](sys.argv[2:]))
