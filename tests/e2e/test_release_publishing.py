"""Publishing that nothing can break: a release cut short at any rename, a
release killed outright, two releases at once, a damaged site, a full disk,
an upload in the wrong order, a cached error. The release runs with its slow
steps stood in for (fake_release: no build, no Wine), so each case takes a
fraction of a second; nginx serves a site once, for what only a server
shows.

The judge throughout is what users would see: every installer in a site,
asked for the download address with its own User-Agent, must get the
archive whose digest it carries, the server's routing read from the
include the site holds."""
import concurrent.futures
import contextlib
import fcntl
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.error
from pathlib import Path

import pytest

from fake_release import (ARCHIVE_NAME, INSTALLER_NAME, URL, archive_bytes, arguments,
                          pinned_digest, run, run_process, start_process)
from project import SOURCE, sha256
from site_maker import (RELEASES, STAGE, Maker, Steps, beside, broken_installers, check_site,
                        installers, newest_version, routed, snapshot, sync_site)
from site_server import BROWSER, SITE_URL, SiteServer, ask, fetch
from tolvane_release import toolchain
from tolvane_release.address import canonical
from tolvane_release.errors import ReleaseError
from tolvane_release.site import VERSION

@pytest.fixture
def maker(tmp_path, monkeypatch):
    return Maker(tmp_path, monkeypatch)


# --- Interrupted at each rename -----------------------------------------------

SITE_RENAMES = 5    # the version's folder, the include, routes.json, the newest archive, installer
OUTPUT_RENAMES = 2  # the archive, the installer


def points(renames):
    """(label, faults) of an interruption at each point of the renames."""
    for at in range(renames):
        yield f"interrupt-before-{at}", [{"at": at, "when": "before", "how": "interrupt"}]
        # The rename done, and the exception after it: judged from the files.
        yield f"interrupt-after-{at}", [{"at": at, "when": "after", "how": "interrupt"}]
        yield f"enospc-{at}", [{"at": at, "when": "before", "how": "enospc"}]
        yield f"sigint-after-{at}", [{"at": at, "when": "after", "how": "sigint"}]
        yield f"sigterm-before-{at}", [{"at": at, "when": "before", "how": "sigterm"}]
        yield f"kill-before-{at}", [{"at": at, "when": "before", "how": "kill"}]
    yield "kill-after-last", [{"at": renames - 1, "when": "after", "how": "kill"}]
    # Killed while undoing a failed rename: the journal says "undoing".
    yield "kill-while-undoing", [{"at": 3 if renames > 3 else 1, "when": "before",
                                  "how": "enospc"},
                                 {"at": 4 if renames > 3 else 2, "when": "before", "how": "kill"}]


def cases():
    for into, renames in (("site", SITE_RENAMES), ("output", OUTPUT_RENAMES)):
        for label, faults in points(renames):
            yield pytest.param(into, faults, id=f"{into}-{label}")


@pytest.mark.parametrize("into, faults", cases())
def test_an_interruption_leaves_before_or_after_never_between(maker, into, faults):
    place = maker.site if into == "site" else maker.output
    earlier = maker.release("1.0.0", into=into)
    assert earlier.status == 0, earlier
    before = snapshot(place)
    how = faults[-1]["how"]
    what = (f"version 1.1.0 into {place}" if into == "site" else
            f"{ARCHIVE_NAME} and {INSTALLER_NAME} into {place}")

    if how == "kill":
        killed = run_process(maker.args("1.1.0", into=into), faults)
        assert killed.status == -9, killed
        left = beside(place)
        if into == "site":
            status, shown = check_site(place)
            assert status == 1 and "a release was cut short" in shown, shown
        done = maker.release("1.1.0", into=into)  # the same command again
    else:
        done = maker.release("1.1.0", into=into, faults=faults)
    published = how in ("kill", "sigint", "sigterm")
    # What users get: the new version whole, or the earlier one as it was.
    expected = "1.1.0" if published else "1.0.0"
    if into == "site":
        assert broken_installers(place) == [], done
        assert newest_version(place) == expected, done
    else:
        assert (place / ARCHIVE_NAME).read_bytes() == archive_bytes(expected), done
        assert pinned_digest((place / INSTALLER_NAME).read_bytes()) == \
            sha256(archive_bytes(expected)), done
    if not published:
        assert snapshot(place) == before
    # What the release says, and leaves.
    if how == "kill":
        assert f".{place.name}.release-journal" in left
        assert done.status == 0, done
        said = "undid" if len(faults) > 1 else "finished"
        # First the interrupted release, from its journal; then this one.
        assert f"release: {said} an interrupted release of {what}" in done.stderr, done
    elif published:  # held back until the renames were over, then stopped
        assert (done.status, done.last_line) == (130, f"release: published: {what}"), done
    else:
        assert done.status == (130 if how == "interrupt" else 1), done
        assert done.last_line == "release: nothing published", done
        if how == "enospc":
            assert "No space left on device; everything renamed is back as it was" \
                in done.stderr, done
    assert beside(place) == []
    if into == "site":
        assert check_site(place)[0] == 0, check_site(place)


