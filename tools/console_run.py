#!/usr/bin/env python3
"""Runs a command in a pseudo-terminal, which Wine treats as a console window.

As a module: `Console`, the pseudo-terminal the end-to-end tests drive
(read until a text appears, press Enter, wait for the end).

As a command: shows the command's output as it comes and answers the
installer's "press Enter" for a user who is not there (the main job, the
release's check and the benchmark).

usage: console_run.py [--enter-after TEXT]... [--transcript FILE] [--timeline FILE [--epoch]]
                      [--watch-process TEXT FILE] [--memory PROGRAM FILE] [--auto-enter]
                      -- COMMAND [ARG]...

--enter-after TEXT  once TEXT has appeared, Enter is pressed: by the user when
                    this runs in a terminal, else (or with --auto-enter) by this
                    script.
--transcript FILE   the console as the user saw it at the end, escape
                    sequences removed and lines rewritten with "\\r" shown as
                    their last state.
--timeline FILE     each finished line with the seconds since the start at
                    which it was complete.
--epoch             the timeline's seconds are the wall clock's (since 1970),
                    to set beside a server's log.
--watch-process TEXT FILE
                    while the command runs, looks out for a process of this
                    Wine prefix (WINEPREFIX) whose command line starts with the
                    program TEXT, and writes the first one's command line to
                    FILE.
--memory PROGRAM FILE
                    the memory of the process of this Wine prefix that runs the
                    program file named PROGRAM (e.g. Tolvane-Setup-test.exe),
                    read from /proc/PID/status when output comes, never polled:
                    for each finished line "SECONDS RSS MAX_RSS HWM TEXT" (KiB;
                    MAX_RSS the largest resident size seen since the line
                    before, at each piece of output, a progress line's refresh
                    included), and "peak HWM" with the high-water mark read
                    once, when the first --enter-after text has appeared.
Exits with the command's exit status.
"""
import argparse
import os
import pty
import re
import select
import signal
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


