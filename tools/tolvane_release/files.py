"""Digests of files, as the release records and compares them, and what a
failed write says."""
import contextlib
import hashlib

from tolvane_release.errors import ReleaseError


def sha256(path):
    """The file's SHA-256 in lower-case hexadecimal."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                digest.update(chunk)
    except OSError as e:
        raise ReleaseError(f"cannot read {path}: {e.strerror}", 2)
    return digest.hexdigest()


@contextlib.contextmanager
def writing(path):
    """A failed write in the block becomes one line, "PATH: reason", naming
    the file the system names (of a copy, link or rename: the one written),
    or else `path`."""
    try:
        yield
    except OSError as e:
        raise ReleaseError(f"{e.filename2 or e.filename or path}: {e.strerror or e}") from e
