"""usage: check-site.sh SITE

Checks a download site made by the release, offline, as every release into
it does first: each folder under download/releases/ is a version whose
release.json can be read and names that version and the site's one address,
and whose archive and installer have the SHA-256 it records; the include
(nginx/tolvane.conf) and nginx/routes.json route exactly those versions, as
the release writes them; the newest archive and installer are the pair of
one version; no release was cut short; the site is plain folders and files
on one file system (no symbolic link, no mount point below it), with
download/releases/ and nginx/. Prints each finding as "PATH: what"
and exits 1, or says that the site holds together and exits 0. Needs no
build and no root: for a maker about to upload a site, or after copying
one."""
import json
import os
import re
import stat
import sys
from dataclasses import dataclass
from pathlib import Path

from tolvane_release import errors, journal, versions
from tolvane_release.address import ARCHIVE_NAME, INSTALLER_NAME, canonical
from tolvane_release.errors import ReleaseError, UsageParser
from tolvane_release.files import sha256
from tolvane_release.site import (CONFIGURATION, NEWEST, RECORD, RELEASES, ROUTES, USER_AGENT,
                                  VERSION, contents, nginx_configuration, routes)

ANY, NEW = "any release", "a new version"  # who fixes a finding, besides a version's repeat


@dataclass
class Finding:
    path: Path
    what: str
    # Who puts it right: ANY release (it writes the file anew), a release of
    # a NEW version (it replaces the file), the repeat of the version named
    # here (when it rebuilds the recorded bytes), or None: the maker.
    fix: str = None

    def __str__(self):
        path = str(self.path)
        return f"{path if path.isprintable() else ascii(path)}: {self.what}"

    def hint(self):
        if self.fix == ANY:
            return "the next release writes it anew"
        if self.fix == NEW:
            return "the next release of a new version replaces it"
        if self.fix:
            return (f"a repeat of version {self.fix}'s release restores it, if it rebuilds the "
                    "same bytes; or restore it from a copy of the site")
        return None


class Survey:
    """What a site holds: its `versions` {version: release.json}, which one
    the newest pair is, the address its records share, and every finding."""

    def __init__(self, site):
        self.site = Path(site).resolve()
        self.versions, self.findings = {}, []
        self.newest = self.address = None
        self.records = versions.Records()
        self.include_edited = False

    def add(self, path, what, fix=None):
        self.findings.append(Finding(Path(path), what, fix))

    def refuse_unless_fixed_by(self, version):
        """Refuses a release of `version` into a site with findings that it
        does not put right, naming each."""
        new = version not in self.versions
        left = [f for f in self.findings if f.fix not in (ANY, version) + ((NEW,) if new else ())]
        if left:
            lines = "\n".join(f"  {f}" for f in left)
            raise ReleaseError(f"the site {self.site} is damaged, and releasing version {version} "
                               f"would not put it right; nothing was built, the site is as it "
                               f"was (scripts/check-site.sh shows the same):\n{lines}")

    def fixed_by_repeat(self, version):
        """Whether a repeat of `version` has something to write."""
        return any(f.fix in (ANY, version) for f in self.findings)


def survey(site):
    """Reads and checks the whole site (given by its resolved path);
    changes nothing. A site with a link or a mount point in it is read no
    further: what lies behind them is not the site's."""
    found = Survey(site)
    _journal(found)
    if not found.site.is_dir():
        return found
    before = len(found.findings)
    _plain(found)
    if len(found.findings) > before:
        return found
    for folder in (RELEASES, CONFIGURATION.parent):
        if not (found.site / folder).is_dir():
            found.add(found.site / folder, "missing: a download site made by the release holds "
                      "this folder (is this the site?)", ANY)
    _records(found)
    _versions(found)
    _newest(found)
    _routes(found)
    return found


def _records(found):
    path = found.site / versions.RECORDS
    try:
        found.records = versions.read_records(found.site, VERSION.fullmatch)
    except ValueError as e:
        found.add(path, f"{e}; restore it from a copy of the site")
        return
    for version in sorted(found.records.withdrawn):
        if not (found.site / RELEASES / version).is_dir():
            found.add(path, f"withdraws version {version}, which the site does not hold; "
                      "restore it from a copy of the site")


