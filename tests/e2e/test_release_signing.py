"""The maker's release signs the installer with Authenticode (a key in a
PKCS#11 token, a signing command, a file signed elsewhere, a .pfx), checks
every signature in one way, builds it reproducibly so that anyone can
rebuild and compare, and installs its own pair once before publishing it."""
import json
import os
import re
import subprocess
import threading
import time
import zipfile
from pathlib import Path

import pytest

from certificates import (TOKEN_KEY, TOKEN_MODULE, TOKEN_PIN, guide_signing, make_signing_certificate,
                          token_signing, with_empty_password)
from programs import make_program
from project import ARCHIVE_NAME, FIXTURES, SOURCE, sha256
from releases import make_app, run_release, verify_release
from timestamp_server import TimestampServer
from tolvane_release import pe, signature, signing
from wine import SANDBOX, run_windows, windows_path

PASSWORD = "correct horse 岚舟"
VERSION = "2.0.0"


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


class ProcessWatch:
    """Every process's command line and environment, read from /proc every
    few milliseconds while the block runs: those that hold `secret`."""

    def __init__(self, secret):
        self.secret, self.seen, self.found = secret.encode(), 0, []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()

    def watch(self):
        while not self.stopping.wait(0.003):
            for pid in filter(str.isdigit, os.listdir("/proc")):
                for part in ("cmdline", "environ"):
                    try:
                        data = Path("/proc", pid, part).read_bytes()
                    except OSError:
                        continue
                    self.seen += 1
                    if self.secret in data:
                        self.found.append((pid, part, data[:200]))


def recording_tools(folder, log):
    """Stand-ins on PATH for osslsigncode and openssl that write each run's
    arguments and environment to `log` and run the real tool."""
    folder.mkdir(parents=True, exist_ok=True)
    for tool in ("osslsigncode", "openssl"):
        stand_in = folder / tool
        stand_in.write_text(f"""#!/bin/sh
{{ printf '%s\\0' "$0" "$@"; printf '\\n'; env; printf '\\n'; }} >> '{log}'
exec /usr/bin/{tool} "$@"
""")
        stand_in.chmod(0o755)
    return folder


@pytest.fixture(scope="module")
def token(tmp_path_factory):
    """The guide's test token, made by the guide's own commands in a home
    folder whose path holds a blank and Chinese characters: a SoftHSM token
    of the test's own, its key made inside as never extractable, its
    certificate issued by the guide's test CA."""
    folder = guide_signing(tmp_path_factory.mktemp("token") / "岚舟 home", token=True)
    options, environment = token_signing(folder)
    listed = subprocess.run(["pkcs11-tool", "--module", TOKEN_MODULE, "--login", "--pin",
                             TOKEN_PIN, "--list-objects", "--type", "privkey"],
                            capture_output=True, text=True, env={**os.environ, **environment})
    assert "never extractable" in listed.stdout, listed.stdout + listed.stderr
    chain = (folder / "token-chain.pem").read_text()
    return type("Token", (), dict(folder=folder, options=options, env=environment,
                                  fingerprint=signature.fingerprint_of(chain)))


@pytest.fixture(scope="module")
def signed_release(token, tmp_path_factory):
    """One signed, time-stamped and checked release into a new site, shared
    by the tests that examine it, made as a maker might: the key in the
    guide's test token; a checkout, site and PIN file whose paths hold
    blanks and Chinese characters; a PIN file written on Windows (byte order
    mark, CRLF); and a package made with `zip -r` whose program is named in
    lower case, as Windows would still find it. Every osslsigncode and
    openssl run is recorded, and every process's command line watched for
    the PIN."""
    work = tmp_path_factory.mktemp("signed") / "岚舟 maker"
    pin_file = work / "PIN 岚.txt"
    pin_file.parent.mkdir(parents=True)
    pin_file.write_bytes(b"\xef\xbb\xbf" + TOKEN_PIN.encode() + b"\r\n")
    pin_file.chmod(0o600)
    options, environment = token_signing(token.folder, pin_file)
    app = make_app(work / "package" / "Tolvane")
    (app / "Tolvane.exe").rename(app / "tolvane.exe")
    archive = zip_dash_r(work / "package", work / "package" / "岚舟 package.zip")
    assert not any(info.flag_bits & 0x800 for info in zipfile.ZipFile(archive).infolist())
    tools = work / "tools.log"
    path = recording_tools(work / "bin", tools)
    site = work / "site 舟"
    timestamps = TimestampServer(SANDBOX)
    try:
        with ProcessWatch(TOKEN_PIN) as watch:
            done = run_release(archive, SIGNED_URL, None, "--site", site, "--version", VERSION,
                               *options, "--timestamp-url", timestamps.url,
                               env={**environment, "PATH": f"{path}:{os.environ['PATH']}"})
        requests = timestamps.requests
    finally:
        timestamps.close()
    assert done.returncode == 0, done.stdout + done.stderr
    done.site, done.folder = site, site / "download" / "releases" / VERSION
    done.newest = site / "download" / "Tolvane-Setup.exe"
    done.archive, done.timestamp_requests = archive, requests
    done.tools, done.watch = tools.read_bytes(), watch
    return done


