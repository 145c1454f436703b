#!/usr/bin/env python3
"""Runs COMMAND and reports its wall time and peak resident memory: the
largest high-water mark the kernel kept for the command's process and the
descendants it waited for (ru_maxrss of wait4), read once when it ends, with
no polling. A Windows program under Wine is a Linux process of its own, so
for `wine PROGRAM` this is the program's peak over its whole life; programs
that it starts in turn are not waited for by it in Linux's sense, and are
not covered.

usage: measure.py --json FILE -- COMMAND [ARG]...
"""
import argparse
import json
import os
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    started = time.monotonic()
    child = subprocess.Popen(args.command)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    code = os.waitstatus_to_exitcode(status)
    with open(args.json, "w") as f:
        json.dump({"wall": wall, "peak_kib": usage.ru_maxrss, "status": code}, f)
    sys.exit(code)


if __name__ == "__main__":
    main()
