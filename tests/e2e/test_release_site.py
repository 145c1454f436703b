"""A download site on which every installer ever published keeps working:
two releases into one site, the site served by nginx with the include the
release made behind a TLS front and a cache, and any installer verified with
one command."""
import json
import shutil

import pytest

from cached_site import CachedSite
from certificates import make_signing_certificate
from folders import tree
from messages import INSTALLED_LINE, banner
from project import ARCHIVE_NAME, sha256
from releases import CHECKOUT, make_app, run_release, verify_release
from site_server import SITE_URL
from site_traffic import INSTALLER_PATH, Traffic, browser, installer
from tolvane_release.pe import version_strings
from users import make_user
from wine import DRIVE_C, SANDBOX, run_windows

def snapshot(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_mode, p.read_bytes() if p.is_file() else None)
                  for p in folder.rglob("*"))


def app(folder, text):
    """The sample application, its README saying `text`."""
    made = make_app(folder)
    (made / "README.txt").write_text(text + "\n")
    return made


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """Version 1.0.0 of application A (unsigned), then 1.1.0 of application B
    (signed), each released into the site with the check."""
    work = tmp_path_factory.mktemp("site")
    made = type("Site", (), {})()
    made.root = work / "site 岚舟"
    made.a, made.b = app(work / "A", "application A"), app(work / "B", "application B")
    pfx, password = make_signing_certificate(SANDBOX, work / "certificate", "site password")
    made.signing = ["--sign", pfx, "--sign-password-file", password]
    made.first = run_release(made.a, SITE_URL, None, "--site", made.root, "--version", "1.0.0")
    assert made.first.returncode == 0, made.first.stderr
    made.second = run_release(made.b, SITE_URL, None, "--site", made.root, "--version", "1.1.0",
                              *made.signing)
    assert made.second.returncode == 0, made.second.stderr
    made.releases = made.root / "download" / "releases"
    return made


def test_each_release_is_added_and_the_newest_beside_it(site):
    assert sorted(p.name for p in site.releases.iterdir()) == ["1.0.0", "1.1.0"]
    for version, application in (("1.0.0", site.a), ("1.1.0", site.b)):
        record = json.loads((site.releases / version / "release.json").read_text())
        folder = site.releases / version
        assert record["version"] == version and record["address"] == SITE_URL
        assert record["archive_sha256"] == sha256((folder / ARCHIVE_NAME).read_bytes())
        assert record["installer_sha256"] == sha256((folder / "Tolvane-Setup.exe").read_bytes())
        assert len(record["commit"]) == 40 and record["uncommitted_changes"] is False
        assert "g++-mingw-w64-x86-64-posix" in record["toolchain"]
        assert record["toolchain"]["libzip (source package)"]
    signed = json.loads((site.releases / "1.1.0" / "release.json").read_text())
    assert signed["signer"] == "CN = Tolvane Maker Test, O = Tolvane"
    assert len(signed["signer_certificate_sha256"]) == 64
    assert signed["signer_certificate_sha256"] in site.second.stdout
    # What the installer says of itself (Properties, Details on Windows).
    strings = version_strings((site.releases / "1.0.0" / "Tolvane-Setup.exe").read_bytes())
    commit = json.loads((site.releases / "1.0.0" / "release.json").read_text())["commit"]
    assert strings["ProductVersion"] == f"1.0.0 ({commit[:12]})"
    assert (strings["SourceCommit"], strings["SourceTree"]) == (commit, "clean")
    assert strings["DownloadURL"] == SITE_URL
    newest = site.root / "download"
    assert (newest / ARCHIVE_NAME).read_bytes() == (site.releases / "1.1.0" / ARCHIVE_NAME).read_bytes()
    assert (newest / "Tolvane-Setup.exe").read_bytes() == \
        (site.releases / "1.1.0" / "Tolvane-Setup.exe").read_bytes()
    # The web server's workers run unprivileged.
    for path in site.root.rglob("*"):
        assert path.stat().st_mode & 0o777 == (0o755 if path.is_dir() else 0o644), path
    assert "checked:    the site served" in site.second.stdout