def test_signed_release_is_accepted_and_says_what_was_published(signed_release, token, tmp_path):
    printed = signed_release.stdout + signed_release.stderr
    folder = signed_release.folder
    installer = (folder / "Tolvane-Setup.exe").read_bytes()
    archive = (folder / ARCHIVE_NAME).read_bytes()
    for shown in (str(folder / ARCHIVE_NAME), str(folder / "Tolvane-Setup.exe"),
                  sha256(archive), sha256(installer), "CN = Tolvane Test Token Maker",
                  f"  signed with the key {TOKEN_KEY} in a PKCS#11 token", "checked:"):
        assert shown in signed_release.stdout, printed
    assert "UNSIGNED" not in printed and "NOT CHECKED" not in printed
    assert "the signature verifies" in signed_release.stdout
    assert signed_release.newest.read_bytes() == installer
    record = json.loads((folder / "release.json").read_text())
    assert (record["signing"], record["signer"], record["signer_certificate_sha256"]) == \
        ("pkcs11", "CN = Tolvane Test Token Maker", token.fingerprint)
    # The package as given, installed and compared under its UTF-8 names.
    assert archive == signed_release.archive.read_bytes()
    assert "Tolvane/资源/说明.txt" in zipfile.ZipFile(signed_release.archive, metadata_encoding="utf-8").namelist()
    # The check's log is this run's own, kept beside earlier ones.
    log = Path(re.search(r"check: the site under Wine \(log: (.+)\) \.\.\.", printed)[1])
    assert log.parent.name == "check-logs" and VERSION in log.name and log.stat().st_size

    # The chain up to the guide's test CA, and the time-stamp of our own authority.
    ca, tsa = token.folder / "test-ca.pem", Path(SANDBOX) / "ca.pem"
    verified = osslsigncode("verify", "-CAfile", ca, "-TSA-CAfile", tsa,
                            "-in", folder / "Tolvane-Setup.exe")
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
    other = osslsigncode("verify", "-CAfile", other_ca, "-TSA-CAfile", tsa,
                         "-in", folder / "Tolvane-Setup.exe")
    assert other.returncode != 0, other.stdout


def test_the_pin_goes_to_the_token_alone(signed_release):
    # Through pipes: the tools ran (the token signed twice: a few bytes before
    # the build, then the installer), and no command line, environment,
    # output, log or file of the site held the PIN.
    runs = [line.split(b"\0") for line in signed_release.tools.split(b"\n") if b"\0" in line]
    assert any(run[0].endswith(b"osslsigncode") and b"-pkcs11module" in run for run in runs)
    assert any(run[0].endswith(b"openssl") and b"-engine" in run for run in runs)
    pin = TOKEN_PIN.encode()
    assert pin not in signed_release.tools
    assert signed_release.watch.seen and signed_release.watch.found == []
    printed = signed_release.stdout + signed_release.stderr
    assert TOKEN_PIN not in printed
    log = Path(re.search(r"\(log: (.+)\) \.\.\.", printed)[1])
    for item in [*signed_release.site.rglob("*"), log]:
        assert not item.is_file() or pin not in item.read_bytes(), item


def test_windows_sees_the_signature_and_any_change_to_the_signed_bytes(signed_release, tmp_path):
    # Wine checks the signature's presence and the file's digest (not the
    # chain's trust, which osslsigncode checks above).
    signed = signed_release.newest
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
    installer = signed_release.folder / "Tolvane-Setup.exe"
    done = verify_release(installer, signed_release.folder / ARCHIVE_NAME)
    assert done.returncode == 0, done.stdout + done.stderr
    closing = done.stdout.rstrip().splitlines()[-1]
    assert closing.startswith(f"identical: {installer} is what commit "), done.stdout
    # Who signed it, said with the verdict: the token's certificate, which
    # the version's record names.
    assert "signed by CN = Tolvane Test Token Maker (certificate SHA-256 " in closing
    assert closing.endswith("the signer its record names")
    assert "UTC by CN = Tolvane Test Time-Stamping" in done.stdout
    published = remove_signature(installer, tmp_path / "published.exe")
    assert pe_time_stamp(published) == 0  # a link time would differ between any two builds


