"""Where the application's program must be in a package (Tolvane/Tolvane.exe)
and, when a package has none there, what it holds instead and how to fix
it: another .exe at the top, the Tolvane/ folder one level down, an archive
made inside the application folder."""
import re
import zipfile
from pathlib import PurePosixPath

TOP = "Tolvane"
PROGRAM = f"{TOP}/Tolvane.exe"
# The checker's complaints that mean the program or the top folder is not
# where it must be.
MISPLACED = re.compile(r"no Tolvane\.exe in its top folder|lies outside the top folder")


def hints(source):
    """Lines that say what `source` (a folder or a .zip) holds instead of
    Tolvane/Tolvane.exe, and how to fix it."""
    try:
        if source.is_dir():
            return folder_hints(source)
        with zipfile.ZipFile(source) as archive:
            return archive_hints([PurePosixPath(name) for name in archive.namelist()])
    except (OSError, zipfile.BadZipFile, ValueError):
        return []


def is_program(name):
    return name.lower() == "tolvane.exe"


def folder_hints(folder):
    """A folder is packed with what it holds below Tolvane/: its own
    Tolvane.exe is the program."""
    found = []
    items = sorted(folder.iterdir())
    for item in items:
        if item.is_dir() and any(is_program(p.name) for p in item.iterdir() if p.is_file()):
            found.append(f"{item.name}/ holds a Tolvane.exe: give that folder itself, {item}, "
                         f"as SOURCE (the release puts what SOURCE holds below {TOP}/)")
    others = [item.name for item in items if item.is_file() and item.suffix.lower() == ".exe"]
    if others:
        found.append(f"found {', '.join(others)} at the top of {folder}: the program the installer "
                     "starts must be named Tolvane.exe; rename it")
    if not found:
        found.append(f"{folder} holds no .exe at its top: the application's program must be "
                     f"{folder / 'Tolvane.exe'}")
    return found


def archive_hints(names):
    """An archive must hold every entry below Tolvane/, the program at
    Tolvane/Tolvane.exe."""
    found = []
    outside = sorted({n.parts[0] for n in names if n.parts and n.parts[0] != TOP})
    if any(len(n.parts) == 1 and is_program(n.name) for n in names):
        found.append("its entries start with the application's own files ("
                     f"{', '.join(outside[:4])}{', …' if len(outside) > 4 else ''}): it was made "
                     "inside the application folder; make it from the folder that holds "
                     f"{TOP}/: cd .. && zip -r package.zip {TOP}")
    for name in names:
        if len(name.parts) == 3 and name.parts[1] == TOP and is_program(name.name):
            found.append(f"it holds {name.parent}/: it was made one folder too high; make it "
                         f"in {name.parts[0]}/: cd {name.parts[0]} && zip -r package.zip {TOP}")
            break
    others = [str(n) for n in names if n.suffix.lower() == ".exe" and not is_program(n.name)
              and len(n.parts) <= 2]
    if others and not found:
        found.append(f"found {', '.join(others[:4])}: the program the installer starts must be "
                     f"{PROGRAM}; rename it")
    if outside and not found:
        found.append(f"every entry must start with {TOP}/; the archive's top holds "
                     f"{', '.join(outside[:6])}")
    return found
