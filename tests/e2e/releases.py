"""Running the maker's release (scripts/release.sh) from the tests.

The release runs from a copy of these sources at a path with a blank and a
Chinese character in it, as a maker's checkout may be, and as a git
repository of its own whose one commit is the sources as they are now (the
release reads the commit it builds). The copy, and its build folder inside
it, are kept between runs: a release builds only what changed."""
import functools
import os
import shutil
import subprocess
import zipfile

from project import BUILD, FIXTURES, SOURCE

CHECKOUT = BUILD / "release checkout 岚舟"
RELEASE = CHECKOUT / "scripts" / "release.sh"
RELEASE_BUILD = CHECKOUT / "build" / "release-build"
VERIFY_BUILD = BUILD / "verify-test-build"  # kept too: a verification rebuilds little


def git(*args, cwd=CHECKOUT):
    return subprocess.run(["git", "-c", "user.name=Tolvane Tests", "-c",
                           "user.email=tests@tolvane.test", *args], cwd=cwd, check=True,
                          capture_output=True, text=True).stdout


@functools.cache
def checkout():
    """The copy of the sources: the files git would commit here (tracked, or
    new and not ignored), copied where they changed (times kept, so that the
    build sees only real changes), then committed."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=SOURCE, check=True, capture_output=True).stdout
    wanted = {name for name in os.fsdecode(listed).split("\0") if (SOURCE / name).is_file()}
    for name in wanted:
        source, copy = SOURCE / name, CHECKOUT / name
        if copy.is_file():
            a, b = source.stat(), copy.stat()
            if (a.st_size, a.st_mtime_ns) == (b.st_size, b.st_mtime_ns):
                continue
        copy.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, copy)
    for copy in list(CHECKOUT.rglob("*")):
        relative = copy.relative_to(CHECKOUT)
        if relative.parts[0] in (".git", "build") or not copy.is_file():
            continue
        if str(relative) not in wanted:
            copy.unlink()
    if not (CHECKOUT / ".git").exists():
        git("init", "-q")
    git("add", "-A")
    if git("status", "--porcelain").strip():
        git("commit", "-q", "-m", "the sources under test")
    return CHECKOUT


def run_release(source, url, output, *options, build_dir=RELEASE_BUILD, script=None, env=None,
                after=()):
    """The release's outcome; `after` are options given after the operands;
    no --output when `output` is None."""
    checkout()
    where = [] if output is None else ["--output", str(output)]
    return subprocess.run(["bash", str(script or RELEASE), *where, "--build-dir",
                           str(build_dir), *map(str, options), str(source), url, *after],
                          capture_output=True, text=True, timeout=800,
                          env=None if env is None else {**os.environ, **env})


def release(source, url, output, *options, **kwargs):
    done = run_release(source, url, output, *options, **kwargs)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def make_app(folder, order=sorted):
    """The sample application, its files created in `order`, with a name as
    long as Windows allows (255 UTF-16 units) besides its Chinese ones, a "~"
    in a name that no short name takes, and alone a Greek letter that
    Windows folds to its capital."""
    sample = SOURCE / "tests" / "fixtures" / "sample-package"
    files = [p.relative_to(sample) for p in sample.rglob("*") if p.is_file()]
    for relative in order(files):
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(sample / relative, folder / relative)
    shutil.copy(FIXTURES / "Tolvane.exe", folder / "Tolvane.exe")
    (folder / "plugins").mkdir()
    (folder / "plugins" / ("n" * 251 + ".dat")).write_bytes(b"longest name")
    (folder / "plugins" / "report~2024.txt").write_bytes(b"a tilde")
    (folder / "plugins" / "ᾳ.txt").write_bytes(b"a Greek letter with a iota below")
    return folder


def zip_entries(path, entries):
    """An archive of (name, data, unix mode or None) entries, made as tests
    need it, not as the release would pack it."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            archive.writestr(info, data)
    return path


def verify_release(*arguments):
    """scripts/verify-release.sh of the copy, whose commits the releases name."""
    checkout()
    return subprocess.run(["bash", str(CHECKOUT / "scripts" / "verify-release.sh"), "--build-dir",
                           str(VERIFY_BUILD), *map(str, arguments)], capture_output=True,
                          text=True, timeout=800)
