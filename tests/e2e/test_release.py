"""The maker's release (scripts/release.sh): a deterministic package from the
application folder, an installer pinned to that package and its address, built
reproducibly, signed with Authenticode, and installed once before it is
published."""
import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import (BUILD, CLOSING_HINT, FIXTURES, INSTALLED_LINE, SANDBOX, SOURCE, SUPPORT_LINE,
                      run_windows, sha256, windows_path)
from timestamp_server import TimestampServer

RELEASE = SOURCE / "scripts" / "release.sh"
RELEASE_BUILD = BUILD / "release-test-build"  # kept between runs: later releases build quickly
ARCHIVE_NAME = "tolvane-windows-latest.zip"
PASSWORD = "correct horse 岚舟"


def run_release(source, url, output, *options, build_dir=RELEASE_BUILD, script=RELEASE):
    return subprocess.run(["bash", str(script), "--output", str(output), "--build-dir",
                           str(build_dir), *map(str, options), str(source), url],
                          capture_output=True, text=True, timeout=800)


def release(source, url, output, *options, **kwargs):
    done = run_release(source, url, output, *options, **kwargs)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def make_app(folder, order=sorted):
    """The sample application, its files created in `order`."""
    sample = SOURCE / "tests" / "fixtures" / "sample-package"
    files = [p.relative_to(sample) for p in sample.rglob("*") if p.is_file()]
    for relative in order(files):
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(sample / relative, folder / relative)
    shutil.copy(FIXTURES / "Tolvane.exe", folder / "Tolvane.exe")
    (folder / "plugins").mkdir()
    return folder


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


def test_refuses_a_package_outside_the_top_folder_and_a_plain_http_address(tmp_path):
    # Either would give an installer that can never install anything.
    bad = tmp_path / "bad.zip"
    with zipfile.ZipFile(bad, "w") as archive:
        archive.writestr("Tolvane.exe", b"MZ")
    https = f"https://download.tolvane.test/download/{ARCHIVE_NAME}"
    cases = [
        (bad, https, "outside Tolvane/"),
        (make_app(tmp_path / "app"), f"http://download.tolvane.test/download/{ARCHIVE_NAME}", "https"),
    ]
    for source, url, message in cases:
        output = tmp_path / "out"
        done = subprocess.run(["bash", str(RELEASE), "--output", str(output), str(source), url],
                              capture_output=True, text=True)
        assert done.returncode != 0, source
        assert message in done.stderr
        assert not (output / "Tolvane-Setup.exe").exists()


def test_released_installer_installs_its_archive_and_refuses_any_other(tmp_path, user, server):
    served = server(b"")
    url = f"https://download.tolvane.test:{served.port}/download/{ARCHIVE_NAME}"
    app = make_app(tmp_path / "app")
    release(app, url, tmp_path / "out", "--no-check")
    installer = tmp_path / "out" / "Tolvane-Setup.exe"
    served.archive = (tmp_path / "out" / ARCHIVE_NAME).read_bytes()

    banner = f"正在下载岚舟 Windows 0.1.0-alpha\n{url}\n"
    result = run_windows(installer, user.env())
    assert result.text == (banner + f"正在安装到 {windows_path(user.install_dir)}\n"
                           + INSTALLED_LINE + CLOSING_HINT), result.text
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
    assert result.text.startswith(banner + "安装失败："), result.text
    assert result.text.endswith(SUPPORT_LINE)
    assert not user.install_dir.exists()


# --- Signing, reproducibility and the release's own installation.

