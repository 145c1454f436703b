"""The command line of the release and the order of its steps: every input
checked first, then the packages, the package checker, the build, the
signature, the check under Wine, and publishing last."""
import argparse
import os
import re
import shlex
import shutil
import sys
import tempfile
import traceback
from pathlib import Path

from tolvane_release import check, journal, package, pe, publish, sign_routes, site, site_check
from tolvane_release import sources as source_tree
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
Everything that can be checked (the address; the signer: a .pfx and its
password, a token's key, certificate and PIN, a signing command's program, a
file signed elsewhere; the package by the installer's own rules, its program
a Windows x86-64 one; the sources' commit, with no secret left in the tree;
the output folder, root and namespaces for the check) is checked before
anything is built. docs/releasing.md tells more.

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
    sign_routes.add_options(parser)
    parser.add_argument("--timestamp-url", metavar="URL",
                        help="an RFC 3161 time-stamp server, so that the signature outlives the "
                             "certificate")
    parser.add_argument("--timestamp-timeout", metavar="SECONDS",
                        help="seconds per attempt at the time-stamp server, 2 attempts (default "
                             f"{DEFAULT_TIMESTAMP_TIMEOUT}, or TOLVANE_TIMESTAMP_TIMEOUT)")
    parser.add_argument("--allow-unsigned", action="store_true",
                        help="release unsigned into a site whose newest installer is signed")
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
    args.route = sign_routes.route_of(args)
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
    return sign_routes.positive_seconds(where, text)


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
    route = args.route
    # What the release reads or writes is no change to the sources; a
    # secret it reads still is one, and is named as such.
    read = [Path(args.signed_installer)] if args.signed_installer else []
    sources = source_tree.state(ROOT, args.allow_dirty,
                                [output, build_dir, Path(args.source), *read],
                                route.secret_files() if route else [])
    # "sign" reads program files and signatures too: the site's newest installer.
    groups = ["checker"] + (["sign"] if route or args.site else [])
    with step("setup: Debian packages"):
        toolchain.ensure_packages(*groups)
    if args.version is not None:
        toolchain.check_version(args.version)
    if route:
        route.check()

    with journal.locked(output, build_dir):
        release_locked(args, address, output, build_dir, sources, route)


def release_locked(args, address, output, build_dir, sources, route):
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
            check_site_signer(output, args, route)
    build_dir.mkdir(parents=True, exist_ok=True)
    checker = package.build_checker(build_dir)
    package.check_address(checker, address)
    signer = route.signer if route else None  # None too where only the signature will tell
    with tempfile.TemporaryDirectory(prefix="stage-", dir=build_dir) as stage:
        made = Made(stage=Path(stage), sources=sources, route=route, signer=signer,
                    address=address)
        made.archive = made.stage / ARCHIVE_NAME
        package.prepare(args.source, made.archive)
        totals = package.check(checker, made.archive, args.source)
        say(f"package: {totals}, by the installer's rules")
        made.digest = sha256(made.archive)
        earlier = None
        if args.site:
            earlier = site.check_version(survey, address.url, args.version, made.digest)
            if earlier is not None and (signer or not route):
                refuse_another_signer(earlier, signer, args.version, output)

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
        if earlier:  # the signer known only now, from the signature itself
            refuse_another_signer(earlier, made.signer, args.version, output)
        if args.site:
            release_into_site(args, made, output, build_dir, survey, newest)
        else:
            if args.check:
                log = check.new_log(build_dir, made.version)
                with step(f"check: installing the pair under Wine (log: {log})"):
                    check.install_once(build_dir, made.archive, made.installer, address, log)
            publish.publish(output, {ARCHIVE_NAME: made.archive, INSTALLER_NAME: made.installer})
        summary(output, made, build_dir, args)


def check_site_signer(site_dir, args, route):
    """Before anything is built: an unsigned release does not follow a signed
    one as the site's newest, unless --allow-unsigned says it should."""
    newest = site_dir / site.NEWEST / INSTALLER_NAME
    if route or args.allow_unsigned or not newest.is_file():
        return
    try:
        signed = pe.read_program(newest.read_bytes()).signed()
    except pe.NotAProgram as e:
        raise ReleaseError(f"the site's newest installer {newest} cannot be read ({e}): is this "
                           "a download site made by the release?")
    if signed:
        raise ReleaseError(f"the site {site_dir} has a signed installer as its newest, and this "
                           "release is not signed (no --sign or other way of signing): everyone "
                           "would then download an "
                           "unsigned installer; sign it, or release with --allow-unsigned", 2)


def refuse_another_signer(record, signer, version, site_dir):
    """A version already released is released again only by its signer."""
    if not same_signer(record, signer):
        raise ReleaseError(f"version {version} is already in the site {site_dir}, "
                           f"{described_in(record)}; this release is {described(signer)}: a "
                           "released version never changes; release this one as a new version")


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
    """The installer signed by the release's route and checked as every
    signature is; made.signer is then the signature's signer."""
    made.installer = made.stage / INSTALLER_NAME
    if not made.route:
        shutil.copyfile(made.unsigned, made.installer)
    else:
        stamped = f", time-stamp {args.timestamp_url}" if args.timestamp_url else ""
        with step(f"signing ({made.route.describe()}{stamped})"):
            made.signer = sign_routes.sign_and_check(made.route, made.unsigned, made.installer,
                                                     made.stage, DESCRIPTION,
                                                     args.timestamp_timeout)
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
        "source": made.sources.remote_url,
        "uncommitted_changes": made.sources.dirty,
        "toolchain": toolchain.package_versions(build_dir),
        "signer": made.signer.subject if made.signer else None,
        "signer_certificate_sha256": made.signer.fingerprint if made.signer else None,
        "timestamp_url": args.timestamp_url,
        "signing": made.route.kind if made.route else None,
        "rebuild": clone_command(made.sources) +
                   f"git checkout --detach {made.sources.commit} && bash scripts/release.sh "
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
            log = check.new_log(build_dir, made.version)
            with step(f"check: the site under Wine (log: {log})"):
                check.check_site(build_dir, staged, made.address, log, installed)

    made.site_result = site.release(site_dir, survey, made.version,
                                    {ARCHIVE_NAME: made.archive, INSTALLER_NAME: made.installer},
                                    record, check_staged, newest)


def clone_command(sources):
    """How a stranger gets the sources, before the rebuild command."""
    if not sources.remote_url:
        return ""
    return f"git clone {shlex.quote(sources.remote_url)} tolvane && cd tolvane && "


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
        if made.sources.remote_url:
            print(f"  fetch:    {made.sources.remote_url}")
    print(f"toolchain:  {toolchain.toolchain_line(build_dir)}")
    if made.signer:
        stamped = f", time-stamped by {args.timestamp_url}" if args.timestamp_url else ""
        print(f"signed by:  {made.signer.subject}{stamped}; the signature verifies")
        print(f"  signed {made.route.describe()}")
        print(f"  certificate SHA-256: {made.signer.fingerprint}")
        print(f"  unsigned build SHA-256: {made.unsigned_sha256} (what a rebuild gives, "
              "signature removed)")
    else:
        print("UNSIGNED:   the installer carries no signature (release with --sign-pkcs11-module, "
              "--sign-command, --signed-installer or --sign to sign it)")
    if args.check and args.site:
        print(f"checked:    the site served from {made.address.url}: {made.site_checked}")
    elif args.check:
        print(f"checked:    installed under Wine from {made.address.url}, files in place, "
              "application started")
    else:
        print("NOT CHECKED: --no-check: the pair was not installed before release")
    if not args.site:
        print("Publish both together: the installer installs only this package.")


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

