#!/usr/bin/env python3
"""Prints the figures of a bench/paced.sh run: per installer the medians over
its runs of what follows the last byte nginx sent, beside the extraction
floor of the same round; each run's own figures below them. Judges nothing.

usage: paced_report.py RUNS ARCHIVE RATE_MIB_S ROUNDS INSTALLER...
"""
import os
import re
import statistics
import sys

from report import Run

MiB = 1024 * 1024
FIELD = re.compile(r"(\w+)=(\S+)")


def requests(path):
    """The nginx log's requests: path, status and the log's key=value fields."""
    out = []
    for line in open(path, encoding="utf-8"):
        request = re.search(r'"(?:GET|HEAD) (\S+) [^"]*" (\d+)', line)
        if request:
            out.append({"path": request.group(1), "status": int(request.group(2)),
                        **dict(FIELD.findall(line))})
    return out


def reader_end(run, round_):
    """When the bare WinHTTP reader had read the whole body (wall clock)."""
    with open(run.path(f"reader-{round_}.out")) as f:
        words = f.read().split()
    return float(words[words.index("ended") + 1])


def one_run(run, name, round_):
    t = run.timeline(name)
    _, peak = run.memory(name)
    served = requests(run.path(name + ".log"))
    [archive] = [r for r in served if r["status"] == 200]
    last_byte = float(archive["end"])
    [read] = [r for r in requests(run.path(f"reader-{round_}.log")) if r["status"] == 200]
    write, _ = run.floor(f"write-{round_}")
    inflate, _ = run.floor(f"isal-{round_}")  # as the installer inflates
    zlib, _ = run.floor(f"inflate-{round_}")
    shortcut = run.wall(f"shortcut-{round_}")
    _, reader_kib = run.floor(f"reader-{round_}")
    floor = write + inflate + shortcut
    return {
        "verified": t["installing"] - last_byte,
        "reader": reader_end(run, round_) - float(read["end"]),
        "installed": t["installed"] - last_byte,
        "extraction": t["installed"] - t["installing"],
        "extracted": t["extracted"] - t["installing"],
        "floor": floor,
        "write": write,
        "inflate": inflate,
        "zlib": zlib,
        "shortcut": shortcut,
        "ratio": (t["installed"] - last_byte) / floor,
        "extraction ratio": (t["extracted"] - t["installing"]) / (write + inflate),
        "zlib ratio": (t["extracted"] - t["installing"]) / (write + zlib),
        "peak": peak / 1024 if peak else float("nan"),
        "reader peak": reader_kib / 1024,
        "link": float(archive["took"]),
        "requests": len(served),
        "connections": len({r["connection"] for r in served}),
        "resumed": sum(r.get("tls_reused") == "r" for r in served if r["request"] == "1"),
    }


def main():
    runs_dir, archive, rate, rounds, *installers = sys.argv[1:]
    run = Run(runs_dir)
    size = os.path.getsize(archive)
    print(f"Archive {size / MiB:.0f} MiB ({archive}), sent at {rate} MiB/s behind a same-host "
          f"redirect; medians of {rounds} runs each, the installers in turn")
    for i, installer in enumerate(installers):
        figures = [one_run(run, f"install-{i}-{r}", r) for r in range(1, int(rounds) + 1)]

        def median(key):
            return statistics.median(f[key] for f in figures)

        print(f"\n== {installer}")
        print(f"  last byte sent -> 正在安装到 (verification)    {median('verified') * 1000:7.0f} ms")
        print(f"    the bare WinHTTP reader: last byte -> read {median('reader') * 1000:7.0f} ms")
        print(f"  last byte sent -> 岚舟已安装                   {median('installed'):7.2f} s")
        print(f"    / extraction floor (writes + ISA-L inflate + shortcut, {median('floor'):.2f} s)"
              f"   {median('ratio'):5.2f}×")
        print(f"    extraction alone (正在安装到 -> 已解压) / (writes + ISA-L inflate)"
              f" {median('extraction ratio'):5.2f}×; / (writes + zlib's) {median('zlib ratio'):5.2f}×")
        print(f"    extraction alone                           {median('extracted'):7.2f} s"
              f" ({min(f['extracted'] for f in figures):.2f}–{max(f['extracted'] for f in figures):.2f})")
        print(f"  peak memory (VmHWM at the prompt)            {median('peak'):7.1f} MiB"
              f"   (the reader's whole run: {median('reader peak'):.1f} MiB)")
        print(f"  connections nginx saw (TLS handshakes)       "
              f"{', '.join(str(f['connections']) for f in figures)} for "
              f"{figures[0]['requests']} requests a run; TLS sessions resumed: "
              f"{', '.join(str(f['resumed']) for f in figures)}")
        print("  each run: verification ms (the reader's), to 岚舟已安装 s (from 正在安装到),"
              " floor s (writes, ISA-L inflate, shortcut; zlib's inflate), peak MiB, archive sent in s")
        for f in figures:
            print(f"    {f['verified'] * 1000:6.0f} ({f['reader'] * 1000:3.0f})"
                  f"  {f['installed']:6.2f} ({f['extraction']:5.2f})"
                  f"  {f['floor']:5.2f} ({f['write']:.2f}, {f['inflate']:.2f}, {f['shortcut']:.2f};"
                  f" {f['zlib']:.2f})"
                  f"  {f['peak']:5.1f}  {f['link']:6.2f}")


if __name__ == "__main__":
    main()