def test_every_installer_installs_through_a_cache_from_the_site_moved_elsewhere(site, tmp_path):
    # The include names no path: the site works wherever it is put. Served
    # as at scale, behind a TLS front and Varnish with its defaults.
    moved = tmp_path / "elsewhere 舟"
    shutil.copytree(site.root, moved)
    stack = CachedSite(moved, tmp_path / "stack")
    try:
        for label, program, application, version in (
                ("old", moved / "download/releases/1.0.0/Tolvane-Setup.exe", site.a, "1.0.0"),
                ("newest", moved / "download/Tolvane-Setup.exe", site.b, "1.1.0")):
            user = make_user(DRIVE_C / "e2e" / "site" / label)
            result = run_windows(program, user.env())
            assert result.text.startswith(banner(SITE_URL, version)), result.text
            assert INSTALLED_LINE in result.text, result.text
            installed = tree(user.install_dir)
            assert {k: installed.get(k) for k in tree(application)} == tree(application), label
        # Their installers again and browsers, by their records, without Wine.
        tally = Traffic(moved, newest={"1.1.0"}).run([installer("1.0.0"), installer("1.1.0"),
                                                      browser(1), browser(2, INSTALLER_PATH)])
        assert (tally.wrong, tally.failed, tally.answers) == ([], [], 5), tally
        assert stack.files_fetched() == {f"/download/releases/{path}": 1 for path in (
            f"1.0.0/{ARCHIVE_NAME}", f"1.1.0/{ARCHIVE_NAME}", "1.1.0/Tolvane-Setup.exe")}
    finally:
        stack.close()


def test_a_released_version_never_changes(site):
    before = snapshot(site.root)
    # 1.0.0 again, with B: refused before anything is built. (Unsigned, as
    # 1.0.0 was: allowed, though the newest is signed.)
    done = run_release(site.b, SITE_URL, None, "--site", site.root, "--version", "1.0.0",
                       "--allow-unsigned")
    assert done.returncode == 1, done.stderr
    assert "version 1.0.0 is already in the site" in done.stderr
    assert "build: the installer" not in done.stderr
    # 1.1.0 again, as it was: nothing to do, whatever a new signature would be.
    done = run_release(site.b, SITE_URL, None, "--site", site.root, "--version", "1.1.0",
                       *site.signing)
    assert done.returncode == 0, done.stderr
    assert "with this archive and this installer: nothing changed" in done.stderr
    # Another address, into the same site.
    done = run_release(site.b, SITE_URL.replace("download.", "mirror."), None, "--site", site.root,
                       "--version", "1.2.0", "--allow-unsigned")
    assert done.returncode == 2 and "one site serves one address" in done.stderr, done.stderr
    assert snapshot(site.root) == before


def test_a_site_where_an_earlier_installer_lost_its_archive_is_refused_first(site, tmp_path):
    # Refused by the check of the whole site before anything is built
    # (test_release_publishing has the other kinds of damage).
    broken = tmp_path / "broken site"
    shutil.copytree(site.root, broken)
    (broken / "download/releases/1.0.0" / ARCHIVE_NAME).unlink()
    before = snapshot(broken)
    done = run_release(app(tmp_path / "C", "application C"), SITE_URL, None, "--site", broken,
                       "--version", "1.2.0", "--allow-unsigned")
    assert done.returncode == 1, done.stderr
    assert f"{broken}/download/releases/1.0.0/{ARCHIVE_NAME}: missing" in done.stderr
    assert "build: the installer" not in done.stderr
    assert done.stderr.rstrip().endswith("release: nothing published")
    assert snapshot(broken) == before
    assert not list(tmp_path.glob(".broken site.release-*"))


