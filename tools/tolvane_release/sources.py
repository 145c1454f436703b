"""The sources a release is built from: the commit, whether the tree holds
changes git has not committed (and whether some of them are secrets, which
belong outside the checkout), and where strangers can fetch that commit to
rebuild it."""
import os
import subprocess
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

from tolvane_release.errors import ReleaseError, warn
from tolvane_release.secret_files import looks_secret


@dataclass
class Sources:
    commit: str
    dirty: bool
    remote_url: str = None  # where the commit can be fetched, without credentials


def state(root, allow_dirty, outside, given_secrets):
    """The commit the sources in `root` are at, refusing a tree with changes
    git has not committed (untracked files too; what the release itself
    reads or writes (`outside`), and ignored files, do not count) unless
    `allow_dirty`. Secrets among the changes (`given_secrets` are the files
    this release was given) are named as such, never to be committed."""
    def git(*arguments):
        return subprocess.run(["git", "-C", str(root), *arguments], capture_output=True)

    head = git("rev-parse", "--verify", "HEAD^{commit}")
    if head.returncode != 0:
        if allow_dirty:
            return Sources(None, True)
        raise ReleaseError(f"the sources in {root} are not a git checkout with a commit: a release "
                           "says which commit it was built from (--allow-dirty releases anyway)", 2)
    excluded = []
    for path in outside:
        try:
            excluded.append(f":(exclude){path.absolute().relative_to(root)}")
        except ValueError:
            pass
    changes = git("status", "--porcelain", "-z", "--untracked-files=all", "--", ".", *excluded)
    if changes.returncode != 0:
        raise ReleaseError(f"cannot tell whether the sources in {root} have uncommitted changes "
                           f"(git status failed: {os.fsdecode(changes.stderr).strip()})", 2)
    changed = changed_paths(os.fsdecode(changes.stdout))
    secrets = [(name, why) for name in changed
               if (why := looks_secret(Path(root, name), given_secrets))]
    if secrets:
        named = "; ".join(f"{name} ({why})" for name, why in secrets[:8])
        advice = (f"the checkout holds secrets: {named}. Move them out of the checkout, to a "
                  "folder of your own (docs/releasing.md keeps them in ~/tolvane-signing), and "
                  "never commit them: a commit is public, and for ever")
        if not allow_dirty:
            others = [name for name in changed if name not in dict(secrets)]
            rest = ""
            if others:
                rest = (f"; the other uncommitted changes ({shown(others)}) belong in a commit, or "
                        "release with --allow-dirty")
            raise ReleaseError(advice + rest, 2)
        warn(advice)
    if changed and not allow_dirty:
        raise ReleaseError(f"the sources have changes that are not committed ({shown(changed)}): a "
                           "release is built from a commit, so that anyone can rebuild it; commit "
                           "them, or release with --allow-dirty (the installer then says so)", 2)
    commit = os.fsdecode(head.stdout).strip()
    return Sources(commit, bool(changed), remote_of(git, commit))


def shown(names):
    return ", ".join(names[:5]) + (", ..." if len(names) > 5 else "")


def changed_paths(porcelain):
    """The paths of `git status --porcelain -z`: "XY path", and after a
    rename or copy the original path as an entry of its own, skipped."""
    paths, entries = [], iter(porcelain.split("\0"))
    for entry in entries:
        if not entry:
            continue
        paths.append(entry[3:])
        if entry[0] in "RC":
            next(entries, None)
    return paths


def remote_of(git, commit):
    """The URL of a remote one of whose branches holds `commit` (or, with a
    warning, the remote it is not pushed to yet); None with a warning when
    the checkout has no remote."""
    remotes = os.fsdecode(git("remote").stdout).split()
    if not remotes:
        warn(f"the checkout has no git remote: strangers cannot fetch commit {commit[:12]} to "
             "verify this release; push it where they can clone it (release.json names no "
             "place to fetch the sources from)")
        return None
    holding = os.fsdecode(git("for-each-ref", "--contains", commit, "--format=%(refname)",
                              "refs/remotes/").stdout).split()
    for remote in remotes:
        if any(ref.startswith(f"refs/remotes/{remote}/") for ref in holding):
            return public_url(git, remote)
    remote = "origin" if "origin" in remotes else remotes[0]
    warn(f"commit {commit[:12]} is on no branch of any remote: strangers cannot verify this "
         f"release until it is pushed (git push {remote} HEAD)")
    return public_url(git, remote)


def public_url(git, remote):
    """The remote's URL without credentials (a token in an https URL's user
    part would otherwise be published in release.json)."""
    url = os.fsdecode(git("remote", "get-url", remote).stdout).strip()
    parts = urllib.parse.urlsplit(url)
    if parts.scheme and "@" in parts.netloc:
        keep_user = parts.scheme in ("ssh", "git+ssh") and parts.password is None
        host = parts.netloc.rsplit("@", 1)[1]
        netloc = f"{parts.username}@{host}" if keep_user and parts.username else host
        url = urllib.parse.urlunsplit(parts._replace(netloc=netloc))
    return url or None
