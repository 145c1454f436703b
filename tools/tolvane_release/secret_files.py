"""Secrets the release is given (a .pfx's password, a token's PIN): read in
one way only, from a file no one else can read or from the terminal, and
handed to openssl and osslsigncode through a pipe, never a command line, a
file of ours, a log or the output. Also what in a checkout looks like a
secret, so that the release never advises committing it."""
import contextlib
import getpass
import os
import stat
import sys
from pathlib import Path

from tolvane_release.errors import ReleaseError

# What a key or its password is kept in, by the name's ending; a PEM file
# counts when it holds a private key.
KEY_STORES = {".pfx": "a PKCS#12 key store", ".p12": "a PKCS#12 key store",
              ".jks": "a Java key store", ".snk": "a strong-name key"}
PEM_ENDINGS = (".pem", ".key", ".crt", ".cer", ".txt", "")
SECRET_WORDS = ("password", "passwd", "passphrase", "secret")
PRIVATE_KEY_MARK = b"PRIVATE KEY-----"


def read_secret_file(path, what):
    """The whole file, a UTF-8 byte order mark and one trailing LF or CRLF
    removed; more than one line is refused, and so is a file that group or
    others may read. `what` names it in messages ("the password file")."""
    path = Path(path)
    try:
        with open(path, "rb") as f:
            mode = os.fstat(f.fileno()).st_mode
            if stat.S_ISREG(mode) and mode & (stat.S_IRGRP | stat.S_IROTH):
                raise ReleaseError(
                    f"{what} {path} can be read by others (mode {stat.filemode(mode)}): make it "
                    f"yours alone with  chmod 600 '{path}'  (and keep it outside the checkout)", 2)
            data = f.read()
    except OSError as e:
        raise ReleaseError(f"cannot read {what} {path}: {e.strerror}", 2)
    data = data.removeprefix(b"\xef\xbb\xbf")
    if data.endswith(b"\r\n"):
        data = data[:-2]
    elif data.endswith(b"\n"):
        data = data[:-1]
    if b"\n" in data or b"\r" in data:
        raise ReleaseError(f"{what} {path} holds more than one line: it must hold the secret "
                           "alone", 2)
    return data


def ask_terminal(prompt):
    """A secret typed at the terminal, not echoed; None when there is no
    terminal to ask."""
    if not sys.stdin.isatty():
        return None
    try:
        return getpass.getpass(prompt).encode("utf-8")
    except (EOFError, OSError):
        return None


@contextlib.contextmanager
def secret_pipe(secret):
    """A file descriptor to read the secret from, for a child process: the
    secret and a line end, which openssl and osslsigncode both take off
    (and without which both read an empty password as none at all)."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, secret + b"\n")  # a pipe holds far more than a password
        os.close(write_end)
        write_end = None
        yield read_end
    finally:
        if write_end is not None:
            os.close(write_end)
        os.close(read_end)


def looks_secret(path, given=()):
    """Why the file at `path` holds a secret ("a private key", …), or None.
    `given` are the secret files this release was given."""
    path = Path(path)
    if any(path.resolve() == Path(g).resolve() for g in given):
        return "a secret file this release was given"
    name = path.name.lower()
    suffix = path.suffix.lower()
    if suffix in KEY_STORES:
        return KEY_STORES[suffix]
    if any(word in name for word in SECRET_WORDS):
        return "its name says it holds a secret"
    if suffix in PEM_ENDINGS:
        try:
            with open(path, "rb") as f:
                if PRIVATE_KEY_MARK in f.read(1 << 16):
                    return "a private key"
        except OSError:
            pass
    return None
