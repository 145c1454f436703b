"""The extraction step on its own (tests/fixtures/extract_tool.cpp), under
Wine: where every entry lands, which entries are refused, what each kind of
damage reports, and that nothing is ever written outside the install folder."""
import os
import zipfile

import pytest

import zips
from damaged_archives import ERROR_CASES, stored
from folders import is_readonly, tree
from project import FIXTURES
from wine import DRIVE_C, run_windows, windows_path
from zips import DOS_DIRECTORY, DOS_READONLY, HOST_UNIX, Entry, make_zip, patch_entry, unix

EXTRACT_TOOL = FIXTURES / "extract_tool.exe"
REFUSED = object()


def illegal(stored_name):
    if isinstance(stored_name, bytes):
        stored_name = stored_name.decode("utf-8", errors="replace")
    return f"非法压缩路径: {stored_name}"


@pytest.fixture
def extract(user):
    """extract(archive_bytes, dest=user.install_dir) -> the step's text ("ok"
    or the error), run from the user's root folder."""

    def run(archive, dest=None, archive_path=None):
        path = archive_path or user.archive
        if archive is not None:
            path.write_bytes(archive)
        result = run_windows(EXTRACT_TOOL, user.env(), cwd=user.root,
                             args=[windows_path(path), windows_path(dest or user.install_dir)])
        text = result.stdout.decode("utf-8", errors="surrogateescape").rstrip("\n")
        # Says so when the tool never ran to its report, so a failure shows why.
        return text or f"<no output, exit status {result.returncode}>"

    return run


def drive_snapshot():
    paths = set()
    for root, dirs, files in os.walk(DRIVE_C):
        paths.update(os.path.join(root, name) for name in dirs + files)
    return paths


LONG_NAME = "/".join(["长" * 40 + f"-{i}" for i in range(8)]) + "/f.txt"  # > 260 characters

# Each stored name, and where its data must land below the install folder
# (a relative path), or REFUSED when the step must fail with 非法压缩路径.
NAME_CASES = [
    ("Tolvane/../x", REFUSED),
    ("Tolvane/..\\x", REFUSED),
    ("Tolvane/a/../../x", REFUSED),
    ("Tolvane/../Tolvane2/x", REFUSED),  # sibling whose name starts like ours
    ("Tolvane/../evil.exe", REFUSED),
    ("../x", REFUSED),
    ("Tolvane//abs", "abs"),
    ("Tolvane/\\abs", "abs"),
    ("/abs", "abs"),
    ("\\abs", "abs"),
    ("Tolvane/C:\\x", REFUSED),
    ("Tolvane/C:x", REFUSED),
    ("Tolvane/\\\\server\\share\\x", "server/share/x"),
    ("Tolvane///server/share/x", "server/share/x"),
    ("Tolvane/\\\\?\\C:\\x", REFUSED),
    ("Tolvane/\\\\.\\C:\\x", REFUSED),
    ("Tolvane/\\??\\C:\\x", REFUSED),
    ("Tolvane/CON", REFUSED),
    ("Tolvane/nul.txt", REFUSED),
    ("Tolvane/COM1", REFUSED),
    ("Tolvane/sub/lpt1.log", REFUSED),
    ("Tolvane/a.exe.", "a.exe"),
    ("Tolvane/a.exe ", "a.exe"),
    ("Tolvane/x./f", "x/f"),
    ("Tolvane/f:stream", REFUSED),
    (b"Tolvane/a.txt\x00/../../../x", REFUSED),
    (b"Tolvane/a\x00.exe", REFUSED),
    (b"Tolvane/bad-\xff\xfe.txt", "bad-\ufffd\ufffd.txt"),
    ("Tolvane/．．／x", "．．／x"),  # fullwidth dots and slash are ordinary characters
    ("Tolvane/¥..¥x", "¥..¥x"),
    ("Tolvane/" + LONG_NAME, LONG_NAME),
    ("Tolvane/a/../b.txt", "b.txt"),
    ("Tolvane/Tolvane/x", "Tolvane/x"),
    ("other/x.txt", "other/x.txt"),
    ("Tolvane/sub/./y.txt", "sub/y.txt"),
]


