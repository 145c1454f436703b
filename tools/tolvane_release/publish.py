"""Publishing all at once or not at all: the files are staged on the output's
own file system, then renamed into place, the installer last. Should that
last rename fail, the archive renamed before it is put back, so that the
published installer and archive always belong together."""
import os
import shutil
import tempfile
from pathlib import Path

from tolvane_release.errors import ReleaseError


def check_output(output, names):
    """Refuses, before anything is built, an output that could not take the
    files: a file where the folder should be, or a folder (or anything else
    but a file) where a file should be."""
    output = Path(output)
    if output.exists() and not output.is_dir():
        raise ReleaseError(f"the output {output} is not a folder", 2)
    for name in names:
        target = output / name
        if target.is_symlink() or (target.exists() and not target.is_file()):
            raise ReleaseError(f"{target} is in the way: it is not a file (a folder?), and the "
                               "release will not put anything into it", 2)


def rename_into_place(moves, aside):
    """Renames each (staged, target) of `moves` in turn, keeping each earlier
    target file in the folder `aside` first. When a rename fails, every
    target renamed before it gets its earlier file back (or is removed where
    there was none), and the OSError is raised again."""
    done = []  # (target, the earlier file kept aside, or None)
    try:
        for number, (staged, target) in enumerate(moves):
            previous = None
            if target.is_file():
                previous = Path(aside) / f"previous-{number}"
                try:
                    os.link(target, previous)
                except OSError:  # a file system without hard links
                    shutil.copy2(target, previous)
            os.replace(staged, target)
            done.append((target, previous))
    except OSError:
        for target, previous in reversed(done):
            if previous is not None:
                os.replace(previous, target)
            elif target.is_dir():
                shutil.rmtree(target)
            else:
                target.unlink(missing_ok=True)
        raise


def publish(output, files):
    """Puts `files` ({name: source path}, in the order of renaming; the last
    is the one that makes the others count) into `output`."""
    output = Path(output)
    check_output(output, list(files))
    try:
        output.mkdir(parents=True, exist_ok=True)
        stage = Path(tempfile.mkdtemp(prefix=".release-stage-", dir=output))
    except OSError as e:
        raise ReleaseError(f"cannot write to {output}: {e.strerror}")
    try:
        for name, source in files.items():
            staged = stage / name
            shutil.copyfile(source, staged)
            staged.chmod(0o644)
            with open(staged, "rb+") as f:
                os.fsync(f.fileno())
        try:
            rename_into_place([(stage / name, output / name) for name in files], stage)
        except OSError as e:
            raise ReleaseError(f"cannot publish into {output}: {e}; the earlier files are back in "
                               "place")
    except OSError as e:
        raise ReleaseError(f"cannot publish into {output}: {e}")
    finally:
        shutil.rmtree(stage, ignore_errors=True)