class Console:
    """`command` in a pseudo-terminal; `output` holds everything it has shown.

    With `raw`, the terminal is raw from the start: Enter then reaches the
    console as "\\r" even when it is pressed before Wine has set the terminal
    up for reading (a cooked terminal would turn it into ^J)."""

    def __init__(self, command, raw=False):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if raw:
                tty.setraw(0)
            os.execvp(command[0], command)
        self.started = time.monotonic()
        self.output = b""
        self.status = None
        self.read_error = None  # the last error reading the terminal, if any

    def read(self, timeout):
        """Waits up to `timeout` seconds for output; returns what came (b""
        for nothing, or once the command has ended and all is read)."""
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return b""
        try:
            chunk = os.read(self.fd, 65536)
        except OSError as e:  # the terminal is gone with the command
            self.read_error = e
            chunk = b""
        self.output += chunk
        return chunk

    def read_until(self, text, timeout=60):
        """Reads until `text` (UTF-8) has appeared; returns everything shown
        so far. Raises TimeoutError, with the console's state, when `timeout`
        passes first."""
        wanted = text.encode()
        deadline = time.monotonic() + timeout
        while wanted not in self.output and time.monotonic() < deadline:
            self.read(deadline - time.monotonic())
        if wanted not in self.output:
            raise TimeoutError(f"{text!r} not shown: {self.state()}")
        return self.output.decode("utf-8", errors="replace")

    def shows_something(self, timeout):
        """Waits up to `timeout` seconds for the first output; whether any came."""
        deadline = time.monotonic() + timeout
        while not self.output and not self.read_error and time.monotonic() < deadline:
            self.read(min(deadline - time.monotonic(), 0.5))
        return bool(self.output)

    def state(self):
        """What a failed test shows of the console: how long it has run,
        whether the command still runs, the last read error, and the raw
        output's end."""
        running = "runs" if self.running() else f"ended with {self.status}"
        return (f"after {time.monotonic() - self.started:.1f} s the command {running} "
                f"(its session: {', '.join(session_processes(self.pid).values()) or 'none left'}); "
                f"last read error: {self.read_error!r}; "
                f"{len(self.output)} bytes shown, ending {self.output[-600:]!r}")

    def drain(self, quiet=0.05):
        """Reads until nothing more comes for `quiet` seconds; returns what came."""
        drained = b""
        while chunk := self.read(quiet):
            drained += chunk
        return drained

    def running(self):
        """Whether the command still runs; once it has ended, `status` is its
        exit status."""
        if self.status is None:
            pid, wait_status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(wait_status)
        return self.status is None

    def type(self, keys):
        os.write(self.fd, keys)

    def press_enter(self):
        self.type(b"\r")

    def wait(self, timeout=30):
        """Waits for the command to end, reading what it shows; returns its
        exit status."""
        deadline = time.monotonic() + timeout
        while self.running():
            if time.monotonic() >= deadline:
                raise TimeoutError("the program did not end")
            self.read(0.05)
        self.drain()
        return self.status

    def kill_session(self):
        """Ends every process of the command's session: the programs Wine
        started for it too, which outlive a killed launcher."""
        for pid in session_processes(self.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        if self.running():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def session_processes(sid):
    """{pid: "PID STATE WCHAN COMMAND"} of each process in session `sid`:
    what a stalled command was doing."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read() or "-"
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", errors="replace").strip()
        except OSError:  # ended meanwhile
            continue
        # The fields after the name in parentheses: state, ppid, pgrp, session.
        fields = stat[stat.rfind(b")") + 2:].split()
        if int(fields[3]) == sid:
            found[int(pid)] = f"{pid} {fields[0].decode()} {wchan} {command[:120]}"
    return found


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


class ProcessMemory:
    """VmRSS and VmHWM of the process of this Wine prefix running the program
    file `program`, found at the first reading and kept."""

    def __init__(self, program):
        self.program = program.lower().encode()
        self.pid = None

    def find(self):
        prefix = b"WINEPREFIX=" + os.environ.get("WINEPREFIX", "").encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    program = f.read().split(b"\0")[0].replace(b"\\", b"/").lower()
                if program != self.program and not program.endswith(b"/" + self.program):
                    continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if prefix in f.read().split(b"\0"):
                        return pid
            except OSError:  # ended meanwhile
                continue
        return None

    def read(self):
        """{"VmRSS": KiB, "VmHWM": KiB}, or None while no such process runs."""
        for _ in range(2):
            self.pid = self.pid or self.find()
            if self.pid is None:
                return None
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    return {k: int(v.split()[0]) for k, v in (line.split(":", 1) for line in f)
                            if k in ("VmRSS", "VmHWM")}
            except (OSError, ValueError):  # that one ended: look once more
                self.pid = None
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--enter-after", action="append", default=[])
    parser.add_argument("--transcript")
    parser.add_argument("--timeline")
    parser.add_argument("--epoch", action="store_true")
    parser.add_argument("--watch-process", nargs=2, metavar=("TEXT", "FILE"))
    parser.add_argument("--memory", nargs=2, metavar=("PROGRAM", "FILE"))
    parser.add_argument("--auto-enter", action="store_true")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    interactive = sys.stdin.isatty() and not args.auto_enter
    live = sys.stdout.isatty()

    console = Console(args.command, raw=True)
    timeline = []  # (seconds, line) for each line as it ended
    memory = ProcessMemory(args.memory[0]) if args.memory else None
    memory_lines = []  # (seconds, rss, max rss, hwm, line)
    max_rss = 0
    peak = None

    def shown(chunk):
        nonlocal timeline, max_rss
        status = memory.read() if memory and chunk else None
        if status:
            max_rss = max(max_rss, status["VmRSS"])
        if b"\n" in chunk:
            now = time.time() if args.epoch else time.monotonic() - console.started
            ended = finished_lines(console.output)[len(timeline):]
            timeline += [(now, line) for line in ended]
            if status:
                memory_lines.extend((now, status["VmRSS"], max_rss, status["VmHWM"], line) for line in ended)
                max_rss = status["VmRSS"]
        if live:
            os.write(sys.stdout.fileno(), chunk)

    prompts = [t.encode() for t in args.enter_after]
    enter_due = None
    seen = None
    while console.running():
        if args.watch_process and seen is None:
            seen = wine_process_running(args.watch_process[0])
            if seen:
                with open(args.watch_process[1], "w", encoding="utf-8") as f:
                    f.write(seen + "\n")
        # Often enough to see a program that runs only a fraction of a second.
        chunk = console.read(0.03 if args.watch_process else 0.1)
        if chunk:
            shown(chunk)
            if enter_due is None and any(p in console.output for p in prompts):
                if memory:
                    peak = (memory.read() or {}).get("VmHWM")
                if interactive:
                    sys.stdin.readline()
                    console.press_enter()
                    enter_due = float("inf")
                else:
                    enter_due = time.monotonic() + 0.5
        if enter_due is not None and time.monotonic() >= enter_due:
            console.press_enter()
            enter_due = time.monotonic() + 2  # again, should the first be lost
    shown(console.drain(0.2))
    console.close()

    lines = screen_lines(console.output)
    if not live:
        print("\n".join(lines))
    if args.transcript:
        with open(args.transcript, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    if args.timeline:
        with open(args.timeline, "w", encoding="utf-8") as f:
            f.writelines(f"{seconds:.3f} {line}\n" for seconds, line in timeline)
    if args.memory:
        with open(args.memory[1], "w", encoding="utf-8") as f:
            f.writelines(f"{seconds:.3f} {rss} {most} {hwm} {line}\n" for seconds, rss, most, hwm, line in memory_lines)
            f.write(f"peak {peak}\n")
    sys.exit(console.status)


if __name__ == "__main__":
    main()
