"""The driver's console: the failure path, the wait for Enter and the exit
status, in a pipe and in a console."""
import time

from messages import SUPPORT_LINE
from project import RELEASE_INSTALLER, TEST_INSTALLER
from wine import run_windows

NO_HOME = {"LOCALAPPDATA": "", "USERPROFILE": ""}
NO_HOME_OUTPUT = "安装失败：%userprofile% is not defined\n" + SUPPORT_LINE


def test_no_home_directory_fails_before_anything_else_and_exits_zero():
    result = run_windows(RELEASE_INSTALLER, NO_HOME, stdin=b"")
    assert result.text == NO_HOME_OUTPUT
    assert result.returncode == 0
    assert result.seconds < 10  # returns at once at the end of input


def test_wait_ends_at_line_feed_or_first_visible_character_only():
    # Blanks, tabs and carriage returns must not end the wait; the rest of the
    # input after the stopping character is never read.
    for stdin in (b"\n", b" \t\r\n", b"x", b"   q rest"):
        result = run_windows(RELEASE_INSTALLER, NO_HOME, stdin=stdin)
        assert result.text == NO_HOME_OUTPUT, stdin
        assert result.returncode == 0


def test_console_shows_chinese_and_stays_until_enter(console):
    c = console(RELEASE_INSTALLER, NO_HOME)
    shown = c.read_until("按 Enter 退出。")
    assert "安装失败：%userprofile% is not defined" in shown
    assert "请把本窗口截图发给客服。按 Enter 退出。" in shown
    # Still waiting: nothing has been typed yet.
    c.read(1.0)
    assert c.running()
    c.press_enter()
    assert c.wait() == 0


def test_no_temporary_folder_is_reported_and_nothing_lands_in_the_current_folder(user):
    # Without a temporary folder from the system the archive used to become a
    # relative path, written wherever the installer was started from.
    too_long = "C:\\" + "t" * 300
    env = {**user.env(), "TMP": too_long, "TEMP": too_long}
    result = run_windows(TEST_INSTALLER, env, cwd=user.root)
    failure, support = result.text.split("\n", 1)
    assert failure.startswith("安装失败：GetTempPath: ") and len(failure) > len("安装失败：GetTempPath: ")
    assert support == SUPPORT_LINE
    assert result.returncode == 0
    assert not (user.root / "tolvane-windows-latest.zip").exists()


def test_keys_pressed_while_busy_do_not_end_the_wait_after_a_failure(console, user, server):
    # A user who presses Enter during the download must still get to read the
    # failure (and take the screenshot it asks for): the window stays until
    # Enter is pressed once the message is shown.
    served = server(b"", status=404, stall_before_head=4)
    env = {**user.env(), "TOLVANE_TEST_DOWNLOAD_URL": served.url,
           "TOLVANE_TEST_ARCHIVE_SHA256": "0" * 64}
    # Raw, so that Enter reaches the console as the Enter key even before the
    # installer reads, as on Windows (a cooked terminal would turn it into ^J).
    c = console(TEST_INSTALLER, env, raw=True)
    c.read_until(served.url)
    for typed in (b"\r", b"x", b"\r"):
        c.type(typed)
        time.sleep(0.3)
    shown = c.read_until("按 Enter 退出。")
    assert "安装失败：下载返回 HTTP 404" in shown
    shown_at = time.monotonic()
    while c.running() and time.monotonic() - shown_at < 2:
        c.read(0.1)
    assert c.running(), "the keys typed during the download ended the wait"
    c.press_enter()
    assert c.wait() == 0
