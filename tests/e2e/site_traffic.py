"""Users of a download site at https://download.tolvane.test, many at once:
installers, each asking the download address with its own User-Agent, and
browsers, each with a User-Agent of its own, asking for the archive or for
the installer, which the user then runs. Every redirect is followed as the
installer follows it (at most 10, the User-Agent kept on each), and every
answer is judged by the site's records (each version's release.json): an
installer must get its own version's archive; a browser the archive or the
installer of a version the caller allows as the newest, and that installer
its own version's archive in turn."""
import hashlib
import http.client
import itertools
import json
import ssl
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

from project import ARCHIVE_NAME
from wine import SANDBOX

HOST = "download.tolvane.test"
ARCHIVE_PATH = f"/download/{ARCHIVE_NAME}"
INSTALLER_PATH = "/download/Tolvane-Setup.exe"
INSTALLER_AGENT = "Tolvane-Setup/"
MAX_REDIRECTS = 10


@dataclass(frozen=True)
class User:
    user_agent: str
    path: str = ARCHIVE_PATH


def installer(version):
    return User(f"{INSTALLER_AGENT}{version}")


def browser(number, path=ARCHIVE_PATH):
    """A browser of its own kind: browsers' User-Agents number in the
    millions, and a cache keyed on them keeps little."""
    return User(f"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                f"Gecko) Chrome/120.0.{number}.0 Safari/537.36", path)


@dataclass
class Tally:
    answers: int = 0     # final answers, one per user (and one more per installer run)
    redirects: int = 0
    bytes: Counter = field(default_factory=Counter)  # of 2xx bodies: "archive", "installer"
    wrong: list = field(default_factory=list)    # (user agent, path, what was wrong)
    failed: list = field(default_factory=list)   # (user agent, path, why)
    seconds: float = 0.0

    def __str__(self):
        shown = [f"{self.answers} answers, {self.redirects} redirects, {len(self.wrong)} wrong, "
                 f"{len(self.failed)} failed"]
        shown += [f"  wrong: {w}" for w in self.wrong[:10]]
        shown += [f"  failed: {f}" for f in self.failed[:10]]
        return "\n".join(shown)


class Wrong(Exception):
    pass


class Records:
    """What each version's release.json in `site` records."""

    def __init__(self, site):
        self.archive, self.installer_version = {}, {}
        for path in Path(site).glob("download/releases/*/release.json"):
            record = json.loads(path.read_text())
            self.archive[record["version"]] = record["archive_sha256"]
            self.installer_version[record["installer_sha256"]] = record["version"]


class Traffic:
    """Users through `workers` connections of their own (kept alive, as
    browsers and WinHTTP keep them), judged by the records of `site`; a
    browser may get any version of `newest`."""

    def __init__(self, site, newest, workers=4):
        self.records = Records(site)
        self.newest = set(newest)
        self.workers = workers
        self.tally = Tally()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._context = ssl.create_default_context(cafile=str(Path(SANDBOX) / "ca.pem"))

    def run(self, users):
        """Every user of `users` once; returns the tally."""
        self.start(users, again=False)
        return self._join()

    def start(self, users, again=True):
        """The users, over and over (`again`) until stop()."""
        self._users = itertools.cycle(users) if again else iter(users)
        self._started = time.monotonic()
        self._threads = [threading.Thread(target=self._work) for _ in range(self.workers)]
        for thread in self._threads:
            thread.start()

    def wait(self, seconds):
        """Waits until every user is answered, or `seconds` have passed."""
        deadline = time.monotonic() + seconds
        for thread in self._threads:
            thread.join(max(deadline - time.monotonic(), 0))

    def stop(self):
        """Stops the users once their answers are in; returns the tally."""
        self._stop.set()
        return self._join()

    def _join(self):
        for thread in self._threads:
            thread.join()
        self.tally.seconds = time.monotonic() - self._started
        return self.tally

    def _next(self):
        with self._lock:
            return None if self._stop.is_set() else next(self._users, None)

    def _work(self):
        connection = [None]
        while (user := self._next()) is not None:
            try:
                self._serve(connection, user)
            except Wrong as e:
                with self._lock:
                    self.tally.wrong.append((user.user_agent, user.path, str(e)))
            except (OSError, http.client.HTTPException) as e:
                with self._lock:
                    self.tally.failed.append((user.user_agent, user.path, repr(e)))
                if connection[0]:
                    connection[0].close()
                connection[0] = None

    def _serve(self, connection, user):
        body = self._fetch(connection, user.user_agent, user.path)
        digest = hashlib.sha256(body).hexdigest()
        if user.user_agent.startswith(INSTALLER_AGENT):
            version = user.user_agent[len(INSTALLER_AGENT):]
            if digest != self.records.archive.get(version):
                raise Wrong(f"not version {version}'s archive: {self._which(digest)}")
        elif user.path == ARCHIVE_PATH:
            if digest not in {self.records.archive[v] for v in self.newest}:
                raise Wrong(f"not the newest archive: {self._which(digest)}")
        else:
            version = self.records.installer_version.get(digest)
            if version not in self.newest:
                raise Wrong(f"not the newest installer: {version or len(body)}")
            self._serve(connection, installer(version))  # the user runs it

    def _which(self, digest):
        named = [v for v, d in self.records.archive.items() if d == digest]
        return f"version {named[0]}'s archive" if named else f"SHA-256 {digest}"

    def _fetch(self, connection, user_agent, path):
        """The body of the 2xx answer at the end of the redirects."""
        for _ in range(MAX_REDIRECTS + 1):
            status, location, body = self._ask(connection, user_agent, path)
            if status not in (301, 302, 303, 307, 308):
                break
            with self._lock:
                self.tally.redirects += 1
            if not (location or "").startswith("/"):
                # Absolute, nginx's own form names the origin's scheme and
                # port: behind a front or a CDN that leads nowhere.
                raise Wrong(f"redirected to {location!r}, not to a path on the host asked")
            path = location
        else:
            raise Wrong(f"more than {MAX_REDIRECTS} redirects")
        if not 200 <= status < 300:
            raise http.client.HTTPException(f"HTTP {status} at {path}")
        with self._lock:
            self.tally.answers += 1
            self.tally.bytes["archive" if path.endswith(ARCHIVE_NAME) else "installer"] += len(body)
        return body

    def _ask(self, connection, user_agent, path):
        """(status, Location, body) of one GET; a kept-alive connection that
        the server closed meanwhile is opened again once, as clients do."""
        for attempt in (1, 2):
            fresh = connection[0] is None
            if fresh:
                connection[0] = http.client.HTTPSConnection(HOST, context=self._context,
                                                            timeout=30)
            try:
                connection[0].request("GET", path, headers={"User-Agent": user_agent})
                answer = connection[0].getresponse()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                connection[0].close()
                connection[0] = None
                if fresh or attempt == 2:
                    raise
                continue
            return answer.status, answer.getheader("Location"), answer.read()
