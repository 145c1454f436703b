"""The maker's download site: a folder kept from release to release and put
on the web server as it is, on which every installer ever published keeps
getting the archive it was built for.

    SITE/download/releases/<version>/tolvane-windows-latest.zip
                                     Tolvane-Setup.exe
                                     release.json
    SITE/download/tolvane-windows-latest.zip   the newest, for a static host without the include
    SITE/download/Tolvane-Setup.exe            the newest installer, likewise
    SITE/nginx/tolvane.conf                    included in the server block whose root is SITE
    SITE/nginx/routes.json                     the same routes, for other servers and CDNs

An installer sends "User-Agent: Tolvane-Setup/<version>" and fetches the one
address; the server redirects it to its own version's archive below
releases/, and everyone else to the newest version's. A version's files
never change once released, so any cache may keep them; the redirects are
kept by none.

A release into a site: the whole site checked (site_check), a copy of it
made in the site's stage (SITE/.release-stage, which the include never
serves and an upload never copies) with the release in it (earlier files
hard-linked), that copy checked, then renamed into the site piece by piece
under a journal (journal.Publication), in the order that keeps every
installer working."""
import json
import os
import re
import shutil
from pathlib import Path

from tolvane_release import journal
from tolvane_release.address import ARCHIVE_NAME, ARCHIVE_PATH, INSTALLER_NAME, canonical
from tolvane_release.errors import ReleaseError, say
from tolvane_release.files import sha256, writing

RELEASES = Path("download") / "releases"
NEWEST = Path("download")
CONFIGURATION = Path("nginx") / "tolvane.conf"
ROUTES = Path("nginx") / "routes.json"
RECORD = "release.json"
# What the installer sends before its version (windows-installer/src/driver.cpp):
# test_release_site holds the two together, an earlier installer from a site
# installing only when the include routes what it sends.
USER_AGENT = "Tolvane-Setup/"
# A version's name, by the build's rule (cmake/ValidateBuildSettings.cmake,
# which the release asks about a new version), restated to read a site's
# folders offline (test_release_publishing holds the two against each other):
# also a part of a path in the include and of a User-Agent, where nothing of
# it needs quoting.
VERSION = re.compile(r"[0-9A-Za-z][0-9A-Za-z.+-]{0,63}")
# The maker's own lines, in nginx's configuration folder (a relative include
# is read from there, not from beside the include, which names no path of
# the site so that the site can move).
LOCAL_LINES = "tolvane-local.conf"
IMMUTABLE = "public, max-age=31536000, immutable"
# On every redirect of the site's two moving addresses.
REDIRECT_HEADERS = {"Cache-Control": "no-store", "Vary": "User-Agent"}
INSTALLER_PATH = f"/{NEWEST.as_posix()}/{INSTALLER_NAME}"
NOT_YET = "@tolvane-not-released"  # nginx's name for the 404 below releases/


def nginx_configuration(versions, newest):
    """The server's part, for the server block whose root is the site: the
    download address redirects each installer to its own version's archive
    and anyone else to the `newest` version's, the installer's address to
    the newest installer; bytes are answered only below releases/, where
    they never change."""
    local = f"    include {LOCAL_LINES[:-1]}[{LOCAL_LINES[-1]}];  # the maker's lines, if present"
    redirect = [
        # Relative, so that the client stays on the host it asked: behind a
        # TLS front or a CDN that forwards Host, nginx's own absolute form
        # would name the origin's scheme and port.
        "    absolute_redirect off;",
        *(f"    add_header {name} {value} always;" for name, value in REDIRECT_HEADERS.items()),
        local,
    ]
    lines = [
        "# Made by the release from the versions it checked in this site; the next",
        "# release keeps an edited copy (tolvane.conf.edited-N) and writes this anew.",
        f"# Your own lines go in {LOCAL_LINES} in nginx's configuration folder:",
        "# each location below includes it when it is there.",
        "# Include this in the server block whose root is the site folder: it names",
        "# no file-system path, so that the site can move.",
        f"location = {ARCHIVE_PATH} {{",
        "    # Where a redirect leads depends on who asks: no cache may keep one",
        "    # (no-store holds where a cache ignores Vary). The bytes come from the",
        "    # version's own address below, which every cache may keep.",
        *redirect,
    ]
    for version in versions:
        lines.append(f'    if ($http_user_agent = "{USER_AGENT}{version}") {{ '
                     f"return 302 {_released(version, ARCHIVE_NAME)}; }}")
    lines += [
        f"    return 302 {_released(newest, ARCHIVE_NAME)};",
        "}",
        f"location = {INSTALLER_PATH} {{",
        *redirect,
        f"    return 302 {_released(newest, INSTALLER_NAME)};",
        "}",
        f"location ^~ /{RELEASES.as_posix()}/ {{",
        "    # A released version's files never change. Only answers that carry one",
        "    # are marked (no \"always\"); a 404, such as for a version still on its",
        "    # way up, is marked no-store: a cache keeps an unmarked one (Varnish",
        "    # for two minutes), past the upload that puts the file there.",
        f'    add_header Cache-Control "{IMMUTABLE}";',
        local,
        f"    error_page 404 {NOT_YET};",
        "}",
        f"location {NOT_YET} {{",
        "    add_header Cache-Control no-store always;",
        "    return 404;",
        "}",
        "location ^~ /nginx/ {",
        "    return 404;",
        "}",
        *_stage_location(),
        "",
    ]
    return "\n".join(lines)


