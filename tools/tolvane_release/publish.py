"""Publishing into an output folder all at once or not at all: the files are
staged on the output's own file system, then renamed into place under a
journal (journal.Publication), the installer last, so that the published
installer and archive always belong together."""
import shutil
from pathlib import Path

from tolvane_release import journal
from tolvane_release.errors import ReleaseError
from tolvane_release.files import writing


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


def publish(output, files):
    """Puts `files` ({name: source path}, in the order of renaming; the last
    is the one that makes the others count) into `output`."""
    output = Path(output)
    check_output(output, list(files))
    with writing(output):
        output.mkdir(parents=True, exist_ok=True)
    what = " and ".join(files) + f" into {output}"
    with journal.Publication(output, what) as publication:
        for name, source in files.items():
            staged = publication.stage / name
            with writing(staged):
                shutil.copyfile(source, staged)
                staged.chmod(0o644)
        publication.publish([(publication.stage / name, output / name) for name in files])
