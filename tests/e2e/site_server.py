"""A download site served as a maker serves it: Debian's nginx with the site
as its root and the site's own configuration included (scripts/lib.sh's
serve_https, as the release's check serves it)."""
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
        super().__init__("serve_https", site, work, 443, SITE_URL,
                         Path(site) / "nginx" / "tolvane.conf")


def fetch(url, user_agent, method="GET"):
    """(status, headers, body) of one request with `user_agent`."""
    context = ssl.create_default_context(cafile=str(Path(SANDBOX) / "ca.pem"))
    request = urllib.request.Request(url, headers={"User-Agent": user_agent}, method=method)
    with urllib.request.urlopen(request, context=context) as answer:
        return answer.status, answer.headers, answer.read()