def test_a_command_and_an_installer_signed_elsewhere_publish(signed_release, routes, tmp_path):
    # Through the release itself, from the same sources and settings (the
    # build kept from the release above): an installer signed by a command,
    # and the token-signed installer given as signed on another machine, are
    # published as they are.
    by_command = release_signed(signed_release, tmp_path / "by command", "--sign-command",
                                routes.commands["signs"])
    assert "signed by:  CN = Tolvane Maker Test, O = Tolvane; the signature verifies" in \
        by_command.stdout
    installer = signed_release.folder / "Tolvane-Setup.exe"
    elsewhere = release_signed(signed_release, tmp_path / "elsewhere", "--signed-installer",
                               installer)
    assert "signed by:  CN = Tolvane Test Token Maker; the signature verifies" in elsewhere.stdout
    assert (tmp_path / "elsewhere" / "Tolvane-Setup.exe").read_bytes() == installer.read_bytes()


def release_signed(signed_release, output, *options):
    done = run_release(signed_release.archive, SIGNED_URL, output, "--no-check", "--version",
                       VERSION, *options)
    assert done.returncode == 0, done.stderr
    assert "build: the installer: done in" in done.stderr
    return done


# (label, what is changed, what the refusal says). Each is refused before
# anything is built: the token proves the PIN, the key and the certificate
# together first.
TOKEN_MISTAKES = [
    ("wrong PIN", {"pin": b"not the PIN\n"},
     "the token refused the PIN (wrong PIN). Nothing was built or published"),
    ("PIN file that others can read", {"pin": TOKEN_PIN.encode() + b"\n", "mode": 0o644},
     "can be read by others (mode -rw-r--r--): make it yours alone with  chmod 600 '"),
    ("a key the token does not hold", {"key": TOKEN_KEY.replace("Test%20Key", "Other%20Key")},
     "the token has no private key at pkcs11:token=Tolvane%20Test%20Token;object=Tolvane%20Other"),
    ("the certificate of another key", {"cert": "maker.pem"},
     "in the token is not the key of the certificate"),
]


@pytest.mark.parametrize("label, change, message", TOKEN_MISTAKES,
                         ids=[m[0] for m in TOKEN_MISTAKES])
def test_a_token_mistake_is_refused_before_anything_is_built(token, tmp_path, monkeypatch, label,
                                                            change, message):
    from tolvane_release import pkcs11
    from tolvane_release.errors import ReleaseError

    pin_file = token.folder / "token-pin.txt"
    if "pin" in change:
        pin_file = tmp_path / "pin.txt"
        pin_file.write_bytes(change["pin"])
        pin_file.chmod(change.get("mode", 0o600))
    chain = token.folder / "token-chain.pem"
    if "cert" in change:  # the guide's .pfx certificate, with its CA
        chain = tmp_path / "chain.pem"
        chain.write_text("".join((token.folder / name).read_text()
                                 for name in (change["cert"], "test-ca.pem")))
    for name, value in token.env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ReleaseError) as refused:
        pkcs11.check_token(TOKEN_MODULE, change.get("key", TOKEN_KEY), chain, pin_file, None)
    assert message in str(refused.value)
    assert TOKEN_PIN not in str(refused.value)


def test_a_wrong_pin_publishes_nothing(token, tmp_path):
    pin_file = tmp_path / "pin.txt"
    pin_file.write_bytes(b"not the PIN\n")
    pin_file.chmod(0o600)
    options, environment = token_signing(token.folder, pin_file)
    output = tmp_path / "out"
    done = run_release(make_app(tmp_path / "app"), SIGNED_URL, output, "--no-check", *options,
                       env=environment)
    assert done.returncode == 1 and "the token refused the PIN (wrong PIN)" in done.stderr, \
        done.stderr
    assert "build: the installer" not in done.stderr
    assert done.stderr.rstrip().endswith("release: nothing published")
    assert not output.exists()


