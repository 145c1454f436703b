"""The maker's release signs the installer with Authenticode, builds it
reproducibly so that anyone can rebuild and compare, and installs its own pair
once before publishing it."""
import os
import subprocess
import zipfile
from pathlib import Path

import pytest

from certificates import make_signing_certificate, with_empty_password
from programs import make_program
from project import ARCHIVE_NAME, FIXTURES, SOURCE, sha256
from releases import make_app, run_release, verify_release
from timestamp_server import TimestampServer
from tolvane_release import pe, signature, signing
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
SIGNED_URL = f"https://downloads.tolvane-maker.test:8443/download/{ARCHIVE_NAME}"


def zip_dash_r(folder, archive):
    """The package as Debian's `zip -r` makes it: UTF-8 names without the
    language-encoding flag, which the installer reads as UTF-8 all the same."""
    subprocess.run(["zip", "-q", "-r", "-X", str(archive), "Tolvane"], cwd=folder, check=True,
                   env={**os.environ, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
    return archive


@pytest.fixture(scope="module")
def signed_release(tmp_path_factory):
    """One signed, time-stamped and checked release, shared by the tests that
    examine it, made as a maker might: from a checkout, certificate and output
    whose paths hold blanks and Chinese characters, a password file written
    on Windows (byte order mark, CRLF), and a package made with `zip -r`
    whose program is named in lower case, as Windows would still find it."""
    work = tmp_path_factory.mktemp("signed") / "岚舟 maker"
    pfx, password_file = make_signing_certificate(
        SANDBOX, work / "certificate 岚", PASSWORD,
        password_text=b"\xef\xbb\xbf" + PASSWORD.encode() + b"\r\n")
    app = make_app(work / "package" / "Tolvane")
    (app / "Tolvane.exe").rename(app / "tolvane.exe")
    archive = zip_dash_r(work / "package", work / "package" / "岚舟 package.zip")
    assert not any(info.flag_bits & 0x800 for info in zipfile.ZipFile(archive).infolist())
    timestamps = TimestampServer(SANDBOX)
    try:
        done = run_release(archive, SIGNED_URL, work / "out 舟", "--sign", pfx,
                           "--sign-password-file", password_file, "--timestamp-url", timestamps.url)
        requests = timestamps.requests
    finally:
        timestamps.close()
    assert done.returncode == 0, done.stdout + done.stderr
    done.out = work / "out 舟"
    done.archive = archive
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
    assert "the signature verifies" in signed_release.stdout
    # The package as given, installed and compared under its UTF-8 names.
    assert archive == signed_release.archive.read_bytes()
    assert "Tolvane/资源/说明.txt" in zipfile.ZipFile(signed_release.archive, metadata_encoding="utf-8").namelist()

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


def test_a_rebuild_elsewhere_matches_the_published_installer(signed_release, tmp_path):
    # What a third party does, in one command: the commit the installer names
    # rebuilt in a worktree and a build folder of its own, with the settings
    # the installer names, and compared with it, its signature removed.
    installer = signed_release.out / "Tolvane-Setup.exe"
    done = verify_release(installer, signed_release.out / ARCHIVE_NAME)
    assert done.returncode == 0, done.stdout + done.stderr
    closing = done.stdout.rstrip().splitlines()[-1]
    assert closing.startswith(f"identical: {installer} is what commit "), done.stdout
    # Who signed it, said with the verdict: no record beside it to compare with.
    assert "signed by CN = Tolvane Maker Test, O = Tolvane (certificate SHA-256 " in closing
    assert "the signer could not be compared (no release record)" in closing
    assert "UTC by CN = Tolvane Test Time-Stamping" in done.stdout
    published = remove_signature(installer, tmp_path / "published.exe")
    assert pe_time_stamp(published) == 0  # a link time would differ between any two builds


def test_a_pair_that_does_not_install_is_not_released(tmp_path):
    # A package that passes every rule, but whose program does not start.
    app = make_app(tmp_path / "app")
    (app / "Tolvane.exe").write_bytes(b"MZ but no program")
    output = tmp_path / "out"
    done = run_release(app, f"https://download.tolvane.test/download/{ARCHIVE_NAME}", output)
    assert done.returncode != 0, done.stdout
    assert "did not install its package" in done.stderr
    assert "FAILED: the application did not start" in done.stderr
    assert done.stderr.rstrip().endswith("release: nothing published")
    assert not output.exists()


def readme_test_certificate(folder):
    """Runs the maker's guide's commands that make a test CA and a code-signing
    certificate in `folder`: (maker.pfx, maker-password.txt)."""
    readme = (SOURCE / "docs" / "releasing.md").read_text()
    after = readme[readme.index("**A test certificate**"):]
    commands = after[after.index("```sh\n") + 6:after.index("\n```", after.index("```sh\n"))]
    folder.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", commands], cwd=folder,
                          capture_output=True, text=True)
    assert done.returncode == 0, commands + done.stderr
    return folder / "maker.pfx", folder / "maker-password.txt"


# (label, how the certificate and its password file are made). An empty
# password was refused as the wrong one; the guide gave no way to make a
# certificate the release accepts.
SIGNERS = [
    ("the guide's test CA and certificate", lambda folder: readme_test_certificate(folder)),
    ("an empty password, the .pfx made by openssl", lambda folder: with_empty_password(
        *make_signing_certificate(SANDBOX, folder / "first", PASSWORD), folder)),
]


@pytest.mark.parametrize("label, make", SIGNERS, ids=[s[0] for s in SIGNERS])
def test_a_signer_is_checked_signs_and_verifies_without_building(tmp_path, label, make):
    # What the release does with the certificate (openssl opens it, checks
    # its chain; osslsigncode signs and verifies), on a small program.
    pfx, password_file = make(tmp_path / "certificate")
    signer = signing.check_signer(pfx, password_file, None)
    password = signing.read_password(password_file)
    assert password == b"" or password not in repr(signer).encode()
    program = make_program(tmp_path / "program")
    signed = tmp_path / "signed.exe"
    signing.sign(signer, program, signed, "岚舟安装程序", None, 60)
    signing.verify(signer, signed, program, tmp_path, None)
    assert signer.fingerprint == signature.read_signature(
        pe.read_program(signed.read_bytes()).signature).fingerprint
