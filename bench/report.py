#!/usr/bin/env python3
"""Prints the figures of a bench/benchmark.sh run: per package the installer's
phases, the floors under Wine and natively, the ratios, the per-file cost and
the memory; judges nothing.

usage: report.py RUNS BENCH INSTALLER PACKAGE...
"""
import json
import os
import sys

MiB = 1024 * 1024
LINES = (("banner", "https://"), ("downloaded", "已下载"), ("installing", "正在安装到"),
         ("extracted", "已解压"), ("installed", "岚舟已安装"), ("hint", "如果没有自动启动"))
NAMES = {"100": "100 MiB", "1024": "1 GiB", "tiny": "40 MiB of tiny files", "single": "1 GiB in one entry"}


class Run:
    def __init__(self, runs):
        self.runs = runs

    def path(self, name):
        return os.path.join(self.runs, name)

    def wall(self, name):
        with open(self.path(name + ".json")) as f:
            return json.load(f)["wall"]

    def floor(self, name):
        """(seconds of work, peak KiB) of a floor under Wine: the seconds it
        printed, and its peak over its whole life, which includes what the
        system still does once its work is done (WinHTTP starts a thread to
        expire the pooled connection when the body has been read)."""
        with open(self.path(name + ".out")) as f:
            words = f.read().split()
        report = dict(zip(words[words.index("seconds")::2], words[words.index("seconds") + 1::2]))
        with open(self.path(name + ".json")) as f:
            return float(report["seconds"]), json.load(f)["peak_kib"]

    def timeline(self, name):
        """Seconds at which each console line was complete, by its key."""
        result = {}
        for line in open(self.path(name + ".timeline"), encoding="utf-8"):
            seconds, text = line.rstrip("\n").split(" ", 1)
            for key, start in LINES:
                if text.startswith(start) and key not in result:
                    result[key] = float(seconds)
        return result

    def memory(self, name):
        """([(seconds, rss, max rss, hwm, text)], peak) in KiB."""
        lines, peak = [], None
        for line in open(self.path(name + ".memory"), encoding="utf-8"):
            fields = line.rstrip("\n").split(" ", 4)
            if fields[0] == "peak":
                peak = int(fields[1]) if fields[1].isdigit() else None
            else:
                lines.append((float(fields[0]), *map(int, fields[1:4]), fields[4] if len(fields) > 4 else ""))
        return lines, peak


def package(bench, name):
    folder = os.path.join(bench, f"pkg-{name}")
    archive = os.path.getsize(os.path.join(folder, "tolvane-windows-latest.zip"))
    files, size = 0, 0
    for line in open(os.path.join(folder, "files.list"), encoding="utf-8"):
        kind = line.split("\t", 1)[0]
        if kind != "D":
            files, size = files + 1, size + int(kind)
    return files, size, archive


def per_file(seconds, files):
    """Milliseconds per file, where there are enough files for it to mean anything."""
    return f", {seconds * 1000 / files:.3f} ms/file" if files >= 100 else ""


def ratio(a, b):
    return f"{a / b:5.2f}×" if b > 0 else "   -"


