"""The driver's console: the failure path, the wait for Enter and the exit
status, in a pipe and in a console."""
from conftest import RELEASE_INSTALLER, SUPPORT_LINE, run_windows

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
    c._read(1.0)
    assert c.running()
    c.press_enter()
    assert c.wait() == 0
