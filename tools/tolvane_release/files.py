"""Digests of files, as the release records and compares them."""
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
