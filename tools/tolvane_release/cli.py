"""The command line of the release and the order of its steps: every input
checked first, then the packages, the package checker, the build, the
signature, the check under Wine, and publishing last."""
import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
from pathlib import Path

from tolvane_release import check, journal, package, pe, publish, signing, site, site_check
from tolvane_release import toolchain
from tolvane_release.address import ARCHIVE_NAME, INSTALLER_NAME, check_address
from tolvane_release.errors import ReleaseError, UsageParser, os_error_line, say, step
from tolvane_release.files import sha256
from tolvane_release.signature import described, described_in

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_VERSION = "0.1.0-alpha"
DEFAULT_TIMESTAMP_TIMEOUT = 60
DESCRIPTION = "岚舟安装程序"  # as the version resource says (windows-installer/src/installer.rc)

USAGE_TEXT = f"""\
Packs SOURCE (the application folder, or a ready package .zip) into
{ARCHIVE_NAME}, builds {INSTALLER_NAME} pinned to that
archive's SHA-256 and to URL, signs it, installs the pair once under Wine,
and publishes both into the output folder together, or nothing at all.

URL is https://HOST[:PORT]/download/{ARCHIVE_NAME}, HOST a host name.
Everything that can be checked (the address, the certificate and its password,
the package by the installer's own rules, the output folder, root and
namespaces for the check) is checked before anything is built.

Needs Debian 12. Missing Debian packages are installed (scripts/setup.sh),
which needs root; the check under Wine needs root as well, and Linux
namespaces. Options may come before or after SOURCE and URL."""


def parse(argv):
    parser = UsageParser(prog="release.sh", description=USAGE_TEXT,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", metavar="SOURCE", help="the application folder, or a package .zip")
    parser.add_argument("url", metavar="URL", help="the https address the package is served from")
    parser.add_argument("--output", metavar="DIR", default=None,
                        help="where the pair is published (default: build/release)")
    parser.add_argument("--build-dir", metavar="DIR", default=str(ROOT / "build" / "release-build"),
                        help="the build folder, kept for quicker releases (default: "
                             "build/release-build)")
    parser.add_argument("--version", metavar="V", default=None,
                        help=f"the version the installer shows and sends (default {DEFAULT_VERSION})")
    parser.add_argument("--sign", metavar="CERT.pfx", help="sign with this certificate and its key")
    parser.add_argument("--sign-password-file", metavar="FILE",
                        help="the .pfx's password: the whole file (one trailing line end and a "
                             "UTF-8 byte order mark removed); read from the file only")
    parser.add_argument("--timestamp-url", metavar="URL",
                        help="an RFC 3161 time-stamp server, so that the signature outlives the "
                             "certificate")
    parser.add_argument("--timestamp-timeout", metavar="SECONDS",
                        help="seconds per attempt at the time-stamp server, 2 attempts (default "
                             f"{DEFAULT_TIMESTAMP_TIMEOUT}, or TOLVANE_TIMESTAMP_TIMEOUT)")
    parser.add_argument("--allow-unsigned", action="store_true",
                        help="release without --sign into a site whose newest installer is signed")
    parser.add_argument("--no-check", dest="check", action="store_false",
                        help="do not install the pair under Wine before publishing it")
    parser.add_argument("--site", metavar="SITE",
                        help="release into the download site SITE (kept from release to release) "
                             "instead of --output; needs --version")
    newest = parser.add_mutually_exclusive_group()
    newest.add_argument("--newest", dest="newest", action="store_const", const=True,
                        help="with --site: make this version the newest (browsers and the "
                             "installer link get it), whatever its version's order")
    newest.add_argument("--not-newest", dest="newest", action="store_const", const=False,
                        help="with --site: publish it for its own installers only; the newest "
                             "stays (default: the newest only when its version comes after "
                             "the newest's by SemVer 2.0 precedence)")
    parser.add_argument("--allow-dirty", action="store_true",
                        help="release from sources with uncommitted changes (the installer says "
                             "so; a rebuild from the commit will differ)")
    parser.add_argument("--debug", action="store_true",
                        help="show where in the release an unexpected error came from")
    args = parser.parse_intermixed_args(argv)
    args.output_given = args.output is not None
    args.output = args.output or str(ROOT / "build" / "release")
    return args


def check_options(args):
    if args.site and args.version is None:
        raise ReleaseError("--site needs --version V: every release in a site has a version of its "
                           "own, by which its installers are told apart", 2)
    if args.newest is not None and not args.site:
        raise ReleaseError("--newest and --not-newest go with --site", 2)
    if args.site and args.output_given:
        raise ReleaseError("--site and --output: a release goes into one or the other", 2)
    if args.sign and not args.sign_password_file:
        raise ReleaseError("--sign needs --sign-password-file FILE (the password is read from a "
                           "file only)", 2)
    if not args.sign and (args.sign_password_file or args.timestamp_url):
        raise ReleaseError("--sign-password-file and --timestamp-url go with --sign CERT.pfx", 2)
    if args.timestamp_url and not re.fullmatch(r"https?://[^\s]+", args.timestamp_url):
        raise ReleaseError(f"the time-stamp server's address must be http or https: "
                           f"{args.timestamp_url}", 2)
    args.timestamp_timeout = timestamp_timeout(args.timestamp_timeout)


def timestamp_timeout(given):
    """--timestamp-timeout, else TOLVANE_TIMESTAMP_TIMEOUT, else the default."""
    where, text = "--timestamp-timeout", given
    if text is None:
        where, text = "TOLVANE_TIMESTAMP_TIMEOUT", os.environ.get("TOLVANE_TIMESTAMP_TIMEOUT")
    if text is None:
        return float(DEFAULT_TIMESTAMP_TIMEOUT)
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0):
        raise ReleaseError(f"{where} must be a positive number of seconds, not '{text}'", 2)
    return seconds


