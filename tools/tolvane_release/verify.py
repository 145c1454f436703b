"""usage: verify-release.sh [--build-dir DIR] INSTALLER [ARCHIVE]

Checks that a published installer is what these sources make: reads the
version, address, archive digest and commit the installer names in its
version resource, rebuilds that commit with those settings in a worktree of
its own, removes the signature from a copy of the installer, and compares the
two byte for byte. Prints "identical" and exits 0, or says what differs and
exits 1: the settings against a release.json beside the installer, the
archive's digest (ARCHIVE given), the toolchain against that release.json, a
commit this repository lacks, or else the first part of the file that
differs. Needs no Wine and no root beyond what the build needs."""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

from tolvane_release import pe, signing, toolchain
from tolvane_release import errors
from tolvane_release.errors import ReleaseError, UsageParser, indented, step
from tolvane_release.files import sha256

ROOT = Path(__file__).resolve().parents[2]


class Differs(Exception):
    """The installer is not what it says: exit status 1."""


def settings_of(installer_bytes, installer):
    try:
        strings = pe.version_strings(installer_bytes)
    except pe.NotAProgram as e:
        raise Differs(f"{installer} is not an installer whose settings can be read: {e}")
    named = {"version": strings.get("FileVersion", ""), "address": strings.get("DownloadURL", ""),
             "archive_sha256": strings.get("ArchiveSHA256", ""),
             "commit": strings.get("SourceCommit", ""), "tree": strings.get("SourceTree", "")}
    if not named["commit"] or not named["address"]:
        raise Differs(f"{installer} does not name the commit it was built from (it was not made by "
                      "the release, or by one from before installers named their sources)")
    return named


def compare_with_record(named, record_path):
    record = json.loads(record_path.read_text())
    differences = [f"{key}: the installer says {named[key]}, {record_path} says {record.get(key)}"
                   for key in ("version", "address", "archive_sha256", "commit")
                   if record.get(key) != named[key]]
    if differences:
        raise Differs("the installer's settings differ from its release record:\n" +
                      indented("\n".join(differences)))
    return record


def compare_toolchain(record, record_path):
    local = toolchain.package_versions()
    wanted = record.get("toolchain", {})
    differences = [f"{name}: {wanted[name]} built it, {local.get(name, 'none')} is here"
                   for name in sorted(wanted) if local.get(name) != wanted[name]]
    if differences:
        raise Differs(f"the toolchain here is not the one that built it ({record_path}): a "
                      "rebuild would differ for that alone:\n" +
                      indented("\n".join(differences)))


def worktree_at(commit, folder):
    """The sources of `commit` in `folder`, a worktree kept between runs so
    that a rebuild builds only what changed."""
    def git(*args, cwd=ROOT, check=True):
        done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True)
        if check and done.returncode != 0:
            raise ReleaseError(f"git {' '.join(args)}: {done.stderr.strip()}")
        return done

    if git("cat-file", "-e", f"{commit}^{{commit}}", check=False).returncode != 0:
        raise Differs(f"the commit {commit} is not in the repository {ROOT}: fetch it, or verify "
                      "in a clone that has it")
    git("worktree", "prune")
    if (folder / ".git").exists():
        git("checkout", "-q", "--detach", "--force", commit, cwd=folder)
        git("clean", "-q", "-d", "-f", "-x", "-e", "/build/", cwd=folder)
    else:
        folder.parent.mkdir(parents=True, exist_ok=True)
        git("worktree", "add", "-q", "--detach", "--force", str(folder), commit)
    return folder


def unsigned_copy(installer_bytes, work):
    if not pe.read_program(installer_bytes).signed():
        return installer_bytes
    toolchain.ensure_packages("sign")
    signed, unsigned = work / "signed.exe", work / "unsigned.exe"
    signed.write_bytes(installer_bytes)
    if complaint := signing.remove_signature(signed, unsigned):
        raise Differs(f"the installer's signature cannot be removed: {complaint}")
    return unsigned.read_bytes()


def verify(installer, archive, build_dir):
    installer = Path(installer)
    try:
        data = installer.read_bytes()
    except OSError as e:
        raise ReleaseError(f"cannot read {installer}: {e.strerror}", 2)
    named = settings_of(data, installer)
    record_path = installer.parent / "release.json"
    record = compare_with_record(named, record_path) if record_path.exists() else None
    if archive is not None:
        got = sha256(Path(archive))
        if got != named["archive_sha256"]:
            raise Differs(f"the archive {archive} (SHA-256 {got}) is not the one the installer was "
                          f"built for (SHA-256 {named['archive_sha256']})")
    if named["tree"] != "clean":
        raise Differs(f"the installer was built from commit {named['commit']} with uncommitted "
                      "changes: no commit rebuilds it")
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
    with tempfile.TemporaryDirectory() as work:
        published = unsigned_copy(data, Path(work))
    offset = pe.first_difference(published, rebuilt)
    if offset is not None:
        where = pe.read_program(published).region_of(offset)
        raise Differs(f"{installer} differs from the rebuild of commit {named['commit']}: first at "
                      f"byte {offset}, in {where} (sizes {len(published)} and {len(rebuilt)})")
    print(f"identical: {installer} is what commit {named['commit']} builds")
    print(f"  version:  {named['version']}")
    print(f"  address:  {named['address']}")
    print(f"  archive:  SHA-256 {named['archive_sha256']}")


def main(argv=None):
    parser = UsageParser(prog="verify-release.sh", description=__doc__.split("\n\n", 1)[1],
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("installer", metavar="INSTALLER")
    parser.add_argument("archive", metavar="ARCHIVE", nargs="?")
    parser.add_argument("--build-dir", metavar="DIR", default=str(ROOT / "build" / "verify"),
                        help="the worktree and build, kept so that later runs build only what "
                             "changed (default build/verify)")
    errors.PROGRAM = "verify-release"
    try:
        args = parser.parse_intermixed_args(sys.argv[1:] if argv is None else argv)
        verify(args.installer, args.archive, Path(args.build_dir).absolute())
        return 0
    except Differs as e:
        print(f"verify-release: NOT identical: {e}", file=sys.stderr)
        return 1
    except ReleaseError as e:
        print(f"verify-release: {e}", file=sys.stderr)
        return e.status


if __name__ == "__main__":
    sys.exit(main())
