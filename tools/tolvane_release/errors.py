"""The one error type of the release, and the progress lines of its long
steps."""
import argparse
import contextlib
import sys
import time


class ReleaseError(Exception):
    """A reason not to publish, shown once: `status` is the exit status (2
    for a usage error, 1 for everything else)."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


PROGRAM = "release"  # the name each line starts with


def say(message):
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)


def indented(text, last=None):
    """A command's output shown under a message: each line indented, only the
    `last` lines when given."""
    lines = text.strip().splitlines()
    return "\n".join("  " + line for line in (lines[-last:] if last else lines))


class UsageParser(argparse.ArgumentParser):
    """Arguments whose mistakes are ReleaseErrors with status 2, shown once
    like every other refusal."""

    def error(self, message):
        self.print_usage(sys.stderr)
        raise ReleaseError(message, 2)


def os_error_line(e):
    """An OSError as `PATH: reason` (both paths where it names two)."""
    reason = e.strerror or str(e)
    if e.filename is None:
        return reason
    paths = f"{e.filename} -> {e.filename2}" if e.filename2 is not None else str(e.filename)
    return f"{paths}: {reason}"


def warn(message):
    say(f"warning: {message}")


@contextlib.contextmanager
def step(what):
    """A long step: one line when it starts, and its time when it ends."""
    say(f"{what} ...")
    started = time.monotonic()
    yield
    say(f"{what}: done in {time.monotonic() - started:.1f} s")
