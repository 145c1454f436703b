#!/usr/bin/env python3
"""Writes the benchmark's application folder: about FILES files totalling
SIZE MiB, of mixed sizes (many small files, some medium, a few large) and
mixed compressibility (random bytes, text, and half of each), spread over
nested folders, some with Chinese names. The same arguments give the same
folder. Also writes LIST for write_files.exe: "D<TAB>path" for each folder,
"SIZE<TAB>path" for each file, folders before their contents.

PROFILE (default mixed) shapes the files: "mixed" as above; "text", the
sizes of "mixed" but every file text (a package that compresses well); "tiny", files of
0.5 to 8 KiB only (per-file costs); "single", FILES=1 file of SIZE MiB that
is of the "mixed" kind; as its 1 MiB pieces are written, such a file comes
out all text or all random, and at 1 GiB all text (one long entry to inflate).

usage: make_bench_package.py [--profile mixed|text|tiny|single] FOLDER LIST SIZE_MIB FILES [APP_EXE]
"""
import os
import random
import shutil
import sys

SEED = 20240601
WORDS = ("岚舟 tolvane window render layer cache index value frame buffer texture shader "
         "module config resource string table entry version update record image audio "
         "的 是 在 有 和 数据 文件 设置 窗口 界面").split()


def text_pool(rng, size):
    """Compressible text, as logs, scripts and resources are."""
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + "\n"
        encoded = line.encode()
        out.append(encoded)
        length += len(encoded)
    return b"".join(out)[:size]


def sizes(rng, total, count, profile):
    """Files of the profile's sizes, scaled to exactly `total` bytes: for
    "mixed" many small files, some medium, a few large."""
    if profile in ("mixed", "text"):
        small, large = int(count * 0.70), max(1, count // 100)
        medium = count - small - large
        raw = ([int(2 ** rng.uniform(10, 16)) for _ in range(small)] +        # 1 KiB .. 64 KiB
               [int(2 ** rng.uniform(16, 20)) for _ in range(medium)] +       # 64 KiB .. 1 MiB
               [int(2 ** rng.uniform(22, 25.5)) for _ in range(large)])       # 4 MiB .. 45 MiB
    elif profile == "tiny":
        raw = [int(2 ** rng.uniform(9, 13)) for _ in range(count)]              # 0.5 KiB .. 8 KiB
    else:
        raw = [total] * count
    scale = total / sum(raw)
    result = [max(1, int(s * scale)) for s in raw]
    result[-1] += total - sum(result)
    rng.shuffle(result)
    return result


def folders(rng, count):
    names = ["bin", "data", "资源", "plugins", "locales", "assets", "文档", "lib"]
    result = [""]
    while len(result) < count:
        parent = rng.choice(result)
        if parent.count("/") >= 3:
            continue
        name = f"{rng.choice(names)}{len(result)}"
        result.append(f"{parent}/{name}" if parent else name)
    return result


def main():
    args = sys.argv[1:]
    profile = "mixed"
    if args[:1] == ["--profile"] and len(args) > 1:
        profile, args = args[1], args[2:]
    if len(args) not in (4, 5) or profile not in ("mixed", "text", "tiny", "single"):
        sys.exit(__doc__.split("\n\n")[-1])
    folder, list_path, size_mib, count = args[0], args[1], int(args[2]), int(args[3])
    rng = random.Random(SEED + size_mib * 7 + count)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    pool = text_pool(rng, 4 << 20)
    dirs = folders(rng, max(8, count // 25))
    entries = [("D", d) for d in dirs if d]
    for d in dirs[1:]:
        os.makedirs(os.path.join(folder, d), exist_ok=True)
    for index, size in enumerate(sizes(rng, size_mib << 20, count, profile)):
        directory = rng.choice(dirs)
        kind = rng.choices(("random", "text", "mixed"), weights=(45, 40, 15))[0]
        if profile == "single":
            kind = "mixed"
        elif profile == "text":
            kind = "text"
        name = f"{kind}-{index}.{'bin' if kind == 'random' else 'txt' if kind == 'text' else 'dat'}"
        path = f"{directory}/{name}" if directory else name
        with open(os.path.join(folder, path), "wb") as out:
            left = size
            while left:
                piece = min(left, 1 << 20)
                if kind == "random" or (kind == "mixed" and (left // (64 << 10)) % 2):
                    out.write(rng.randbytes(piece))
                else:
                    start = rng.randrange(len(pool) - piece + 1)
                    out.write(pool[start:start + piece])
                left -= piece
        entries.append((str(size), path))
    if len(args) == 5:  # the application the installer starts at the end
        shutil.copy(args[4], os.path.join(folder, "Tolvane.exe"))
        entries.append((str(os.path.getsize(args[4])), "Tolvane.exe"))
    with open(list_path, "w", encoding="utf-8") as out:
        out.writelines(f"{a}\t{b}\n" for a, b in entries)


if __name__ == "__main__":
    main()
