"""The maker's release (scripts/release.sh): a deterministic package from the
application folder, and an installer pinned to that package and its address."""
import os
import shutil
import subprocess
import zipfile

from messages import CLOSING_HINT, INSTALLED_LINE, SUPPORT_LINE, banner, installing
from project import ARCHIVE_NAME, SOURCE, sha256, version
from releases import RELEASE_BUILD, make_app, release
from wine import run_windows


def test_same_folder_gives_the_same_archive_and_prints_its_digest(tmp_path):
    # A release whose bytes depend on file times or directory order would get
    # a new digest on every build, and installers in the field would refuse it.
    url = "https://download.tolvane.test/download/tolvane-windows-latest.zip"
    first = make_app(tmp_path / "a" / "app")
    printed = release(first, url, tmp_path / "a" / "out", "--no-check")
    second = make_app(tmp_path / "b" / "app", order=lambda files: sorted(files, reverse=True))
    for path in second.rglob("*"):
        os.utime(path, (1_700_000_000, 1_700_000_000))
    release(second, url, tmp_path / "b" / "out", "--no-check")

    archive = (tmp_path / "a" / "out" / ARCHIVE_NAME).read_bytes()
    assert archive == (tmp_path / "b" / "out" / ARCHIVE_NAME).read_bytes()
    assert sha256(archive) in printed
    assert ARCHIVE_NAME in printed and "Tolvane-Setup.exe" in printed
    names = zipfile.ZipFile(tmp_path / "a" / "out" / ARCHIVE_NAME).namelist()
    assert all(name.startswith("Tolvane/") for name in names)
    assert {"Tolvane/Tolvane.exe", "Tolvane/资源/说明.txt", "Tolvane/plugins/"} <= set(names)


def test_released_installer_installs_its_archive_and_refuses_any_other(tmp_path, user, server):
    served = server(b"")
    url = f"https://download.tolvane.test:{served.port}/download/{ARCHIVE_NAME}"
    app = make_app(tmp_path / "app")
    release(app, url, tmp_path / "out", "--no-check")
    installer = tmp_path / "out" / "Tolvane-Setup.exe"
    served.archive = (tmp_path / "out" / ARCHIVE_NAME).read_bytes()

    first_lines = banner(url, version(RELEASE_BUILD))
    result = run_windows(installer, user.env())
    assert result.text == first_lines + installing(user) + INSTALLED_LINE + CLOSING_HINT, result.text
    assert (user.install_dir / "Tolvane.exe").read_bytes() == (app / "Tolvane.exe").read_bytes()
    assert (user.install_dir / "资源" / "说明.txt").exists()

    # A new build of the application published without a new installer.
    (app / "README.txt").write_text("changed\n")
    changed = tmp_path / "changed.zip"
    subprocess.run(["python3", str(SOURCE / "tools" / "make_package.py"), str(app), str(changed)],
                   check=True)
    served.archive = changed.read_bytes()
    shutil.rmtree(user.install_dir)
    result = run_windows(installer, user.env())
    assert result.text.startswith(first_lines + "安装失败："), result.text
    assert result.text.endswith(SUPPORT_LINE)
    assert not user.install_dir.exists()

