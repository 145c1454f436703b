"""A site over the years: which version is the newest (SemVer 2.0 precedence,
or the maker's word), scripts/site.sh's commands under the site's lock and
journal and what users then get from nginx with the include, a journal left
by a release of the earlier layout, and the upload of a change. The release
and site.sh run with the slow steps stood in for (fake_release: no build,
no Wine); nginx serves a site for what only a server shows.

The judge is what users get: each installer its own version's archive, or a
4xx at once where its version was removed or never released; browsers and
the installer link the newest."""
import json
import os
import shutil
import subprocess

import pytest

from fake_release import URL, archive_bytes, run_process
from project import SOURCE, sha256
from site_maker import (ARCHIVE_NAME, INSTALLER_NAME, RELEASES, STAGE, Maker, Steps, beside,
                        broken_installers, changed, check_site, installer_version, newest_version,
                        snapshot, sync_site)
from site_server import BROWSER, SiteServer, ask
from tolvane_release import journal
from tolvane_release.versions import highest, ordered, precedence

ARCHIVE_PATH = f"/download/{ARCHIVE_NAME}"
INSTALLER_PATH = f"/download/{INSTALLER_NAME}"
NEWEST_PAIR = {f"download/{ARCHIVE_NAME}", f"download/{INSTALLER_NAME}"}
INCLUDE, ROUTES, RECORDS = "nginx/tolvane.conf", "nginx/routes.json", "nginx/versions.json"


@pytest.fixture
def maker(tmp_path, monkeypatch):
    return Maker(tmp_path, monkeypatch)


# --- The order of versions ------------------------------------------------------

# Ascending, each after the one before (semver.org's own examples among them).
ASCENDING = ["1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.9.0", "1.10.0",
             "2.0.0-0", "2.0.0-0.a", "2.0.0"]
# Equal precedence: build metadata is not ordered.
EQUAL = [("1.0.0+build.7", "1.0.0"), ("1.0.0-rc.1+a", "1.0.0-rc.1+b")]
NOT_SEMVER = ["1.0", "1", "v1.0.0", "01.0.0", "1.01.0", "1.0.0-01", "1.0.0-", "1.0.0+",
              "1.0.0-a..b", "1.0.0+a+b", "2024.5", "1.0.0-٣"]


def test_versions_are_ordered_by_semver_precedence():
    keys = [precedence(v) for v in ASCENDING]
    assert all(low < high for low, high in zip(keys, keys[1:])), ASCENDING
    assert ordered(reversed(sorted(ASCENDING))) == ASCENDING[::-1]
    for one, other in EQUAL:
        assert precedence(one) == precedence(other)
    assert [v for v in NOT_SEMVER if precedence(v) is not None] == []
    # Versions that SemVer does not order come last, by name.
    assert ordered(["2024.5", "1.0.0", "beta", "1.10.0"]) == ["1.10.0", "1.0.0", "2024.5", "beta"]
    assert highest(["1.0.1", "1.1.0", "1.0.0"]) == "1.1.0"
    assert highest(["1.0.0", "2024.5"]) is None and highest(["1.0.0+a", "1.0.0+b"]) is None


# (label, released before, the release and its options, status, the newest after, said)
NEWEST = [
    ("a hotfix of an older line", ["1.0.0", "1.1.0"], "1.0.1", [], 0, "1.1.0",
     "version 1.0.1 is published for its own installers; 1.1.0 stays the newest"),
    ("a higher version", ["1.0.0", "1.0.1"], "1.1.0", [], 0, "1.1.0",
     "version 1.1.0 is the newest, after 1.0.1"),
    ("a pre-release above the newest", ["1.0.0"], "1.1.0-rc.1", [], 0, "1.1.0-rc.1", ""),
    ("a release after its pre-release", ["1.1.0-rc.1"], "1.1.0", [], 0, "1.1.0", ""),
    ("a lower version made the newest", ["1.0.0", "1.1.0"], "1.0.1", ["--newest"], 0, "1.0.1",
     "version 1.0.1 is the newest"),
    ("a higher version kept from browsers", ["1.0.0"], "2.0.0-beta", ["--not-newest"], 0,
     "1.0.0", "1.0.0 stays the newest"),
    ("not SemVer, without a word", ["1.0.0"], "2024.5", [], 2, "1.0.0",
     "2024.5 is not a SemVer 2.0 version (MAJOR.MINOR.PATCH, then -PRE-RELEASE and +BUILD if "
     "any); release with --newest"),
    ("not SemVer, --newest", ["1.0.0"], "2024.5", ["--newest"], 0, "2024.5", ""),
    ("not SemVer, --not-newest", ["1.0.0"], "2024.5", ["--not-newest"], 0, "1.0.0", ""),
    ("only build metadata differs", ["1.0.0+a"], "1.0.0+b", [], 2, "1.0.0+a",
     "the two differ only in build metadata"),
    ("the first, --not-newest", [], "1.0.0", ["--not-newest"], 2, None,
     "the first version released into it is its newest"),
    ("a repeat, --newest", ["1.0.0", "1.1.0"], "1.0.0", ["--newest"], 2, "1.1.0",
     "a repeat changes no newest; choose the newest with scripts/site.sh"),
]


