"""A download site served as a maker serves one at scale (scripts/lib.sh's
serve_behind_cache): a TLS front (nginx, proxying, nothing rewritten) at
https://download.tolvane.test, a cache behind it (Debian's Varnish with its
builtin VCL and only a backend, or nginx's proxy_cache with the guide's
lines), and the origin nginx with the site's include; and what the origin's
access log says it sent."""
import re
from collections import Counter
from dataclasses import dataclass

from site_server import Served, reload

# A cache that ignores Vary, as some CDNs do: every answer kept under its
# address alone.
DROPS_VARY = "sub vcl_backend_response { unset beresp.http.Vary; }"


@dataclass(frozen=True)
class Sent:
    """One answer of the origin."""
    method: str
    path: str
    status: int
    bytes: int
    user_agent: str


# The format of scripts/lib.sh (serve_nginx): the request, the status, the
# body's bytes, key=value fields, the User-Agent last.
_LINE = re.compile(r'\S+ \[[^]]*\] "(\S+) (\S+) [^"]*" (\d{3}) (\d+) [^"]* "([^"]*)"')


class CachedSite(Served):
    """`cache`: "varnish" (with `vcl`, lines of its own) or "nginx"."""

    def __init__(self, site, work, vcl="", cache="varnish"):
        self.work = work
        super().__init__("serve_behind_cache", site, work, cache, vcl)
        self._skipped = len(self.origin_log())  # the probes' answers

    def origin_log(self):
        lines = (self.work / "origin" / "logs" / "access.log").read_text().splitlines()
        return [Sent(m[1], m[2], int(m[3]), int(m[4]), m[5])
                for m in map(_LINE.fullmatch, lines) if m]

    def origin_sent(self):
        """What the origin answered since it started serving, the probes
        left out."""
        return self.origin_log()[self._skipped:]

    def files_fetched(self):
        """How often the origin sent each file (a 2xx), by path."""
        return Counter(s.path for s in self.origin_sent() if 200 <= s.status < 300)

    def reload_origin(self):
        """nginx -s reload of the origin, as the maker reloads it after an
        upload (site_server.reload)."""
        reload(self.work / "origin")
