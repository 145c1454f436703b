"""The download's progress line: in a console only, rewritten in place, and
ended before the next message; a redirected transcript has none of it."""
import io
import os
import re
import time
import zipfile

from messages import CLOSING_HINT, INSTALLED_LINE, banner, installing
from project import TEST_INSTALLER, sha256
from wine import SYSTEM_PATH

ESCAPES = re.compile(r"\x1b(\[[0-?]*[ -/]*[@-~]|[@-Z\\-_])")
NO_POWERSHELL = {"PATH": SYSTEM_PATH}
SIZE = 40 * 1024 * 1024  # long enough for a few refreshes under Wine


def package(size):
    """A package whose one big file cannot be compressed: the body is `size` bytes and more."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("Tolvane/", b"")
        archive.writestr(zipfile.ZipInfo("Tolvane/data.bin"), os.urandom(size))
    return buffer.getvalue()


def console_run(console, env):
    c = console(TEST_INSTALLER, env)
    shown = c.read_until("按 Enter 退出", timeout=120)
    time.sleep(1)  # Wine takes Enter as Enter only once the program reads
    c.press_enter()
    assert c.wait() == 0
    return ESCAPES.sub("", shown)


def test_console_shows_the_progress_line_and_the_next_message_on_a_line_of_its_own(
        console, user, server):
    archive = package(SIZE)
    served = server(archive)
    env = {**user.env(), **NO_POWERSHELL, "TOLVANE_TEST_DOWNLOAD_URL": served.url,
           "TOLVANE_TEST_ARCHIVE_SHA256": sha256(archive)}
    shown = console_run(console, env)
    # Starts below the address, rewritten with "\r", ends with the full size.
    total = f"{len(archive) / 1024 / 1024:.1f} MB"
    updates = re.findall(r"已下载 ([0-9.]+ [KMG]?B) / ([0-9.]+ MB)（(\d+)%），[0-9.]+ [KMG]?B/s",
                         shown)
    assert updates, shown
    assert all(t == total for _, t, _ in updates)
    assert updates[-1] == (total, total, "100")
    percents = [int(p) for _, _, p in updates]
    assert percents == sorted(percents)
    # One line from the first figures to the last (Wine's console drops a
    # "\r" at the start of a line), then the next message on a line of its own.
    line = re.search(re.escape(served.url) + r"\r*\n\r?(已下载[^\n]*)\n正在安装到 ", shown)
    assert line, shown
    assert line.group(1).count("已下载") == len(updates)
    assert re.search(r"（100%），[0-9.]+ [KMG]?B/s *\r*$", line.group(1)), shown
    # The extraction's line: below the install folder's, with the files and
    # bytes of the whole package at the end, then the next message on its own.
    unpacked = re.search(r"\n\r?(已解压[^\n]*)\n" + INSTALLED_LINE.strip(), shown)
    assert unpacked and unpacked.start() > shown.index("正在安装到 "), shown
    assert re.search(r"已解压 1 / 1 个文件，40\.0 MB / 40\.0 MB（100%） *\r*$", unpacked.group(1)), shown


def test_console_failure_before_the_body_has_no_progress_line(console, user, server):
    served = server(b"", status=404)
    env = {**user.env(), **NO_POWERSHELL, "TOLVANE_TEST_DOWNLOAD_URL": served.url,
           "TOLVANE_TEST_ARCHIVE_SHA256": "0" * 64}
    shown = console_run(console, env)
    assert "已下载" not in shown
    assert re.search(re.escape(served.url) + r"\r*\n安装失败：下载返回 HTTP 404\r*\n", shown), shown


def test_redirected_transcript_is_exactly_the_drivers_messages(install, user):
    result = install(package(SIZE), env=NO_POWERSHELL)
    assert result.text == (banner(result.server.url) + installing(user)
                           + INSTALLED_LINE + CLOSING_HINT)