@pytest.mark.parametrize("before, version, options, status, newest, said",
                         [case[1:] for case in NEWEST], ids=[case[0] for case in NEWEST])
def test_a_release_is_the_newest_only_when_its_version_comes_after(
        maker, before, version, options, status, newest, said):
    maker.released(*before)
    kept = snapshot(maker.site)
    done = maker.release(version, options=options)
    assert done.status == status, done
    assert said in done.stdout + done.stderr, done
    if status:
        assert "build: the installer" not in done.stderr and snapshot(maker.site) == kept
        assert done.last_line == "release: nothing published"
    if newest:
        assert newest_version(maker.site) == newest
        assert broken_installers(maker.site) == [] and check_site(maker.site)[0] == 0


# --- site.sh, behind nginx --------------------------------------------------------

def what_users_get(site, server, released, newest):
    """Each answer that differs from what users must get behind nginx with the
    site's include: the installers of every version `released` their own
    archive (a 410 where the version was removed), an installer of a
    version never released a 404, browsers and the installer link the
    `newest`; every 4xx at once, kept by no cache."""
    server.reload()  # as the maker reloads it after each change
    wrong = []
    records = {p.parent.name: json.loads(p.read_text())
               for p in site.glob(f"{RELEASES}/*/release.json")}

    def followed(path, user_agent):
        for _ in range(10):
            status, headers, body = ask(path, user_agent)
            if status != 302:
                return status, headers, body
            path = headers["Location"]
        return None, None, None

    for version in released:
        status, headers, body = followed(ARCHIVE_PATH, f"Tolvane-Setup/{version}")
        if version in records:
            if (status, sha256(body)) != (200, records[version]["archive_sha256"]):
                wrong.append((version, status, body[:40]))
        elif (status, headers["Cache-Control"], len(body) < 1000) != (410, "no-store", True):
            wrong.append((version, status, headers["Cache-Control"], body[:40]))
    status, headers, body = ask(ARCHIVE_PATH, "Tolvane-Setup/9.9.9")
    if (status, headers["Cache-Control"], len(body) < 1000) != (404, "no-store", True):
        wrong.append(("9.9.9", status, headers["Cache-Control"]))
    if followed(ARCHIVE_PATH, BROWSER)[2] != archive_bytes(newest):
        wrong.append(("a browser", "not the archive of", newest))
    body = followed(INSTALLER_PATH, BROWSER)[2]
    if installer_version(body) != newest:
        wrong.append(("the installer link", installer_version(body), "not", newest))
    return wrong


# (site.sh's command, the newest after it, what it changes in the site)
COMMANDS = [
    (["newest", "1.0.1"], "1.0.1", {INCLUDE, ROUTES} | NEWEST_PAIR),       # a rollback
    (["withdraw", "1.0.1"], "1.1.0", {RECORDS, INCLUDE, ROUTES} | NEWEST_PAIR),
    (["remove", "1.0.0", "--yes"], "1.1.0", {RECORDS, INCLUDE, ROUTES, f"{RELEASES}/1.0.0"}),
    (["newest", "1.0.1"], "1.0.1", {RECORDS, INCLUDE, ROUTES} | NEWEST_PAIR),  # offered again
    (["withdraw", "1.1.0"], "1.0.1", {RECORDS}),
    (["remove", "1.0.1", "--yes"], None, set()),  # the last browsers can get: refused
    (["remove", "1.1.0", "--yes"], "1.0.1", {RECORDS, INCLUDE, ROUTES, f"{RELEASES}/1.1.0"}),
]