def test_an_undo_that_fails_is_left_to_the_next_release(maker):
    # A rename fails, and so does putting back what was renamed before it.
    maker.released("1.0.0")
    enospc = [{"at": at, "when": "before", "how": "enospc"} for at in (3, 4)]
    done = maker.release("1.1.0", faults=enospc)
    assert done.status == 1 and "cannot undo what was renamed" in done.stderr, done
    assert done.last_line.startswith("release: published: part of version 1.1.0 into"), done
    assert f".{maker.site.name}.release-journal" in beside(maker.site)
    assert broken_installers(maker.site) == []  # the order keeps them working meanwhile
    done = maker.release("1.1.0")
    assert done.status == 0 and "undid an interrupted release of version 1.1.0" in done.stderr
    assert newest_version(maker.site) == "1.1.0" and broken_installers(maker.site) == []
    assert beside(maker.site) == [] and check_site(maker.site)[0] == 0


def test_a_new_site_that_nothing_was_published_into_is_gone_again(maker):
    # The stage is inside the site: a new site is made first, as a folder.
    done = maker.release("1.0.0", faults=[{"at": 1, "when": "before", "how": "enospc"}])
    assert done.status == 1 and done.last_line == "release: nothing published", done
    assert not maker.site.exists() and beside(maker.site) == []


def test_killed_while_staging_the_next_release_removes_the_stage(maker):
    maker.released("1.0.0")
    before = snapshot(maker.site)
    done = run_process(maker.args("1.1.0", check=True), check_fault={"check": "kill"})
    assert done.status == -9
    assert STAGE in beside(maker.site)
    assert snapshot(maker.site) == before
    done = maker.release("1.2.0")
    assert done.status == 0, done
    assert f"removed the stage of a release of version 1.1.0 into {maker.site}" in done.stderr
    assert sorted(p.name for p in (maker.site / RELEASES).iterdir()) == ["1.0.0", "1.2.0"]
    assert beside(maker.site) == []


# --- Two releases at once -----------------------------------------------------

@contextlib.contextmanager
def held_at_its_check(args, tmp_path):
    """A release as a process of its own, held at its check (its locks
    held) for the block, then let go; it must succeed."""
    started, go = tmp_path / "started", tmp_path / "go"
    process = start_process(args, check_fault={"check": "wait", "started": str(started),
                                               "go": str(go)})
    try:
        deadline = time.monotonic() + 30
        while not started.exists():
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.02)
        yield process
    finally:
        go.touch()
        stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr


def test_a_second_release_stops_at_once_while_one_runs(maker, tmp_path):
    maker.released("1.0.0", "1.1.0")
    with held_at_its_check(maker.args("1.2.0", check=True), tmp_path) as first:
        second = maker.release("1.3.0")
        assert second.status == 1, second
        assert f"another release into {maker.site} is running (pid {first.pid})" in second.stderr
        assert second.last_line == "release: nothing published"
        # Another site, the same build folder: its check log and stage are shared.
        other = run(maker.monkeypatch, arguments(maker.source("2.0.0"), maker.build, "2.0.0",
                                                 site=tmp_path / "other site"))
        assert other.status == 1, other
        assert f"another release is using the build folder {maker.build} (pid {first.pid})" \
            in other.stderr
        assert not (tmp_path / "other site").exists()
    assert maker.release("1.3.0").status == 0
    assert sorted(p.name for p in (maker.site / RELEASES).iterdir()) == \
        ["1.0.0", "1.1.0", "1.2.0", "1.3.0"]
    assert broken_installers(maker.site) == []
    assert newest_version(maker.site) == "1.3.0"


SETUP = SOURCE / "scripts" / "setup.sh"