def make_signing_certificate(folder, usage="codeSigning", password=PASSWORD):
    """A PKCS#12 file with a key and a certificate issued by the run's CA for
    `usage`, and a file holding its password."""
    folder.mkdir(parents=True, exist_ok=True)
    ca = Path(SANDBOX)
    key, cert, pfx = folder / "maker.key", folder / "maker.pem", folder / "maker.pfx"
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", folder / "maker.csr", "-subj", "/CN=Tolvane Maker Test/O=Tolvane"],
                   check=True, capture_output=True)
    (folder / "maker.ext").write_text(f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                      f"extendedKeyUsage={usage}\n")
    subprocess.run(["openssl", "x509", "-req", "-sha256", "-days", "3", "-in", folder / "maker.csr",
                    "-CA", ca / "ca.pem", "-CAkey", ca / "ca.key", "-CAcreateserial",
                    "-out", cert, "-extfile", folder / "maker.ext"], check=True, capture_output=True)
    password_file = folder / "password.txt"
    password_file.write_text(password + "\n", encoding="utf-8")
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert,
                    "-certfile", ca / "ca.pem", "-passout", f"file:{password_file}", "-out", pfx],
                   check=True, capture_output=True)
    return pfx, password_file


def osslsigncode(*args):
    return subprocess.run(["osslsigncode", *map(str, args)], capture_output=True, text=True)


def remove_signature(signed, unsigned):
    done = osslsigncode("remove-signature", "-in", signed, "-out", unsigned)
    assert done.returncode == 0, done.stdout + done.stderr
    return unsigned.read_bytes()


def verify_trust(path):
    """What WinVerifyTrust says of `path` under Wine."""
    return run_windows(FIXTURES / "verify_trust.exe", {}, args=(windows_path(path),)).text.strip()


def pe_time_stamp(data):
    """The link time in a PE file's COFF header."""
    header = int.from_bytes(data[0x3C:0x40], "little")
    assert data[header:header + 4] == b"PE\0\0"
    return int.from_bytes(data[header + 8:header + 12], "little")


# A host of the maker's own, on a port of its own: the release's installation
# must serve the package where the address says, not on a test host.
SIGNED_URL = f"https://downloads.tolvane-maker.test:8443/pub/{ARCHIVE_NAME}"


@pytest.fixture(scope="module")
def signed_release(tmp_path_factory):
    """One signed, time-stamped and checked release, shared by the tests that
    examine it."""
    work = tmp_path_factory.mktemp("signed")
    pfx, password_file = make_signing_certificate(work / "certificate")
    app = make_app(work / "app")
    timestamps = TimestampServer(SANDBOX)
    try:
        done = run_release(app, SIGNED_URL, work / "out", "--sign", pfx,
                           "--sign-password-file", password_file, "--timestamp-url", timestamps.url)
        requests = timestamps.requests
    finally:
        timestamps.close()
    assert done.returncode == 0, done.stdout + done.stderr
    done.out = work / "out"
    done.timestamp_requests = requests
    return done


def test_signed_release_is_accepted_and_says_what_was_published(signed_release, tmp_path):
    printed = signed_release.stdout + signed_release.stderr
    installer = (signed_release.out / "Tolvane-Setup.exe").read_bytes()
    archive = (signed_release.out / ARCHIVE_NAME).read_bytes()
    for shown in (str(signed_release.out / ARCHIVE_NAME), str(signed_release.out / "Tolvane-Setup.exe"),
                  sha256(archive), sha256(installer), "CN = Tolvane Maker Test, O = Tolvane",
                  "checked:"):
        assert shown in signed_release.stdout, printed
    assert "UNSIGNED" not in printed and "NOT CHECKED" not in printed
    assert PASSWORD not in printed and "correct horse" not in printed

    # The chain up to the run's CA, and the time-stamp of our own authority.
    ca = Path(SANDBOX) / "ca.pem"
    verified = osslsigncode("verify", "-CAfile", ca, "-TSA-CAfile", ca,
                            "-in", signed_release.out / "Tolvane-Setup.exe")
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert "Signature verification: ok" in verified.stdout
    assert "Message digest algorithm  : SHA256" in verified.stdout
    assert "Text description: 岚舟安装程序" in verified.stdout
    assert "Timestamp Server Signature verification: ok" in verified.stdout
    assert signed_release.timestamp_requests == 1
    # The chain is what counts: against another CA the signature fails.
    other_ca = tmp_path / "other-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", tmp_path / "other-ca.key", "-out", other_ca, "-subj", "/CN=Other CA"],
                   check=True, capture_output=True)
    other = osslsigncode("verify", "-CAfile", other_ca, "-TSA-CAfile", ca,
                         "-in", signed_release.out / "Tolvane-Setup.exe")
    assert other.returncode != 0, other.stdout


