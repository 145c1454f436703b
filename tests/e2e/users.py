"""A user of the tests' own on the Wine drive."""
import shutil
from dataclasses import dataclass
from pathlib import Path

from project import ARCHIVE_NAME
from wine import windows_path


@dataclass
class UserDirs:
    """A user's folders on the Wine drive: LOCALAPPDATA, USERPROFILE (with a
    Desktop) and TEMP, all below one folder of the test's own."""
    root: Path
    local: Path
    profile: Path
    temp: Path

    @property
    def install_dir(self):
        return self.local / "Tolvane"

    @property
    def archive(self):
        return self.temp / ARCHIVE_NAME

    def env(self):
        return {
            "LOCALAPPDATA": windows_path(self.local),
            "USERPROFILE": windows_path(self.profile),
            "TEMP": windows_path(self.temp),
            "TMP": windows_path(self.temp),
        }


def make_user(root):
    """A fresh user below `root` (whatever was there is removed)."""
    shutil.rmtree(root, ignore_errors=True)
    dirs = UserDirs(root, root / "local", root / "profile", root / "temp")
    for d in (dirs.local, dirs.profile / "Desktop", dirs.temp):
        d.mkdir(parents=True)
    return dirs
