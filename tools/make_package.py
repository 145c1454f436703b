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


class NotPackable(Exception):
    """Something in the folder that cannot become an entry of the package."""


def walk(folder):
    """Returns (relative name with "/", is_dir, path) sorted by name. Links
    are never followed: a link, like anything but a file or a folder, is
    refused by name, and so is a name that is not UTF-8 (the installer reads
    every name as UTF-8)."""
    items = []
    pending = [folder]
    while pending:
        with os.scandir(pending.pop()) as listing:
            for item in listing:
                relative = os.path.relpath(item.path, folder)
                try:
                    name = os.fsencode(relative).decode("utf-8").replace(os.sep, "/")
                except UnicodeDecodeError:
                    raise NotPackable(f"{os.fsencode(item.path)!r}: its name is not UTF-8 text")
                if item.is_symlink():
                    raise NotPackable(f"{item.path} is a symbolic link (to {os.readlink(item.path)}): "
                                      "links are not followed; put the file or folder itself there")
                if item.is_dir(follow_symlinks=False):
                    items.append((name + "/", True, item.path))
                    pending.append(item.path)
                elif item.is_file(follow_symlinks=False):
                    items.append((name, False, item.path))
                else:
                    raise NotPackable(f"{item.path} is neither a file nor a folder")
    return sorted(items)


def make_package(folder, output, empty_dirs=()):
    """Packs `folder` into `output`; raises NotPackable for what the folder
    holds that cannot be packed."""
    if not os.path.isdir(folder):
        raise NotPackable(f"{folder} is not a folder")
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
    try:
        make_package(args.folder, args.output, args.empty_dir)
    except NotPackable as e:
        sys.exit(f"make_package: {e}")


if __name__ == "__main__":
    main()
