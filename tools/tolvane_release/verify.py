"""usage: verify-release.sh [--build-dir DIR] [--record FILE] INSTALLER [ARCHIVE]

Checks that a published installer is what these sources make, and says who
signed it. Reads the installer's Authenticode signature (the signer's
subject and certificate SHA-256, whether the signature holds, whether its
chain reaches a root this machine knows, the time stamp) and compares the
signer and the installer's SHA-256 with the release record (release.json
beside the installer, or --record FILE). Then reads the version, address,
archive digest and commit the installer names in its version resource,
rebuilds that commit with those settings in a worktree of its own, removes
the signature from a copy of the installer, and compares the two byte for
byte. Needs no Wine, and root only to install missing Debian packages.

Exit status, said on the last line:
  0  identical: the rebuild is the installer, signed by the recorded signer
     (or, without a record, by the signer shown, which could not be compared);
  1  NOT identical: another signer or digest than the record's, a signature
     that does not hold, settings or an archive other than the record's or
     the installer's, or bytes the rebuild does not have;
  2  cannot be verified: not a program file, no version resource, a damaged
     record or signature, a commit this repository lacks, uncommitted
     sources, another toolchain than the record's, a missing tool."""
import argparse
import hashlib
import importlib.util
import json
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

from tolvane_release import errors, pe, signature, signing, toolchain
from tolvane_release.errors import ReleaseError, UsageParser, os_error_line, step
from tolvane_release.files import sha256
from tolvane_release.signature import described, described_in

ROOT = Path(__file__).resolve().parents[2]
RECORD = "release.json"
MAX_RECORD_SIZE = 1 << 20
RECORD_TEXTS = ("version", "address", "archive_sha256", "installer_sha256", "commit", "signer",
                "signer_certificate_sha256", "timestamp_url", "source")
# Seconds from the verifier's start (main's) to the end of everything it does
# with the installer before the rebuild (reading it and its signature,
# osslsigncode and openssl on it). Python's start, and freeing what a hostile
# signature made, add up to a second: the whole run ends within 15 s.
EXAMINATION_LIMIT = 13


class Differs(Exception):
    """The installer is not what it says: exit status 1. `details` are
    lines shown above the verdict."""

    def __init__(self, message, details=()):
        super().__init__(message)
        self.details = list(details)


def cannot(message):
    return ReleaseError(message, 2)


def show(label, text):
    print(f"{label + ':':<12}{text}", flush=True)


def read_installer(installer):
    try:
        if not installer.is_file():
            raise cannot(f"{installer} is not a file")
        if installer.stat().st_size > pe.MAX_SIZE:
            raise cannot(f"{installer} is larger than any installer ({pe.MAX_SIZE >> 20} MiB)")
        return installer.read_bytes()
    except OSError as e:
        raise cannot(os_error_line(e))


def read_record(path):
    """The release record at `path`, its fields checked for what this reads."""
    try:
        if path.stat().st_size > MAX_RECORD_SIZE:
            raise cannot(f"the release record {path} is larger than any record")
        record = json.loads(path.read_text(encoding="utf-8"))
    except OSError as e:
        raise cannot(f"cannot read the release record: {os_error_line(e)}")
    except (ValueError, RecursionError) as e:  # UnicodeDecodeError is a ValueError
        raise cannot(f"the release record {path} is damaged: {e}")
    if not isinstance(record, dict):
        raise cannot(f"the release record {path} is damaged: not a JSON object")
    for key in RECORD_TEXTS:
        if not isinstance(record.get(key), (str, type(None))):
            raise cannot(f"the release record {path} is damaged: its '{key}' is not a text")
    tools = record.get("toolchain", {})
    if not isinstance(tools, dict) or not all(isinstance(v, str) for v in tools.values()):
        raise cannot(f"the release record {path} is damaged: its 'toolchain' is not a list of "
                     "package versions")
    return record


def read_program(data, installer):
    """The program and its signature (None when unsigned), read within the
    bounds of pe.read_program: one time limit for both."""
    try:
        with pe.time_limit():
            program = pe.read_program(data)
            signed = signature.read_signature(program.signature) if program.signed() else None
    except pe.NotAProgram as e:
        raise cannot(f"{installer} is not a program file that can be read: {e}")
    return program, signed


