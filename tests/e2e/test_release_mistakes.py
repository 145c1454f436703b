"""The maker's ordinary mistakes: each refused before the installer is built,
with what is wrong named, a non-zero status, "nothing published", and the
output folder as it was."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import make_package
import pytest

from certificates import make_signing_certificate
from download_server import SilentServer
from project import ARCHIVE_NAME, FIXTURES, SOURCE, sha256
from programs import patched
from releases import RELEASE, RELEASE_BUILD, checkout, make_app, run_release, zip_entries
from wine import SANDBOX

URL = f"https://download.tolvane.test/download/{ARCHIVE_NAME}"
PASSWORD = "correct horse 岚舟"
EARLIER = b"the archive published earlier"


def app_with(tmp_path, **extra):
    """The sample application, with `extra` {relative path: callable(path)}
    applied to it."""
    app = make_app(tmp_path / "app 岚")
    for relative, make in extra.items():
        make(app / relative)
    return app


def symlink_to(target):
    return lambda path: os.symlink(target, path)


def signing(tmp_path, mode=0o600, **certificate):
    pfx, password_file = make_signing_certificate(SANDBOX, tmp_path / "certificate 岚", PASSWORD,
                                                  **certificate)
    password_file.chmod(mode)
    return ["--sign", pfx, "--sign-password-file", password_file]



@pytest.fixture
def output(tmp_path):
    """An output folder that holds an earlier archive."""
    folder = tmp_path / "out 舟"
    folder.mkdir()
    (folder / ARCHIVE_NAME).write_bytes(EARLIER)
    return folder


def snapshot(folder):
    return sorted((str(p.relative_to(folder)), p.is_dir(), p.read_bytes() if p.is_file() else None)
                  for p in folder.rglob("*"))


# (label, how to make the source, URL, options, what the refusal says, status)
MISTAKES = [
    ("address path", "app", "https://download.tolvane.test/pub/tolvane-windows-latest.zip", [],
     "does not end in the path /download/tolvane-windows-latest.zip exactly", 2),
    ("address trailing slash", "app", URL + "/", [], "does not end in the path", 2),
    ("address ip literal", "app", f"https://127.0.0.1/download/{ARCHIVE_NAME}", [],
     "names an IP address", 2),
    # The installer's own parser refuses a port 0, which Python's reads as none.
    ("address port 0", "app", f"https://download.tolvane.test:0/download/{ARCHIVE_NAME}", [],
     "is refused by the installer's own address parser: invalid port", 2),
    ("address http", "app", f"http://download.tolvane.test/download/{ARCHIVE_NAME}", [],
     "is not https", 2),
    ("address semicolon", "app", f"https://download.tolvane.test;x/download/{ARCHIVE_NAME}", [],
     "holds a character that an address may not hold", 2),
    ("address escaping the check", "app",
     f"https://download.tolvane.test/%2e%2e/%2e%2e/srv/x/{ARCHIVE_NAME}", [],
     "does not end in the path", 2),
    ("certificate not valid yet", "app", URL, ["sign", {"valid": (365, 730)}],
     "is not valid yet", 1),
    ("certificate expired", "app", URL, ["sign", {"valid": (-30, -1)}], "has expired", 1),
    ("certificate for servers", "app", URL, ["sign", {"usage": "serverAuth"}],
     "is not for code signing", 1),
    ("wrong password", "app", URL, ["sign", {"password_text": b"not the password\n"}],
     "does not open with the password", 1),
    ("two-line password file", "app", URL,
     ["sign", {"password_text": PASSWORD.encode() + b"\nsecond line\n"}],
     "holds more than one line", 2),
    ("link to a file outside", "link", URL, [], "is a symbolic link (to /etc/passwd)", 1),
    ("broken link", "broken-link", URL, [], "is a symbolic link (to nowhere)", 1),
    ("link in a zip", "zip-link", URL, [], "is a symbolic link", 1),
    ("no Tolvane.exe", "no-exe", URL, [], "there is no Tolvane.exe in its top folder", 1),
    ("entry outside Tolvane/", "zip-outside", URL, [], "lies outside the top folder Tolvane/", 1),
    ("entry climbing out", "zip-climbing", URL, [], "would land outside the install folder", 1),
    ("device name", "zip-device", URL, [], "a name that Windows keeps for a device", 1),
    ("name Windows cannot hold", "zip-question-mark", URL, [],
     "why?.txt: The filename, directory name, or volume label syntax is incorrect", 1),
    # Entries that Windows puts on one file or folder: the installer would
    # overwrite one with the other, or fail half-way on a user's machine.
    ("a folder and a file of one name", "zip-folder-file", URL, [],
     'entries "Tolvane/x/" and "Tolvane/x" land on the same folder on Windows', 1),
    ("a file where another entry needs a folder", "zip-file-folder", URL, [],
     'entries "Tolvane/data" and "Tolvane/DATA/x.txt" land on one name on Windows', 1),
    ("names that differ in case", "zip-case", URL, [],
     'entries "Tolvane/Tolvane.exe" and "Tolvane/tolvane.EXE" land on the same file on Windows', 1),
    ("names that differ in case beyond ASCII", "zip-case-beyond-ascii", URL, [],
     'entries "Tolvane/Ärger.txt" and "Tolvane/ärger.txt" land on the same file on Windows', 1),
    # The Greek letters with a iota below fold to one-unit capitals in
    # Windows' table: under Wine the second file overwrote the first, or
    # failed with "Access denied" where the first was a folder.
    ("Greek names that Windows folds together", "zip-greek", URL, [],
     'entries "Tolvane/ᾀ.txt" and "Tolvane/ᾈ.txt" land on the same file on Windows', 1),
    ("a Greek folder and file that Windows folds together", "zip-greek-folder-file", URL, [],
     'entries "Tolvane/ᾳ/" and "Tolvane/ᾼ" land on the same folder on Windows', 1),
    # On a volume that keeps 8.3 short names the second entry opens the
    # first one's file.
    ("another entry's short name", "zip-short-name", URL, [],
     'entries "Tolvane/longfilename.txt" and "Tolvane/LONGFI~1.TXT" land on one name on Windows: '
     '"LONGFI~1.TXT" can be the 8.3 short name that Windows gives "longfilename.txt"', 1),
    ("a path longer than Windows takes", "zip-long-path", URL, [],
     "UTF-16 units (\\\\?\\ included) below an install folder such as "
     "C:\\Users\\<a user name of 64 units>\\AppData\\Local\\Tolvane, past the 32767 that "
     "Windows takes in a path", 1),
    ("a name longer than Windows holds", "zip-256", URL, [],
     f"{'n' * 256}: The filename, directory name, or volume label syntax is incorrect", 1),
    ("not a zip", "not-zip", URL, [], "not a ZIP archive the installer can read", 1),
    ("output name is a folder", "app", URL, ["installer-folder"],
     "Tolvane-Setup.exe is in the way", 2),
    ("option without its value", "app", URL, ["after", "--version"], "expected one argument", 2),
    # Each of these was found only after the build, or ended in a traceback.
    ("self-signed certificate", "app", URL, ["sign", {"self_signed": True}],
     "does not verify (self-signed certificate)", 1),
    ("version longer than the build takes", "app", URL, ["--version", "v" * 65],
     "must be 1 to 64 letters", 2),
    ("time-stamp timeout not a number", "app", URL, [{"env": {"TOLVANE_TIMESTAMP_TIMEOUT": "abc"}}],
     "TOLVANE_TIMESTAMP_TIMEOUT must be a positive number of seconds, not 'abc'", 2),
    ("build folder is a file", "app", URL, ["build-dir-file"], "is not a folder (--build-dir)", 2),
    ("build folder below a file", "app", URL, ["build-dir-below-file"],
     "/a file/build: Not a directory", 1),
    ("git status fails", "app", URL, ["broken-git-index"],
     "cannot tell whether the sources", 2),
    # The program, and where it is, said as what was found with the fix: a
    # text file named Tolvane.exe was built into a release (and published
    # with --no-check); a package without Tolvane.exe said only that.
    ("Tolvane.exe a text file", "exe-text", URL, [],
     "its Tolvane/Tolvane.exe is not a Windows x86-64 program: it does not start as one (22 bytes "
     "starting with 'int main(){return 0;}\\n': a text file?)", 1),
    ("the program named otherwise", "exe-renamed", URL, [],
     "there is no Tolvane.exe in its top folder Tolvane/\n  found MyApp.exe at the top of ", 1),
    ("password file others can read", "app", URL, ["sign", {"mode": 0o644}],
     "can be read by others (mode -rw-r--r--): make it yours alone with  chmod 600 '", 2),
    ("two ways of signing", "app", URL, ["--sign-command", "true", "--signed-installer", "x.exe"],
     "--sign-command and --signed-installer: an installer is signed in one way", 2),
]


# (label, the package, what the refusal says): what a package holds in
# place of a Windows x86-64 Tolvane/Tolvane.exe, and the fix, as the
# release's own steps find it (the checker, then the program's headers).
PACKAGES = [
    ("Tolvane.exe for 32-bit x86", "exe-x86",
     "is not a Windows x86-64 program: it is a program for 32-bit x86"),
    ("Tolvane.exe a Linux program", "exe-elf", "it is a Linux (ELF) program"),
    ("Tolvane.exe a DLL", "exe-dll", "it is a DLL, not a program"),
    ("the folder above Tolvane/ given", "parent-folder",
     "Tolvane/ holds a Tolvane.exe: give that folder itself, "),
    ("zip made inside the application folder", "zip-inside",
     "it was made inside the application folder; make it from the folder that holds Tolvane/: "
     "cd .. && zip -r package.zip Tolvane"),
    ("zip made one folder too high", "zip-above",
     "it holds build/Tolvane/: it was made one folder too high; make it in build/: cd build && "
     "zip -r package.zip Tolvane"),
    ("zip without the program", "zip-renamed",
     "found Tolvane/MyApp.exe: the program the installer starts must be Tolvane/Tolvane.exe"),
]


@pytest.mark.parametrize("label, kind, message", PACKAGES, ids=[p[0] for p in PACKAGES])
def test_a_misplaced_or_foreign_program_is_named_with_the_fix(tmp_path, label, kind, message):
    from tolvane_release import package
    from tolvane_release.errors import ReleaseError

    checkout()
    checker = package.build_checker(RELEASE_BUILD)
    source = make_source(tmp_path, kind)
    package.prepare(source, tmp_path / "made.zip")
    with pytest.raises(ReleaseError) as refused:
        package.check(checker, tmp_path / "made.zip", source)
    assert message in str(refused.value), str(refused.value)


# (label, options, what the refusal says): said before anything is read.
SIGNING_OPTIONS = [
    ("a token's key without its library", ["--sign-key", "pkcs11:object=k"],
     "--sign-key goes with --sign-pkcs11-module"),
    ("a token without its certificate", ["--sign-pkcs11-module", "/usr/lib/softhsm/libsofthsm2.so",
                                         "--sign-key", "pkcs11:object=k"],
     "--sign-pkcs11-module needs --sign-cert FILE"),
    ("a PIN in the key's URI", ["--sign-pkcs11-module", "/usr/lib/softhsm/libsofthsm2.so",
                                "--sign-key", "pkcs11:object=k?pin-value=1234"],
     "--sign-key holds a pin-value: a PIN does not go on a command line"),
    ("a key that is no pkcs11: URI", ["--sign-pkcs11-module", "/usr/lib/softhsm/libsofthsm2.so",
                                      "--sign-key", "0:1"], "--sign-key must be a pkcs11: URI"),
    ("signing command not found", ["--sign-command", "no-such-signer --profile x"],
     "the signing command's program no-such-signer is not found"),
    ("signing timeout not a number", ["--sign-command", "true", "--sign-timeout", "soon"],
     "--sign-timeout must be a positive number of seconds, not 'soon'"),
    ("a time limit without a command", ["--sign-timeout", "5"],
     "--sign-timeout goes with --sign-command"),
    ("a time-stamp without a signer", ["--timestamp-url", "http://127.0.0.1/tsa"],
     "--timestamp-url goes with --sign or --sign-pkcs11-module or --sign-command or "
     "--signed-installer"),
]


@pytest.mark.parametrize("label, options, message", SIGNING_OPTIONS,
                         ids=[o[0] for o in SIGNING_OPTIONS])
def test_a_signing_option_mistake_is_refused_at_once(tmp_path, label, options, message):
    from tolvane_release import cli
    from tolvane_release.errors import ReleaseError

    with pytest.raises(ReleaseError) as refused:
        args = cli.parse([str(tmp_path), URL, *options])
        cli.check_options(args)
        args.route.check()
    assert message in str(refused.value) and refused.value.status == 2, str(refused.value)


def make_source(tmp_path, kind):
    exe = (b"MZ", None)
    if kind == "app":
        return app_with(tmp_path)
    if kind == "link":
        return app_with(tmp_path, **{"passwd": symlink_to("/etc/passwd")})
    if kind == "broken-link":
        return app_with(tmp_path, **{"资源/gone": symlink_to("nowhere")})
    if kind == "no-exe":
        app = app_with(tmp_path)
        (app / "Tolvane.exe").unlink()
        return app
    if kind == "exe-text":
        return app_with(tmp_path, **{"Tolvane.exe": lambda p: p.write_bytes(
            b"int main(){return 0;}\n")})
    if kind in ("exe-x86", "exe-dll"):
        program = (FIXTURES / "Tolvane.exe").read_bytes()
        header = int.from_bytes(program[0x3C:0x40], "little")
        changed = patched(program, header + 4, (0x14C).to_bytes(2, "little")) \
            if kind == "exe-x86" else patched(program, header + 22, (0x2022).to_bytes(2, "little"))
        return app_with(tmp_path, **{"Tolvane.exe": lambda p: p.write_bytes(changed)})
    if kind == "exe-elf":
        return app_with(tmp_path, **{"Tolvane.exe": lambda p: shutil.copyfile("/bin/true", p)})
    if kind == "exe-renamed":
        app = app_with(tmp_path)
        (app / "Tolvane.exe").rename(app / "MyApp.exe")
        return app
    if kind == "parent-folder":
        app = app_with(tmp_path)
        parent = tmp_path / "build"
        parent.mkdir()
        return app.rename(parent / "Tolvane").parent
    if kind == "not-zip":
        path = tmp_path / "package.zip"
        path.write_bytes(b"PK\x03\x04 but nothing after")
        return path
    entries = {
        "zip-renamed": [("Tolvane/MyApp.exe", *exe), ("Tolvane/readme.txt", b"x", None)],
        "zip-inside": [("Tolvane.exe", *exe), ("readme.txt", b"x", None)],
        "zip-above": [("build/Tolvane/Tolvane.exe", *exe), ("build/Tolvane/readme.txt", b"x",
                                                             None)],
        "zip-link": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/lib", b"/etc/passwd", 0o120777)],
        "zip-outside": [("Tolvane/Tolvane.exe", *exe), ("other/x.txt", b"x", None)],
        "zip-climbing": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/../evil.exe", b"x", None)],
        "zip-device": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/data/CON.txt", b"x", None)],
        "zip-question-mark": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/why?.txt", b"x", None)],
        "zip-folder-file": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/x/", b"", None),
                            ("Tolvane/x", b"x", None)],
        "zip-file-folder": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/data", b"x", None),
                            ("Tolvane/DATA/x.txt", b"x", None)],
        "zip-case": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/tolvane.EXE", b"MZ", None)],
        "zip-case-beyond-ascii": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/Ärger.txt", b"1", None),
                                  ("Tolvane/ärger.txt", b"2", None)],
        "zip-256": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/" + "n" * 256, b"x", None)],
        "zip-greek": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/ᾀ.txt", b"1", None),
                      ("Tolvane/ᾈ.txt", b"2", None)],
        "zip-greek-folder-file": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/ᾳ/", b"", None),
                                  ("Tolvane/ᾼ", b"x", None)],
        "zip-short-name": [("Tolvane/Tolvane.exe", *exe), ("Tolvane/longfilename.txt", b"1", None),
                           ("Tolvane/LONGFI~1.TXT", b"2", None)],
        # 35,153 UTF-16 units below the install folder, as the review found.
        "zip-long-path": [("Tolvane/Tolvane.exe", *exe),
                          ("Tolvane/" + "/".join(["n" * 250] * 140) + "/" + "x" * 13, b"x", None)],
    }[kind]
    return zip_entries(tmp_path / "package.zip", entries)


@pytest.mark.parametrize("label, kind, url, options, message, status", MISTAKES,
                         ids=[m[0] for m in MISTAKES])
def test_a_mistake_is_refused_before_anything_is_built(tmp_path, output, label, kind, url,
                                                       options, message, status):
    source = make_source(tmp_path, kind)
    before_operands, after_operands = [], []
    arguments = before_operands
    settings = {}
    for option in options:
        if option == "sign":
            continue
        if option == "after":
            arguments = after_operands
        if isinstance(option, dict) and "env" in option:
            settings["env"] = option["env"]
        elif isinstance(option, dict):
            arguments += signing(tmp_path, **option)
        elif option == "installer-folder":
            (output / "Tolvane-Setup.exe").mkdir()
        elif option in ("build-dir-file", "build-dir-below-file"):
            (tmp_path / "a file").write_text("not a folder\n")
            settings["build_dir"] = tmp_path / "a file" / ("build" if "below" in option else "")
        elif option == "broken-git-index":
            (tmp_path / "index").write_bytes(b"not git's index")
            settings["env"] = {"GIT_INDEX_FILE": str(tmp_path / "index")}
        else:
            arguments.append(option)
    before = snapshot(output)
    started = time.monotonic()
    done = run_release(source, url, output, "--no-check", *before_operands, after=after_operands,
                       **settings)
    assert (done.returncode, message in done.stderr) == (status, True), done.stderr
    assert done.stderr.rstrip().endswith("release: nothing published"), done.stderr
    assert "Traceback" not in done.stderr and "Call Stack" not in done.stderr
    assert "build: the installer" not in done.stderr
    assert snapshot(output) == before
    assert PASSWORD not in done.stdout + done.stderr
    print(f"{label}: {time.monotonic() - started:.1f} s")


def test_a_time_stamp_server_that_never_answers_is_given_up(tmp_path, output):
    silent = SilentServer()
    try:
        started = time.monotonic()
        done = run_release(app_with(tmp_path), URL, output, "--no-check", *signing(tmp_path),
                           "--timestamp-url", f"http://127.0.0.1:{silent.port}/tsa",
                           "--timestamp-timeout", "2")
        seconds = time.monotonic() - started
    finally:
        silent.close()
    assert done.returncode == 1, done.stderr
    assert (f"signing failed: the time-stamp server http://127.0.0.1:{silent.port}/tsa did not "
            "answer within 2 s (attempt 2 of 2)") in done.stderr
    assert "trying again" in done.stderr
    assert done.stderr.rstrip().endswith("release: nothing published")
    assert snapshot(output) == [(ARCHIVE_NAME, False, EARLIER)]
    print(f"time-stamp server silent: {seconds:.1f} s")


# Publishing itself: when the installer cannot be renamed into place, the
# archive renamed before it goes back, so that the published pair never
# mixes a new archive with an old installer (whose digest check would then
# fail for every user).
@pytest.mark.parametrize("earlier", [True, False], ids=["over-an-earlier-pair", "first"])
def test_publishing_is_all_or_nothing(tmp_path, monkeypatch, earlier):
    from tolvane_release import publish
    from tolvane_release.errors import ReleaseError

    output = tmp_path / "out"
    output.mkdir()
    if earlier:
        (output / ARCHIVE_NAME).write_bytes(EARLIER)
        (output / "Tolvane-Setup.exe").write_bytes(b"the installer published earlier")
    before = snapshot(output)
    new = {ARCHIVE_NAME: tmp_path / "new.zip", "Tolvane-Setup.exe": tmp_path / "new.exe"}
    for path in new.values():
        path.write_bytes(b"new " + path.name.encode())
    real_replace = os.replace

    def replace(source, target):
        if str(target).endswith("Tolvane-Setup.exe"):
            raise OSError(28, "No space left on device")
        real_replace(source, target)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(ReleaseError, match="everything renamed is back as it was"):
        publish.publish(output, new)
    assert snapshot(output) == before

    monkeypatch.setattr(os, "replace", real_replace)
    publish.publish(output, new)
    assert snapshot(output) == sorted((name, False, path.read_bytes()) for name, path in new.items())


def test_without_root_the_check_is_refused_at_once(tmp_path):
    # The check runs in namespaces of its own, which only root may make: said
    # first, before any setup or build, not after minutes of building.
    checkout()
    done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "bash", str(RELEASE), str(tmp_path / "app"), URL],
                          capture_output=True, text=True, timeout=60, cwd="/")
    assert done.returncode == 2, done.stderr
    assert "the check under Wine needs root" in done.stderr
    assert "--no-check" in done.stderr and done.stderr.rstrip().endswith("nothing published")


# A download site whose newest installer is signed, or whose version 1.0.0
# was released by one signer: (label, newest signed, 1.0.0 signed by,
# options, what the refusal says, status). Before, the unsigned release was
# published as the newest, and the signed one of the same version said
# "nothing changed".
SITE_SIGNERS = [
    ("unsigned after signed", "maker", "maker", ["--version", "1.1.0"],
     "has a signed installer as its newest", 2),
    ("unsigned after signed, allowed", "maker", "maker",
     ["--version", "1.0.0", "--allow-unsigned"], "with another archive (SHA-256", 1),
    ("signed after unsigned, same version", None, None, ["--version", "1.0.0", "sign-maker"],
     "this release is signed by", 1),
    ("another certificate, same version", "maker", "maker", ["--version", "1.0.0", "sign-other"],
     "this release is signed by", 1),
]


@pytest.mark.parametrize("label, newest, recorded, options, message, status", SITE_SIGNERS,
                         ids=[s[0] for s in SITE_SIGNERS])
def test_signing_mistakes_in_a_site_are_refused_before_anything_is_built(
        tmp_path, label, newest, recorded, options, message, status):
    from programs import make_program, sign
    from tolvane_release import pe, signature
    from tolvane_release import site as release_site

    package = tmp_path / "package.zip"
    make_package.make_package(str(app_with(tmp_path)), str(package))
    maker = make_signing_certificate(SANDBOX, tmp_path / "maker", PASSWORD)
    other = make_signing_certificate(SANDBOX, tmp_path / "other", PASSWORD)
    program = make_program(tmp_path / "program")
    signed = sign(program, *maker, tmp_path / "signed.exe")
    signer = signature.read_signature(pe.read_program(signed.read_bytes()).signature)
    site = tmp_path / "site"
    folder = site / "download" / "releases" / "1.0.0"
    folder.mkdir(parents=True)
    # 1.0.0 holds this package, and the release releases it again, except
    # where it must get past the signer check to a later refusal. The site
    # is whole, as the release makes it, so that its check lets it through.
    same_archive = "allowed" not in label
    installer = signed if newest else program
    (folder / "release.json").write_text(json.dumps({
        "version": "1.0.0", "address": URL,
        "archive_sha256": sha256(package.read_bytes()),
        "installer_sha256": sha256(installer.read_bytes()),
        "signer": signer.subject if recorded else None,
        "signer_certificate_sha256": signer.fingerprint if recorded else None}))
    for name, made in ((ARCHIVE_NAME, package), ("Tolvane-Setup.exe", installer)):
        shutil.copyfile(made, folder / name)
        shutil.copyfile(made, site / "download" / name)
    (site / "nginx").mkdir()
    (site / "nginx" / "tolvane.conf").write_text(release_site.nginx_configuration(["1.0.0"],
                                                                                 "1.0.0"))
    (site / "nginx" / "routes.json").write_text(release_site.routes(["1.0.0"], URL, "1.0.0"))
    arguments = []
    for option in options:
        if option.startswith("sign-"):
            pfx, password_file = maker if option == "sign-maker" else other
            arguments += ["--sign", pfx, "--sign-password-file", password_file]
        else:
            arguments.append(option)
    before = snapshot(site)
    source = package if same_archive else \
        zip_entries(tmp_path / "another.zip",
                    [("Tolvane/Tolvane.exe", (FIXTURES / "Tolvane.exe").read_bytes(), None)])
    done = run_release(source, URL, None, "--no-check", "--site", site, *arguments)
    assert (done.returncode, message in done.stderr) == (status, True), done.stderr
    assert "build: the installer" not in done.stderr
    assert snapshot(site) == before
    if "this release is signed by" in message:
        assert ("unsigned" if recorded is None else signer.fingerprint) in done.stderr


def test_records_are_written_and_read_as_utf8_whatever_the_locale(tmp_path):
    # A maker's subject in Chinese, on a machine whose locale is not UTF-8.
    script = f"""
