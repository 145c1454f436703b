"""The maker's download site: a folder kept from release to release and put
on the web server as it is, on which every installer ever published keeps
getting the archive it was built for.

    SITE/download/releases/<version>/tolvane-windows-latest.zip
                                     Tolvane-Setup.exe
                                     release.json
    SITE/download/tolvane-windows-latest.zip   the newest: what browsers get
    SITE/download/Tolvane-Setup.exe            the newest installer
    SITE/nginx/tolvane.conf                    included in the server block whose root is SITE

An installer sends "User-Agent: Tolvane-Setup/<version>" and fetches the one
address; the server answers it with its own version's archive and everyone
else with the newest. A version's files never change once released."""
import json
import os
import shutil
import tempfile
from pathlib import Path

from tolvane_release.address import ARCHIVE_NAME, ARCHIVE_PATH, INSTALLER_NAME
from tolvane_release import publish as publish_files
from tolvane_release.errors import ReleaseError

RELEASES = Path("download") / "releases"
NEWEST = Path("download")
CONFIGURATION = Path("nginx") / "tolvane.conf"
RECORD = "release.json"
USER_AGENT = "Tolvane-Setup/"


def read_releases(site):
    """{version: its release.json} of the versions in `site`."""
    releases = {}
    folder = Path(site) / RELEASES
    if not folder.is_dir():
        return releases
    for entry in sorted(folder.iterdir()):
        if entry.name.startswith("."):
            continue
        try:
            releases[entry.name] = json.loads((entry / RECORD).read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            raise ReleaseError(f"the site {site} holds {entry}, whose {RECORD} cannot be read "
                               f"({e}): is this a download site made by the release?")
    return releases


def check_version(site, address, version, archive_digest):
    """Before anything is built: the site serves this address, and a version
    already in it has this archive. Returns that version's record, if any."""
    site = Path(site)
    if site.exists() and not site.is_dir():
        raise ReleaseError(f"the site {site} is not a folder", 2)
    releases = read_releases(site)
    for other, record in releases.items():
        if record.get("address") != address:
            raise ReleaseError(f"the site {site} serves {record.get('address')} (version {other}): "
                               f"one site serves one address, not also {address}", 2)
    earlier = releases.get(version)
    if earlier and earlier.get("archive_sha256") != archive_digest:
        raise ReleaseError(f"version {version} is already in the site {site} with another archive "
                           f"(SHA-256 {earlier.get('archive_sha256')}): a released version never "
                           "changes; release this one as a new version")
    return earlier


def nginx_configuration(versions):
    """The server's part, for the server block whose root is the site: the
    download address answers each installer with its own version's archive,
    found inside the server (no redirect), anyone else with the newest."""
    lines = [
        "# Made by the release; do not edit. Include it in the server block whose root",
        "# is the site folder: it names no file-system path, so that the site can move.",
        f"location = {ARCHIVE_PATH} {{",
        "    # Which archive depends on who asks: no cache may hand one installer",
        "    # another's.",
        "    add_header Vary User-Agent always;",
        "    add_header Cache-Control no-cache always;",
        "    # An installer gets its own version's archive, served from here (no",
        "    # redirect, the headers above); anyone else the newest, the file itself.",
    ]
    for version in versions:
        lines.append(f'    if ($http_user_agent = "{USER_AGENT}{version}") {{ rewrite ^ '
                     f"/{RELEASES.as_posix()}/{version}/{ARCHIVE_NAME} break; }}")
    lines += [
        "}",
        f"location = /{NEWEST.as_posix()}/{INSTALLER_NAME} {{",
        "    add_header Cache-Control no-cache always;",
        "}",
        f"location ^~ /{RELEASES.as_posix()}/ {{",
        "    # A released version's files never change.",
        "    add_header Cache-Control \"public, max-age=31536000, immutable\" always;",
        "}",
        "location ^~ /nginx/ {",
        "    return 404;",
        "}",
        "",
    ]
    return "\n".join(lines)


def stage(site, version, files, record):
    """A copy of the site with the new version in it, beside the site (on its
    file system, never inside what is uploaded): the earlier files
    hard-linked, the new ones written. Served by the check, then published
    from."""
    site = Path(site)
    site.parent.mkdir(parents=True, exist_ok=True)
    staged = Path(tempfile.mkdtemp(prefix=f".{site.name}.release-stage-", dir=site.parent))
    if site.is_dir():
        for item in site.rglob("*"):
            relative = item.relative_to(site)
            target = staged / relative
            if item.is_dir():
                target.mkdir(parents=True, exist_ok=True)
            else:
                target.parent.mkdir(parents=True, exist_ok=True)
                try:
                    os.link(item, target)
                except OSError:
                    shutil.copy2(item, target)
    folder = staged / RELEASES / version
    folder.mkdir(parents=True)
    for name, source in files.items():
        shutil.copyfile(source, folder / name)
        # The newest is a file of its own: the one there is linked to the site's.
        (staged / NEWEST / name).unlink(missing_ok=True)
        os.link(folder / name, staged / NEWEST / name)
    (folder / RECORD).write_text(json.dumps(record, indent=2, ensure_ascii=False) + "\n",
                              encoding="utf-8")
    configuration = staged / CONFIGURATION
    configuration.parent.mkdir(parents=True, exist_ok=True)
    configuration.unlink(missing_ok=True)  # the site's own, linked in
    configuration.write_text(nginx_configuration(sorted(read_releases(staged))))
    # Files 0644, folders 0755: the web server's workers run unprivileged. The
    # folders are all made here; of the files, only the new ones.
    for item in [staged, *staged.rglob("*")]:
        if item.is_dir():
            item.chmod(0o755)
    for item in [*folder.iterdir(), configuration]:
        item.chmod(0o644)
    return staged


def publish(site, staged, version):
    """From the staged copy into the site, each step a rename, in the order
    that keeps every published installer working: the new version's folder,
    then the server configuration that names it, then the newest archive and
    installer. A failure puts back what was replaced."""
    site = Path(site)
    steps = [RELEASES / version, CONFIGURATION, NEWEST / ARCHIVE_NAME, NEWEST / INSTALLER_NAME]
    try:
        for folder in {(site / relative).parent for relative in steps}:
            folder.mkdir(parents=True, exist_ok=True)
            for made in [folder, *folder.parents]:
                if made == site.parent:
                    break
                made.chmod(0o755)
        aside = Path(tempfile.mkdtemp(prefix="aside-", dir=staged))
        publish_files.rename_into_place([(staged / r, site / r) for r in steps], aside)
    except OSError as e:
        raise ReleaseError(f"cannot publish into the site {site}: {e}; it is as it was")
    finally:
        shutil.rmtree(staged, ignore_errors=True)