def _journal(found):
    try:
        recorded = journal.read_journal(found.site)
    except journal.UnusableJournal as e:
        found.add(e.path, e.what)
        return
    if recorded is not None:
        found.add(journal.beside(found.site, "journal"), "a release was cut short; the next "
                  "release finishes or undoes it first", ANY)
    elif os.path.lexists(journal.stage_of(found.site)):
        found.add(journal.stage_of(found.site), "left by a release that stopped; the next release "
                  "removes it", ANY)


def _plain(found):
    """The release renames within the site and copies it by hard links: a
    symbolic link anywhere below it would be written through to wherever it
    points, and a rename into a mount point fails, across devices."""
    mounts = mount_points()
    stage = journal.stage_of(found.site)
    for path in ([stage] if os.path.lexists(stage) else []) + list(contents(found.site)):
        mode = path.lstat()
        if stat.S_ISLNK(mode.st_mode):
            found.add(path, f"a symbolic link (to {os.readlink(path)}): a site is plain folders "
                      "and files (hard links are fine); put what it points to in its place")
        elif stat.S_ISDIR(mode.st_mode) and (path in mounts if mounts is not None
                                              else os.path.ismount(path)):
            found.add(path, "a mount point: the release publishes by renaming within the site's "
                      "file system, and no rename crosses into a mount; move what it holds into "
                      "the site")


def mount_points():
    """Every mount point this process sees (a bind mount of the same file
    system too, which a rename cannot cross either), or None where the
    kernel does not say."""
    try:
        lines = Path("/proc/self/mountinfo").read_text(errors="surrogateescape").splitlines()
    except OSError:
        return None
    # The fifth field, with blanks, tabs, line ends and backslashes as octal escapes.
    return {Path(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)),
                        line.split(" ")[4]))
            for line in lines if len(line.split(" ")) > 4}