def report_signature(signed, installer, data, work):
    """Prints who signed the installer and what holds; NOT identical where
    the signature does not hold."""
    if signed is None:
        show("signed by", "nobody: the installer carries no Authenticode signature")
        return
    show("signed by", signed.subject)
    print(f"  certificate SHA-256: {signed.fingerprint}")
    copy = Path(work) / "installer.exe"
    copy.write_bytes(data)
    integrity = signature.check_integrity(copy, signed, work)
    if integrity.holds is False:
        raise Differs(f"the signature of {installer} does not hold: {integrity.reason} "
                      f"({described(signed)})")
    if integrity.holds is None:
        raise cannot(f"the signature of {installer} cannot be checked here: {integrity.reason}")
    print(f"  signature:  holds: {integrity.reason} (osslsigncode)")
    trust = signature.check_trust(copy)
    print(f"  chain:      {trust.reason} (reported, not required: the record's signer decides)")
    if signed.timestamp:
        print(f"  time stamp: {signed.timestamp:%Y-%m-%d %H:%M:%S} UTC by {signed.timestamp_by}")
    else:
        print("  time stamp: none: the signature is valid only as long as the certificate")


def compare_signer(signed, digest, record, record_path):
    """The installer against its record: the same signer (by certificate
    fingerprint), and the same SHA-256. Returns what the verdict says of
    the signer."""
    if record is None:
        print(f"  record:     none: the signer could not be compared (no {RECORD} beside the "
              "installer; --record FILE names one)")
        return f"{described(signed)}; the signer could not be compared (no release record)"
    both = f"the installer: {described(signed)}; {record_path}: {described_in(record)}"
    recorded_signed = described_in(record) != "unsigned"
    if recorded_signed and signed is None:
        raise Differs(f"the record says the installer was signed, and it carries no signature "
                      f"({both})")
    if signed is not None and not recorded_signed:
        raise Differs(f"the record says the installer was unsigned, and it is signed ({both})")
    if signed is not None:
        fingerprint = record.get("signer_certificate_sha256")
        if fingerprint and fingerprint.lower() != signed.fingerprint:
            raise Differs(f"the installer's signer is not the one its record names ({both})")
        if not fingerprint and record.get("signer") != signed.subject:
            raise Differs(f"the installer's signer is not the one its record names ({both})")
    recorded = record.get("installer_sha256")
    if recorded and recorded.lower() != digest:
        raise Differs(f"the installer's SHA-256 {digest} is not the {recorded} its record names "
                      f"({both})")
    if signed is not None and not record.get("signer_certificate_sha256"):
        print(f"  record:     names the same subject, but no certificate fingerprint "
              f"({record_path} is older): the certificate could not be compared")
        return f"{described(signed)}; the subject its record names (no fingerprint recorded)"
    print(f"  record:     the installer and its signer are the ones {record_path} names")
    if signed is None:
        return "unsigned, as its record says"
    return f"{described(signed)}, the signer its record names"


def settings_of(program, installer):
    strings = program.strings
    if not strings:
        raise cannot(f"{installer} has no version resource naming its settings: it was not made "
                     "by the release")
    named = {"version": strings.get("FileVersion", ""), "address": strings.get("DownloadURL", ""),
             "archive_sha256": strings.get("ArchiveSHA256", ""),
             "commit": strings.get("SourceCommit", ""), "tree": strings.get("SourceTree", "")}
    if not named["commit"] or not named["address"]:
        raise cannot(f"{installer} does not name the commit it was built from (it was not made by "
                     "the release, or by one from before installers named their sources)")
    return named


def compare_with_record(named, record, record_path):
    differences = [f"{key}: the installer says {named[key]}, {record_path} says {record.get(key)}"
                   for key in ("version", "address", "archive_sha256", "commit")
                   if record.get(key) != named[key]]
    if differences:
        raise Differs("the installer's settings differ from its release record ("
                      f"{', '.join(d.split(':', 1)[0] for d in differences)})",
                      [errors.indented("\n".join(differences))])