def _stage_location():
    """The release's stage inside the site: what it holds is not published
    until it is renamed out of it."""
    return [f"location ^~ /{journal.STAGE}/ {{", "    return 404;", "}"]


def routes(versions, address, newest):
    """SITE/nginx/routes.json: what the include does, for a CDN or an edge
    function to do the same."""
    return json.dumps({
        "address": address,
        "path": ARCHIVE_PATH,
        "routes": {f"{USER_AGENT}{v}": _released(v, ARCHIVE_NAME) for v in versions},
        "otherwise": _released(newest, ARCHIVE_NAME),
        "installer": {"path": INSTALLER_PATH, "otherwise": _released(newest, INSTALLER_NAME)},
        "redirect": {"status": 302, "Location": "relative", "headers": REDIRECT_HEADERS},
        "immutable": {"prefix": f"/{RELEASES.as_posix()}/", "Cache-Control": IMMUTABLE,
                      "only": "successful answers", "404": {"Cache-Control": "no-store"}},
        "forward": ["Host"],
    }, indent=2) + "\n"


def _released(version, name):
    return f"/{(RELEASES / version / name).as_posix()}"


def check_version(survey, address, version, archive_digest):
    """Before anything is built: the site serves this address, and a version
    already in it has this archive. Returns that version's record, if any."""
    if survey.address and survey.address != canonical(address):
        other = next(v for v, r in survey.versions.items()
                     if canonical(r.get("address", "")) == survey.address)
        raise ReleaseError(f"the site {survey.site} serves {survey.versions[other]['address']} "
                           f"(version {other}): one site serves one address, not also {address}",
                           2)
    earlier = survey.versions.get(version)
    if earlier and earlier.get("archive_sha256") != archive_digest:
        raise ReleaseError(f"version {version} is already in the site {survey.site} with another "
                           f"archive (SHA-256 {earlier.get('archive_sha256')}): a released version "
                           "never changes; release this one as a new version")
    return earlier


def release(site, survey, version, files, record, check):
    """Adds `version` (`files` {name: path}, `record` its release.json) to
    the site, or restores a repeat's files that the survey found missing or
    changed; `check(staged site)` runs on the copy before anything is renamed.
    Returns what it did, for the summary."""
    site = Path(site)
    new_site = not site.exists()
    with writing(site):
        site.mkdir(parents=True, exist_ok=True)  # the stage goes inside
    try:
        with journal.Publication(site, f"version {version} into {site}") as publication:
            staged = publication.stage / "site"
            with writing(staged):
                moves, notes = stage(site, staged, survey, version, files, record)
            check(staged)
            pairs = [(staged / r, site / r) for r in moves]
            with writing(site):
                for folder in {(site / r).parent for r in moves}:
                    folder.mkdir(parents=True, exist_ok=True)
                    for made in [folder, *folder.parents]:
                        if made == site.parent:
                            break
                        made.chmod(0o755)
            publication.publish(pairs)
    except BaseException:
        if new_site:
            _remove_empty_folders(site)
        raise
    for note in notes:
        say(note)
    if version in survey.versions:
        return f"version {version} was in it already; written anew: " + ", ".join(
            r.as_posix() for r in moves)
    return f"version {version} is the newest"