def release(args):
    address = check_address(args.url)
    check_options(args)
    if args.check:
        check.check_environment()
    if not Path(args.source).exists():
        raise ReleaseError(f"{args.source} is neither a folder nor a file", 2)
    # By its resolved path: a symlink to a site and the site itself are one
    # site, with one lock, one journal and one stage.
    output = Path(args.site or args.output).resolve()
    if args.site:
        if output.exists() and not output.is_dir():
            raise ReleaseError(f"the site {output} is not a folder", 2)
    else:
        publish.check_output(output, [ARCHIVE_NAME, INSTALLER_NAME])
    build_dir = Path(args.build_dir).absolute()
    if build_dir.exists() and not build_dir.is_dir():
        raise ReleaseError(f"the build folder {build_dir} is not a folder (--build-dir)", 2)
    sources = sources_state(args, [output, build_dir, Path(args.source)])
    # "sign" reads program files and signatures too: the site's newest installer.
    groups = ["checker"] + (["sign"] if args.sign or args.site else [])
    with step("setup: Debian packages"):
        toolchain.ensure_packages(*groups)
    if args.version is not None:
        toolchain.check_version(args.version)
    signer = None
    if args.sign:
        signer = signing.check_signer(args.sign, args.sign_password_file, args.timestamp_url)

    with journal.locked(output, build_dir):
        release_locked(args, address, output, build_dir, sources, signer)


def release_locked(args, address, output, build_dir, sources, signer):
    """The release from its first look at the output or site to the end of
    publishing, alone there and in its build folder: a release cut short
    before is finished or undone first, then a site is checked whole."""
    journal.recover(output)
    survey = newest = None
    if args.site:
        survey = site_check.survey(output)
        survey.refuse_unless_fixed_by(args.version)
        newest = site.becomes_newest(survey, args.version, args.newest)
        if newest:
            check_site_signer(output, args, signer)
    build_dir.mkdir(parents=True, exist_ok=True)
    checker = package.build_checker(build_dir)
    package.check_address(checker, address)
    with tempfile.TemporaryDirectory(prefix="stage-", dir=build_dir) as stage:
        made = Made(stage=Path(stage), sources=sources, signer=signer, address=address)
        made.archive = made.stage / ARCHIVE_NAME
        package.prepare(args.source, made.archive)
        totals = package.check(checker, made.archive, args.source)
        say(f"package: {totals}, by the installer's rules")
        made.digest = sha256(made.archive)
        earlier = None
        if args.site:
            earlier = site.check_version(survey, address.url, args.version, made.digest)
            if earlier is not None and not same_signer(earlier, signer):
                raise ReleaseError(f"version {args.version} is already in the site {output}, "
                                   f"{described_in(earlier)}; this release is "
                                   f"{described(signer)}: a released version never changes; "
                                   "release this one as a new version")

        with step("setup: the build" + (" and the check" if args.check else "")):
            toolchain.ensure_packages("build", *(["check"] if args.check else []))
        build(args, made, build_dir)
        if earlier:
            if earlier.get("unsigned_installer_sha256") != made.unsigned_sha256:
                raise ReleaseError(f"version {args.version} is already in the site {output} with "
                                   "another installer (the same archive, but other sources or "
                                   "settings): a released version never changes; release this "
                                   "one as a new version")
            if not survey.fixed_by_repeat(args.version):
                say(f"version {args.version} is already in the site {output} with this archive "
                    "and this installer: nothing changed")
                return
        sign(args, made)
        if args.site:
            release_into_site(args, made, output, build_dir, survey, newest)
        else:
            if args.check:
                log = build_dir / "release-check.log"
                with step(f"check: installing the pair under Wine (log: {log})"):
                    check.install_once(build_dir, made.archive, made.installer, address, log)
            publish.publish(output, {ARCHIVE_NAME: made.archive, INSTALLER_NAME: made.installer})
        summary(output, made, build_dir, args)


