"""The maker's ordinary mistakes: each refused before the installer is built,
with what is wrong named, a non-zero status, "nothing published", and the
output folder as it was."""
import os
import subprocess
import time

import pytest

from certificates import make_signing_certificate
from download_server import SilentServer
from project import ARCHIVE_NAME
from releases import RELEASE, checkout, make_app, run_release, zip_entries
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


def signing(tmp_path, **certificate):
    pfx, password_file = make_signing_certificate(SANDBOX, tmp_path / "certificate 岚", PASSWORD,
                                                  **certificate)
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
    ("a name longer than Windows holds", "zip-256", URL, [],
     f"{'n' * 256}: The filename, directory name, or volume label syntax is incorrect", 1),
    ("not a zip", "not-zip", URL, [], "not a ZIP archive the installer can read", 1),
    ("output name is a folder", "app", URL, ["installer-folder"],
     "Tolvane-Setup.exe is in the way", 2),
    ("option without its value", "app", URL, ["after", "--version"], "expected one argument", 2),
]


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
    if kind == "not-zip":
        path = tmp_path / "package.zip"
        path.write_bytes(b"PK\x03\x04 but nothing after")
        return path
    entries = {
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
    }[kind]
    return zip_entries(tmp_path / "package.zip", entries)


@pytest.mark.parametrize("label, kind, url, options, message, status", MISTAKES,
                         ids=[m[0] for m in MISTAKES])
def test_a_mistake_is_refused_before_anything_is_built(tmp_path, output, label, kind, url,
                                                       options, message, status):
    source = make_source(tmp_path, kind)
    before_operands, after_operands = [], []
    arguments = before_operands
    for option in options:
        if option == "sign":
            continue
        if option == "after":
            arguments = after_operands
        if isinstance(option, dict):
            arguments += signing(tmp_path, **option)
        elif option == "installer-folder":
            (output / "Tolvane-Setup.exe").mkdir()
        else:
            arguments.append(option)
    before = snapshot(output)
    started = time.monotonic()
    done = run_release(source, url, output, "--no-check", *before_operands, after=after_operands)
    assert (done.returncode, message in done.stderr) == (status, True), done.stderr
    assert done.stderr.rstrip().endswith("release: nothing published"), done.stderr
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
    real_replace = publish.os.replace

    def replace(source, target):
        if str(target).endswith("Tolvane-Setup.exe"):
            raise OSError(28, "No space left on device")
        real_replace(source, target)

    monkeypatch.setattr(publish.os, "replace", replace)
    with pytest.raises(ReleaseError, match="earlier files are back in place"):
        publish.publish(output, new)
    assert snapshot(output) == before

    monkeypatch.setattr(publish.os, "replace", real_replace)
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