def compare_toolchain(record, record_path):
    local = toolchain.package_versions()
    wanted = record.get("toolchain", {})
    differences = [f"{name}: {wanted[name]} built it, {local.get(name, 'none')} is here"
                   for name in sorted(wanted) if local.get(name) != wanted[name]]
    if differences:
        raise cannot(f"the toolchain here is not the one that built it ({record_path}), and a "
                     "rebuild would differ for that alone:\n" +
                     errors.indented("\n".join(differences)))


def git(*args, cwd=ROOT, check=True):
    done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise cannot(f"git {' '.join(args)}: {done.stderr.strip()}")
    return done


def check_commit(commit, record):
    if git("cat-file", "-e", f"{commit}^{{commit}}", check=False).returncode != 0:
        where = record.get("source") if record else None
        fetch = f"git fetch {where} {commit}" if where else "fetch it"
        raise cannot(f"the commit {commit} is not in the repository {ROOT}: {fetch}, or verify "
                     "in a clone that has it")


def worktree_at(commit, folder):
    """The sources of `commit` in `folder`, a worktree kept between runs so
    that a rebuild builds only what changed."""
    git("worktree", "prune")
    if (folder / ".git").exists():
        git("checkout", "-q", "--detach", "--force", commit, cwd=folder)
        git("clean", "-q", "-d", "-f", "-x", "-e", "/build/", cwd=folder)
    else:
        folder.parent.mkdir(parents=True, exist_ok=True)
        git("worktree", "add", "-q", "--detach", "--force", str(folder), commit)
    return folder


def unsigned_copy(data, program, work):
    if not program.signed():
        return data
    signed, unsigned = work / "signed.exe", work / "unsigned.exe"
    signed.write_bytes(data)
    if complaint := signing.remove_signature(signed, unsigned):
        raise cannot(f"the installer's signature cannot be removed: {complaint}")
    return unsigned.read_bytes()


def examine(installer, data, record, record_path, work):
    """Reads the installer, says who signed it and whether that holds,
    compares it with its record: (program, signature, settings, what the
    verdict says of the signer, the installer without its signature)."""
    digest = hashlib.sha256(data).hexdigest()
    program, signed = read_program(data, installer)
    show("installer", str(installer))
    print(f"  SHA-256:  {digest}")
    named = settings_of(program, installer)
    if record is not None:
        compare_versions(named, record, record_path)
    report_signature(signed, installer, data, work)
    signer_verdict = compare_signer(signed, digest, record, record_path)
    for label, key in (("version", "version"), ("address", "address"), ("commit", "commit")):
        show(label, named[key])
    print(f"archive:    SHA-256 {named['archive_sha256']}")
    if record is not None:
        compare_with_record(named, record, record_path)
    return program, signed, named, signer_verdict, unsigned_copy(data, program, work)


def compare_versions(named, record, record_path):
    """Another version's record is said first, not as a difference of
    digests that sounds like tampering."""
    if record.get("version") != named["version"]:
        own = f"download/releases/{named['version']}/{RECORD}"
        raise Differs(f"the versions differ: the installer is version {named['version']}, and "
                      f"{record_path} is the record of version {record.get('version')}; verify "
                      f"it against its own version's record ({own} on the site, or --record "
                      "FILE)")