import json, sys
from pathlib import Path
from tolvane_release import site, site_check
root = Path({str(tmp_path)!r})
new = root / "new.zip"
new.write_bytes(b"archive")
staged = root / "staged"
site.stage(root / "site", staged, site_check.survey(root / "site"), "1.0.0",
           {{"tolvane-windows-latest.zip": new}},
           {{"version": "1.0.0", "address": "{URL}", "signer": "CN = 岚舟 Maker"}})
print(json.dumps(site_check.survey(staged).versions["1.0.0"]["signer"]))
print(staged)
"""
    (tmp_path / "stage.py").write_text(script, encoding="utf-8")
    done = subprocess.run(["/usr/bin/python3", tmp_path / "stage.py"], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(SOURCE / "tools"), "LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0",
                               "PYTHONCOERCECLOCALE": "0", "PYTHONIOENCODING": "utf-8"})
    assert done.returncode == 0, done.stderr
    signer, staged = done.stdout.splitlines()
    assert json.loads(signer) == "CN = 岚舟 Maker"
    record = Path(staged) / "download" / "releases" / "1.0.0" / "release.json"
    assert json.loads(record.read_bytes().decode("utf-8"))["signer"] == "CN = 岚舟 Maker"


def test_the_recorded_libraries_are_the_ones_the_build_folder_links(tmp_path, monkeypatch):
    # A build folder kept from before setup.sh made another libzip and ISA-L:
    # the record names what the installer was linked with, not the newer ones.
    from tolvane_release import toolchain

    cache = tmp_path / "cache"
    cache.mkdir()
    linked = {}
    for name, marker in (("libzip", ("lib", "cmake", "libzip")), ("isal", ("lib",))):
        for version in ("1.0", "2.0"):
            prefix = tmp_path / f"{name}-{version}-mingw64"
            prefix.joinpath(*marker).mkdir(parents=True)
            (prefix / "debian-source-version").write_text(f"{version}-1\n")
        linked[name] = tmp_path / f"{name}-1.0-mingw64"
        (cache / f"{name}-prefix").write_text(f"{tmp_path / f'{name}-2.0-mingw64'}\n")
    monkeypatch.setenv("TOLVANE_DEPS_CACHE", str(cache))
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text(
        f"libzip_DIR:PATH={linked['libzip']}/lib/cmake/libzip\n"
        f"ISAL_LIBRARY:FILEPATH={linked['isal']}/lib/libisal.a\n")
    recorded = toolchain.package_versions(build)
    assert recorded["libzip (source package)"] == "1.0-1"
    assert recorded["ISA-L (source package)"] == "1.0-1"
    assert "libzip 1.0-mingw64, ISA-L 1.0-mingw64" in toolchain.toolchain_line(build)
    now = toolchain.package_versions()
    assert now["libzip (source package)"] == now["ISA-L (source package)"] == "2.0-1"


def repository(folder):
    """A git repository with one commit, as a maker's checkout."""
    def git(*args):
        return subprocess.run(["git", "-c", "user.name=Tests", "-c", "user.email=t@tolvane.test",
                               *args], cwd=folder, check=True, capture_output=True, text=True)
    folder.mkdir()
    git("init", "-q")
    (folder / "README.md").write_text("sources\n")
    git("add", "-A")
    git("commit", "-q", "-m", "sources")
    return git


