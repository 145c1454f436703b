"""usage: sync-site.sh SITE DEST

Copies a download site made by the release to DEST (a local folder, or an
rsync destination such as host:/srv/tolvane-site) in the order that keeps
every published installer working: first the versions' folders
(download/releases/), then the include and routes.json (nginx/), after
which the server is to be reloaded, then the newest archive, and the newest
installer last. The site is checked first (as scripts/check-site.sh does)
and not copied where anything is wrong with it; no release may run into it
meanwhile. Hard links are kept (rsync -H), and nothing at DEST is removed."""
import shutil
import subprocess
import sys
from pathlib import Path

from tolvane_release import errors, journal, site_check
from tolvane_release.address import ARCHIVE_NAME, INSTALLER_NAME
from tolvane_release.errors import ReleaseError, UsageParser, say
from tolvane_release.site import RELEASES

RELOAD = ("the include is up: reload the server now (nginx -s reload, or systemctl reload "
          "nginx), so that installers of the new version keep getting their archive once a later "
          "version is the newest")


def steps(newest):
    """(what, rsync filter rules, compare by content) of each step, in order."""
    releases = RELEASES.as_posix()
    down = f"/{RELEASES.parent.as_posix()}/"

    def newest_file(name):
        # With its twin in the newest version's folder, so that -H links them.
        return [f"+ {down}", f"+ /{releases}/", f"+ /{releases}/{newest}/",
                f"+ /{releases}/{newest}/{name}", f"+ {down}{name}", "- *"]

    yield "the versions' folders", [f"+ {down}", f"+ /{releases}/***", "- *"], False
    yield "the include and routes.json", ["+ /nginx/***", "- *"], False
    if newest:
        # By content: the newest's name and size may match the one before.
        yield "the newest archive", newest_file(ARCHIVE_NAME), True
        yield "the newest installer", newest_file(INSTALLER_NAME), True


def sync(site, dest):
    if shutil.which("rsync") is None:
        raise ReleaseError("rsync is missing: bash scripts/setup.sh sync (as root) installs it",
                           2)

    def busy(pid, holder):
        return f"a release into {site} is running (pid {pid}): sync the site once it is done"

    with journal.hold(journal.beside(site, "lock"), "sync-site", busy):
        found = site_check.survey(site)
        if found.findings:
            lines = "\n".join(f"  {finding}" for finding in found.findings)
            raise ReleaseError(f"the site {site} is not copied, as it is not whole "
                               f"(scripts/check-site.sh says more):\n{lines}")
        for number, (what, rules, by_content) in enumerate(steps(found.newest), 1):
            say(f"{number}. {what}")
            command = ["rsync", "-aH", "--itemize-changes", *(["--checksum"] if by_content else []),
                       *[f"--filter={rule}" for rule in rules], f"{site}/", dest]
            if subprocess.run(command).returncode != 0:
                raise ReleaseError(f"rsync failed at step {number} ({what}); the steps before "
                                   "it are done: run sync-site.sh again")
            if what.startswith("the include"):
                say(RELOAD)
    say(f"{site} is copied to {dest}" + (f"; the newest is version {found.newest}"
                                        if found.newest else ""))


def main(argv=None):
    parser = UsageParser(prog="sync-site.sh", description=__doc__.split("\n\n", 1)[1])
    parser.add_argument("site", metavar="SITE")
    parser.add_argument("dest", metavar="DEST")
    errors.PROGRAM = "sync-site"
    try:
        args = parser.parse_args(sys.argv[1:] if argv is None else argv)
        # Locked, checked and copied by its resolved path, as a release locks it.
        site = Path(args.site).resolve()
        if not site.is_dir():
            raise ReleaseError(f"{site}: not a folder", 2)
        sync(site, args.dest)
        return 0
    except ReleaseError as e:
        say(str(e))
        return e.status


if __name__ == "__main__":
    sys.exit(main())