def _versions(found):
    folder = found.site / RELEASES
    if not folder.is_dir():
        return
    for entry in sorted(folder.iterdir()):
        if entry.name in found.records.removed:
            found.add(entry, f"version {entry.name} was removed ({versions.RECORDS.as_posix()} "
                      "records it), yet its folder is here: remove the folder")
            continue
        if not VERSION.fullmatch(entry.name):
            found.add(entry, "not a version's folder (a version is 1 to 64 letters, digits, "
                      "'.', '+' and '-'); the release did not make it: remove it")
            continue
        if entry.is_symlink() or not entry.is_dir():
            found.add(entry, "not a folder; the release did not make it: remove it")
            continue
        record_path = entry / RECORD
        try:
            record = json.loads(record_path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            found.add(record_path, f"cannot be read ({getattr(e, 'strerror', None) or e})")
            continue
        if not isinstance(record, dict) or record.get("version") != entry.name:
            said = record.get("version") if isinstance(record, dict) else None
            found.add(record_path, f"names version {said!r}, not its folder's {entry.name!r}")
            continue
        address = canonical(str(record.get("address", "")))
        if found.address is None:
            found.address = address
        elif address != found.address:
            found.add(record_path, f"serves {record.get('address')}, where the other versions "
                      f"serve {found.address}: one site serves one address")
        found.versions[entry.name] = record
        for name, key in ((ARCHIVE_NAME, "archive_sha256"), (INSTALLER_NAME, "installer_sha256")):
            path = entry / name
            if not path.is_file() or path.is_symlink():
                found.add(path, "missing", entry.name)
            elif (digest := _digest(found, path)) and digest != record.get(key):
                found.add(path, f"changed: its SHA-256 is {digest}, {RECORD} says "
                          f"{record.get(key)}", entry.name)
        for other in sorted(entry.iterdir()):
            if other.name not in (ARCHIVE_NAME, INSTALLER_NAME, RECORD):
                found.add(other, "the release did not make it: remove it")


def _digest(found, path):
    """The file's SHA-256, or None (and a finding) where it cannot be read."""
    try:
        return sha256(path)
    except ReleaseError as e:
        found.add(path, str(e).removeprefix(f"cannot read {path}: ").join(("cannot be read (", ")")))
        return None


def _newest(found):
    if not found.versions:
        return
    pair = {}
    for name, key in ((ARCHIVE_NAME, "archive_sha256"), (INSTALLER_NAME, "installer_sha256")):
        path = found.site / NEWEST / name
        if not path.is_file():
            found.add(path, "missing (the newest)", NEW)
            continue
        digest = _digest(found, path)
        if digest is None:
            continue
        pair[name] = {v for v, r in found.versions.items() if r.get(key) == digest}
        if not pair[name]:
            found.add(path, f"not the {name} of any version in the site", NEW)
    if len(pair) == 2 and all(pair.values()):
        both = pair[ARCHIVE_NAME] & pair[INSTALLER_NAME]
        if both:
            found.newest = min(both)
            if found.newest in found.records.withdrawn:
                found.add(found.site / NEWEST / INSTALLER_NAME, f"of version {found.newest}, "
                          "which is withdrawn: make a version the newest (scripts/site.sh SITE "
                          "newest VERSION)")
        else:
            found.add(found.site / NEWEST / INSTALLER_NAME,
                      f"of version {min(pair[INSTALLER_NAME])}, beside the archive of version "
                      f"{min(pair[ARCHIVE_NAME])}", NEW)


def _routes(found):
    versions = sorted(found.versions)
    # Where browsers are sent is the newest pair's version; where that pair
    # is damaged (a finding of its own), any version's would be the
    # release's own.
    newest = [found.newest] if found.newest else versions
    gone = found.records.removed
    for relative, wanted in ((CONFIGURATION,
                              [nginx_configuration(versions, n, gone) for n in newest]),
                             (ROUTES, [routes(versions, found.address, n, gone) for n in newest])):
        path = found.site / relative
        if not path.exists():
            if versions:
                found.add(path, "missing: no installer gets its own version's archive", ANY)
            continue
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, ValueError) as e:
            found.add(path, f"cannot be read ({e})", ANY)
            continue
        # The versions whose folders it sends anyone to.
        routed = {v for v in re.findall(rf"/{re.escape(RELEASES.as_posix())}/([^/\"\s]+)/", text)
                  if VERSION.fullmatch(v)}
        lost = sorted(v for v in routed if not (found.site / RELEASES / v).exists())
        for version in lost:
            found.add(found.site / RELEASES / version, f"missing: {path.name} routes version "
                      f"{version}'s installers there; restore it from a copy of the site")
        if text in wanted:
            continue
        if relative == CONFIGURATION and text == _include_before_redirects(versions):
            what = ("written by an earlier release, which answered at the address itself "
                    "(no cache can keep that)")
        elif relative == CONFIGURATION and text in [_include_before_refusals(versions, n)
                                                    for n in newest]:
            what = ("written by an earlier release, which sent an installer of a version it "
                    "did not know to the newest archive")
        else:
            found.include_edited |= relative == CONFIGURATION
            what = ("differs from what the release writes for the versions here (edited by "
                    "hand, or written by an earlier release)")
        found.add(path, what, ANY)


# The include as releases wrote it before the download address redirected:
# the release's own, not the maker's edit, so the next release replaces it
# without keeping a copy. Kept as it was written, whatever the names of
# today's release are.
_BEFORE_REDIRECTS = """\
# Made by the release from the versions it checked in this site; the next
# release keeps an edited copy (tolvane.conf.edited-N) and writes this anew.
# Your own lines go in tolvane-local.conf in nginx's configuration folder:
# each location below includes it when it is there.
# Include this in the server block whose root is the site folder: it names
# no file-system path, so that the site can move.
location = /download/tolvane-windows-latest.zip {
    # Which archive depends on who asks: no cache may hand one installer
    # another's.
    add_header Vary User-Agent always;
    add_header Cache-Control no-cache always;
    include tolvane-local.con[f];  # the maker's lines, if present
    # An installer gets its own version's archive, served from here (no
    # redirect, the headers above); anyone else the newest, the file itself.
{routes}}
location = /download/Tolvane-Setup.exe {
    add_header Cache-Control no-cache always;
    include tolvane-local.con[f];  # the maker's lines, if present
}
location ^~ /download/releases/ {
    # A released version's files never change. Only answers that carry one
    # are marked (no "always"): a 404 for a version still on its way up
    # must not be kept by a cache.
    add_header Cache-Control "public, max-age=31536000, immutable";
    include tolvane-local.con[f];  # the maker's lines, if present
}
location ^~ /nginx/ {
    return 404;
}
"""