def test_every_name_lands_inside_or_is_refused_and_nothing_escapes(user, extract):
    before = drive_snapshot()
    wrong = []
    for index, (name, expected) in enumerate(NAME_CASES):
        dest = user.local / f"case{index}" / "Tolvane"
        data = f"payload {index}".encode()
        outcome = extract(make_zip([Entry(name, data)]), dest=dest)
        if expected is REFUSED:
            if outcome != illegal(name) or tree(dest):
                wrong.append((name, outcome, tree(dest)))
        elif outcome != "ok" or tree(dest).get(expected) != data:
            wrong.append((name, outcome, tree(dest)))
    assert not wrong, "\n".join(repr(w) for w in wrong)

    allowed = (str(user.local) + os.sep, str(user.temp) + os.sep)
    escaped = {p for p in drive_snapshot() - before if not p.startswith(allowed)}
    escaped -= {str(user.local / f"case{i}") for i in range(len(NAME_CASES))}
    assert not escaped
    for index in range(len(NAME_CASES)):
        assert sorted(os.listdir(user.local / f"case{index}")) == ["Tolvane"]


@pytest.mark.filterwarnings("ignore:Duplicate name")
def test_package_layout_and_what_was_there_before(user, extract):
    # The top folder is removed once, entries outside it keep their place, the
    # later of two equal names wins, and files the archive does not name stay.
    (user.install_dir / "data").mkdir(parents=True)
    (user.install_dir / "data" / "user-settings.ini").write_bytes(b"mine")
    archive = make_zip([
        Entry("Tolvane/", attr=DOS_DIRECTORY),
        Entry("Tolvane/Tolvane.exe", b"exe"),
        Entry("Tolvane/data/a.txt", b"a" * 100_000, zipfile.ZIP_DEFLATED),
        Entry("Tolvane/Tolvane/x", b"inner"),
        Entry("other/x.txt", b"other"),
        Entry("Tolvane/twice.txt", b"first"),
        Entry("Tolvane/twice.txt", b"second"),
        Entry("Tolvane/资源/说明.txt", "中文".encode()),
        Entry("Tolvane/empty/", attr=DOS_DIRECTORY),
        Entry("Tolvane/empty.txt", b""),
    ])
    assert extract(archive) == "ok"
    assert tree(user.install_dir) == {
        "Tolvane.exe": b"exe",
        "data": None,
        "data/a.txt": b"a" * 100_000,
        "data/user-settings.ini": b"mine",
        "Tolvane": None,
        "Tolvane/x": b"inner",
        "other": None,
        "other/x.txt": b"other",
        "twice.txt": b"second",
        "资源": None,
        "资源/说明.txt": "中文".encode(),
        "empty": None,
        "empty.txt": b"",
    }


def test_empty_archive_creates_the_install_folder(user, extract):
    dest = user.local / "deep" / "er" / "Tolvane"
    assert extract(make_zip([]), dest=dest) == "ok"
    assert dest.is_dir() and not any(dest.iterdir())


def test_zip64_records_are_read(user, extract):
    archive = make_zip([Entry("Tolvane/a.bin", os.urandom(70_000), zipfile.ZIP_DEFLATED),
                        Entry("Tolvane/b.txt", b"b")], zip64=True)
    assert b"PK\x06\x06" in archive
    assert extract(archive) == "ok"
    assert tree(user.install_dir)["b.txt"] == b"b"
    assert len(tree(user.install_dir)["a.bin"]) == 70_000


# name, host, external attributes, data -> folder?, read-only?
KIND_CASES = [
    ("dos-file", zips.HOST_MSDOS, 0, False, False),
    ("dos-readonly", zips.HOST_MSDOS, DOS_READONLY, False, True),
    ("dos-dir-without-slash", zips.HOST_MSDOS, DOS_DIRECTORY, True, False),
    ("dos-readonly-dir/", zips.HOST_MSDOS, DOS_DIRECTORY | DOS_READONLY, True, False),
    ("ntfs-readonly", 11, DOS_READONLY, False, True),
    ("vfat-dir", 14, DOS_DIRECTORY, True, False),
    ("unix-644", HOST_UNIX, unix(0o100644), False, False),
    ("unix-444", HOST_UNIX, unix(0o100444), False, True),
    ("unix-400", HOST_UNIX, unix(0o100400), False, True),
    ("unix-200", HOST_UNIX, unix(0o100200), False, False),
    ("unix-dir-without-slash", HOST_UNIX, unix(0o040755), True, False),
    ("unix-file-mode-with-slash/", HOST_UNIX, unix(0o100644), True, False),
    ("unix-link", HOST_UNIX, unix(0o120777), False, False),
    ("unix-readonly-link", HOST_UNIX, unix(0o120555), False, True),
    ("unix-fifo", HOST_UNIX, unix(0o010644), False, False),
    ("osx-444", 19, unix(0o100444), False, True),
    ("hpfs-no-mode", 6, 0x20, False, True),  # other hosts carry no permission bits
]