def _remove_empty_folders(site):
    """What a release into a new site made and left empty when it published
    nothing: only empty folders go (a folder that holds anything stays)."""
    for folder, _, _ in sorted(os.walk(site), reverse=True):
        try:
            os.rmdir(folder)
        except OSError:
            pass


def contents(site):
    """Everything below the site but the release's stage, folders before
    what they hold; links are not followed."""
    for folder, folders, files in os.walk(site):
        if folder == str(site):
            folders[:] = [name for name in folders if name != journal.STAGE]
        for name in sorted(folders + files):
            yield Path(folder, name)


def stage(site, staged, survey, version, files, record):
    """A copy of the site in its stage (on its file system, never served or
    uploaded), the earlier files hard-linked, with the release in it.
    Returns the paths below the site to rename into it, in the order that
    keeps every installer working: the new version's folder (or the files
    of a repeat that restore it), the include and its routes, then the
    newest archive and installer; and what to tell the maker once they are."""
    staged.mkdir()
    for item in contents(site):
        target = staged / item.relative_to(site)
        if item.is_dir() and not item.is_symlink():
            target.mkdir(exist_ok=True)
        else:
            try:
                os.link(item, target, follow_symlinks=False)
            except OSError:  # a file system without hard links
                shutil.copy2(item, target, follow_symlinks=False)
    folder = staged / RELEASES / version
    moves, made, notes = [], [], []
    if version not in survey.versions:
        folder.mkdir(parents=True)
        for name, source in files.items():
            with writing(folder / name):
                shutil.copyfile(source, folder / name)
            made.append(folder / name)
        with writing(folder / RECORD):
            (folder / RECORD).write_text(json.dumps(record, indent=2, ensure_ascii=False) + "\n",
                                      encoding="utf-8")
        made.append(folder / RECORD)
        moves.append(RELEASES / version)
    else:
        for finding in survey.findings:
            if finding.fix != version:
                continue
            name = finding.path.name
            wanted = survey.versions[version][_DIGEST_OF[name]]
            if sha256(files[name]) != wanted:
                raise ReleaseError(f"{finding.path} cannot be restored: this release's {name} "
                                   f"has another SHA-256 than version {version}'s {RECORD} "
                                   f"({wanted}); a new signature differs every time: restore it "
                                   "from a copy of the site")
            (folder / name).unlink(missing_ok=True)
            with writing(folder / name):
                shutil.copyfile(files[name], folder / name)
            made.append(folder / name)
            moves.append(RELEASES / version / name)
    versions = sorted({*survey.versions, version})
    newest = survey.newest if version in survey.versions else version
    for relative, text in ((CONFIGURATION, nginx_configuration(versions, newest)),
                           (ROUTES, routes(versions, canonical(record["address"]), newest))):
        target = staged / relative
        if target.is_file() and target.read_text(encoding="utf-8", errors="replace") == text:
            continue
        if relative == CONFIGURATION and survey.include_edited:
            kept = _backup_name(site / CONFIGURATION)
            os.rename(target, staged / kept)  # the site's own, linked in
            moves.append(kept)
            notes.append(f"{site / CONFIGURATION} differed from what the release writes "
                         f"(edited?): kept as {site / kept}; put your own lines in "
                         f"{LOCAL_LINES} (see docs/releasing.md)")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.unlink(missing_ok=True)  # the site's own, linked in
        with writing(target):
            target.write_text(text, encoding="utf-8")
        made.append(target)
        moves.append(relative)
    if version not in survey.versions:
        for name in files:
            # The newest is a file of its own: the one there is linked to the site's.
            (staged / NEWEST / name).unlink(missing_ok=True)
            os.link(folder / name, staged / NEWEST / name)
            moves.append(NEWEST / name)
    # Files 0644, folders 0755: the web server's workers run unprivileged. The
    # folders are all made here; of the files, only the new ones.
    for item in [staged, *staged.rglob("*")]:
        if item.is_dir():
            item.chmod(0o755)
    for item in made:
        item.chmod(0o644)
    return moves, notes


_DIGEST_OF = {ARCHIVE_NAME: "archive_sha256", INSTALLER_NAME: "installer_sha256"}


def _backup_name(include):
    number = 1
    while include.with_name(f"{include.name}.edited-{number}").exists():
        number += 1
    return CONFIGURATION.with_name(f"{CONFIGURATION.name}.edited-{number}")
