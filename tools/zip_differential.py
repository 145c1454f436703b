#!/usr/bin/env python3
"""Holds the installer's extraction against Python's zipfile over a folder of
archives (a fuzz corpus, say) and prints where they disagree and why.

The installer's side is build/native/extract_driver (scripts/native-test.sh
builds it): the extraction core writing into the model of a Windows file
system. Python's side reads every entry with zipfile, CRC-32 checked, and
puts it where the installer's rules say in their simplest form (the
top-level "Tolvane/" removed, names compared without case). Each archive
falls into one kind of agreement or disagreement; the summary counts them
and names a few archives of each, for a person to judge. Not a test: the
two readers are meant to differ where the installer is stricter.

usage: zip_differential.py [--driver PATH] [--examples N] ARCHIVE_OR_FOLDER...
"""
import argparse
import collections
import io
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PREFIX = b"Tolvane/"


def installer_view(driver, paths):
    """{archive path: (status, {name: (size, crc)})} from the driver."""
    done = subprocess.run([str(driver), *map(str, paths)], capture_output=True, check=True)
    views, current = {}, None
    for line in done.stdout.split(b"\n"):
        fields = line.split(b"\t")
        if fields[0] == b"archive":
            current = views.setdefault(fields[1].decode(errors="surrogateescape"), ["", {}])
        elif fields[0] == b"status":
            current[0] = fields[1].decode(errors="replace")
        elif fields[0] == b"file":
            name = fields[1].decode(errors="replace").replace("\\", "/")
            current[1][name.casefold()] = (int(fields[2]), int(fields[3], 16))
    return views


def raw_name(info):
    """The stored bytes of the name, as the installer reads them."""
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def python_view(path):
    """(status, {name: (size, crc)}) as zipfile reads the archive."""
    files = {}
    try:
        with zipfile.ZipFile(io.BytesIO(Path(path).read_bytes())) as archive:
            for info in archive.infolist():
                name = raw_name(info)
                if name.startswith(PREFIX):
                    name = name[len(PREFIX):]
                if not name or info.is_dir():
                    continue
                data = archive.read(info)
                text = name.decode(errors="replace").replace("\\", "/").strip("/")
                files[text.casefold()] = (len(data), zlib.crc32(data))
    except Exception as e:  # any refusal is an outcome here
        return f"{type(e).__name__}: {e}", files
    return "ok", files


def judge(installer, python):
    """The kind of (dis)agreement, and a detail."""
    (mine, my_files), (theirs, their_files) = installer, python
    if mine == "ok" and theirs == "ok":
        if my_files == their_files:
            return "both extract, same files", ""
        if sorted(my_files.values()) == sorted(their_files.values()):
            return "both extract, same data under other names", ""
        return "both extract, different data", f"{sorted(my_files)[:3]} / {sorted(their_files)[:3]}"
    if mine == "ok":
        return f"only the installer extracts (zipfile: {theirs.split(':')[0]})", theirs
    if theirs == "ok":
        return f"only zipfile extracts (installer: {kind_of(mine)})", mine
    return f"both refuse (installer: {kind_of(mine)}; zipfile: {theirs.split(':')[0]})", ""


def kind_of(error):
    for prefix in ("非法压缩路径", "open ", "mkdir ", "write "):
        if error.startswith(prefix):
            return prefix.strip()
    return error


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+", metavar="ARCHIVE_OR_FOLDER")
    parser.add_argument("--driver", default=ROOT / "build" / "native" / "extract_driver")
    parser.add_argument("--examples", type=int, default=3, help="archives named per kind")
    args = parser.parse_args()
    archives = []
    for given in map(Path, args.paths):
        archives += sorted(p for p in given.rglob("*") if p.is_file()) if given.is_dir() else [given]
    if not Path(args.driver).exists():
        sys.exit(f"zip_differential: no {args.driver} (bash scripts/native-test.sh builds it)")
    kinds = collections.defaultdict(list)
    for start in range(0, len(archives), 200):
        batch = archives[start:start + 200]
        views = installer_view(args.driver, batch)
        for path in batch:
            kind, detail = judge(views[str(path)], python_view(path))
            kinds[kind].append((path, detail))
    print(f"{len(archives)} archives")
    for kind, found in sorted(kinds.items(), key=lambda item: -len(item[1])):
        print(f"{len(found):6}  {kind}")
        for path, detail in found[:args.examples]:
            print(f"        {path.name}" + (f": {detail[:160]}" if detail else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