def report_package(run, bench, name, warm_start):
    files, size, archive = package(bench, name)
    t = run.timeline(f"install-{name}")
    lines, peak = run.memory(f"install-{name}")
    total = t["hint"]
    download = t["installing"] - t["banner"]
    extract = t["installed"] - t["installing"]
    reader, reader_kib = run.floor(f"winhttp-{name}")
    bcrypt, bcrypt_kib = run.floor(f"bcrypt-{name}")
    write, write_kib = run.floor(f"write-{name}")
    zlib, zlib_kib = run.floor(f"inflate-{name}")
    inflate, inflate_kib = run.floor(f"isal-{name}")  # as the installer inflates
    shortcut = run.wall(f"shortcut-{name}")
    curl, sha, unzip = (run.wall(f"{n}-{name}") for n in ("curl", "sha256sum", "unzip"))
    wine_floor = warm_start + reader + bcrypt + write + inflate + shortcut
    native_floor = curl + sha + unzip

    print(f"== {NAMES.get(name, name)}: {files} files, {size / MiB:.0f} MiB unpacked, "
          f"archive {archive / MiB:.0f} MiB")
    print(f"  installer: until it waits for Enter {total:6.2f} s")
    print(f"    Wine start to banner    {t['banner']:6.2f} s   (envrun.exe, then the installer)")
    print(f"    download + verify       {download:6.2f} s   ({archive / MiB / download:.0f} MiB/s)")
    print(f"    extraction + shortcut   {extract:6.2f} s   ({size / MiB / extract:.0f} MiB/s unpacked"
          f"{per_file(extract, files)})")
    if "extracted" in t:  # builds with an extraction progress line
        alone = t["extracted"] - t["installing"]
        print(f"      extraction alone      {alone:6.2f} s   (extraction{per_file(alone, files)}); "
              f"shortcut {t['installed'] - t['extracted']:.2f} s")
    print(f"    launch                  {total - t['installed']:6.2f} s")
    print(f"  floors under Wine (work only, Wine start excluded)      peak (whole run)")
    print(f"    WinHTTP reader          {reader:6.2f} s              {reader_kib / 1024:6.1f} MiB")
    print(f"    BCrypt SHA-256          {bcrypt:6.2f} s              {bcrypt_kib / 1024:6.1f} MiB")
    print(f"    files written           {write:6.2f} s   (writes{per_file(write, files)}) {write_kib / 1024:6.1f} MiB")
    print(f"    inflate + CRC (ISA-L)   {inflate:6.2f} s              {inflate_kib / 1024:6.1f} MiB (archive mapped)")
    print(f"    inflate + CRC (zlib)    {zlib:6.2f} s              {zlib_kib / 1024:6.1f} MiB (beside it: not in the floors)")
    print(f"    shortcut (stand-in)     {shortcut:6.2f} s   (its whole run, Wine start included)")
    print(f"  native floors: curl -o {curl:.2f} s, sha256sum {sha:.2f} s, unzip {unzip:.2f} s")
    print("  ratios (installer / floor)")
    print(f"    download + verify / (reader + BCrypt)              {ratio(download, reader + bcrypt)}")
    print(f"    download + verify / (curl + sha256sum)             {ratio(download, curl + sha)}")
    print(f"    extraction + shortcut / (writer + inflate + shortcut) {ratio(extract, write + inflate + shortcut)}")
    if "extracted" in t:
        print(f"    extraction alone / (writer + inflate)              {ratio(t['extracted'] - t['installing'], write + inflate)}")
        print(f"    extraction alone / (writer + zlib's inflate)       {ratio(t['extracted'] - t['installing'], write + zlib)}")
    print(f"    extraction + shortcut / unzip                      {ratio(extract, unzip)}")
    print(f"    until Enter / Wine floors ({wine_floor:.2f} s: warm start + all five) {ratio(total, wine_floor)}")
    print(f"    until Enter / native floors ({native_floor:.2f} s)              {ratio(total, native_floor)}")
    print(f"  memory: peak (VmHWM at the prompt) {peak / 1024 if peak else float('nan'):.1f} MiB; "
          f"resident as each line ended (largest seen since the line before):")
    for seconds, rss, most, hwm, text in filter(lambda line: line[4], lines):
        print(f"    {seconds:6.2f} s  {rss / 1024:5.1f} MiB ({most / 1024:5.1f})  {text[:34]}")
    print()
    return {"files": files, "peak": peak, "reader": reader_kib}


def main():
    runs_dir, bench, installer, *names = sys.argv[1:]
    run = Run(runs_dir)
    warm = run.wall("start-warm")
    cold = run.wall("start-cold")
    first = names[0]
    cold_banner = run.timeline(f"install-cold-{first}")["banner"]
    print(f"Installer: {installer}")
    print(f"Wine start (bare program, start to end): warm {warm:.2f} s, cold {cold:.2f} s "
          f"(after wineserver -k)")
    print(f"Installer start to banner, package {first}: warm {run.timeline(f'install-{first}')['banner']:.2f} s, "
          f"cold {cold_banner:.2f} s")
    print()
    peaks = {}
    for name in names:
        peaks[name] = report_package(run, bench, name, warm)
    print("Peak memory against the package (VmHWM at the prompt; beside it, the WinHTTP reader's peak)")
    for name, p in peaks.items():
        peak = f"{p['peak'] / 1024:6.1f} MiB (reader + {(p['peak'] - p['reader']) / 1024:4.1f})" if p["peak"] else "     ?"
        print(f"  {NAMES.get(name, name):22} {p['files']:6d} files: {peak}")


if __name__ == "__main__":
    main()
