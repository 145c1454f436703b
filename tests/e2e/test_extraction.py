"""The extraction step alone (tests/fixtures/extract_tool.cpp) on a real
Windows file system under Wine: what needs Windows itself. The extraction's
rules (names, containment, damage, kinds) are tested natively on the model
of a Windows file system (windows-installer/tests/extract); here, that the
system's full-path call, long paths, attributes on disk and the system's own
texts do what the model says, and that nothing lands outside the install
folder on a real drive."""
import os

import pytest

from folders import is_readonly, tree
from project import FIXTURES
from wine import DRIVE_C, run_windows, windows_path
from zips import DOS_DIRECTORY, DOS_READONLY, HOST_UNIX, Entry, make_zip, unix

EXTRACT_TOOL = FIXTURES / "extract_tool.exe"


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
    """Every path on the drive, less the folders of the other test files,
    which run beside this one and write into their own."""
    tests_root = os.path.join(DRIVE_C, "e2e")
    paths = set()
    for root, dirs, files in os.walk(DRIVE_C):
        if root == tests_root:
            dirs[:] = [d for d in dirs if d == __name__]
        paths.update(os.path.join(root, name) for name in dirs + files)
    return paths


LONG_NAME = "/".join(["长" * 40 + f"-{i}" for i in range(8)]) + "/f.txt"  # > 260 characters

# Stored names whose place depends on the system's full-path call or on
# paths past MAX_PATH, and where each must land below the install folder.
LANDING = [
    ("Tolvane/a.exe.", "a.exe"),
    ("Tolvane/b.exe. . ", "b.exe"),
    ("Tolvane/x./f", "x/f"),
    ("Tolvane/y../f", "y./f"),
    ("Tolvane/z/.../f", "f"),
    ("/abs", "abs"),
    ("Tolvane/\\\\server\\share\\x", "server/share/x"),
    (b"Tolvane/bad-\xff\xfe.txt", "bad-\ufffd\ufffd.txt"),
    ("Tolvane/" + LONG_NAME, LONG_NAME),
]
REFUSED = ["Tolvane/../evil.exe", "Tolvane/sub/CON.txt", "Tolvane/f:stream"]


def test_names_land_where_the_system_puts_them_and_nothing_escapes(user, extract):
    before = drive_snapshot()
    entries = [Entry(name, f"payload {i}".encode()) for i, (name, _) in enumerate(LANDING)]
    assert extract(make_zip(entries)) == "ok"
    found = tree(user.install_dir)
    for i, (name, lands) in enumerate(LANDING):
        assert found.get(lands) == f"payload {i}".encode(), (name, sorted(found))

    for index, name in enumerate(REFUSED):
        dest = user.local / f"refused{index}" / "Tolvane"
        outcome = extract(make_zip([Entry(name, b"x")]), dest=dest)
        assert outcome == f"非法压缩路径: {name}", outcome
        assert tree(dest) == {}

    allowed = (str(user.local) + os.sep, str(user.temp) + os.sep)
    assert {p for p in drive_snapshot() - before if not p.startswith(allowed)} == set()
    assert sorted(os.listdir(user.local)) == sorted(
        ["Tolvane"] + [f"refused{i}" for i in range(len(REFUSED))])


# name, host, external attributes -> folder?, read-only on disk?
KIND_CASES = [
    ("dos-file", 0, 0, False, False),
    ("dos-readonly", 0, DOS_READONLY, False, True),
    ("dos-dir-without-slash", 0, DOS_DIRECTORY, True, False),
    ("unix-444", HOST_UNIX, unix(0o100444), False, True),
    ("unix-dir-without-slash", HOST_UNIX, unix(0o040755), True, False),
    ("unix-link", HOST_UNIX, unix(0o120777), False, False),
]


def test_folders_and_read_only_files_on_disk(user, extract):
    entries = [Entry(f"Tolvane/{name}", b"" if folder else f"->{name}".encode(), host=host,
                     attr=attr) for name, host, attr, folder, _ in KIND_CASES]
    assert extract(make_zip(entries)) == "ok"
    for name, _, _, folder, readonly in KIND_CASES:
        path = user.install_dir / name
        assert path.is_dir() == folder, name
        if not folder:
            assert path.read_bytes() == f"->{name}".encode(), name
            assert is_readonly(path) == readonly, name


def test_top_folder_itself_as_a_folder_entry_and_as_a_file(user, extract):
    assert extract(make_zip([Entry("Tolvane/.", attr=DOS_DIRECTORY)])) == "ok"
    # As a file it names the install folder, which cannot be opened as one.
    outcome = extract(make_zip([Entry("Tolvane/.", b"x")]))
    assert outcome.startswith(f"open {windows_path(user.install_dir)}: "), outcome
    assert user.install_dir.is_dir()


def test_missing_archive_is_the_platforms_open_error(user, extract):
    missing = user.temp / "nothing-here.zip"
    outcome = extract(None, archive_path=missing)
    assert outcome.startswith(f"open {windows_path(missing)}: ") and len(outcome) > len(
        f"open {windows_path(missing)}: "), outcome
    assert not user.install_dir.exists()


# Folders were once made by one recursion per missing level, which overflowed
# the stack thousands of levels deep before the system could say anything.
@pytest.mark.parametrize("depth", [1, 16000], ids=["one level", "16000 levels"])
def test_file_where_a_folder_must_go_is_a_mkdir_error(user, extract, depth):
    user.install_dir.mkdir(parents=True)
    (user.install_dir / "d").write_bytes(b"a file")
    outcome = extract(make_zip([Entry("Tolvane/" + "d/" * depth + "a.txt", b"data")]))
    assert outcome.startswith(f"mkdir {windows_path(user.install_dir / 'd')}: "), outcome[:300]
