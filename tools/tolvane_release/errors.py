"""The one error type of the release, and the progress lines of its long
steps."""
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


def warn(message):
    say(f"warning: {message}")


@contextlib.contextmanager
def step(what):
    """A long step: one line when it starts, and its time when it ends."""
    say(f"{what} ...")
    started = time.monotonic()
    yield
    say(f"{what}: done in {time.monotonic() - started:.1f} s")