def test_windows_sees_the_signature_and_any_change_to_the_signed_bytes(signed_release, tmp_path):
    # Wine checks the signature's presence and the file's digest (not the
    # chain's trust, which osslsigncode checks above).
    signed = signed_release.out / "Tolvane-Setup.exe"
    unsigned = tmp_path / "unsigned.exe"
    remove_signature(signed, unsigned)
    changed = tmp_path / "changed.exe"
    data = bytearray(signed.read_bytes())
    data[len(data) // 2] ^= 0x01  # inside the program's sections
    changed.write_bytes(bytes(data))
    cases = [(signed, "valid"), (unsigned, "no signature"), (changed, "bad digest")]
    assert [(path.name, verify_trust(path)) for path, _ in cases] == \
        [(path.name, expected) for path, expected in cases]


def test_a_rebuild_from_other_folders_matches_the_published_installer(signed_release, tmp_path):
    # What a third party does: sources checked out elsewhere, a build folder of
    # its own, later, from the published package; then the published installer
    # without its signature compared byte for byte.
    sources = tmp_path / "checkout"
    shutil.copytree(SOURCE, sources, ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
    rebuilt = tmp_path / "rebuilt"
    done = run_release(signed_release.out / ARCHIVE_NAME, SIGNED_URL, rebuilt, "--no-check",
                       build_dir=tmp_path / "build", script=sources / "scripts" / "release.sh")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "UNSIGNED:   the installer carries no signature" in done.stdout
    assert "NOT CHECKED" in done.stdout

    ours = (rebuilt / "Tolvane-Setup.exe").read_bytes()
    published = remove_signature(signed_release.out / "Tolvane-Setup.exe", tmp_path / "published.exe")
    assert sha256(ours) == sha256(published)
    assert pe_time_stamp(ours) == 0  # a link time would differ between any two builds
    assert (rebuilt / ARCHIVE_NAME).read_bytes() == (signed_release.out / ARCHIVE_NAME).read_bytes()


def test_a_release_that_cannot_be_signed_publishes_nothing(tmp_path):
    app = make_app(tmp_path / "app")
    good, password_file = make_signing_certificate(tmp_path / "good")
    wrong_password = tmp_path / "wrong.txt"
    wrong_password.write_text("not the password\n")
    server_only, server_password = make_signing_certificate(tmp_path / "tls", usage="serverAuth")
    cases = [
        ("wrong password", [good, wrong_password], "does not open with the password"),
        ("no code signing", [server_only, server_password], "is not for code signing"),
        ("no time-stamp server", [good, password_file, "--timestamp-url", "http://127.0.0.1:9/tsa"],
         "signing failed (time-stamp server http://127.0.0.1:9/tsa)"),
    ]
    url = f"https://download.tolvane.test/download/{ARCHIVE_NAME}"
    for label, (pfx, password, *more), message in cases:
        output = tmp_path / label
        done = run_release(app, url, output, "--no-check", "--sign", pfx,
                           "--sign-password-file", password, *more)
        assert done.returncode != 0, label
        assert message in done.stderr and "nothing published" in done.stderr, (label, done.stderr)
        assert PASSWORD not in done.stdout + done.stderr
        assert not output.exists() or not any(output.iterdir()), label


def test_a_pair_that_does_not_install_is_not_released(tmp_path):
    # A folder without the application: the package installs nothing to start.
    app = tmp_path / "app"
    app.mkdir()
    (app / "README.txt").write_text("no program here\n")
    output = tmp_path / "out"
    done = run_release(app, f"https://download.tolvane.test/download/{ARCHIVE_NAME}", output)
    assert done.returncode != 0, done.stdout
    assert "did not install its package" in done.stderr
    assert "FAILED: no Tolvane.exe installed" in done.stderr
    assert not output.exists()