@pytest.fixture
def deps_cache(tmp_path, monkeypatch):
    """A copy of setup's cache (the sources of libzip and ISA-L and their
    MinGW builds hard-linked, the records naming them), which the releases of
    this test read."""
    real, cache = Path(toolchain.deps_cache()), tmp_path / "deps cache"
    cache.mkdir()
    for name in ("libzip", "isal"):
        shutil.copyfile(real / f"{name}-version", cache / f"{name}-version")
        for record in (f"{name}-source", f"{name}-prefix"):
            made = Path((real / record).read_text().strip())
            shutil.copytree(made, cache / made.name, symlinks=True, copy_function=os.link)
            (cache / record).write_text(f"{cache / made.name}\n")
    monkeypatch.setenv("TOLVANE_DEPS_CACHE", str(cache))
    return cache


def test_two_releases_setting_up_at_once_read_every_record_whole(deps_cache):
    # Each release runs setup, which rewrote its records by truncating them:
    # a release configuring its checker meanwhile read libzip-source empty
    # ("TOLVANE_LIBZIP_SOURCE must name libzip's source folder"). Two
    # releases' setups, each run several times, against the records read
    # as a release reads them.
    def setups():
        for _ in range(2):
            done = subprocess.run(["bash", str(SETUP), "checker", "build"], capture_output=True,
                                  text=True)
            assert done.returncode == 0, done.stdout + done.stderr

    records = {read: read() for read in (toolchain.libzip_source, toolchain.libzip_prefix,
                                         toolchain.isal_source, toolchain.isal_prefix)}
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        running = [pool.submit(setups) for _ in range(2)]
        while not all(r.done() for r in running):
            assert {read: read() for read in records} == records
        for r in running:
            r.result()


