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
    SITE/nginx/versions.json                   versions withdrawn and removed (versions.py)

An installer sends "User-Agent: Tolvane-Setup/<version>" and fetches the one
address; the server redirects it to its own version's archive below
releases/, and everyone else to the newest version's; an installer of a
version removed from the site, or never in it, gets a 4xx at once. A
version's files never change once released, so any cache may keep them;
the redirects are kept by none.

A release into a site: the whole site checked (site_check), a copy of it
made in the site's stage (SITE/.release-stage, which the include never
serves and an upload never copies) with the release in it (earlier files
hard-linked), that copy checked, then renamed into the site piece by piece
under a journal (journal.Publication), in the order that keeps every
installer working. scripts/site.sh changes a site the same way
(site_commands)."""
import json
import os
import re
import shutil
from dataclasses import dataclass, field
from pathlib import Path

from tolvane_release import journal, versions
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
GONE, UNKNOWN = 410, 404  # to installers of a version removed, and of one never here


def nginx_configuration(versions, newest, removed=()):
    """The server's part, for the server block whose root is the site: the
    download address redirects each installer to its own version's archive,
    answers an installer of a `removed` version 410 and of any other version
    404, and redirects anyone else to the `newest` version's archive; the
    installer's address redirects to the newest installer; bytes are
    answered only below releases/, where they never change."""
    local = f"    include {LOCAL_LINES[:-1]}[{LOCAL_LINES[-1]}];  # the maker's lines, if present"
    headers = [f"    add_header {name} {value} always;" for name, value in REDIRECT_HEADERS.items()]
    lines = [
        "# Made by the release from the versions it checked in this site; the next",
        "# release keeps an edited copy (tolvane.conf.edited-N) and writes this anew.",
        f"# Your own lines go in {LOCAL_LINES} in nginx's configuration folder:",
        "# each location below includes it when it is there.",
        "# Include this in the server block whose root is the site folder: it names",
        "# no file-system path, so that the site can move.",
        "# Every redirect of the site (a folder's address too) gives a path alone:",
        "# behind a TLS front or a CDN that forwards Host, nginx's own absolute",
        "# form would name the origin's scheme and port.",
        "absolute_redirect off;",
        f"location = {ARCHIVE_PATH} {{",
        "    # Where a redirect leads depends on who asks: no cache may keep one",
        "    # (no-store holds where a cache ignores Vary). The bytes come from the",
        "    # version's own address below, which every cache may keep. An",
        "    # installer of a version removed (410) or never released here (404)",
        "    # is told at once, rather than sent the newest archive to fail its",
        "    # digest.",
        *headers,
        local,
    ]
    for version in versions:
        lines.append(f'    if ($http_user_agent = "{USER_AGENT}{version}") {{ '
                     f"return 302 {_released(version, ARCHIVE_NAME)}; }}")
    for version in sorted(removed):
        lines.append(f'    if ($http_user_agent = "{USER_AGENT}{version}") {{ return {GONE}; }}')
    lines += [
        f'    if ($http_user_agent ~ "^{USER_AGENT}") {{ return {UNKNOWN}; }}',
        f"    return 302 {_released(newest, ARCHIVE_NAME)};",
        "}",
        f"location = {INSTALLER_PATH} {{",
        *headers,
        local,
        f"    return 302 {_released(newest, INSTALLER_NAME)};",
        "}",
        f"location ^~ /{RELEASES.as_posix()}/ {{",
        "    # Anything but a version's own file (a folder's address and its",
        "    # redirect, an error): no cache keeps it.",
        "    add_header Cache-Control no-store always;",
        local,
        f"    error_page 404 {NOT_YET};",
        f"    location ~ ^/{RELEASES.as_posix()}/[^/]+/[^/]+$ {{",
        "        # A released version's files never change. Only answers that carry",
        "        # one are marked (no \"always\"); a 404, such as for a version still",
        "        # on its way up, is marked no-store: a cache keeps an unmarked one",
        "        # (Varnish for two minutes), past the upload that puts the file there.",
        f'        add_header Cache-Control "{IMMUTABLE}";',
        "    " + local,
        "    }",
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


def routes(versions, address, newest, removed=()):
    """SITE/nginx/routes.json: what the include does, for a CDN or an edge
    function to do the same."""
    return json.dumps({
        "address": address,
        "path": ARCHIVE_PATH,
        "routes": {f"{USER_AGENT}{v}": _released(v, ARCHIVE_NAME) for v in versions},
        "removed": {"status": GONE, "User-Agents": [f"{USER_AGENT}{v}" for v in sorted(removed)],
                    "headers": REDIRECT_HEADERS},
        "unknown": {"User-Agent prefix": USER_AGENT, "status": UNKNOWN,
                    "headers": REDIRECT_HEADERS},
        "otherwise": _released(newest, ARCHIVE_NAME),
        "installer": {"path": INSTALLER_PATH, "otherwise": _released(newest, INSTALLER_NAME)},
        "redirect": {"status": 302, "Location": "relative", "headers": REDIRECT_HEADERS},
        "immutable": {"prefix": f"/{RELEASES.as_posix()}/",
                      "files": f"/{RELEASES.as_posix()}/<version>/<name>",
                      "Cache-Control": IMMUTABLE,
                      "only": "a file's successful answers",
                      "else": {"Cache-Control": "no-store"}},
        "forward": {"at": [ARCHIVE_PATH, INSTALLER_PATH], "headers": ["Host", "User-Agent"]},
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


def becomes_newest(survey, version, choice):
    """Before anything is built: whether a release of `version` becomes the
    site's newest (`choice`: --newest True, --not-newest False, or None).
    Refuses a version removed from the site, and a choice that a repeat of a
    version already there cannot follow."""
    if version in survey.records.removed:
        raise ReleaseError(f"version {version} was removed from the site {survey.site} "
                           f"({versions.RECORDS.as_posix()} keeps its record): a removed version "
                           "is never released again; release this one as a new version")
    if version not in survey.versions:
        return versions.becomes_newest(version, survey.newest, choice)
    if choice is not None and choice != (version == survey.newest):
        raise ReleaseError(f"version {version} is already in the site {survey.site}, and "
                           f"{survey.newest} is its newest: a repeat changes no newest; choose "
                           f"the newest with scripts/site.sh {survey.site} newest VERSION", 2)
    return version == survey.newest


def checked(survey, version, newest):
    """What the release's check of the site with `version` in it does, for
    the summary."""
    others = "every other version's route answers its archive"
    if version in survey.versions:
        return f"every version's route answers its archive, a browser gets {survey.newest}'s"
    if survey.newest is None:
        return (f"the new installer installed under Wine, "
                + (f"{others}, " if survey.versions else "") + "a browser gets it")
    return (f"the new installer and {survey.newest}'s, "
            + ("the newest until now" if newest else "which stays the newest")
            + f", installed under Wine, {others}, a browser gets "
            + ("the new version" if newest else f"{survey.newest}'s"))


@dataclass
class State:
    """What a site holds once a change is published: its versions' folders,
    the newest of them, its records (versions.Records) and its address."""
    versions: list
    newest: str
    address: str
    records: versions.Records = field(default_factory=versions.Records)


def release(site, survey, version, files, record, check, newest):
    """Adds `version` (`files` {name: path}, `record` its release.json) to
    the site, as its `newest` or not, or restores a repeat's files that the
    survey found missing or changed; `check(staged site)` runs on the copy
    before anything is renamed. Returns what it did, for the summary."""
    site = Path(site)
    new_site = not site.exists()
    with writing(site):
        site.mkdir(parents=True, exist_ok=True)  # the stage goes inside
    try:
        with journal.Publication(site, f"version {version} into {site}") as publication:
            staged = publication.stage / "site"
            with writing(staged):
                moves, notes = stage(site, staged, survey, version, files, record, newest)
            check(staged)
            publish(site, publication, staged, moves)
    except BaseException:
        if new_site:
            _remove_empty_folders(site)
        raise
    for note in notes:
        say(note)
    if version in survey.versions:
        return f"version {version} was in it already; written anew: " + ", ".join(
            r.as_posix() for r in moves)
    if not survey.versions:
        return f"version {version} is the newest, the first in the site"
    if newest:
        return f"version {version} is the newest" + (f", after {survey.newest}"
                                                     if survey.newest else "")
    return (f"version {version} is published for its own installers; {survey.newest} stays "
            "the newest")


def publish(site, publication, staged, moves, removals=()):
    """Renames `moves` (paths below the site) from `staged` into the site,
    then `removals` out of it, under the journal of `publication`."""
    with writing(site):
        for folder in {(site / r).parent for r in moves}:
            folder.mkdir(parents=True, exist_ok=True)
            for made in [folder, *folder.parents]:
                if made == site.parent:
                    break
                made.chmod(0o755)
    publication.publish([(staged / r, site / r) for r in moves], [site / r for r in removals])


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


def copy(site, staged):
    """A copy of the site in its stage (on its file system, never served or
    uploaded), its files hard-linked."""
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


def stage(site, staged, survey, version, files, record, newest=None):
    """A copy of the site in its stage with the release in it, as its
    `newest` or not (None: as the release decides without the maker's
    word). Returns the paths below the site to rename into it, in the order
    that keeps every installer working (stage_state), and what to tell the
    maker once they are."""
    if newest is None:
        newest = becomes_newest(survey, version, None)
    state = State(sorted({*survey.versions, version}), version if newest else survey.newest,
                  canonical(record["address"]), survey.records)
    copy(site, staged)
    moves, made = add_version(staged, survey, version, files, record)
    return moves, stage_state(site, staged, survey, state, moves, made)


def add_version(staged, survey, version, files, record):
    """The release put into the copy of the site: a new version's folder,
    or the files of a repeat that restore it. Returns the paths below the
    site to rename into it, and the files made."""
    folder = staged / RELEASES / version
    moves, made = [], []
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
        return moves, made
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
    return moves, made


def stage_state(site, staged, survey, state, moves, made):
    """Writes into the copy of the site what follows from `state` and differs
    from what the survey found: the version records, the include and its
    routes, then the newest archive and installer, adding each to `moves` (in
    that order, which keeps every installer working) and to `made`. Returns
    what to tell the maker once they are published."""
    notes = []
    records = state.records.text()
    if records == versions.Records().text() and not (staged / versions.RECORDS).exists():
        records = None  # nothing to record yet
    gone = state.records.removed
    for relative, text in ((versions.RECORDS, records),
                           (CONFIGURATION, nginx_configuration(state.versions, state.newest, gone)),
                           (ROUTES, routes(state.versions, state.address, state.newest, gone))):
        target = staged / relative
        if text is None or (target.is_file() and
                            target.read_text(encoding="utf-8", errors="replace") == text):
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
    if state.newest != survey.newest:
        for name in (ARCHIVE_NAME, INSTALLER_NAME):
            newest = staged / RELEASES / state.newest / name
            if not newest.exists():
                continue  # a release of an archive alone (the tests')
            # The newest is a file of its own: the one there is linked to the site's.
            (staged / NEWEST / name).unlink(missing_ok=True)
            os.link(newest, staged / NEWEST / name)
            moves.append(NEWEST / name)
    # Files 0644, folders 0755: the web server's workers run unprivileged. The
    # folders are all made here; of the files, only the new ones.
    for item in [staged, *staged.rglob("*")]:
        if item.is_dir():
            item.chmod(0o755)
    for item in made:
        item.chmod(0o644)
    return notes


_DIGEST_OF = {ARCHIVE_NAME: "archive_sha256", INSTALLER_NAME: "installer_sha256"}


def _backup_name(include):
    number = 1
    while include.with_name(f"{include.name}.edited-{number}").exists():
        number += 1
    return CONFIGURATION.with_name(f"{CONFIGURATION.name}.edited-{number}")