def verify(args, started):
    """The verdict line, or Differs, or a ReleaseError (cannot verify).
    `started`: time.monotonic() at the verifier's start."""
    installer = Path(args.installer)
    build_dir = Path(args.build_dir).absolute()
    if build_dir.exists() and not build_dir.is_dir():
        raise cannot(f"the build folder {build_dir} is not a folder (--build-dir)")
    record_path = Path(args.record) if args.record else installer.parent / RECORD
    record = read_record(record_path) if args.record or record_path.exists() else None
    data = read_installer(installer)
    # Everything done with the stranger's file, the tools run on it included,
    # within one limit; the rebuild of these sources comes after.
    left = max(EXAMINATION_LIMIT - (time.monotonic() - started), 0.1)
    with tempfile.TemporaryDirectory() as work, pe.time_limit(left, EXAMINATION_LIMIT):
        try:
            program, signed, named, signer_verdict, published = examine(
                installer, data, record, record_path, Path(work))
        except pe.NotAProgram as e:
            raise cannot(f"{installer} cannot be checked: {e}")
    if args.archive is not None:
        got = sha256(Path(args.archive))
        if got != named["archive_sha256"]:
            raise Differs(f"the archive {args.archive} (SHA-256 {got}) is not the one the "
                          f"installer was built for (SHA-256 {named['archive_sha256']})")
    if named["tree"] != "clean":
        raise cannot(f"the installer was built from commit {named['commit']} with uncommitted "
                     "changes: no commit rebuilds it")
    check_commit(named["commit"], record)
    with step("setup: the build"):
        toolchain.ensure_packages("build")
    if record is not None:
        compare_toolchain(record, record_path)
    sources = worktree_at(named["commit"], build_dir / "source")
    settings = {"TOLVANE_DOWNLOAD_URL": named["address"],
                "TOLVANE_ARCHIVE_SHA256": named["archive_sha256"], "TOLVANE_ARCHIVE": "",
                "TOLVANE_VERSION": named["version"], "TOLVANE_SOURCE_COMMIT": named["commit"],
                "TOLVANE_SOURCE_DIRTY": "OFF"}
    with step(f"build: commit {named['commit'][:12]}"):
        rebuilt = toolchain.build_installer(build_dir / "build", settings, ["tolvane_setup"],
                                            source=sources).read_bytes()
    offset = pe.first_difference(published, rebuilt)
    if offset is not None:
        raise Differs(f"{installer} differs from the rebuild of commit {named['commit']}: first at "
                      f"byte {offset}, in {program.region_of(offset)} (sizes {len(published)} "
                      f"and {len(rebuilt)})")
    return f"identical: {installer} is what commit {named['commit']} builds; {signer_verdict}"


def parse(argv):
    parser = UsageParser(prog="verify-release.sh", description=__doc__.split("\n\n", 1)[1],
                         formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("installer", metavar="INSTALLER")
    parser.add_argument("archive", metavar="ARCHIVE", nargs="?")
    parser.add_argument("--build-dir", metavar="DIR", default=str(ROOT / "build" / "verify"),
                        help="the worktree and build, kept so that later runs build only what "
                             "changed (default build/verify)")
    parser.add_argument("--record", metavar="FILE",
                        help=f"the site's release record of the installer (default: {RECORD} "
                             "beside the installer, when there is one)")
    parser.add_argument("--debug", action="store_true",
                        help="show where an unexpected error came from")
    return parser.parse_intermixed_args(argv)


def reading_tools_present():
    """The parsers of program files and signatures, osslsigncode and openssl
    (setup.sh's group "sign"), looked for without setup.sh's slower look."""
    found = all(importlib.util.find_spec(name) for name in ("pefile", "asn1crypto"))
    return found and all(shutil.which(tool) for tool in ("osslsigncode", "openssl"))


def closing(verdict, message):
    """The message's first line as the one closing line, what follows it
    above."""
    lines = str(message).splitlines() or [""]
    for line in lines[1:]:
        print(line, file=sys.stderr)
    print(f"verify-release: {verdict}: {lines[0].rstrip(':')}", file=sys.stderr)


def main(argv=None):
    started = time.monotonic()
    argv = sys.argv[1:] if argv is None else argv
    errors.PROGRAM = "verify-release"
    try:
        args = parse(argv)
        if not reading_tools_present():
            toolchain.ensure_packages("sign")
        print(verify(args, started))
        return 0
    except Differs as e:
        sys.stdout.flush()
        for line in e.details:
            print(line, file=sys.stderr)
        closing("NOT identical", e)
        return 1
    except ReleaseError as e:
        sys.stdout.flush()
        closing("cannot verify", e)
        return 2
    except OSError as e:
        sys.stdout.flush()
        closing("cannot verify", os_error_line(e))
        return 2
    except KeyboardInterrupt:
        closing("cannot verify", "interrupted")
        return 130
    except Exception as e:  # a fault of the verifier itself: still one line, and status 2
        if "--debug" in argv:
            traceback.print_exc()
        closing("cannot verify", f"unexpected error ({type(e).__name__}: {e}); --debug shows "
                "where it came from")
        return 2


if __name__ == "__main__":
    sys.exit(main())
