"""A download site behind a standard cache: Varnish's builtin VCL, a Varnish
that drops Vary as some CDNs ignore it, and nginx's proxy_cache with the
lines the guide gives, between a TLS front and the origin nginx with the
site's include. The sites are made
by the release with its slow steps stood in for (fake_release), so nothing
here needs Wine; test_release_site installs through the same stack.

The judge is what users get (site_traffic): each installer its own
version's archive, browsers the newest; and the origin's log: each file
below releases/ sent once, whoever asked, and every redirect answered by the
origin, none kept by the cache."""
import json
import subprocess
import time

import pytest

from cached_site import DROPS_VARY, CachedSite
from fake_release import ARCHIVE_NAME, INSTALLER_NAME, URL, archive_bytes, arguments, run
from project import SOURCE
from site_server import ask
from site_traffic import INSTALLER_PATH, Traffic, browser, installer
from tolvane_release import site_check

RELEASES = "/download/releases"


def released(site, work, *versions):
    """Each version released into `site`, its archive 64 KiB."""
    for version in versions:
        package = work / f"package {version}.zip"
        package.write_bytes(archive_bytes(version, 64 * 1024))
        done = run(pytest.MonkeyPatch(), arguments(package, work / "build", version, site=site))
        assert done.status == 0, done


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    work = tmp_path_factory.mktemp("cached")
    released(work / "site", work, "1.0.0", "1.1.0")
    return work / "site"


@pytest.mark.parametrize("cache, vcl", [("varnish", ""), ("varnish", DROPS_VARY), ("nginx", "")],
                         ids=["varnish-builtin", "varnish-drops-vary", "nginx-proxy-cache"])
def test_the_cache_keeps_every_byte_and_no_redirect(site, tmp_path, cache, vcl):
    stack = CachedSite(site, tmp_path / "stack", vcl, cache)
    try:
        # Each redirect as it reaches a client: on the host it asked, kept by
        # no cache.
        for user, target in ((installer("1.0.0"), f"1.0.0/{ARCHIVE_NAME}"),
                             (browser(1), f"1.1.0/{ARCHIVE_NAME}"),
                             (browser(1, INSTALLER_PATH), f"1.1.0/{INSTALLER_NAME}")):
            status, headers, _ = ask(user.path, user.user_agent)
            assert (status, headers["Location"]) == (302, f"{RELEASES}/{target}"), user
            assert headers["Cache-Control"] == "no-store", user
            # The cache that drops Vary drops it for the client too.
            assert headers["Vary"] == (None if vcl else "User-Agent"), user
        # Installers of two versions and browsers of several kinds, at once
        # and again: their first asks race for the same files.
        users = [installer("1.0.0"), installer("1.1.0"), browser(1), browser(2),
                 browser(3, INSTALLER_PATH)] * 4
        tally = Traffic(site, newest={"1.1.0"}).run(users)
        assert (tally.wrong, tally.failed) == ([], []), tally
        assert stack.files_fetched() == {f"{RELEASES}/1.0.0/{ARCHIVE_NAME}": 1,
                                         f"{RELEASES}/1.1.0/{ARCHIVE_NAME}": 1,
                                         f"{RELEASES}/1.1.0/{INSTALLER_NAME}": 1}
        redirects = [s for s in stack.origin_sent() if s.status == 302]
        assert len(redirects) == tally.redirects + 3
        # The immutable files from the cache as from the origin: Range, HEAD.
        path = f"{RELEASES}/1.0.0/{ARCHIVE_NAME}"
        status, headers, body = ask(path, "any", headers={"Range": "bytes=0-9"})
        assert (status, body) == (206, archive_bytes("1.0.0")[:10])
        assert headers["Cache-Control"] == "public, max-age=31536000, immutable"
        status, headers, body = ask(path, "any", method="HEAD")
        assert (status, body, headers["Content-Length"]) == (200, b"", str(64 * 1024))
        assert stack.files_fetched()[path] == 1
    finally:
        stack.close()


