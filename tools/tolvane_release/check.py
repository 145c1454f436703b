"""The release's check: the pair installed once under Wine, in a sandbox of
its own (scripts/sandbox.sh, scripts/install-check.sh), before anything is
published. It needs root and Linux namespaces, which are looked at first."""
import os
import shutil
import subprocess
from pathlib import Path

from tolvane_release.errors import ReleaseError

ROOT = Path(__file__).resolve().parents[2]


def check_environment():
    """Refuses at once, saying what is missing, where the check cannot run."""
    if os.geteuid() != 0:
        raise ReleaseError("the check under Wine needs root (it runs in network and mount "
                           "namespaces of its own): run the release as root, or with --no-check",
                           2)
    if shutil.which("unshare") is None:
        return  # setup installs it; its namespaces are tried once it is there
    done = subprocess.run(["unshare", "--mount", "--net", "--", "true"], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise ReleaseError("the check under Wine needs Linux namespaces, which this machine does "
                           f"not allow ({done.stderr.strip()}): release with --no-check", 2)


def install_once(build_dir, archive, installer, address, log):
    """Serves `archive` at `address` with nginx and installs it with
    `installer` under Wine, as a user would; fails with the check's log."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("TOLVANE_SANDBOX_INSIDE", "TOLVANE_SANDBOX")}
    environment["TOLVANE_SANDBOX_HOSTS"] = address.host
    with open(log, "w") as out:
        done = subprocess.run(["bash", str(ROOT / "scripts" / "sandbox.sh"), str(build_dir),
                               "bash", str(ROOT / "scripts" / "install-check.sh"), str(build_dir),
                               str(archive), str(installer), address.url, "release-check"],
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              env=environment)
    if done.returncode != 0:
        text = Path(log).read_text(errors="replace")
        shown = "\n".join("  " + line for line in text.splitlines()[-40:])
        raise ReleaseError(f"the released installer did not install its package:\n{shown}")