def _include_before_redirects(versions):
    return _BEFORE_REDIRECTS.replace("{routes}", "".join(
        f'    if ($http_user_agent = "Tolvane-Setup/{v}") {{ rewrite ^ '
        f"/download/releases/{v}/tolvane-windows-latest.zip break; }}\n" for v in versions))


# The include as releases wrote it before an installer of a version the site
# does not know was answered at once: the release's own, replaced without a
# copy. Kept as it was written.
_BEFORE_REFUSALS = """\
# Made by the release from the versions it checked in this site; the next
# release keeps an edited copy (tolvane.conf.edited-N) and writes this anew.
# Your own lines go in tolvane-local.conf in nginx's configuration folder:
# each location below includes it when it is there.
# Include this in the server block whose root is the site folder: it names
# no file-system path, so that the site can move.
location = /download/tolvane-windows-latest.zip {
    # Where a redirect leads depends on who asks: no cache may keep one
    # (no-store holds where a cache ignores Vary). The bytes come from the
    # version's own address below, which every cache may keep.
    absolute_redirect off;
    add_header Cache-Control no-store always;
    add_header Vary User-Agent always;
    include tolvane-local.con[f];  # the maker's lines, if present
{routes}    return 302 /download/releases/{newest}/tolvane-windows-latest.zip;
}
location = /download/Tolvane-Setup.exe {
    absolute_redirect off;
    add_header Cache-Control no-store always;
    add_header Vary User-Agent always;
    include tolvane-local.con[f];  # the maker's lines, if present
    return 302 /download/releases/{newest}/Tolvane-Setup.exe;
}
location ^~ /download/releases/ {
    # A released version's files never change. Only answers that carry one
    # are marked (no "always"); a 404, such as for a version still on its
    # way up, is marked no-store: a cache keeps an unmarked one (Varnish
    # for two minutes), past the upload that puts the file there.
    add_header Cache-Control "public, max-age=31536000, immutable";
    include tolvane-local.con[f];  # the maker's lines, if present
    error_page 404 @tolvane-not-released;
}
location @tolvane-not-released {
    add_header Cache-Control no-store always;
    return 404;
}
location ^~ /nginx/ {
    return 404;
}
location ^~ /.release-stage/ {
    return 404;
}
"""


def _include_before_refusals(versions, newest):
    return _BEFORE_REFUSALS.replace("{newest}", newest).replace("{routes}", "".join(
        f'    if ($http_user_agent = "Tolvane-Setup/{v}") {{ return 302 '
        f"/download/releases/{v}/tolvane-windows-latest.zip; }}\n" for v in versions))


def main(argv=None):
    parser = UsageParser(prog="check-site.sh", description=__doc__.split("\n\n", 1)[1])
    parser.add_argument("site", metavar="SITE")
    errors.PROGRAM = "check-site"
    try:
        args = parser.parse_args(sys.argv[1:] if argv is None else argv)
        site = Path(args.site)
        if not site.is_dir():
            raise ReleaseError(f"{site}: not a folder", 2)
        found = survey(site)
    except ReleaseError as e:
        errors.say(str(e))
        return e.status
    for finding in found.findings:
        hint = finding.hint()
        print(f"{finding}" + (f" ({hint})" if hint else ""))
    if found.findings:
        errors.say(f"{len(found.findings)} finding(s) in {site}: do not upload it as it is")
        return 1
    held = ", ".join(sorted(found.versions)) or "none"
    withdrawn = ", ".join(sorted(found.records.withdrawn))
    removed = ", ".join(sorted(found.records.removed))
    print(f"{site}: every file matches its record; versions {held}"
          + (f", the newest {found.newest}" if found.newest else "")
          + (f"; withdrawn {withdrawn}" if withdrawn else "")
          + (f"; removed {removed}" if removed else "")
          + (f"; address {found.address}" if found.address else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
