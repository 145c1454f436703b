"""The download address a release is pinned to, checked before anything is
built: the installer fetches exactly this address, and the download site
serves the archive exactly there."""
import re
from dataclasses import dataclass
from urllib.parse import urlsplit

from tolvane_release.errors import ReleaseError

ARCHIVE_NAME = "tolvane-windows-latest.zip"
INSTALLER_NAME = "Tolvane-Setup.exe"
ARCHIVE_PATH = f"/download/{ARCHIVE_NAME}"

# What an address may hold as it is; the build refuses everything else too
# (cmake/ValidateBuildSettings.cmake), but only once everything before it ran.
ADDRESS_CHARACTERS = re.compile(r"[A-Za-z0-9._~:/?#\[\]@!$&'()*+,=%-]*")
LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
HOST_NAME = re.compile(rf"{LABEL}(?:\.{LABEL})*")


@dataclass(frozen=True)
class Address:
    url: str
    host: str
    port: int


def check_address(url):
    """The address's parts, or a ReleaseError saying what is wrong with it."""
    def refuse(why):
        raise ReleaseError(f"the address '{url}' {why}", 2)

    if not ADDRESS_CHARACTERS.fullmatch(url):
        refuse("holds a character that an address may not hold as it is (only ASCII letters, "
               "digits and -._~:/?#[]@!$&'()*+,=% are accepted)")
    parts = urlsplit(url)
    if parts.scheme != "https" or not url.startswith("https://"):
        refuse("is not https: the installer downloads over HTTPS only")
    if "@" in parts.netloc:
        refuse("holds a user or a password")
    try:
        port = parts.port or 443
    except ValueError:
        refuse("has a port that is not a number from 1 to 65535")
    host = parts.hostname or ""
    if "[" in parts.netloc or not HOST_NAME.fullmatch(host) or len(host) > 253:
        refuse("does not name a host: it needs a host name such as download.example.com")
    if host.rsplit(".", 1)[-1].isdigit():
        refuse("names an IP address: it needs a host name, which the server's certificate names")
    if parts.path != ARCHIVE_PATH or parts.query or parts.fragment or url[-1] in "?#":
        refuse(f"does not end in the path {ARCHIVE_PATH} exactly (no trailing slash, query or "
               "fragment): that is where the installer and the download site expect the package")
    return Address(url, host.lower(), port)


def canonical(url):
    """The address as two equivalent ones agree on: scheme and host in lower
    case, the default port left out. Only for comparing: the installer keeps
    the address exactly as given."""
    parts = urlsplit(url)
    try:
        port = parts.port
    except ValueError:
        return url
    host = (parts.hostname or "").lower()
    where = host if port in (None, 443) else f"{host}:{port}"
    return parts._replace(scheme=parts.scheme.lower(), netloc=where).geturl()