def check_site_signer(site_dir, args, signer):
    """Before anything is built: an unsigned release does not follow a signed
    one as the site's newest, unless --allow-unsigned says it should."""
    newest = site_dir / site.NEWEST / INSTALLER_NAME
    if signer or args.allow_unsigned or not newest.is_file():
        return
    try:
        signed = pe.read_program(newest.read_bytes()).signed()
    except pe.NotAProgram as e:
        raise ReleaseError(f"the site's newest installer {newest} cannot be read ({e}): is this "
                           "a download site made by the release?")
    if signed:
        raise ReleaseError(f"the site {site_dir} has a signed installer as its newest, and this "
                           "release is not signed (no --sign): everyone would then download an "
                           "unsigned installer; sign it, or release with --allow-unsigned", 2)


def same_signer(record, signer):
    """Whether a release record names `signer` (None: unsigned)."""
    if signer is None:
        return record.get("signer") is None
    if record.get("signer_certificate_sha256"):
        return record["signer_certificate_sha256"] == signer.fingerprint
    return record.get("signer") == signer.subject  # a record from before fingerprints


class Made:
    """What the release has made so far."""

    def __init__(self, **known):
        self.__dict__.update(known)


def build(args, made, build_dir):
    settings = {"TOLVANE_DOWNLOAD_URL": made.address.url, "TOLVANE_ARCHIVE_SHA256": made.digest,
                "TOLVANE_ARCHIVE": "", "TOLVANE_VERSION": args.version,
                "TOLVANE_SOURCE_COMMIT": made.sources.commit or "",
                "TOLVANE_SOURCE_DIRTY": "ON" if made.sources.dirty else "OFF"}
    targets = ["tolvane_setup"]
    if args.check:  # what the check runs
        targets += ["tolvane_envrun", "tolvane_powershell_stub", "tolvane_shortcut_tool"]
    with step("build: the installer"):
        built = toolchain.build_installer(build_dir, settings, targets)
    data = built.read_bytes()
    if made.digest.encode() not in data:
        raise ReleaseError(f"{built} does not carry the digest {made.digest}")
    made.unsigned = made.stage / "unsigned.exe"
    made.unsigned.write_bytes(data)
    made.unsigned_sha256 = sha256(made.unsigned)
    made.version = toolchain.cmake_setting(build_dir, "TOLVANE_VERSION")


def sign(args, made):
    made.installer = made.stage / INSTALLER_NAME
    if not made.signer:
        shutil.copyfile(made.unsigned, made.installer)
    else:
        with step("signing" + (f" (time-stamp {args.timestamp_url})" if args.timestamp_url
                               else "")):
            signing.sign(made.signer, made.unsigned, made.installer, DESCRIPTION,
                         args.timestamp_url, args.timestamp_timeout)
            signing.verify(made.signer, made.installer, made.unsigned, made.stage,
                           args.timestamp_url)
    made.installer_sha256 = sha256(made.installer)


def release_into_site(args, made, site_dir, build_dir, survey, newest):
    """The new version added to a copy of the site (or a repeat's files
    restored there), the whole site checked there, and then published into
    the site."""
    record = {
        "version": made.version,
        "address": made.address.url,
        "archive_sha256": made.digest,
        "installer_sha256": made.installer_sha256,
        "unsigned_installer_sha256": made.unsigned_sha256,
        "commit": made.sources.commit,
        "uncommitted_changes": made.sources.dirty,
        "toolchain": toolchain.package_versions(build_dir),
        "signer": made.signer.subject if made.signer else None,
        "signer_certificate_sha256": made.signer.fingerprint if made.signer else None,
        "timestamp_url": args.timestamp_url,
        "rebuild": f"git checkout --detach {made.sources.commit} && bash scripts/release.sh "
                   f"--no-check --version {made.version} --output rebuilt "
                   f"{ARCHIVE_NAME} {made.address.url}",
        "verify": f"bash scripts/verify-release.sh {INSTALLER_NAME} {ARCHIVE_NAME}",
    }
    new = made.version not in survey.versions
    made.site_checked = site.checked(survey, made.version, newest)

    def check_staged(staged):
        if args.check:
            # Installed under Wine: the new version and the newest until now;
            # every other version's route is fetched and compared.
            installed = [v for v in (made.version, survey.newest) if v] if new else []
            log = build_dir / "release-check.log"
            with step(f"check: the site under Wine (log: {log})"):
                check.check_site(build_dir, staged, made.address, log, installed)

    made.site_result = site.release(site_dir, survey, made.version,
                                    {ARCHIVE_NAME: made.archive, INSTALLER_NAME: made.installer},
                                    record, check_staged, newest)


