"""A download site served as a maker serves it: Debian's nginx with the site
as its root and the site's own configuration included (scripts/lib.sh's
serve_https, as the release's check serves it)."""
import http.client
import ssl
import subprocess
import time
import urllib.request
from pathlib import Path

from project import SOURCE
from wine import SANDBOX

SITE_URL = "https://download.tolvane.test/download/tolvane-windows-latest.zip"
BROWSER = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)"


class Served:
    """What a serve_* function of scripts/lib.sh serves, called with `args`
    in a shell of its own, from its first answer until close()."""

    def __init__(self, function, *args):
        script = (f'source "{SOURCE}/scripts/lib.sh"; {function} "$@" || exit 1; '
                  'trap "exit 0" TERM; echo ready; wait')
        self._process = subprocess.Popen(["bash", "-c", script, function, *map(str, args)],
                                         stdout=subprocess.PIPE, text=True)
        if self._process.stdout.readline().strip() != "ready":
            self._process.wait()
            raise RuntimeError(f"{function} does not serve {args[0]}")

    def close(self):
        self._process.terminate()
        self._process.wait(10)
        time.sleep(0.2)  # nginx leaves its ports once the trap has run


class SiteServer(Served):
    def __init__(self, site, work):
        self.work = Path(work)
        super().__init__("serve_https", site, work, 443, SITE_URL,
                         Path(site) / "nginx" / "tolvane.conf")

    def reload(self):
        reload(self.work)


def reload(work):
    """nginx -s reload of the nginx that serve_nginx runs in `work`, as the
    maker reloads it after an upload; returns once it is over: nginx's new
    worker runs, and the old one, which finishes what its connections have
    begun with the old configuration, is gone."""
    master = int((work / "nginx.pid").read_text())
    old = _children(master)
    subprocess.run(["nginx", "-p", str(work), "-c", str(work / "nginx.conf"), "-e",
                    str(work / "logs" / "error.log"), "-s", "reload"], check=True,
                   capture_output=True)
    deadline = time.monotonic() + 10
    while not (workers := _children(master)) or workers & old:
        assert time.monotonic() < deadline, f"the reload of {work}'s nginx does not end"
        time.sleep(0.05)


def _children(pid):
    """The processes whose parent is `pid`."""
    found = set()
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            # The parent follows the command's name, which is in parentheses.
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) == pid:
                found.add(int(stat.parent.name))
        except (OSError, IndexError, ValueError):
            pass  # ended meanwhile
    return found


def ask(path, user_agent, method="GET", headers=()):
    """(status, headers, body) of one request to https://download.tolvane.test
    `path`, no redirect followed."""
    context = ssl.create_default_context(cafile=str(Path(SANDBOX) / "ca.pem"))
    connection = http.client.HTTPSConnection("download.tolvane.test", context=context,
                                             timeout=30)
    try:
        connection.request(method, path, headers={"User-Agent": user_agent, **dict(headers)})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


def fetch(url, user_agent, method="GET"):
    """(status, headers, body) of one request with `user_agent`."""
    context = ssl.create_default_context(cafile=str(Path(SANDBOX) / "ca.pem"))
    request = urllib.request.Request(url, headers={"User-Agent": user_agent}, method=method)
    with urllib.request.urlopen(request, context=context) as answer:
        return answer.status, answer.headers, answer.read()
