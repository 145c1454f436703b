"""What the installer says on its console, as the tests expect it, and the
check of a download that went through."""
from project import sample_package, version
from wine import windows_path

SUPPORT_LINE = "请把本窗口截图发给客服。按 Enter 退出。\n"
CLOSING_HINT = "如果没有自动启动，请从桌面快捷方式或安装目录打开 Tolvane.exe。按 Enter 退出安装器。\n"
INSTALLED_LINE = "岚舟已安装，正在启动。\n"


def banner(url, shown_version=None):
    """The first two lines, for an installer of `shown_version` (by default
    the build's) downloading from `url`."""
    return f"正在下载岚舟 Windows {shown_version or version()}\n{url}\n"


def installing(user):
    return f"正在安装到 {windows_path(user.install_dir)}\n"


def failed(url, reason):
    return banner(url) + f"安装失败：{reason}\n" + SUPPORT_LINE


def assert_downloaded(result, user, served=None):
    """The download step succeeded: the banner, then the extraction's line
    (what follows belongs to the later steps), and the archive as served (by
    default the sample package)."""
    assert result.text.startswith(banner(result.server.url) + installing(user)), result.text
    assert user.archive.read_bytes() == (sample_package() if served is None else served)
