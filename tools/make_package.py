#!/usr/bin/env python3
"""Writes a package archive laid out as the installer expects: every entry
below "Tolvane/", deterministic (the same folder gives the same bytes).

usage: make_package.py FOLDER OUTPUT.zip [--empty-dir NAME]...
"""
import argparse
import os
import stat
import sys
import zipfile

PREFIX = "Tolvane/"
EPOCH = (1980, 1, 1, 0, 0, 0)


def entry(name, is_dir, readonly=False):
    info = zipfile.ZipInfo(name, date_time=EPOCH)
    info.create_system = 0  # MS-DOS attributes: what Windows tools write
    info.external_attr = 0x10 if is_dir else (0x01 if readonly else 0)
    info.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
    info.flag_bits |= 0x800  # names are UTF-8
    return info


def walk(folder):
    """Yields (relative name with "/", is_dir, path) sorted by name."""
    items = []
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            path = os.path.join(root, d)
            items.append((os.path.relpath(path, folder).replace(os.sep, "/") + "/", True, path))
        for f in files:
            path = os.path.join(root, f)
            items.append((os.path.relpath(path, folder).replace(os.sep, "/"), False, path))
    return sorted(items)


def make_package(folder, output, empty_dirs=()):
    if not os.path.isdir(folder):
        sys.exit(f"make_package: {folder} is not a folder")
    names = walk(folder) + [(d.strip("/") + "/", True, None) for d in empty_dirs]
    tmp = output + ".tmp"
    with zipfile.ZipFile(tmp, "w", compresslevel=9) as archive:
        archive.writestr(entry(PREFIX, True), b"")
        for name, is_dir, path in sorted(set(names)):
            if is_dir:
                archive.writestr(entry(PREFIX + name, True), b"")
                continue
            readonly = not os.stat(path).st_mode & stat.S_IWUSR
            with open(path, "rb") as source, archive.open(entry(PREFIX + name, False, readonly), "w",
                                                          force_zip64=os.path.getsize(path) > 0xFFFF0000) as target:
                while chunk := source.read(1 << 20):
                    target.write(chunk)
    os.replace(tmp, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("output")
    parser.add_argument("--empty-dir", action="append", default=[], help="an empty folder to add")
    args = parser.parse_args()
    make_package(args.folder, args.output, args.empty_dir)


if __name__ == "__main__":
    main()