def summary(output, made, build_dir, args):
    if args.site:
        folder = output / site.RELEASES / made.version
        print(f"site:       {output} ({made.site_result}; upload it with "
              "scripts/sync-site.sh)")
        print(f"  release:  {folder / site.RECORD}")
    else:
        folder = output
    print(f"package:    {folder / ARCHIVE_NAME}")
    print(f"  SHA-256:  {made.digest}")
    print(f"installer:  {folder / INSTALLER_NAME}")
    print(f"  SHA-256:  {made.installer_sha256}")
    print(f"address:    {made.address.url}")
    print(f"version:    {made.version}")
    if made.sources.commit:
        changes = (" with uncommitted changes (--allow-dirty): a rebuild from that commit will "
                   "differ") if made.sources.dirty else ""
        print(f"sources:    git commit {made.sources.commit}{changes}")
    print(f"toolchain:  {toolchain.toolchain_line(build_dir)}")
    if made.signer:
        stamped = f", time-stamped by {args.timestamp_url}" if args.timestamp_url else ""
        print(f"signed by:  {made.signer.subject}{stamped}; the signature verifies")
        print(f"  certificate SHA-256: {made.signer.fingerprint}")
        print(f"  unsigned build SHA-256: {made.unsigned_sha256} (what a rebuild gives, "
              "signature removed)")
    else:
        print("UNSIGNED:   the installer carries no signature (release with --sign to sign it)")
    if args.check and args.site:
        print(f"checked:    the site served from {made.address.url}: {made.site_checked}")
    elif args.check:
        print(f"checked:    installed under Wine from {made.address.url}, files in place, "
              "application started")
    else:
        print("NOT CHECKED: --no-check: the pair was not installed before release")
    if not args.site:
        print("Publish both together: the installer installs only this package.")


class Sources:
    def __init__(self, commit, dirty):
        self.commit, self.dirty = commit, dirty


def sources_state(args, outside):
    """The commit the sources are at, refusing a tree with changes git has
    not committed (untracked files too; what the release itself reads or
    writes, and ignored files, do not count) unless --allow-dirty."""
    def git(*arguments):
        return subprocess.run(["git", "-C", str(ROOT), *arguments], capture_output=True, text=True)

    head = git("rev-parse", "--verify", "HEAD^{commit}")
    if head.returncode != 0:
        if args.allow_dirty:
            return Sources(None, True)
        raise ReleaseError(f"the sources in {ROOT} are not a git checkout with a commit: a release "
                           "says which commit it was built from (--allow-dirty releases anyway)", 2)
    excluded = []
    for path in outside:
        try:
            excluded.append(f":(exclude){path.absolute().relative_to(ROOT)}")
        except ValueError:
            pass
    changes = git("status", "--porcelain", "--untracked-files=all", "--", ".", *excluded)
    if changes.returncode != 0:
        raise ReleaseError(f"cannot tell whether the sources in {ROOT} have uncommitted changes "
                           f"(git status failed: {changes.stderr.strip()})", 2)
    changed = [line[3:] for line in changes.stdout.splitlines()]
    if changed and not args.allow_dirty:
        shown = ", ".join(changed[:5]) + (", ..." if len(changed) > 5 else "")
        raise ReleaseError(f"the sources have changes that are not committed ({shown}): a release "
                           "is built from a commit, so that anyone can rebuild it; commit them, "
                           "or release with --allow-dirty (the installer then says so)", 2)
    return Sources(head.stdout.strip(), bool(changed))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    debug = "--debug" in argv
    try:
        release(parse(argv))
        return 0
    except ReleaseError as e:
        say(str(e))
        status = e.status
    except KeyboardInterrupt:
        say("interrupted")
        status = 130
    except OSError as e:  # a file the release could not read or write
        if debug:
            traceback.print_exc()
        say(os_error_line(e))
        status = 1
    except Exception as e:  # a fault of the release itself
        if debug:
            traceback.print_exc()
        say(f"unexpected error ({type(e).__name__}: {e}); --debug shows where it came from")
        status = 1
    say(journal.outcome())
    return status