def test_an_upload_under_load_and_the_reload_fail_no_one(tmp_path):
    maker, served = tmp_path / "maker site", tmp_path / "served site"
    released(maker, tmp_path, "1.0.0", "1.1.0")

    def sync():
        done = subprocess.run(["bash", str(SOURCE / "scripts" / "sync-site.sh"), str(maker),
                               str(served)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr

    sync()
    stack = CachedSite(served, tmp_path / "stack")
    try:
        # Asked before it is up (a guess, a prober): no cache may keep the
        # 404 past the upload.
        status, headers, _ = ask(f"{RELEASES}/1.2.0/{ARCHIVE_NAME}", "curl/7.88.1")
        assert (status, headers["Cache-Control"]) == (404, "no-store")
        released(maker, tmp_path, "1.2.0")
        users = [installer("1.0.0"), installer("1.1.0"), browser(1), browser(2),
                 browser(3, INSTALLER_PATH), browser(4, INSTALLER_PATH)]
        traffic = Traffic(maker, newest={"1.1.0", "1.2.0"})
        traffic.start(users)
        try:
            sync()
            stack.reload_origin()
            # A few more rounds on the reloaded origin.
            ready, deadline = traffic.tally.answers + 3 * len(users), time.monotonic() + 30
            while traffic.tally.answers < ready and time.monotonic() < deadline:
                time.sleep(0.02)
        finally:
            tally = traffic.stop()
        assert (tally.wrong, tally.failed) == ([], []), tally
        assert tally.answers >= 3 * len(users), tally
        # At once: the new version's installer, and browsers that asked
        # before the reload (what a cache kept for them would show now).
        tally = Traffic(maker, newest={"1.2.0"}).run([installer("1.2.0"), browser(1),
                                                      browser(3, INSTALLER_PATH)])
        assert (tally.wrong, tally.failed, tally.answers) == ([], [], 4), tally
    finally:
        stack.close()


EARLIER_INCLUDE = """\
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
    if ($http_user_agent = "Tolvane-Setup/1.0.0") { rewrite ^ /download/releases/1.0.0/tolvane-windows-latest.zip break; }
}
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


# The include as the release wrote it before an installer of a version the
# site did not know was answered at once: such an installer was sent the
# newest archive.
INCLUDE_BEFORE_REFUSALS = """\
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
    if ($http_user_agent = "Tolvane-Setup/1.0.0") { return 302 /download/releases/1.0.0/tolvane-windows-latest.zip; }
    return 302 /download/releases/1.0.0/tolvane-windows-latest.zip;
}
location = /download/Tolvane-Setup.exe {
    absolute_redirect off;
    add_header Cache-Control no-store always;
    add_header Vary User-Agent always;
    include tolvane-local.con[f];  # the maker's lines, if present
    return 302 /download/releases/1.0.0/Tolvane-Setup.exe;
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


@pytest.mark.parametrize("earlier, said", [
    (EARLIER_INCLUDE, "which answered at the address itself"),
    (INCLUDE_BEFORE_REFUSALS, "which sent an installer of a version it did not know to the "
     "newest archive"),
], ids=["before redirects", "before unknown installers were refused"])
def test_an_include_an_earlier_release_wrote_is_the_next_releases_own(tmp_path, earlier, said):
    # Not the maker's edit: the next release writes the new form, keeping no
    # copy.
    site = tmp_path / "site"
    released(site, tmp_path, "1.0.0")
    include, routes = site / "nginx" / "tolvane.conf", site / "nginx" / "routes.json"
    include.write_text(earlier + "limit_rate 100k;  # the maker's\n")
    assert site_check.survey(site).include_edited
    include.write_text(earlier)
    routes.write_text(json.dumps({
        "address": URL, "path": f"/download/{ARCHIVE_NAME}",
        "routes": {"Tolvane-Setup/1.0.0": f"{RELEASES}/1.0.0/{ARCHIVE_NAME}"},
        "otherwise": f"/download/{ARCHIVE_NAME}",
        "headers": {"Vary": "User-Agent", "Cache-Control": "no-cache"},
        "immutable": {"prefix": f"{RELEASES}/", "Cache-Control": "public, max-age=31536000, "
                      "immutable", "only": "successful answers"}}, indent=2) + "\n")
    found = site_check.survey(site)
    assert [(f.path, f.fix) for f in found.findings] == [(include, site_check.ANY),
                                                         (routes, site_check.ANY)]
    assert f"written by an earlier release, {said}" in found.findings[0].what
    assert not found.include_edited
    released(site, tmp_path, "1.1.0")
    assert sorted(p.name for p in include.parent.iterdir()) == ["routes.json", "tolvane.conf"]
    assert "return 302 /download/releases/1.1.0/" in include.read_text()
    assert site_check.survey(site).findings == []
