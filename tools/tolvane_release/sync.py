"""usage: sync-site.sh [--reload 'COMMAND'] SITE DEST

Copies a download site made by the release to DEST (a local folder, or an
rsync destination such as host:/srv/tolvane-site; a folder missing there is
made, its parents too) in the order that keeps every published installer
working: first the versions' folders (download/releases/), then nginx/ (the
include, routes.json, versions.json), then the server's reload (--reload:
COMMAND, run by /bin/sh; where it fails, nothing more is copied), then the
newest archive, the newest installer last, and, once the server has
reloaded, the folders of versions removed from the site (scripts/site.sh)
are deleted at DEST. Without --reload, the new include is not live until
the server reloads, and removed versions' folders stay at DEST. The site is
checked first (as scripts/check-site.sh does) and not copied where anything
is wrong with it; no release may run into it meanwhile. Hard links are kept
(rsync -H), and nothing else at DEST is removed."""
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from tolvane_release import errors, journal, site_check
from tolvane_release.address import ARCHIVE_NAME, INSTALLER_NAME
from tolvane_release.errors import ReleaseError, UsageParser, say
from tolvane_release.site import RELEASES

RELOAD_BY_HAND = "nginx -s reload, or systemctl reload nginx"


def steps(newest, removed):
    """(what, rsync options, rsync filter rules) of each copy, in order; the
    reload goes after the second."""
    releases = RELEASES.as_posix()
    down = f"/{RELEASES.parent.as_posix()}/"

    def newest_file(name):
        # With its twin in the newest version's folder, so that -H links them.
        return [f"+ {down}", f"+ /{releases}/", f"+ /{releases}/{newest}/",
                f"+ /{releases}/{newest}/{name}", f"+ {down}{name}", "- *"]

    # --mkpath: DEST and its parents, where missing.
    yield "the versions' folders", ["--mkpath"], [f"+ {down}", f"+ /{releases}/***", "- *"]
    # By content, as the newest files below: a change (site.sh newest) may
    # keep the size, within the second of the copy before.
    yield "nginx/: the include, routes.json, versions.json", ["--checksum"], ["+ /nginx/***",
                                                                            "- *"]
    if newest:
        # By content: the newest's name and size may match the one before.
        yield "the newest archive", ["--checksum"], newest_file(ARCHIVE_NAME)
        yield "the newest installer", ["--checksum"], newest_file(INSTALLER_NAME)
    if removed:
        # Only these folders: what DEST holds besides is excluded, and so kept.
        yield (f"the removed versions' folders ({', '.join(removed)}), deleted", ["--delete"],
               [f"+ {down}", f"+ /{releases}/", *(f"+ /{releases}/{v}/***" for v in removed),
                "- *"])


def sync(site, dest, reload):
    if shutil.which("rsync") is None:
        raise ReleaseError("rsync is missing: bash scripts/setup.sh sync (as root) installs it",
                           2)

    def busy(pid, holder):
        return f"{journal.busy_line(site, pid, holder)}: sync the site once it is done"

    with journal.hold(journal.beside(site, "lock"), "sync-site", busy):
        found = site_check.survey(site)
        if found.findings:
            lines = "\n".join(f"  {finding}" for finding in found.findings)
            raise ReleaseError(f"the site {site} is not copied, as it is not whole "
                               f"(scripts/check-site.sh says more):\n{lines}")
        removed = sorted(found.records.removed)
        for number, (what, options, rules) in enumerate(
                steps(found.newest, removed if reload else []), 1):
            say(f"{number}. {what}")
            command = ["rsync", "-aH", "--itemize-changes", *options,
                       *[f"--filter={rule}" for rule in rules], f"{site}/", dest]
            if subprocess.run(command).returncode != 0:
                first = (f"; where {dest} is on a host whose rsync is older than 3.2.3, which "
                         "cannot make missing folders, make it there first (ssh HOST mkdir -p "
                         "PATH)") if number == 1 else ""
                raise ReleaseError(f"rsync failed at step {number} ({what}), saying why above; "
                                   "the steps before it are done: once that is put right, run "
                                   f"sync-site.sh again{first}")
            if number == 2 and reload:
                _reload(reload)
    newest = f"; the newest is version {found.newest}" if found.newest else ""
    if reload:
        say(f"{site} is copied to {dest}, and the server reloaded: it is live{newest}")
        return
    say(f"{site} is copied to {dest}{newest}")
    if removed:
        say(f"the folders of the versions removed ({', '.join(removed)}) stay at {dest}: a sync "
            "with --reload deletes them once the server has reloaded")
    say(f"NOT LIVE YET: the server answers by the include it read last until it reloads: "
        f"reload it now ({RELOAD_BY_HAND}), or sync with --reload 'COMMAND'")


def _reload(command):
    say(f"reloading the server: {command}")
    done = subprocess.run(["/bin/sh", "-c", command])
    if done.returncode != 0:
        raise ReleaseError(f"the reload ({command}) failed with status {done.returncode}: the "
                           "newest archive and installer were not copied, and the server "
                           "answers by the include it read last; put the reload right, then "
                           "run sync-site.sh again")


def main(argv=None):
    parser = UsageParser(prog="sync-site.sh", description=__doc__.split("\n\n", 1)[1])
    parser.add_argument("site", metavar="SITE")
    parser.add_argument("dest", metavar="DEST")
    parser.add_argument("--reload", metavar="COMMAND",
                        help="reloads the server once nginx/ is copied, before the newest "
                             f"files (for example {shlex.quote('ssh HOST sudo nginx -s reload')})")
    errors.PROGRAM = "sync-site"
    try:
        args = parser.parse_intermixed_args(sys.argv[1:] if argv is None else argv)
        # Locked, checked and copied by its resolved path, as a release locks it.
        site = Path(args.site).resolve()
        if not site.is_dir():
            raise ReleaseError(f"{site}: not a folder", 2)
        sync(site, args.dest, args.reload)
        return 0
    except ReleaseError as e:
        say(str(e))
        return e.status


if __name__ == "__main__":
    sys.exit(main())
