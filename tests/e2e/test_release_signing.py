"""The maker's release signs the installer with Authenticode, builds it
reproducibly so that anyone can rebuild and compare, and installs its own pair
once before publishing it."""
import shutil
import subprocess
from pathlib import Path

import pytest

from certificates import make_signing_certificate
from project import ARCHIVE_NAME, FIXTURES, SOURCE, sha256
from releases import make_app, run_release
from timestamp_server import TimestampServer
from wine import SANDBOX, run_windows, windows_path

PASSWORD = "correct horse 岚舟"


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
    pfx, password_file = make_signing_certificate(SANDBOX, work / "certificate", PASSWORD)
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
    assert pe_time_stamp(ours) == 0  # a link time would differ between any two builds
    first_difference = next((i for i, (a, b) in enumerate(zip(ours, published)) if a != b), None)
    assert (len(ours), first_difference) == (len(published), None)
    assert (rebuilt / ARCHIVE_NAME).read_bytes() == (signed_release.out / ARCHIVE_NAME).read_bytes()


def test_a_release_that_cannot_be_signed_publishes_nothing(tmp_path):
    app = make_app(tmp_path / "app")
    good, password_file = make_signing_certificate(SANDBOX, tmp_path / "good", PASSWORD)
    wrong_password = tmp_path / "wrong.txt"
    wrong_password.write_text("not the password\n")
    server_only, server_password = make_signing_certificate(SANDBOX, tmp_path / "tls", PASSWORD,
                                                               usage="serverAuth")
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
