"""Running the maker's release (scripts/release.sh) from the tests."""
import shutil
import subprocess

from project import BUILD, FIXTURES, SOURCE

RELEASE = SOURCE / "scripts" / "release.sh"
RELEASE_BUILD = BUILD / "release-test-build"  # kept between runs: later releases build quickly


def run_release(source, url, output, *options, build_dir=RELEASE_BUILD, script=RELEASE):
    return subprocess.run(["bash", str(script), "--output", str(output), "--build-dir",
                           str(build_dir), *map(str, options), str(source), url],
                          capture_output=True, text=True, timeout=800)


def release(source, url, output, *options, **kwargs):
    done = run_release(source, url, output, *options, **kwargs)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def make_app(folder, order=sorted):
    """The sample application, its files created in `order`."""
    sample = SOURCE / "tests" / "fixtures" / "sample-package"
    files = [p.relative_to(sample) for p in sample.rglob("*") if p.is_file()]
    for relative in order(files):
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(sample / relative, folder / relative)
    shutil.copy(FIXTURES / "Tolvane.exe", folder / "Tolvane.exe")
    (folder / "plugins").mkdir()
    return folder
