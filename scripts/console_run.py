#!/usr/bin/env python3
"""Runs a command in a pseudo-terminal, which Wine treats as a console window,
shows its output as it comes, and answers the installer's "press Enter" for a
user who is not there.

usage: console_run.py [--enter-after TEXT]... [--transcript FILE] [--timeline FILE]
                      [--watch-process TEXT FILE] [--auto-enter] -- COMMAND [ARG]...

--enter-after TEXT  once TEXT has appeared, Enter is pressed: by the user when
                    this runs in a terminal, else (or with --auto-enter) by this
                    script.
--transcript FILE   the console as the user saw it at the end, escape
                    sequences removed and lines rewritten with "\\r" shown as
                    their last state.
--timeline FILE     each finished line with the seconds since the start at
                    which it was complete.
--watch-process TEXT FILE
                    while the command runs, looks out for a process of this
                    Wine prefix (WINEPREFIX) whose command line starts with the
                    program TEXT, and writes the first one's command line to
                    FILE.
Exits with the command's exit status.
"""
import argparse
import os
import pty
import re
import select
import sys
import time
import tty

ESCAPE = re.compile(rb"\x1b(\[[0-?]*[ -/]*[@-~]|\][^\x07]*(\x07|\x1b\\)|[@-Z\\-_])")


def screen_lines(raw, keep_blank=False):
    """The lines a console shows for `raw`: escape sequences dropped, each
    line's "\\r" rewrites reduced to what stays visible."""
    text = ESCAPE.sub(b"", raw).decode("utf-8", errors="replace")
    lines = []
    for line in text.replace("\r\n", "\n").split("\n"):
        visible = ""
        for part in line.split("\r"):
            visible = part + visible[len(part):]
        lines.append(visible.rstrip())
    if not keep_blank:
        while lines and not lines[-1]:
            lines.pop()
    elif lines and not lines[-1]:
        lines.pop()  # what follows the last line feed
    return lines


def finished_lines(raw):
    """The screen lines of `raw` that a line feed has ended."""
    return screen_lines(raw[:raw.rfind(b"\n") + 1], keep_blank=True)


def wine_process_running(program):
    """The command line of a running process of this Wine prefix that runs
    `program` (Wine shows a program's Windows command line there), or None."""
    wanted = program.encode()
    prefix = b"WINEPREFIX=" + os.environ.get("WINEPREFIX", "").encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read()
            if not command.lstrip(b'"').startswith(wanted):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if prefix not in f.read().split(b"\0"):
                    continue
        except OSError:  # ended meanwhile
            continue
        return command.replace(b"\0", b" ").decode("utf-8", errors="replace").strip()
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--enter-after", action="append", default=[])
    parser.add_argument("--transcript")
    parser.add_argument("--timeline")
    parser.add_argument("--watch-process", nargs=2, metavar=("TEXT", "FILE"))
    parser.add_argument("--auto-enter", action="store_true")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    interactive = sys.stdin.isatty() and not args.auto_enter
    live = sys.stdout.isatty()

    pid, fd = pty.fork()
    if pid == 0:
        # Raw from the start: Enter must reach the console as "\r" even when it
        # is pressed before Wine has set the terminal up for reading.
        tty.setraw(0)
        os.execvp(args.command[0], args.command)

    started = time.monotonic()
    output = b""
    timeline = []  # (seconds, line) for each line as it ended
    prompts = [t.encode() for t in args.enter_after]
    enter_due = None
    status = None
    seen = None
    while status is None:
        if args.watch_process and seen is None:
            seen = wine_process_running(args.watch_process[0])
            if seen:
                with open(args.watch_process[1], "w", encoding="utf-8") as f:
                    f.write(seen + "\n")
        # Often enough to see a program that runs only a fraction of a second.
        ready, _, _ = select.select([fd], [], [], 0.03 if args.watch_process else 0.1)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if chunk:
                output += chunk
                if b"\n" in chunk:
                    now = time.monotonic() - started
                    finished = finished_lines(output)
                    timeline += [(now, line) for line in finished[len(timeline):]]
                if live:
                    os.write(sys.stdout.fileno(), chunk)
                if enter_due is None and any(p in output for p in prompts):
                    if interactive:
                        sys.stdin.readline()
                        os.write(fd, b"\r")
                        enter_due = float("inf")
                    else:
                        enter_due = time.monotonic() + 0.5
        if enter_due is not None and time.monotonic() >= enter_due:
            os.write(fd, b"\r")
            enter_due = time.monotonic() + 2  # again, should the first be lost
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(wait_status)
    while select.select([fd], [], [], 0.2)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        if live:
            os.write(sys.stdout.fileno(), chunk)
    os.close(fd)

    lines = screen_lines(output)
    if not live:
        print("\n".join(lines))
    if args.transcript:
        with open(args.transcript, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    if args.timeline:
        with open(args.timeline, "w", encoding="utf-8") as f:
            f.writelines(f"{seconds:.3f} {line}\n" for seconds, line in timeline)
    sys.exit(status)


if __name__ == "__main__":
    main()
