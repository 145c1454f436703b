"""The extraction step on its own (tests/fixtures/extract_tool.cpp), under
Wine: where every entry lands, which entries are refused, what each kind of
damage reports, and that nothing is ever written outside the install folder."""
import os
import stat
import zipfile

import pytest

import zips
from conftest import DRIVE_C, FIXTURES, run_windows, windows_path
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
        return result.stdout.decode("utf-8", errors="surrogateescape").rstrip("\n")

    return run


def tree(folder):
    """{relative path: bytes, or None for a folder} below `folder`."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(root, d), folder)] = None
        for f in files:
            path = os.path.join(root, f)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def drive_snapshot():
    paths = set()
    for root, dirs, files in os.walk(DRIVE_C):
        paths.update(os.path.join(root, name) for name in dirs + files)
    return paths


def is_readonly(path):
    # Wine keeps the read-only attribute as missing write bits; root ignores
    # them, so look at the bits rather than at os.access.
    return not os.stat(path).st_mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH)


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
