"""The order of a site's versions, and what the site records of them beyond
their folders.

Which version is the newest (the one browsers and the installer link get)
follows SemVer 2.0 precedence (https://semver.org, section 11): a release
becomes the newest only when its version comes after today's newest, so
that a hotfix of an older line is published for that line's installers
alone. Where either version is not SemVer, or the two differ only in build
metadata (which SemVer does not order), the maker says which with --newest
or --not-newest.

SITE/nginx/versions.json records what the folders cannot say, once there is
anything to record (a site without it has withdrawn and removed nothing):

    {"withdrawn": ["1.2.0"],          offered to no browser; its installers
                                      still get their archive
     "removed": {"1.0.1": {...}}}     its files gone from the site, its
                                      installers answered 410 Gone; its
                                      release.json kept, so that the number
                                      is never released again"""
import json
import re
from dataclasses import dataclass, field
from pathlib import Path

from tolvane_release.errors import ReleaseError

RECORDS = Path("nginx") / "versions.json"

_NUMBER = r"(?:0|[1-9][0-9]*)"
_PRE = rf"(?:{_NUMBER}|[0-9]*[A-Za-z-][0-9A-Za-z-]*)"
_SEMVER = re.compile(rf"({_NUMBER})\.({_NUMBER})\.({_NUMBER})"
                     rf"(?:-({_PRE}(?:\.{_PRE})*))?"
                     r"(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?")


def precedence(version):
    """A key that orders versions as SemVer 2.0 precedence does, or None
    where `version` is not a SemVer version. Build metadata is left out:
    versions that differ only there have the same key."""
    match = _SEMVER.fullmatch(version)
    if match is None:
        return None
    core = tuple(int(part) for part in match.groups()[:3])
    if match[4] is None:
        return (*core, (1,))  # a release comes after each of its pre-releases
    # Numeric identifiers by their value, and before alphanumeric ones, which
    # compare in ASCII order; of two lists that agree as far as the shorter
    # goes, the longer comes after: as tuples compare.
    return (*core, (0, tuple((0, int(part), "") if part.isdigit() else (1, 0, part)
                             for part in match[4].split("."))))


def ordered(versions):
    """`versions` from the highest down: SemVer versions by precedence (then
    by name, where only build metadata differs), then the others by name."""
    semver = sorted((v for v in versions if precedence(v) is not None), reverse=True,
                    key=lambda v: (precedence(v), v))
    return semver + sorted(v for v in versions if precedence(v) is None)


def highest(versions):
    """The one of `versions` with the highest precedence; None where that
    cannot be told (one is not SemVer, or the top two tie)."""
    keys = [(precedence(v), v) for v in versions]
    if not keys or any(key is None for key, _ in keys):
        return None
    keys.sort(key=lambda pair: pair[0], reverse=True)
    if len(keys) > 1 and keys[0][0] == keys[1][0]:
        return None
    return keys[0][1]


def becomes_newest(version, newest, choice):
    """Whether a release of the new `version` becomes the newest, where
    `newest` is today's (None in a site without one) and `choice` the
    maker's: True (--newest), False (--not-newest) or None."""
    if newest is None:
        if choice is False:
            raise ReleaseError("--not-newest: the site has no newest version yet, and the first "
                               "version released into it is its newest", 2)
        return True
    if choice is not None:
        return choice
    mine, theirs = precedence(version), precedence(newest)
    if mine is None or theirs is None or mine == theirs:
        if mine is not None and theirs is not None:
            why = "the two differ only in build metadata, which SemVer does not order"
        else:
            why = (f"{version if mine is None else newest} is not a SemVer 2.0 version "
                   "(MAJOR.MINOR.PATCH, then -PRE-RELEASE and +BUILD if any)")
        raise ReleaseError(f"cannot tell whether version {version} comes after the site's "
                           f"newest, {newest}: {why}; release with --newest (browsers and the "
                           f"installer link then get {version}) or --not-newest ({newest} stays "
                           "the newest)", 2)
    return mine > theirs


@dataclass
class Records:
    """What SITE/nginx/versions.json records: the versions `withdrawn`, and
    the `removed` ones with their release.json as it was."""
    withdrawn: set = field(default_factory=set)
    removed: dict = field(default_factory=dict)

    def text(self):
        return json.dumps({"withdrawn": sorted(self.withdrawn), "removed": self.removed},
                          indent=2, ensure_ascii=False) + "\n"


def read_records(site, is_version):
    """SITE's Records, empty where the file is not there; ValueError naming
    what is wrong where it cannot be read or is not as a release writes it.
    `is_version(name)` tells a version's name."""
    path = Path(site) / RECORDS
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return Records()
    except OSError as e:
        raise ValueError(f"cannot be read ({e.strerror})")
    except ValueError:
        raise ValueError("cannot be read (not JSON)")
    withdrawn = data.get("withdrawn") if isinstance(data, dict) else None
    removed = data.get("removed") if isinstance(data, dict) else None
    if not isinstance(withdrawn, list) or not isinstance(removed, dict) or \
            not all(isinstance(v, str) and is_version(v) for v in [*withdrawn, *removed]) or \
            not all(isinstance(r, dict) and r.get("version") == v for v, r in removed.items()):
        raise ValueError("is not as the release writes it: {\"withdrawn\": [VERSION, …], "
                         "\"removed\": {VERSION: its release.json, …}}")
    return Records(set(withdrawn), removed)