def test_the_pin_is_asked_at_the_terminal_without_echo():
    # No PIN file: the release asks at the terminal, which does not show it.
    import pty
    script = ("from tolvane_release import pkcs11\n"
              f"print('read', pkcs11.read_pin(None, {TOKEN_KEY!r}) == {TOKEN_PIN.encode()!r})\n")
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ["PYTHONPATH"] = str(SOURCE / "tools")
        os.execv("/usr/bin/python3", ["python3", "-c", script])
    shown = b""
    while b"PIN of the token" not in shown:
        shown += os.read(terminal, 1024)
    os.write(terminal, TOKEN_PIN.encode() + b"\n")
    while True:
        try:
            chunk = os.read(terminal, 1024)
        except OSError:  # the child has ended
            break
        if not chunk:
            break
        shown += chunk
    os.waitpid(pid, 0)
    assert b"read True" in shown, shown
    assert TOKEN_PIN.encode() not in shown


# --- a signing command, and an installer signed elsewhere --------------------------------------

def script(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


@pytest.fixture(scope="module")
def routes(tmp_path_factory):
    """Small programs and signing commands for the routes: a program, the
    maker's and another certificate, copies of the program signed (by the
    maker, changed before signing, built with other settings, signed twice)
    and commands that sign well, change the code, fail, write nothing and
    hang."""
    from programs import STRINGS, patched, sign
    work = tmp_path_factory.mktemp("routes")
    made = type("Routes", (), {})()
    made.work = work
    made.program = make_program(work / "program")
    made.maker = make_signing_certificate(SANDBOX, work / "maker", PASSWORD)
    made.other = make_signing_certificate(SANDBOX, work / "other", PASSWORD)
    pfx, password = made.maker
    made.signed = sign(made.program, pfx, password, work / "signed.exe")
    changed = work / "changed.exe"
    changed.write_bytes(patched(made.program.read_bytes(), 0x600, b"\xcc"))  # in the code
    made.changed = sign(changed, pfx, password, work / "changed-signed.exe")
    other_settings = make_program(work / "other-settings", {**STRINGS, "FileVersion": "9.9.9"})
    made.other_settings = sign(other_settings, pfx, password, work / "other-settings.exe")
    made.twice = work / "twice.exe"
    subprocess.run(["osslsigncode", "sign", "-nest", "-pkcs12", made.other[0], "-readpass",
                    made.other[1], "-h", "sha256", "-in", made.signed, "-out", made.twice],
                   check=True, capture_output=True)
    signs = (f'osslsigncode sign -pkcs12 "{pfx}" -readpass "{password}" -h sha256 '
             f'-n "$TOLVANE_SIGN_DESCRIPTION" -in "$1" -out "$2" >/dev/null')
    made.commands = {
        "signs": script(work / "signs.sh", f"set -e\n{signs}\n"),
        "changes the code": script(work / "changes.sh", f"set -e\nprintf '\\314' | dd of=\"$1\" "
                                   f"bs=1 seek={0x600} conv=notrunc 2>/dev/null\n{signs}\n"),
        "fails": script(work / "fails.sh", "echo 'the service refused: token expired' >&2\n"
                                          "exit 3\n"),
        "writes nothing": script(work / "nothing.sh", "echo signed\n"),
        "hangs": script(work / "hangs.sh", f"sleep 600 &\necho $! > '{work}/child.pid'\nwait\n"),
    }
    made.maker_chain, made.other_cert = work / "maker.pem", work / "other.pem"
    for (pfx, password), chain in ((made.maker, made.maker_chain), (made.other, made.other_cert)):
        subprocess.run(["openssl", "pkcs12", "-in", pfx, "-passin", f"file:{password}",
                        "-nokeys", "-out", chain], check=True, capture_output=True)
    return made


def child_ended(work):
    # Killed, a process still takes a moment to end after it has closed its
    # files (the release's pipe among them).
    pid = int((work / "child.pid").read_text())
    for _ in range(100):
        try:
            if Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z":
                return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    return False


# (label, options (a function of the routes), what the refusal says, or None:
# signed by the maker). Each route's signature goes through the one check:
# a command that changes the code, fails, hangs or writes nothing, and a
# file that is not this build or carries two signatures, publish nothing.
ROUTES = [
    ("command signs", lambda r: ["--sign-command", r.commands["signs"]], None),
    ("command signs as --sign-cert names", lambda r: [
        "--sign-command", r.commands["signs"], "--sign-cert", r.maker_chain],
     None),
    ("command changes the code", lambda r: ["--sign-command", r.commands["changes the code"]],
     "the signed installer is not this build with a signature added: without its signature it "
     f"differs from the build first at byte {0x600}, in section .text"),
    ("command fails", lambda r: ["--sign-command", r.commands["fails"]],
     "the signing command failed with exit status 3:\n  the service refused: token expired"),
    ("command writes nothing", lambda r: ["--sign-command", r.commands["writes nothing"]],
     "the signing command ended well but wrote no "),
    ("command hangs", lambda r: ["--sign-command", r.commands["hangs"], "--sign-timeout", "1"],
     "the signing command did not end within 1 s (--sign-timeout); it was stopped"),
    ("command signs as another certificate", lambda r: [
        "--sign-command", r.commands["signs"], "--sign-cert", r.other_cert],
     "the signed installer names the certificate "),
    ("command without a time stamp", lambda r: [
        "--sign-command", r.commands["signs"], "--timestamp-url", "http://127.0.0.1:9/tsa"],
     "the signed installer carries no time stamp, and --timestamp-url"),
    ("signed elsewhere", lambda r: ["--signed-installer", r.signed], None),
    ("signed elsewhere, the code changed", lambda r: ["--signed-installer", r.changed],
     f"differs from the build first at byte {0x600}, in section .text"),
    ("signed elsewhere, other settings", lambda r: ["--signed-installer", r.other_settings],
     "was not built by this release (other settings or sources): sign the installer this "
     "release builds"),
    ("signed elsewhere, twice", lambda r: ["--signed-installer", r.twice],
     "carries 2 Authenticode signatures, not one"),
    ("signed elsewhere, unsigned", lambda r: ["--signed-installer", r.program],
     "carries no Authenticode signature"),
]


@pytest.mark.parametrize("label, options, message", ROUTES, ids=[r[0] for r in ROUTES])
def test_every_route_goes_through_one_check(routes, tmp_path, label, options, message):
    # The release's own steps for a route, on a small program as its build.
    from tolvane_release import cli, sign_routes
    from tolvane_release.errors import ReleaseError

    args = cli.parse([str(tmp_path), SIGNED_URL, *map(str, options(routes))])
    cli.check_options(args)
    signed = tmp_path / "Tolvane-Setup.exe"
    try:
        args.route.check()
        read = sign_routes.sign_and_check(args.route, routes.program, signed, tmp_path,
                                          "岚舟安装程序", 60)
    except ReleaseError as e:
        assert message is not None and message in str(e), str(e)
        if label == "command hangs":
            assert child_ended(routes.work)  # the command's whole process group is stopped
        return
    assert message is None, f"signed: {read}"
    maker = signature.read_signature(pe.read_program(routes.signed.read_bytes()).signature)
    assert (read.subject, read.fingerprint) == (maker.subject, maker.fingerprint)
    verified = osslsigncode("verify", "-in", signed, "-CAfile", Path(SANDBOX) / "ca.pem")
    assert "Signature verification: ok" in verified.stdout, verified.stdout + verified.stderr
    if "command" in label:  # the command is told the description, and puts it in
        assert "Text description: 岚舟安装程序" in verified.stdout


def test_a_pair_that_does_not_install_is_not_released(tmp_path):
    # A package that passes every rule, its program's headers those of a
    # Windows x86-64 program, but whose program does not start: its headers
    # alone, the sections cut off. The cause is said in the headline, not
    # only in the log below it.
    app = make_app(tmp_path / "app")
    (app / "Tolvane.exe").write_bytes((FIXTURES / "Tolvane.exe").read_bytes()[:1024])
    output = tmp_path / "out"
    done = run_release(app, f"https://download.tolvane.test/download/{ARCHIVE_NAME}", output)
    assert done.returncode != 0, done.stdout
    assert "did not install its package (the application did not start):" in done.stderr
    assert "FAILED: the application did not start" in done.stderr
    assert done.stderr.rstrip().endswith("release: nothing published")
    assert not output.exists()


def readme_test_certificate(folder):
    """The guide's test CA and code-signing certificate, made by its own
    commands: (maker.pfx, maker-password.txt)."""
    signing_folder = guide_signing(folder)
    return signing_folder / "maker.pfx", signing_folder / "maker-password.txt"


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
    signer, password = signing.check_signer(pfx, password_file, None)
    assert password == signing.read_password(password_file)
    assert password == b"" or password not in repr(signer).encode()
    program = make_program(tmp_path / "program")
    signed = tmp_path / "signed.exe"
    signing.osslsigncode_sign(["-pkcs12", str(pfx)], password, program, signed, "岚舟安装程序",
                              None, 60)
    read = signing.check_signed(signed, program, tmp_path, None, signer)
    assert read.fingerprint == signer.fingerprint == signature.read_signature(
        pe.read_program(signed.read_bytes()).signature).fingerprint