def test_secrets_left_in_the_checkout_are_named_never_to_be_committed(tmp_path, capsys):
    # The guide's commands, run in the checkout, left a key and its
    # password there; the release said to commit them.
    from tolvane_release import sources
    from tolvane_release.errors import ReleaseError

    checkout = tmp_path / "checkout"
    repository(checkout)
    key = subprocess.run(["openssl", "genpkey", "-algorithm", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256"], check=True, capture_output=True).stdout
    (checkout / "signing").mkdir()
    secrets = {"maker.pfx": b"\x30\x82 a PKCS#12 file", "signing/maker.key": key,
               "maker-password.txt": b"a test password\n", "pin": b"123456\n"}
    for name, data in secrets.items():
        (checkout / name).write_bytes(data)
    (checkout / "README.md").write_text("changed\n")
    (checkout / "notes.pem").write_text("-----BEGIN CERTIFICATE-----\nnot a key\n")
    with pytest.raises(ReleaseError) as refused:
        sources.state(checkout, False, [], [checkout / "pin"])
    message = str(refused.value)
    for name, why in (("maker.pfx", "a PKCS#12 key store"), ("signing/maker.key", "a private key"),
                      ("maker-password.txt", "its name says it holds a secret"),
                      ("pin", "a secret file this release was given")):
        assert f"{name} ({why})" in message, message
    assert "never commit them" in message and "commit them," not in message
    assert "(README.md, notes.pem) belong in a commit, or release with --allow-dirty" in message

    # Released anyway (--allow-dirty): said as a warning.
    assert sources.state(checkout, True, [], []).dirty
    assert "warning: the checkout holds secrets: maker-password.txt" in capsys.readouterr().err


# (label, how the checkout's remote is set up, the source release.json
# records, the warning). A release from a commit that no remote holds said
# nothing; strangers then could not fetch it.
REMOTES = [
    ("no remote", [], None, "the checkout has no git remote"),
    ("not pushed", [("remote", "add", "origin", "https://git.example.com/tolvane.git")],
     "https://git.example.com/tolvane.git",
     "is on no branch of any remote: strangers cannot verify this release until it is pushed "
     "(git push origin HEAD)"),
    ("pushed", [("remote", "add", "origin", "https://git.example.com/tolvane.git"),
                ("update-ref", "refs/remotes/origin/main", "HEAD")],
     "https://git.example.com/tolvane.git", None),
    ("a token in the URL", [
        ("remote", "add", "upstream", "https://maker:ghp_secret@git.example.com/tolvane.git"),
        ("update-ref", "refs/remotes/upstream/main", "HEAD")],
     "https://git.example.com/tolvane.git", None),
    ("ssh", [("remote", "add", "origin", "ssh://git@git.example.com/tolvane.git"),
             ("update-ref", "refs/remotes/origin/main", "HEAD")],
     "ssh://git@git.example.com/tolvane.git", None),
]


@pytest.mark.parametrize("label, setup, recorded, warning", REMOTES, ids=[r[0] for r in REMOTES])
def test_where_strangers_fetch_the_sources_is_recorded(tmp_path, capsys, label, setup, recorded,
                                                       warning):
    from tolvane_release import sources

    git = repository(tmp_path / "checkout")
    for command in setup:
        git(*command)
    found = sources.state(tmp_path / "checkout", False, [], [])
    said = capsys.readouterr().err
    assert found.remote_url == recorded
    assert (warning in said) if warning else said == "", said
    assert "ghp_secret" not in said + str(found.remote_url)
