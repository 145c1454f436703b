#!/usr/bin/env python3
"""Runs COMMAND and reports its wall time and the peak resident memory of the
processes running the program file named PATTERN (a Windows program under
Wine is a Linux process of its own, whose first argument is the program's
path): the largest VmHWM seen, polled every 10 ms.

usage: measure.py --json FILE [--watch PATTERN] -- COMMAND [ARG]...
"""
import argparse
import json
import os
import subprocess
import sys
import time


def high_water_marks(pattern):
    """{pid: VmHWM in KiB} of the live processes running the program file `pattern`."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                program = f.read().split(b"\0")[0].replace(b"\\", b"/")
            if not program.lower().endswith(b"/" + pattern.lower()):
                continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        found[int(pid)] = int(line.split()[1])
        except OSError:
            continue
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", required=True)
    parser.add_argument("--watch")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    pattern = args.watch.encode() if args.watch else None
    started = time.monotonic()
    child = subprocess.Popen(args.command)
    peak = 0
    while child.poll() is None:
        if pattern:
            peak = max([peak, *high_water_marks(pattern).values()])
        time.sleep(0.01)
    wall = time.monotonic() - started
    with open(args.json, "w") as f:
        json.dump({"wall": wall, "peak_kib": peak or None, "status": child.returncode}, f)
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
