"""The release's check: the pair installed once under Wine, in a sandbox of
its own (scripts/sandbox.sh, scripts/install-check.sh), before anything is
published. It needs root and Linux namespaces, which are looked at first."""
import datetime
import os
import re
import shutil
import subprocess
from pathlib import Path

from tolvane_release.errors import ReleaseError, indented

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


def new_log(build_dir, version):
    """A log of its own for this run's check, kept beside the earlier ones:
    BUILD_DIR/check-logs/<UTC time>-<version>.log."""
    folder = Path(build_dir) / "check-logs"
    folder.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
    log = folder / f"{stamp}-{version}.log"
    number = 1
    while log.exists():
        number += 1
        log = folder / f"{stamp}-{version}-{number}.log"
    return log


def in_sandbox(build_dir, address, command, log, failure):
    """Runs the script `command` in a sandbox of its own (even when the
    release itself runs in one) where `address`'s host is one of the hosts;
    fails with the end of its log."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("TOLVANE_SANDBOX_INSIDE", "TOLVANE_SANDBOX")}
    environment["TOLVANE_SANDBOX_HOSTS"] = address.host
    with open(log, "w") as out:
        done = subprocess.run(["bash", str(ROOT / "scripts" / "sandbox.sh"), str(build_dir),
                               "bash", str(ROOT / "scripts" / command[0]), *map(str, command[1:])],
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              env=environment)
    if done.returncode != 0:
        text = Path(log).read_text(errors="replace")
        cause = re.search(r"^.*FAILED: (.+)$", text, re.M)
        because = f" ({cause.group(1).strip()})" if cause else ""
        raise ReleaseError(f"{failure}{because}:\n{indented(text, 40)}")


def install_once(build_dir, archive, installer, address, log):
    """Serves `archive` at `address` with nginx and installs it with
    `installer` under Wine, as a user would."""
    in_sandbox(build_dir, address, ["install-check.sh", build_dir, archive, installer, address.url,
                                    "release-check"], log,
               "the released installer did not install its package")


def check_site(build_dir, site, address, log, installed):
    """Serves the whole `site` with its configuration at `address`: the
    installers of the versions `installed` install their own version's
    archive under Wine; every other version's route, asked with its
    User-Agent, answers the archive its release.json records; a browser
    gets the newest."""
    in_sandbox(build_dir, address, ["site-check.sh", build_dir, site, address.url, *installed],
               log, "the site with this release in it does not serve every installer its own "
               "archive")