@pytest.mark.parametrize("version", ["1.0.0", "1.1.0"], ids=["unsigned", "signed"])
def test_verify_release_finds_each_installer_identical(site, version):
    folder = site.releases / version
    done = verify_release(folder / "Tolvane-Setup.exe", folder / ARCHIVE_NAME)
    assert done.returncode == 0, done.stdout + done.stderr
    record = json.loads((folder / "release.json").read_text())
    closing = done.stdout.rstrip().splitlines()[-1]
    assert closing.startswith("identical: ") and record["commit"] in closing, done.stdout
    assert closing.endswith("the signer its record names" if record["signer"] else
                            "unsigned, as its record says")
    if record["signer"]:
        assert f"certificate SHA-256 {record['signer_certificate_sha256']}" in closing
    for shown in (version, SITE_URL, record["archive_sha256"]):
        assert shown in done.stdout


def test_verify_release_names_a_copy_re_signed_by_someone_else(site, tmp_path):
    # The same bytes under another certificate of the same subject: the
    # record decides; without it, the signer is named and said to be
    # uncompared.
    from programs import sign, unsign

    original = site.releases / "1.1.0"
    other = make_signing_certificate(SANDBOX, tmp_path / "other", "other password")
    copy = tmp_path / "copy" / "Tolvane-Setup.exe"
    copy.parent.mkdir()
    sign(unsign(original / "Tolvane-Setup.exe", tmp_path / "unsigned.exe"), *other, copy)
    done = verify_release(copy)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "the signer could not be compared" in done.stdout.rstrip().splitlines()[-1]
    shutil.copy(original / "release.json", copy.parent / "release.json")
    done = verify_release(copy)
    recorded = json.loads((original / "release.json").read_text())["signer_certificate_sha256"]
    closing = done.stderr.rstrip().splitlines()[-1]
    assert done.returncode == 1 and "is not the one its record names" in closing, done.stderr
    assert recorded in closing and "build: commit" not in done.stderr


def test_verify_release_names_what_differs(site, tmp_path):
    original = site.releases / "1.0.0"
    # One byte of the program's code.
    changed = tmp_path / "changed" / "Tolvane-Setup.exe"
    changed.parent.mkdir()
    data = bytearray((original / "Tolvane-Setup.exe").read_bytes())
    data[0x1000] ^= 0x01
    changed.write_bytes(bytes(data))
    done = verify_release(changed)
    assert done.returncode == 1 and "in section .text" in done.stderr, done.stderr
    # The wrong archive.
    done = verify_release(original / "Tolvane-Setup.exe", site.releases / "1.1.0" / ARCHIVE_NAME)
    assert done.returncode == 1, done.stderr
    assert "is not the one the installer was built for" in done.stderr
    # An installer built for another address, beside the real one's record.
    other = tmp_path / "other"
    done = run_release(site.a, SITE_URL.replace("download.", "mirror."), other, "--no-check",
                       "--version", "1.0.0")
    assert done.returncode == 0, done.stderr
    record = json.loads((original / "release.json").read_text())
    del record["installer_sha256"]  # else that differs first
    (other / "release.json").write_text(json.dumps(record))
    done = verify_release(other / "Tolvane-Setup.exe")
    assert done.returncode == 1, done.stderr
    assert f"address: the installer says {SITE_URL.replace('download.', 'mirror.')}" in done.stderr


def test_uncommitted_sources_are_refused_unless_allowed_and_then_marked(site, tmp_path):
    stray = CHECKOUT / "notes.txt"
    stray.write_text("not committed\n")
    try:
        done = run_release(site.a, SITE_URL, tmp_path / "out", "--no-check")
        assert done.returncode == 2, done.stderr
        assert "the sources have changes that are not committed (notes.txt)" in done.stderr
        assert not (tmp_path / "out").exists()
        done = run_release(site.a, SITE_URL, tmp_path / "out", "--no-check", "--allow-dirty")
        assert done.returncode == 0, done.stderr
    finally:
        stray.unlink()
    strings = version_strings((tmp_path / "out" / "Tolvane-Setup.exe").read_bytes())
    assert strings["ProductVersion"].endswith(", uncommitted changes)")
    assert strings["SourceTree"] == "uncommitted changes"
    done = verify_release(tmp_path / "out" / "Tolvane-Setup.exe")
    assert done.returncode == 2 and "with uncommitted changes: no commit rebuilds it" in done.stderr
