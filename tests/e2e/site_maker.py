"""A maker and a download site, as the publishing tests see them: releases of
fake packages (fake_release: no build, no Wine) and scripts/site.sh's
commands, in the tests' own process; and what users would get, every
installer in a site asking the download address with its own User-Agent,
the server's routing read from the include the site holds."""
import io
import os
import re
import subprocess
from contextlib import redirect_stderr, redirect_stdout

from fake_release import URL, archive_bytes, arguments, pinned_digest, run
from project import SOURCE, sha256
from tolvane_release import errors, site_check

ARCHIVE_NAME = "tolvane-windows-latest.zip"
INSTALLER_NAME = "Tolvane-Setup.exe"
RELEASES = "download/releases"
STAGE = ".release-stage"


def routed(site_or_dest, version):
    """The bytes the server answers the download address with for
    Tolvane-Setup/<version>, as the site's include routes it (None: a 4xx,
    or a 404 at the end of the redirect)."""
    include = (site_or_dest / "nginx" / "tolvane.conf").read_text()
    agent = re.escape(f"Tolvane-Setup/{version}")
    if re.search(rf'"{agent}"\) {{ return 4\d\d; }}', include) or \
            (f'"Tolvane-Setup/{version}"' not in include and
             '~ "^Tolvane-Setup/") { return 404; }' in include):
        return None
    match = (re.search(rf'"{agent}"\) {{ return 302 (\S+);', include)
             or re.search(rf"^    return 302 (\S+/{re.escape(ARCHIVE_NAME)});", include, re.M))
    path = site_or_dest / match.group(1).lstrip("/")
    return path.read_bytes() if path.is_file() else None


def installers(site):
    return [p for p in [*site.glob(f"{RELEASES}/*/{INSTALLER_NAME}"),
                        site / "download" / INSTALLER_NAME] if p.is_file()]


def installer_version(data):
    """The version a fake installer carries."""
    return data.decode().split("version ", 1)[1].split(",", 1)[0]


def broken_installers(site, only=None):
    """Each installer in the site (or of those `only`) that would not get its
    own archive."""
    broken = []
    for installer in installers(site) if only is None else only:
        data = installer.read_bytes()
        served = routed(site, installer_version(data))
        if served is None or sha256(served) != pinned_digest(data):
            broken.append(str(installer.relative_to(site)))
    return broken


def newest_version(site):
    return installer_version((site / "download" / INSTALLER_NAME).read_bytes())


def snapshot(folder):
    """The files and folders of `folder`, but the release's stage (which
    beside() names)."""
    return sorted((str(p.relative_to(folder)), p.lstat().st_mode,
                   p.read_bytes() if p.is_file() and not p.is_symlink() else None)
                  for p in folder.rglob("*")
                  if p.relative_to(folder).parts[0] != STAGE) if folder.exists() else None


def changed(before, after):
    """The paths that two snapshots disagree on, a folder that came or went
    named alone."""
    old, new = ({path: rest for path, *rest in shot} for shot in (before, after))
    differ = {path for path in old.keys() | new.keys() if old.get(path) != new.get(path)}
    return {path for path in differ
            if not any(path.startswith(f"{other}/") for other in differ)}


def beside(place):
    """What the release left beside `place` (its lock, journal) and in it
    (its stage)."""
    left = [p.name for p in place.parent.iterdir() if p.name.startswith(f".{place.name}.")]
    return sorted(left + ([STAGE] if os.path.lexists(place / STAGE) else []))


def check_site(site):
    """scripts/check-site.sh's status and output, in this process."""
    out, program = io.StringIO(), errors.PROGRAM
    try:
        with redirect_stdout(out), redirect_stderr(out):
            status = site_check.main([str(site)])
    finally:
        errors.PROGRAM = program
    return status, out.getvalue()


class Maker:
    """A maker releasing fake packages into a site (or an output folder), and
    changing the site with site.sh."""

    def __init__(self, tmp_path, monkeypatch):
        self.root, self.monkeypatch = tmp_path, monkeypatch
        self.site = tmp_path / "site 岚舟"
        self.output = tmp_path / "out 舟"
        self.build = tmp_path / "build"

    def source(self, version, size=0):
        path = self.root / f"package {version}.zip"
        path.write_bytes(archive_bytes(version, size))
        return path

    def args(self, version, check=False, into="site", url=URL, size=0, build=None, site=None,
             options=()):
        where = {"site": site or self.site} if into == "site" else {"output": self.output}
        return arguments(self.source(version, size), build or self.build, version, check=check,
                         url=url, **where) + list(options)

    def release(self, version, faults=(), check_fault=None, **options):
        return run(self.monkeypatch, self.args(version, **options), faults, check_fault)

    def released(self, *versions):
        for version in versions:
            done = self.release(version)
            assert done.status == 0, done
        return self

    def site_sh(self, *command, faults=()):
        """scripts/site.sh SITE COMMAND..., in this process."""
        return run(self.monkeypatch, [self.site, *command], faults, program="site")


def sync_site(site, dest, *options, env=None):
    """scripts/sync-site.sh OPTIONS SITE DEST."""
    return subprocess.run(["bash", str(SOURCE / "scripts" / "sync-site.sh"), *options, str(site),
                           str(dest)], capture_output=True, text=True,
                          env={**os.environ, **(env or {})})


_RSYNC_COPIES = """#!/bin/bash
/usr/bin/rsync "$@" || exit
n=$(ls "$TOLVANE_STEPS" | wc -l)
cp -a "${@: -1}" "$TOLVANE_STEPS/$n"
"""


class Steps:
    """An upload watched step by step: with `env`, each rsync run of
    sync-site.sh leaves a copy of DEST as the server then serves it, and
    `reload` (a command for --reload) records how many had run."""

    def __init__(self, folder):
        self.folder = folder
        (folder / "bin").mkdir(parents=True)
        (folder / "steps").mkdir()
        (folder / "bin" / "rsync").write_text(_RSYNC_COPIES)
        (folder / "bin" / "rsync").chmod(0o755)
        self.env = {"PATH": f"{folder / 'bin'}:{os.environ['PATH']}",
                    "TOLVANE_STEPS": str(folder / "steps")}
        self.reload = f'ls "$TOLVANE_STEPS" | wc -l > "{folder / "reloaded"}"'

    def copies(self):
        return sorted((self.folder / "steps").iterdir(), key=lambda p: int(p.name))

    def reloaded_after(self):
        """How many rsync runs were over when the reload ran."""
        return int((self.folder / "reloaded").read_text())