def test_site_sh_changes_only_what_it_must_and_users_get_it_behind_nginx(maker, tmp_path):
    released = ["1.0.0", "1.1.0", "1.0.1"]
    maker.released(*released)
    assert newest_version(maker.site) == "1.1.0"
    server = SiteServer(maker.site, tmp_path / "nginx")
    try:
        assert what_users_get(maker.site, server, released, "1.1.0") == []
        for command, newest, changes in COMMANDS:
            before = snapshot(maker.site)
            done = maker.site_sh(*command)
            assert done.status == (0 if newest else 1), (command, done)
            assert changed(before, snapshot(maker.site)) == changes, command
            if newest is None:
                assert "is the last version browsers can get" in done.stderr, done
                continue
            said = done.last_line.removeprefix("site: changed: ").split("; ")[0]
            assert set(said.split(", ")) == changes, done
            assert newest_version(maker.site) == newest
            assert check_site(maker.site)[0] == 0, (command, check_site(maker.site))
            assert beside(maker.site) == []
            assert what_users_get(maker.site, server, released, newest) == [], command
    finally:
        server.close()
    # The release's own check serves the site as it is now (the removed
    # versions' installers get 410), as the next release will.
    done = subprocess.run(["bash", str(SOURCE / "scripts" / "site-check.sh"),
                           str(tmp_path / "check"), str(maker.site), URL],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    for version in ("1.0.0", "1.1.0"):
        assert f"version {version}, which the site does not hold\n  got HTTP 410" in done.stdout
    listed = maker.site_sh("list")
    assert listed.stdout.splitlines() == [
        "VERSION  STATE    SIGNER", "1.1.0    removed  unsigned", "1.0.1    newest   unsigned",
        "1.0.0    removed  unsigned"], listed
    # A removed version's number is not released again, with other bytes or any.
    before = snapshot(maker.site)
    done = maker.release("1.0.0", size=100)
    assert done.status == 1 and "version 1.0.0 was removed from the site" in done.stderr, done
    assert "build: the installer" not in done.stderr and snapshot(maker.site) == before
    record = json.loads((maker.site / RECORDS).read_text())["removed"]["1.0.0"]
    assert record["archive_sha256"] == sha256(archive_bytes("1.0.0"))


def withdrawn(*versions):
    def made(maker):
        for version in versions:
            assert maker.site_sh("withdraw", version).status == 0
    return made


def signed(version):
    def made(maker):
        path = maker.site / RELEASES / version / "release.json"
        path.write_text(json.dumps({**json.loads(path.read_text()), "signer": "CN = Maker"}))
    return made


def released_too(version, *options):
    def made(maker):
        done = maker.release(version, options=options)
        assert done.status == 0, done
    return made


# (label, done to a site of 1.0.0 and 1.1.0 first, site.sh's command, status, said)
REFUSED = [
    ("a version the site never had", None, ["newest", "2.0.0"], 2,
     "has no version 2.0.0; it has 1.1.0, 1.0.0"),
    ("remove without --yes", None, ["remove", "1.0.0"], 2,
     "remove takes version 1.0.0's files out of the site for good: add --yes"),
    ("withdraw the last", withdrawn("1.0.0"), ["withdraw", "1.1.0"], 1,
     "version 1.1.0 is the last version browsers can get, and so is not withdrawn"),
    ("remove the last", withdrawn("1.0.0"), ["remove", "1.1.0", "--yes"], 1,
     "is the last version browsers can get, and so is not removed"),
    ("a next newest SemVer cannot tell", released_too("beta", "--not-newest"),
     ["withdraw", "1.1.0"], 2,
     "which of 1.0.0, beta comes next after 1.1.0 cannot be told by SemVer precedence"),
    ("an unsigned newest after a signed one", signed("1.1.0"), ["newest", "1.0.0"], 2,
     "version 1.0.0's installer is not signed, and the site's newest (1.1.0) is"),
    ("a damaged site", lambda maker: (maker.site / RELEASES / "1.0.0" / ARCHIVE_NAME).unlink(),
     ["newest", "1.0.0"], 1, f"{RELEASES}/1.0.0/{ARCHIVE_NAME}: missing"),
    ("the newest again", None, ["newest", "1.1.0"], 0,
     "version 1.1.0 is the newest already: nothing changed"),
    ("withdrawn again", withdrawn("1.0.0"), ["withdraw", "1.0.0"], 0,
     "version 1.0.0 is withdrawn already: nothing changed"),
]


@pytest.mark.parametrize("made, command, status, said", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_site_sh_refuses_or_leaves_the_site_as_it_is(maker, made, command, status, said):
    maker.released("1.0.0", "1.1.0")
    if made:
        made(maker)
    before = snapshot(maker.site)
    done = maker.site_sh(*command)
    assert done.status == status and said in done.stderr, done
    assert snapshot(maker.site) == before and beside(maker.site) == []


def test_site_sh_unsigned_after_signed_with_its_word(maker):
    maker.released("1.0.0", "1.1.0")
    signed("1.1.0")(maker)
    done = maker.site_sh("newest", "1.0.0", "--allow-unsigned")
    assert done.status == 0 and newest_version(maker.site) == "1.0.0", done


@pytest.mark.parametrize("holder, said", [
    ("site", "{site} is being changed by scripts/site.sh (pid {pid})"),
    ("release", "another release into {site} is running (pid {pid})"),
])
def test_a_release_and_site_sh_share_the_site_s_lock(maker, holder, said):
    maker.released("1.0.0", "1.1.0")
    before = snapshot(maker.site)
    line = said.format(site=maker.site, pid=os.getpid())
    with journal.hold(journal.beside(maker.site, "lock"), holder, lambda pid, who: "held"):
        done = maker.release("1.2.0") if holder == "site" else maker.site_sh("newest", "1.0.0")
    assert done.status == 1 and line in done.stderr, done
    assert snapshot(maker.site) == before


# Where site.sh remove 1.1.0 (the newest) is cut short, among its renames:
# versions.json (0), the include, routes.json, the newest pair (3, 4), then
# the version's folder out of the site (5).
REMOVE_RENAMES = 6


def cut_short():
    for at in (0, 3, REMOVE_RENAMES - 1):
        yield pytest.param([{"at": at, "when": "before", "how": "kill"}], id=f"kill-before-{at}")
    yield pytest.param([{"at": REMOVE_RENAMES - 1, "when": "after", "how": "kill"}],
                       id="kill-after-last")
    yield pytest.param([{"at": 2, "when": "after", "how": "interrupt"}], id="interrupt-after-2")
    yield pytest.param([{"at": REMOVE_RENAMES - 1, "when": "before", "how": "enospc"}],
                       id="enospc-at-the-removal")


@pytest.mark.parametrize("faults", cut_short())
def test_site_sh_cut_short_leaves_before_or_after_never_between(maker, tmp_path, faults):
    maker.released("1.0.0", "1.1.0")
    before = snapshot(maker.site)
    reference = tmp_path / "reference"
    shutil.copytree(maker.site, reference)
    command = ["remove", "1.1.0", "--yes"]
    assert run_in(reference, maker, command).status == 0
    after = snapshot(reference)
    how = faults[0]["how"]
    if how == "kill":
        done = run_process([maker.site, *command], faults, program="site")
        assert done.status == -9, done
        assert check_site(maker.site)[0] == 1
        again = maker.site_sh(*command)  # the same command again completes it
        assert again.status == 0, again
        assert "finished an interrupted release of site.sh remove 1.1.0" in again.stderr, again
        assert snapshot(maker.site) == after
    else:
        done = maker.site_sh(*command, faults=faults)
        assert done.status == (130 if how == "interrupt" else 1), done
        assert snapshot(maker.site) == before, done
    assert beside(maker.site) == [] and check_site(maker.site)[0] == 0
    assert broken_installers(maker.site) == []


def run_in(site, maker, command):
    other = Maker(maker.root, maker.monkeypatch)
    other.site = site
    return other.site_sh(*command)


# --- A journal left by a release of the earlier layout ---------------------------

def to_earlier_layout(site):
    """What a release of the earlier layout would have left instead of the
    one a killed release left: its stage beside the site, the journal naming
    it, the renames' paths in it."""
    stage, earlier = site / STAGE, site.parent / f".{site.name}.release-stage"
    path = site.parent / f".{site.name}.release-journal"
    record = json.loads(path.read_text())
    record["stage"] = str(earlier)
    record["steps"] = [{key: value and value.replace(str(stage), str(earlier))
                        for key, value in step.items()} for step in record.get("steps", [])]
    path.write_text(json.dumps(record))
    os.rename(stage, earlier)


def killed_while_staging(maker):
    done = run_process(maker.args("1.1.0", check=True), check_fault={"check": "kill"})
    assert done.status == -9, done


def killed(*faults):
    def kill(maker):
        done = run_process(maker.args("1.1.0"), faults)
        assert done.status == -9, done
    return kill


def a_new_site_killed_before_its_rename(maker):
    # The earlier release staged a new site whole and renamed it into place.
    stage = maker.site.parent / f".{maker.site.name}.release-stage"
    made = Maker(maker.root, maker.monkeypatch)
    made.site = stage / "site"
    made.released("1.1.0")
    shutil.rmtree(maker.site)
    (maker.site.parent / f".{maker.site.name}.release-journal").write_text(json.dumps({
        "state": "publishing", "what": f"version 1.1.0 into {maker.site}", "stage": str(stage),
        "steps": [{"staged": str(made.site), "target": str(maker.site), "aside": None}]}))


# (label, what leaves the journal, whether it was made in today's layout first,
# what the next release says, the versions then)
EARLIER = [
    ("staging", killed_while_staging, True, "removed the stage of a release of version 1.1.0",
     ["1.0.0", "1.2.0"]),
    ("publishing", killed({"at": 2, "when": "before", "how": "kill"}), True,
     "finished an interrupted release of version 1.1.0",
     ["1.0.0", "1.1.0", "1.2.0"]),
    ("undoing", killed({"at": 3, "when": "before", "how": "enospc"},
                       {"at": 4, "when": "before", "how": "kill"}), True,
     "undid an interrupted release of version 1.1.0", ["1.0.0", "1.2.0"]),
    ("a new site, renamed whole", a_new_site_killed_before_its_rename, False,
     "finished an interrupted release of version 1.1.0", ["1.1.0", "1.2.0"]),
]


@pytest.mark.parametrize("leave, convert, said, versions", [case[1:] for case in EARLIER],
                         ids=[case[0] for case in EARLIER])
def test_a_journal_of_the_earlier_layout_is_recovered_by_the_next_release(
        maker, leave, convert, said, versions):
    maker.released("1.0.0")
    leave(maker)
    if convert:
        to_earlier_layout(maker.site)
    if maker.site.exists():
        status, shown = check_site(maker.site)
        assert status == 1 and "a release was cut short" in shown, shown
    done = maker.release("1.2.0")
    assert done.status == 0 and f"release: {said} into {maker.site}" in done.stderr, done
    assert sorted(p.name for p in (maker.site / RELEASES).iterdir()) == versions
    assert newest_version(maker.site) == "1.2.0" and broken_installers(maker.site) == []
    assert beside(maker.site) == [] and check_site(maker.site)[0] == 0


# --- Uploading a change ------------------------------------------------------------

def test_sync_site_reloads_in_its_place_and_deletes_a_removed_version_last(maker, tmp_path):
    maker.released("1.0.0", "1.1.0")
    dest = tmp_path / "a" / "b" / "served"  # its parents missing too
    done = sync_site(maker.site, dest, "--reload", "true")
    assert done.returncode == 0 and snapshot(dest) == snapshot(maker.site), done.stderr
    assert done.stderr.splitlines()[-1].endswith("and the server reloaded: it is live; the "
                                                 "newest is version 1.1.0")
    # A reload that fails: nothing after it is copied. The include changed
    # within the same second and kept its size: copied by content.
    assert maker.site_sh("newest", "1.0.0").status == 0
    copied = (dest / "nginx" / "tolvane.conf").stat()
    os.utime(maker.site / "nginx" / "tolvane.conf", ns=(copied.st_atime_ns, copied.st_mtime_ns))
    done = sync_site(maker.site, dest, "--reload", "exit 3")
    assert done.returncode == 1 and "the reload (exit 3) failed with status 3" in done.stderr
    assert (dest / "nginx" / "tolvane.conf").read_bytes() == \
        (maker.site / "nginx" / "tolvane.conf").read_bytes()
    assert installer_version((dest / "download" / INSTALLER_NAME).read_bytes()) == "1.1.0"
    # Without --reload: copied, and said plainly not to be live; a removed
    # version's folder stays.
    assert maker.site_sh("remove", "1.1.0", "--yes").status == 0
    done = sync_site(maker.site, dest)
    assert done.returncode == 0, done.stderr
    last = done.stderr.splitlines()[-2:]
    assert "the folders of the versions removed (1.1.0) stay at" in last[0], last
    assert last[1].startswith("sync-site: NOT LIVE YET: the server answers by the include it "
                              "read last until it reloads"), last
    assert (dest / RELEASES / "1.1.0").is_dir()
    # With it: deleted last, once the server has reloaded; what the host
    # keeps there besides stays.
    (dest / RELEASES / "kept by the host").mkdir()
    watched = Steps(tmp_path / "watched")
    done = sync_site(maker.site, dest, "--reload", watched.reload, env=watched.env)
    assert done.returncode == 0, done.stderr
    steps = watched.copies()
    assert (len(steps), watched.reloaded_after()) == (5, 2)
    assert [(step / RELEASES / "1.1.0").is_dir() for step in steps] == [True] * 4 + [False]
    assert (dest / RELEASES / "kept by the host").is_dir()
    shutil.rmtree(dest / RELEASES / "kept by the host")
    assert snapshot(dest) == snapshot(maker.site) and check_site(dest)[0] == 0