def test_entry_kind_and_read_only_from_host_and_attributes(user, extract):
    entries = [Entry(f"Tolvane/{name}", b"" if name.endswith("/") else f"->{name}".encode(),
                     host=host, attr=attr) for name, host, attr, _, _ in KIND_CASES]
    assert extract(make_zip(entries)) == "ok"
    for name, _, _, folder, readonly in KIND_CASES:
        path = user.install_dir / name.rstrip("/")
        assert path.is_dir() == folder, name
        if not folder:
            # A link is never made: its target text is the file's content.
            assert path.read_bytes() == f"->{name}".encode(), name
            assert is_readonly(path) == readonly, name


def test_top_folder_itself_as_a_folder_entry_and_as_a_file(user, extract):
    assert extract(make_zip([Entry("Tolvane/.", attr=DOS_DIRECTORY)])) == "ok"
    # As a file it names the install folder, which cannot be opened as one.
    outcome = extract(make_zip([Entry("Tolvane/.", b"x")]))
    assert outcome.startswith(f"open {windows_path(user.install_dir)}: "), outcome
    assert user.install_dir.is_dir()


@pytest.mark.parametrize("archive,expected,partial", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_damaged_archive_reports_and_keeps_what_came_before(user, extract, archive, expected, partial):
    assert extract(archive) == expected
    found = tree(user.install_dir) if user.install_dir.exists() else {}
    if partial is None:
        assert found == {}
        return
    assert found["first.txt"] == b"first"
    assert "later.txt" not in found
    if partial is False:
        assert "bad.bin" not in found


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED], ids=["stored", "deflated"])
def test_stored_crc_of_zero_is_not_compared_without_a_data_descriptor(user, extract, method):
    # Streaming writers leave the CRC-32 at 0 when they cannot go back and
    # fill it in; the archive's digest already vouches for its data.
    archive = patch_entry(make_zip([Entry("Tolvane/a.bin", b"x" * 1000, method)]), 0, crc=0)
    assert extract(archive) == "ok"
    assert tree(user.install_dir) == {"a.bin": b"x" * 1000}


def test_missing_archive_is_the_platforms_open_error(user, extract):
    missing = user.temp / "nothing-here.zip"
    outcome = extract(None, archive_path=missing)
    assert outcome.startswith(f"open {windows_path(missing)}: ") and len(outcome) > len(
        f"open {windows_path(missing)}: "), outcome
    assert not user.install_dir.exists()


def test_read_only_file_from_an_earlier_installation_stops_the_next(user, extract):
    archive = make_zip([stored("a.txt", b"a"), Entry("Tolvane/locked.dll", b"v1", attr=DOS_READONLY),
                        stored("z.txt", b"z")])
    assert extract(archive) == "ok"
    assert is_readonly(user.install_dir / "locked.dll")
    (user.install_dir / "a.txt").write_bytes(b"old")
    outcome = extract(archive)
    assert outcome.startswith(f"open {windows_path(user.install_dir / 'locked.dll')}: "), outcome
    assert (user.install_dir / "a.txt").read_bytes() == b"a"  # rewritten before the failure
    assert (user.install_dir / "locked.dll").read_bytes() == b"v1"


# Folders were once made by one recursion per missing level, which overflowed
# the stack thousands of levels deep before the system could say anything.
@pytest.mark.parametrize("depth", [1, 16000], ids=["one level", "16000 levels"])
def test_file_where_a_folder_must_go_is_a_mkdir_error(user, extract, depth):
    user.install_dir.mkdir(parents=True)
    (user.install_dir / "d").write_bytes(b"a file")
    outcome = extract(make_zip([stored("d/" * depth + "a.txt")]))
    assert outcome.startswith(f"mkdir {windows_path(user.install_dir / 'd')}: "), outcome[:300]