def test_a_setup_waits_for_the_one_running(deps_cache):
    # What setup unpacks or builds into the cache is made by one at a time.
    records = sorted([*deps_cache.glob("libzip-[sp]*"), *deps_cache.glob("isal-[sp]*")])
    with open(deps_cache / "setup.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiting = subprocess.Popen(["bash", str(SETUP), "checker", "build"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert waiting.stdout.readline() == "setup: another setup is running; waiting for it\n"
        time.sleep(0.3)
        assert waiting.poll() is None and sorted(
            [*deps_cache.glob("libzip-[sp]*"), *deps_cache.glob("isal-[sp]*")]) == records
    rest = waiting.communicate(timeout=60)[0]
    assert waiting.returncode == 0, rest
    assert toolchain.libzip_source() == str(deps_cache / Path(toolchain.libzip_source()).name)


@pytest.mark.parametrize("first_through_the_link", [True, False],
                         ids=["link-then-site", "site-then-link"])
def test_a_symlink_to_the_site_and_the_site_are_one_site(maker, tmp_path, first_through_the_link):
    # Locked by the path as typed, both published, and the include routed
    # only the one written last.
    maker.released("1.0.0", "1.1.0")
    link = tmp_path / "site link"
    link.symlink_to(maker.site)
    first, second = (link, maker.site) if first_through_the_link else (maker.site, link)
    with held_at_its_check(maker.args("1.2.0", check=True, site=first), tmp_path) as held:
        refused = maker.release("1.3.0", site=second)
        assert refused.status == 1, refused
        assert f"another release into {maker.site} is running (pid {held.pid})" in refused.stderr
        upload = subprocess.run(["bash", str(SOURCE / "scripts" / "sync-site.sh"), str(second),
                                 str(tmp_path / "served")], capture_output=True, text=True)
        assert upload.returncode == 1, upload.stderr
        assert f"another release into {maker.site} is running (pid {held.pid})" in upload.stderr
    # Killed through one spelling, finished through the other.
    killed = run_process(maker.args("1.3.0", site=first), [{"at": 2, "when": "before",
                                                            "how": "kill"}])
    assert killed.status == -9, killed
    done = maker.release("1.3.0", site=second)
    assert done.status == 0 and "finished an interrupted release of version 1.3.0" in done.stderr
    assert sorted(p.name for p in (maker.site / RELEASES).iterdir()) == \
        ["1.0.0", "1.1.0", "1.2.0", "1.3.0"]
    assert broken_installers(maker.site) == [] and newest_version(maker.site) == "1.3.0"
    assert link.is_symlink() and beside(maker.site) == [] and check_site(link)[0] == 0


# --- A journal that no release wrote ------------------------------------------

def step(staged, target, aside=None):
    return {"staged": str(staged), "target": str(target), "aside": aside and str(aside)}


def renames(state, site, *steps):
    return {"state": state, "what": "version 1.2.0", "stage": str(site / STAGE),
            "steps": list(steps)}


def through_a_link(site, outside):
    (site / "download" / "elsewhere").symlink_to(outside)
    return renames("publishing", site, step(site / STAGE / "site/x",
                                            site / "download/elsewhere/kept.txt"))


# (label, the journal (a function of the site and a folder outside it), what
# its line says). The first deleted the whole site before.
JOURNALS = [
    ("the site as the stage", lambda site, out: {"state": "staging", "what": "x",
                                                 "stage": str(site)}, "names the stage"),
    ("a folder outside as the stage", lambda site, out: {"state": "staging", "what": "x",
                                                         "stage": str(out)}, "names the stage"),
    ("'..' in the stage", lambda site, out: {"state": "staging", "what": "x",
                                             "stage": f"{site}/{STAGE}/../.."}, "names the stage"),
    ("a target outside the site", lambda site, out: renames(
        "publishing", site, step(site / STAGE / "site/x", out / "kept.txt")), "is not inside"),
    ("the site as a target", lambda site, out: renames(
        "undoing", site, step(site / STAGE / "site", site)), "is not inside"),
    ("a target in the stage", lambda site, out: renames(
        "publishing", site, step(site / STAGE / "site/x", site / STAGE / "y")), "is inside"),
    ("a rename from outside the stage", lambda site, out: renames(
        "publishing", site, step(out / "kept.txt", site / "download" / ARCHIVE_NAME)),
     "is not inside"),
    ("'..' in a target", lambda site, out: renames(
        "publishing", site, step(site / STAGE / "site/x",
                                 f"{site}/download/../../outside/kept.txt")),
     "not a plain absolute path"),
    ("a file kept aside outside the stage", lambda site, out: renames(
        "undoing", site, step(site / STAGE / "site/x", site / "download" / ARCHIVE_NAME,
                              out / "kept.txt")), "is not inside"),
    ("a target through a link in the site", through_a_link, "is not inside"),
    ("an unknown state", lambda site, out: renames("finishing", site),
     "a state no release writes ('finishing')"),
    ("renames while staging", lambda site, out: renames(
        "staging", site, step(site / STAGE / "site/x", site / "download/x")),
     "renames are not a release's"),
    ("not JSON", lambda site, out: '{"state": "staging", ', "is damaged"),
    ("not an object", lambda site, out: "[]", "a state no release writes (None)"),
]


@pytest.mark.parametrize("make, said", [j[1:] for j in JOURNALS], ids=[j[0] for j in JOURNALS])
def test_a_journal_that_names_anything_but_the_release_s_own_is_acted_on_by_none(
        maker, tmp_path, make, said):
    maker.released("1.0.0", "1.1.0")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept.txt").write_text("the maker's own")
    path = tmp_path / f".{maker.site.name}.release-journal"
    made = make(maker.site, outside)
    path.write_text(made if isinstance(made, str) else json.dumps(made))
    before, kept = snapshot(maker.site), snapshot(outside)
    status, shown = check_site(maker.site)
    [line] = [line for line in shown.splitlines() if line.startswith(f"{path}: ")]
    assert status == 1 and said in line, shown
    assert line.endswith(f": no release acts on this journal; inspect {maker.site} "
                         "(scripts/check-site.sh for a site), then remove the journal"), line
    done = maker.release("1.2.0")
    assert done.status == 1 and f"release: {line}" in done.stderr.splitlines(), done
    assert done.last_line == "release: nothing published"
    assert snapshot(maker.site) == before and snapshot(outside) == kept and path.exists()
    # Put right as the line says.
    path.unlink()
    for link in [p for p in maker.site.rglob("*") if p.is_symlink()]:
        link.unlink()
    assert maker.release("1.2.0").status == 0


# --- What a site is: plain folders and files, on one file system ----------------

def moved_and_linked(path, store):
    shutil.move(path, store)
    path.symlink_to(store)


# (label, a link made in a site holding 1.0.0 and 1.1.0 (a function of the
# site and a folder elsewhere), the link's path). With the first, a release
# whose check failed had written its version into the store.
LINKS = [
    ("the versions' folder", lambda site, store: moved_and_linked(site / RELEASES, store),
     RELEASES),
    ("the newest installer", lambda site, store: (
        (site / "download" / INSTALLER_NAME).unlink(),
        (site / "download" / INSTALLER_NAME).symlink_to(f"releases/1.1.0/{INSTALLER_NAME}")),
     f"download/{INSTALLER_NAME}"),
    ("a dangling link in a version's folder", lambda site, store: (
        site / RELEASES / "1.0.0" / "notes").symlink_to(store / "gone"),
     f"{RELEASES}/1.0.0/notes"),
    ("the stage", lambda site, store: (store.mkdir(), (site / STAGE).symlink_to(store)), STAGE),
]


@pytest.mark.parametrize("make, named", [link[1:] for link in LINKS], ids=[l[0] for l in LINKS])
def test_a_symlink_in_a_site_is_refused_before_anything_is_staged(maker, tmp_path, make, named):
    maker.released("1.0.0", "1.1.0")
    store = tmp_path / "store"
    make(maker.site, store)
    before = snapshot(maker.site)
    stored = snapshot(store)
    line = f"{maker.site / named}: a symbolic link"
    done = maker.release("1.2.0", check=True)
    assert done.status == 1 and line in done.stderr, done
    assert "build: the installer" not in done.stderr and done.checks == []
    assert snapshot(maker.site) == before and snapshot(store) == stored
    assert beside(maker.site) == ([STAGE] if named == STAGE else [])
    status, shown = check_site(maker.site)
    assert status == 1 and line in shown, shown


def test_a_site_that_is_a_mount_point_of_its_own_is_released_into(maker, tmpfs):
    # Staged beside the site before: every rename into it crossed devices,
    # after the whole build and check.
    tmpfs(maker.site)
    maker.released("1.0.0", "1.1.0")
    assert broken_installers(maker.site) == [] and newest_version(maker.site) == "1.1.0"
    assert check_site(maker.site)[0] == 0 and beside(maker.site) == []


def test_a_mount_point_inside_a_site_is_refused_before_the_build(maker, tmpfs, tmp_path):
    maker.released("1.0.0")
    shutil.move(maker.site / RELEASES, tmp_path / "versions")
    tmpfs(maker.site / RELEASES)
    shutil.copytree(tmp_path / "versions", maker.site / RELEASES, dirs_exist_ok=True)
    before = snapshot(maker.site)
    done = maker.release("1.1.0", check=True)
    assert done.status == 1 and f"{maker.site / RELEASES}: a mount point" in done.stderr, done
    assert "build: the installer" not in done.stderr and done.checks == []
    assert snapshot(maker.site) == before and beside(maker.site) == []


@pytest.mark.parametrize("holds", [[], [f"download/{ARCHIVE_NAME}", f"download/{INSTALLER_NAME}"]],
                         ids=["nothing", "only the newest pair"])
def test_check_site_names_the_folders_a_site_lacks(maker, holds):
    maker.site.mkdir()
    for name in holds:
        (maker.site / name).parent.mkdir(exist_ok=True)
        (maker.site / name).write_bytes(b"a file")
    status, shown = check_site(maker.site)
    assert status == 1, shown
    for folder in (RELEASES, "nginx"):
        assert f"{maker.site / folder}: missing" in shown, shown
    if not holds:  # a release makes them
        maker.released("1.0.0")
        assert check_site(maker.site)[0] == 0 and broken_installers(maker.site) == []


# --- A damaged site -----------------------------------------------------------

def flip_a_byte(path):
    """One byte changed, in a file of its own (as an editor or a copy writes
    it): a file linked to it elsewhere keeps its bytes."""
    data = bytearray(path.read_bytes())
    data[3] ^= 0x20
    path.unlink()
    path.write_bytes(bytes(data))


def copy_version_as(name):
    return lambda site: shutil.copytree(site / RELEASES / "1.0.0", site / RELEASES / name)


HOSTILE = 'x") { } if ($http_user_agent ~ "") { return 403; } #'

# (label, damage done to a site holding 1.0.0 and 1.1.0, the path named, what is said)
DAMAGE = [
    ("archive missing", lambda site: (site / RELEASES / "1.0.0" / ARCHIVE_NAME).unlink(),
     f"{RELEASES}/1.0.0/{ARCHIVE_NAME}", "missing"),
    ("installer changed", lambda site: flip_a_byte(site / RELEASES / "1.0.0" / INSTALLER_NAME),
     f"{RELEASES}/1.0.0/{INSTALLER_NAME}", "changed: its SHA-256 is"),
    ("foreign folder", lambda site: (site / RELEASES / "_old").mkdir(), f"{RELEASES}/_old",
     "not a version's folder"),
    ("folder name breaking the include", copy_version_as(HOSTILE), f"{RELEASES}/{HOSTILE}",
     "not a version's folder"),
    ("folder name with a blank", copy_version_as("1.0.0 copy"), f"{RELEASES}/1.0.0 copy",
     "not a version's folder"),
    ("record of another version", copy_version_as("1.0.1"), f"{RELEASES}/1.0.1/release.json",
     "names version '1.0.0', not its folder's '1.0.1'"),
    ("record unreadable", lambda site: (site / RELEASES / "1.0.0/release.json").write_text("{"),
     f"{RELEASES}/1.0.0/release.json", "cannot be read"),
    ("version folder gone", lambda site: shutil.rmtree(site / RELEASES / "1.0.0"),
     f"{RELEASES}/1.0.0", "missing: tolvane.conf routes version 1.0.0's installers there"),
]


@pytest.mark.parametrize("damage, named, said", [d[1:] for d in DAMAGE],
                         ids=[d[0] for d in DAMAGE])
def test_a_damaged_site_refuses_every_release_and_names_the_file(maker, damage, named, said):
    maker.released("1.0.0", "1.1.0")
    damage(maker.site)
    before = snapshot(maker.site)
    line = f"{maker.site / named}: {said}"
    done = maker.release("1.2.0", check=True)
    assert done.status == 1, done
    assert snapshot(maker.site) == before
    assert HOSTILE not in (maker.site / "nginx" / "tolvane.conf").read_text()
    assert f"the site {maker.site} is damaged" in done.stderr and line in done.stderr, done
    assert "build: the installer" not in done.stderr and done.checks == []
    assert done.last_line == "release: nothing published"
    assert beside(maker.site) == []
    # The same findings without a release.
    status, shown = check_site(maker.site)
    assert status == 1 and line in shown, shown


def test_a_repeat_restores_a_version_file_only_with_the_recorded_bytes(maker):
    maker.released("1.0.0", "1.1.0")
    folder = maker.site / RELEASES / "1.0.0"
    (folder / ARCHIVE_NAME).unlink()
    flip_a_byte(folder / INSTALLER_NAME)
    done = maker.release("1.0.0", check=True)
    assert done.status == 0, done
    assert (f"version 1.0.0 was in it already; written anew: {RELEASES}/1.0.0/{ARCHIVE_NAME}, "
            f"{RELEASES}/1.0.0/{INSTALLER_NAME};") in done.stdout, done
    assert done.checks[-1]["installed"] == []  # served and compared, not installed again
    assert check_site(maker.site)[0] == 0
    assert broken_installers(maker.site) == [] and newest_version(maker.site) == "1.1.0"
    # Another package under the same version restores nothing.
    (folder / ARCHIVE_NAME).unlink()
    before = snapshot(maker.site)
    (maker.root / "package 1.0.0.zip").write_bytes(b"other bytes")
    done = run(maker.monkeypatch, arguments(maker.root / "package 1.0.0.zip", maker.build,
                                            "1.0.0", site=maker.site))
    assert done.status == 1 and "already in the site" in done.stderr, done
    assert snapshot(maker.site) == before


def test_a_newest_pair_that_matches_no_version_is_replaced_by_the_next_version(maker):
    maker.released("1.0.0", "1.1.0")
    flip_a_byte(maker.site / "download" / INSTALLER_NAME)
    status, shown = check_site(maker.site)
    assert status == 1 and "the next release of a new version replaces it" in shown, shown
    done = maker.release("1.0.0")
    assert done.status == 1 and f"download/{INSTALLER_NAME}: not the" in done.stderr, done
    assert maker.release("1.2.0").status == 0
    assert check_site(maker.site)[0] == 0


def test_an_edited_include_is_kept_and_named(maker):
    maker.released("1.0.0")
    include = maker.site / "nginx" / "tolvane.conf"
    edited = include.read_text() + "limit_rate 100k;  # the maker's\n"
    include.write_text(edited)
    assert "differs from what the release writes" in check_site(maker.site)[1]
    done = maker.release("1.1.0")
    assert done.status == 0, done
    kept = maker.site / "nginx" / "tolvane.conf.edited-1"
    assert f"kept as {kept}" in done.stderr
    assert kept.read_text() == edited and "limit_rate" not in include.read_text()
    assert check_site(maker.site)[0] == 0 and broken_installers(maker.site) == []


def test_a_full_disk_while_staging_is_one_line_and_leaves_nothing(maker, small_disk, tmp_path):
    small_disk(tmp_path / "disk", free=256 * 1024)
    maker.site = tmp_path / "disk" / "site"
    maker.released("1.0.0")
    before = snapshot(maker.site)
    done = maker.release("1.1.0", size=1024 * 1024)
    assert done.status == 1, done
    failure = [line for line in done.stderr.splitlines() if "No space left" in line]
    assert failure == [f"release: {maker.site / STAGE}/site/{RELEASES}/1.1.0/{ARCHIVE_NAME}: "
                       "No space left on device"], done
    assert "Traceback" not in done.stderr and done.last_line == "release: nothing published"
    assert snapshot(maker.site) == before and beside(maker.site) == []


# --- What the site says of itself ----------------------------------------------

def test_routes_json_maps_each_installer_to_its_archive_as_the_include_does(maker):
    maker.released("1.0.0", "1.1.0")
    routes = json.loads((maker.site / "nginx" / "routes.json").read_text())
    assert routes["path"] == f"/download/{ARCHIVE_NAME}"
    assert routes["otherwise"] == f"/{RELEASES}/1.1.0/{ARCHIVE_NAME}"
    assert routes["redirect"]["headers"] == {"Cache-Control": "no-store", "Vary": "User-Agent"}
    assert routes["routes"] == {f"Tolvane-Setup/{v}": f"/{RELEASES}/{v}/{ARCHIVE_NAME}"
                                for v in ("1.0.0", "1.1.0")}
    for user_agent, path in routes["routes"].items():
        version = user_agent.split("/")[1]
        assert routed(maker.site, version) == (maker.site / path.lstrip("/")).read_bytes()
    # What the origin needs of a CDN in front of it, where the include routes.
    assert routes["forward"] == {"at": [routes["path"], routes["installer"]["path"]],
                                 "headers": ["Host", "User-Agent"]}


@pytest.mark.parametrize("before, version, installed, said", [
    ([], "1.0.0", ["1.0.0"], "the new installer installed under Wine, a browser gets it"),
    (["1.0.0", "1.1.0"], "1.2.0", ["1.2.0", "1.1.0"],
     "the new installer and 1.1.0's, the newest until now, installed under Wine, every other "
     "version's route answers its archive, a browser gets the new version"),
    (["1.0.0", "1.1.0"], "1.0.1", ["1.0.1", "1.1.0"],
     "the new installer and 1.1.0's, which stays the newest, installed under Wine, every other "
     "version's route answers its archive, a browser gets 1.1.0's"),
], ids=["the first", "a new newest", "not the newest"])
def test_the_check_installs_the_new_version_and_the_newest_until_now(
        maker, before, version, installed, said):
    maker.released(*before)
    done = maker.release(version, check=True)
    assert done.status == 0, done
    assert done.checks[-1]["installed"] == installed
    assert f"checked:    the site served from {URL}: {said}\n" in done.stdout, done


@pytest.mark.parametrize("given, same", [
    ("https://download.tolvane.test/download/tolvane-windows-latest.zip", True),
    ("https://DOWNLOAD.Tolvane.test/download/tolvane-windows-latest.zip", True),
    ("https://download.tolvane.test:443/download/tolvane-windows-latest.zip", True),
    ("https://download.tolvane.test:8443/download/tolvane-windows-latest.zip", False),
    ("https://mirror.tolvane.test/download/tolvane-windows-latest.zip", False),
])
def test_equivalent_addresses_are_one_site(maker, given, same):
    assert (canonical(given) == canonical(URL)) is same
    maker.released("1.0.0")
    done = maker.release("1.1.0", url=given)
    if same:
        assert done.status == 0, done
        record = json.loads((maker.site / RELEASES / "1.1.0" / "release.json").read_text())
        assert record["address"] == given  # as the installer has it
    else:
        assert done.status == 2 and "one site serves one address" in done.stderr, done


def test_a_site_reads_versions_by_the_build_s_own_rule():
    # The rule lives in CMake (which the release asks about a new version)
    # and, to read a site offline, in site.VERSION: the two must agree on
    # the edges of each. A trailing blank passed CMake's check before, which
    # took the version as a -D value and dropped it.
    versions = ["1.0.0", "0.1.0-alpha", "2.0+build.7", "A", "9", "v" * 64, "v" * 65, "", ".1",
                "-1", "+1", "1.0 beta", "1.0/2", "1.0\\2", '1.0"', "1_0", "1.0;2", "1.0$x",
                "版本1", "1.0 ", "1.0\t", "1.0\n", "\n1.0"]
    differ = []
    for version in versions:
        try:
            toolchain.check_version(version)
            builds = True
        except ReleaseError:
            builds = False
        if builds != bool(VERSION.fullmatch(version)):
            differ.append((version, builds))
    assert differ == []


# --- Uploading ----------------------------------------------------------------

def test_sync_site_keeps_every_installer_working_at_every_step(maker, tmp_path):
    maker.released("1.0.0", "1.1.0")
    dest = tmp_path / "served 岚"
    done = sync_site(maker.site, dest)
    assert done.returncode == 0, done.stderr
    assert snapshot(dest) == snapshot(maker.site)
    in_the_wild = installers(dest)
    maker.released("1.2.0")
    watched = Steps(tmp_path / "watched")
    done = sync_site(maker.site, dest, "--reload", watched.reload, env=watched.env)
    assert done.returncode == 0, done.stderr
    steps = watched.copies()
    # The server reloaded as soon as the include arrived.
    assert (len(steps), watched.reloaded_after()) == (4, 2)
    for step in steps:
        # What users have: installers published before, and the one linked now.
        users = [step / p.relative_to(dest) for p in in_the_wild] + [step / "download" /
                                                                     INSTALLER_NAME]
        assert broken_installers(step, users) == [], step.name
    assert [newest_version(step) for step in steps] == ["1.1.0", "1.1.0", "1.1.0", "1.2.0"]
    assert snapshot(dest) == snapshot(maker.site)
    assert os.path.samefile(dest / "download" / ARCHIVE_NAME, dest / RELEASES / "1.2.0" /
                            ARCHIVE_NAME)
    # A damaged site is not uploaded.
    (maker.site / RELEASES / "1.0.0" / ARCHIVE_NAME).unlink()
    before = snapshot(dest)
    done = sync_site(maker.site, dest)
    assert done.returncode == 1 and f"{RELEASES}/1.0.0/{ARCHIVE_NAME}: missing" in done.stderr
    assert snapshot(dest) == before


# --- Served by nginx ----------------------------------------------------------

def answer(url, user_agent=BROWSER):
    try:
        status, headers, body = fetch(url, user_agent)
    except urllib.error.HTTPError as e:
        status, headers, body = e.code, e.headers, b""
    return status, headers, body


def test_nginx_marks_only_answers_immutable_and_routes_every_version(maker, tmp_path):
    maker.released("1.0.0", "1.1.0")
    work = tmp_path / "nginx"
    work.mkdir()
    (work / "tolvane-local.conf").write_text("add_header X-Maker-Line yes;\n")
    (maker.site / STAGE).mkdir()
    (maker.site / STAGE / ARCHIVE_NAME).write_bytes(b"not published yet")
    base = SITE_URL.rsplit("/", 1)[0]
    server = SiteServer(maker.site, work)
    try:
        # A version still on its way up, and a folder's addresses: no cache may
        # keep these, and a redirect gives a path alone.
        for path, expected, location, cache in (
                (f"{RELEASES}/1.2.0/{ARCHIVE_NAME}", 404, None, "no-store"),
                (f"{RELEASES}/1.0.0/", 403, None, "no-store"),
                (f"{RELEASES}/1.0.0", 301, f"/{RELEASES}/1.0.0/", "no-store"),
                ("download", 301, "/download/", None)):
            status, headers, _ = ask(f"/{path}", BROWSER)
            assert (status, headers["Location"], headers["Cache-Control"]) == \
                (expected, location, cache), path
        status, headers, _ = answer(f"{base}/releases/1.0.0/{ARCHIVE_NAME}")
        assert status == 200 and "immutable" in headers["Cache-Control"]
        for version in ("1.0.0", "1.1.0"):
            status, headers, body = answer(SITE_URL, f"Tolvane-Setup/{version}")
            assert (status, body) == (200, archive_bytes(version))
            assert headers["X-Maker-Line"] == "yes"
        assert answer(SITE_URL)[2] == archive_bytes("1.1.0")
        assert answer("https://download.tolvane.test/nginx/routes.json")[0] == 404
        assert answer(f"https://download.tolvane.test/{STAGE}/{ARCHIVE_NAME}")[0] == 404
    finally:
        server.close()

    # The release's own check of earlier versions, without Wine: each route
    # asked with its User-Agent, compared with its record.
    def site_check_script():
        return subprocess.run(["bash", str(SOURCE / "scripts" / "site-check.sh"),
                               str(tmp_path / "check"), str(maker.site), SITE_URL],
                              capture_output=True, text=True, timeout=120)

    done = site_check_script()
    assert done.returncode == 0, done.stdout + done.stderr
    assert "==== Version 1.0.0: its route" in done.stdout
    include = maker.site / "nginx" / "tolvane.conf"
    include.write_text(include.read_text().replace("releases/1.0.0/", "releases/1.1.0/"))
    done = site_check_script()
    assert done.returncode == 1, done.stdout
    assert "FAILED: version 1.0.0's installers do not get its archive" in done.stdout


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
