"""The command line of the release and the order of its steps: every input
checked first, then the packages, the package checker, the build, the
signature, the check under Wine, and publishing last."""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import traceback
from pathlib import Path

from tolvane_release import check, package, publish, signing, toolchain
from tolvane_release.address import ARCHIVE_NAME, INSTALLER_NAME, check_address
from tolvane_release.errors import ReleaseError, say, step

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_VERSION = "0.1.0-alpha"
VERSION = re.compile(r"[0-9A-Za-z][0-9A-Za-z.+-]{0,63}")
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


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        raise ReleaseError(message, 2)


def parse(argv):
    parser = Parser(prog="release.sh", description=USAGE_TEXT,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", metavar="SOURCE", help="the application folder, or a package .zip")
    parser.add_argument("url", metavar="URL", help="the https address the package is served from")
    parser.add_argument("--output", metavar="DIR", default=str(ROOT / "build" / "release"),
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
    parser.add_argument("--timestamp-timeout", metavar="SECONDS", type=float,
                        default=float(os.environ.get("TOLVANE_TIMESTAMP_TIMEOUT", 60)),
                        help="seconds per attempt at the time-stamp server, 2 attempts (default "
                             "60, or TOLVANE_TIMESTAMP_TIMEOUT)")
    parser.add_argument("--no-check", dest="check", action="store_false",
                        help="do not install the pair under Wine before publishing it")
    return parser.parse_intermixed_args(argv)


def check_options(args):
    if args.version is not None and not VERSION.fullmatch(args.version):
        raise ReleaseError(f"the version '{args.version}' must be 1 to 64 letters, digits, '.', '+' "
                           "and '-', starting with a letter or digit", 2)
    if args.sign and not args.sign_password_file:
        raise ReleaseError("--sign needs --sign-password-file FILE (the password is read from a "
                           "file only)", 2)
    if not args.sign and (args.sign_password_file or args.timestamp_url):
        raise ReleaseError("--sign-password-file and --timestamp-url go with --sign CERT.pfx", 2)
    if args.timestamp_url and not re.fullmatch(r"https?://[^\s]+", args.timestamp_url):
        raise ReleaseError(f"the time-stamp server's address must be http or https: "
                           f"{args.timestamp_url}", 2)
    if not args.timestamp_timeout > 0:
        raise ReleaseError("--timestamp-timeout must be a positive number of seconds", 2)


def release(args):
    address = check_address(args.url)
    check_options(args)
    if args.check:
        check.check_environment()
    if not Path(args.source).exists():
        raise ReleaseError(f"{args.source} is neither a folder nor a file", 2)
    output = Path(args.output).absolute()
    publish.check_output(output, [ARCHIVE_NAME, INSTALLER_NAME])
    groups = ["checker"] + (["sign"] if args.sign else [])
    with step("setup: Debian packages"):
        toolchain.ensure_packages(*groups)
    signer = None
    if args.sign:
        signer = signing.check_signer(args.sign, args.sign_password_file, args.timestamp_url)

    build_dir = Path(args.build_dir).absolute()
    build_dir.mkdir(parents=True, exist_ok=True)
    checker = package.build_checker(build_dir)
    with tempfile.TemporaryDirectory(prefix="stage-", dir=build_dir) as stage:
        stage = Path(stage)
        archive = stage / ARCHIVE_NAME
        package.prepare(args.source, archive)
        totals = package.check(checker, archive, args.source)
        say(f"package: {totals}, by the installer's rules")
        digest = sha256(archive)

        with step("setup: the build" + (" and the check" if args.check else "")):
            toolchain.ensure_packages("build", *(["check"] if args.check else []))
        settings = {"TOLVANE_DOWNLOAD_URL": address.url, "TOLVANE_ARCHIVE_SHA256": digest,
                    "TOLVANE_ARCHIVE": "", "TOLVANE_VERSION": args.version}
        targets = ["tolvane_setup"]
        if args.check:  # what the check runs
            targets += ["tolvane_envrun", "tolvane_powershell_stub", "tolvane_shortcut_tool"]
        with step("build: the installer"):
            built = toolchain.build_installer(build_dir, settings, targets)
        unsigned = stage / "unsigned.exe"
        unsigned.write_bytes(built.read_bytes())
        if digest.encode() not in unsigned.read_bytes():
            raise ReleaseError(f"{built} does not carry the digest {digest}")

        installer = stage / INSTALLER_NAME
        if signer:
            with step("signing" + (f" (time-stamp {args.timestamp_url})" if args.timestamp_url
                                   else "")):
                signing.sign(signer, unsigned, installer, DESCRIPTION, args.timestamp_url,
                             args.timestamp_timeout)
                signing.verify(signer, installer, unsigned, stage, args.timestamp_url)
        else:
            installer.write_bytes(unsigned.read_bytes())

        if args.check:
            log = build_dir / "release-check.log"
            with step(f"check: installing the pair under Wine (log: {log})"):
                check.install_once(build_dir, archive, installer, address, log)

        publish.publish(output, {ARCHIVE_NAME: archive, INSTALLER_NAME: installer})
        summary(output, address, digest, installer, unsigned, build_dir, signer, args)


def summary(output, address, digest, installer, unsigned, build_dir, signer, args):
    print(f"package:    {output / ARCHIVE_NAME}")
    print(f"  SHA-256:  {digest}")
    print(f"installer:  {output / INSTALLER_NAME}")
    print(f"  SHA-256:  {sha256(installer)}")
    print(f"address:    {address.url}")
    print(f"version:    {toolchain.cmake_setting(build_dir, 'TOLVANE_VERSION')}")
    commit = git_commit()
    if commit:
        print(f"sources:    git commit {commit}")
    print(f"toolchain:  {toolchain.toolchain_line()}")
    if signer:
        stamped = f", time-stamped by {args.timestamp_url}" if args.timestamp_url else ""
        print(f"signed by:  {signer.subject}{stamped}; the signature verifies")
        print(f"  unsigned build SHA-256: {sha256(unsigned)} (what a rebuild gives, signature "
              "removed)")
    else:
        print("UNSIGNED:   the installer carries no signature (release with --sign to sign it)")
    if args.check:
        print(f"checked:    installed under Wine from {address.url}, files in place, application "
              "started")
    else:
        print("NOT CHECKED: --no-check: the pair was not installed before release")
    print("Publish both together: the installer installs only this package.")


def git_commit():
    done = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return None
    commit = done.stdout.strip()
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                            "--untracked-files=no"], capture_output=True, text=True).stdout
    if dirty.strip():
        commit += " with uncommitted changes: a rebuild from that commit will differ"
    return commit


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def main(argv=None):
    try:
        release(parse(sys.argv[1:] if argv is None else argv))
        return 0
    except ReleaseError as e:
        say(str(e))
        say("nothing published")
        return e.status
    except KeyboardInterrupt:
        say("interrupted")
        say("nothing published")
        return 130
    except Exception:  # a fault of the release itself: shown whole, and still said
        traceback.print_exc()
        say("nothing published")
        return 1
