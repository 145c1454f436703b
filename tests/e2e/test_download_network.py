"""The download's network conditions end to end: refused certificates, the
proxy from the environment (Debian's tinyproxy), and the limits of every wait
for the network."""
import base64
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from dataclasses import dataclass

import pytest

from console_run import Console, finished_lines
from download_server import HOST, DownloadServer, RawServer, StalledListener
from messages import SUPPORT_LINE, assert_downloaded, banner, failed, installing
from project import TEST_INSTALLER, sample_package, sha256
from users import UserDirs, make_user
from wine import DRIVE_C, SANDBOX, SYSTEM_PATH, wine_command

SAMPLE = sample_package()


def request_failure(result, url):
    """The reason after `安装失败：Get "<url>": `, asserting the frame around it."""
    prefix = banner(result.server.url) + f'安装失败：Get "{url}": '
    assert result.text.startswith(prefix), result.text
    assert result.text.endswith(SUPPORT_LINE), result.text
    reason = result.text[len(prefix):-len(SUPPORT_LINE)]
    assert reason.endswith("\n") and reason.strip(), result.text
    return reason.strip()


# --- certificates ------------------------------------------------------------

def test_certificate_from_the_trusted_test_ca_is_accepted(install, server, user, certs):
    # The control for the refusals below: the certificates made here are sound.
    assert_downloaded(install(SAMPLE, served=server(SAMPLE, cert=certs["hosts"])), user)


@pytest.mark.parametrize("label", ["untrusted", "wrong-host", "expired"])
def test_bad_certificate_is_refused_before_anything_is_sent(install, server, user, certs, label):
    srv = server(SAMPLE, cert=certs[label])
    result = install(SAMPLE, served=srv)
    request_failure(result, srv.url)
    assert srv.requests == []
    assert not user.archive.exists()


# --- proxy ----------------------------------------------------------------------

@pytest.mark.parametrize("name, value", [
    ("HTTPS_PROXY", "http://127.0.0.1:{port}"),
    ("https_proxy", "proxy.tolvane.test:{port}"),
])
def test_https_proxy_carries_the_request(install, server, user, tinyproxy, name, value):
    proxy = tinyproxy()
    srv = server(SAMPLE)
    result = install(SAMPLE, served=srv, env={name: value.format(port=proxy.port)})
    assert_downloaded(result, user)
    assert proxy.connects() == [f"{HOST}:{srv.port}"]


@pytest.mark.parametrize("no_proxy", ["download.tolvane.test", ".tolvane.test", "tolvane.test",
                                      "*", "example.com, download.tolvane.test:{port}"])
def test_no_proxy_exempts_the_host(install, server, user, tinyproxy, no_proxy):
    proxy = tinyproxy()
    srv = server(SAMPLE)
    result = install(SAMPLE, served=srv, env={"HTTPS_PROXY": f"127.0.0.1:{proxy.port}",
                                              "NO_PROXY": no_proxy.format(port=srv.port)})
    assert_downloaded(result, user)
    assert proxy.connects() == []


def test_each_address_of_a_redirect_chain_is_matched_anew(install, server, user, tinyproxy, certs):
    proxy = tinyproxy()
    srv = server(SAMPLE, cert=certs["hosts"], redirects=1, redirect_host="mirror.tolvane.test")
    result = install(SAMPLE, served=srv, env={"HTTPS_PROXY": f"127.0.0.1:{proxy.port}",
                                              "NO_PROXY": "download.tolvane.test"})
    assert_downloaded(result, user)
    assert proxy.connects() == [f"mirror.tolvane.test:{srv.port}"]


# --- where the proxy's password goes ------------------------------------------------

USER, PASSWORD = "ann", "s3cret"
WITH_CREDENTIALS = "http://{userinfo}127.0.0.1:{port}"


def assert_password_kept(result, *servers):
    """The password (as it is, or as Basic credentials in Base64) reached no
    server in any header, and the console does not show it."""
    secrets = [PASSWORD, base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode(),
               base64.b64encode(PASSWORD.encode()).decode()]
    for srv in servers:
        for request in srv.requests:
            headers = request["headers"]
            assert "proxy-authorization" not in {name.lower() for name in headers}, request
            assert "authorization" not in {name.lower() for name in headers}, request
            for value in headers.values():
                assert not any(secret in value for secret in secrets), request
    assert PASSWORD not in result.text, result.text


# A proxy that lets the tunnel through unasked, so that the download server
# is reached: whatever the server answers, it never gets the proxy's
# password, and a 401 or 407 of its own is its status, not the proxy's.
@pytest.mark.parametrize("answer", ["407", "401", "redirect-to-407", "archive"])
def test_the_servers_challenge_gets_no_proxy_password(install, server, user, tinyproxy, certs,
                                                       answer):
    proxy = tinyproxy()
    if answer == "redirect-to-407":
        srv = server(SAMPLE, cert=certs["hosts"], redirects=1, redirect_host="mirror.tolvane.test",
                     status=407)
    else:
        srv = server(SAMPLE, status=None if answer == "archive" else int(answer))
    result = install(SAMPLE, served=srv, env={
        "HTTPS_PROXY": WITH_CREDENTIALS.format(userinfo=f"{USER}:{PASSWORD}@", port=proxy.port)})
    assert srv.requests, "the download server was never reached"
    assert_password_kept(result, srv)
    if answer == "archive":
        assert_downloaded(result, user)
        assert proxy.connects() == [f"{HOST}:{srv.port}"]
    else:
        assert result.text == failed(srv.url, f"下载返回 HTTP {answer[-3:]}")
        assert not user.archive.exists()


# An authenticating proxy (tinyproxy with BasicAuth): the credentials of
# HTTPS_PROXY open the tunnel; without them, or with wrong ones, the failure
# names the proxy (its 407 is never taken for the download server's status),
# and the server is never reached.
WINE_SENDS_NO_CONNECT_CREDENTIALS = (
    "Wine 8's WinHTTP sends no credentials with CONNECT, not even Basic credentials set with "
    "WinHttpSetCredentials before the first send (Windows is documented to send those "
    "pre-emptively), and with automatic authentication off it does not answer the proxy's 407 "
    "either: tinyproxy keeps the tunnel shut and the installer reports the proxy's refusal")


@pytest.mark.parametrize("userinfo, refusal", [
    pytest.param(f"{USER}:{PASSWORD}@", None, marks=pytest.mark.xfail(
        reason=WINE_SENDS_NO_CONNECT_CREDENTIALS, strict=True)),
    (f"{USER}:wrong-pw@", "refused the credentials of HTTPS_PROXY"),
    ("", "asks for credentials that HTTPS_PROXY does not hold"),
], ids=["right", "wrong", "missing"])
def test_authenticating_proxy(install, server, user, tinyproxy, userinfo, refusal):
    proxy = tinyproxy(credentials=f"{USER}:{PASSWORD}")
    srv = server(SAMPLE)
    result = install(SAMPLE, served=srv,
                     env={"HTTPS_PROXY": WITH_CREDENTIALS.format(userinfo=userinfo, port=proxy.port)})
    assert_password_kept(result, srv)
    assert "wrong-pw" not in result.text
    if refusal is None:
        assert_downloaded(result, user)
        assert proxy.connects() == [f"{HOST}:{srv.port}"]
    else:
        assert request_failure(result, srv.url) == f"proxy 127.0.0.1:{proxy.port} {refusal}"
        assert srv.requests == []


# A proxy that refuses the tunnel (tinyproxy opens tunnels to another port
# only, and answers the CONNECT with 403): the download server was never
# reached, so its status must not be blamed. Windows hands the 403 over and the
# installer names the proxy; Wine 8 does not read the proxy's answer and fails
# the TLS handshake on it, leaving no status to read.
WINE_TUNNEL_REFUSED = "secure channel failure"


def test_proxy_refusing_the_tunnel_is_not_the_servers_status(install, server, user, tinyproxy):
    srv = server(SAMPLE)
    proxy = tinyproxy(connect_port=srv.port + 1)
    result = install(SAMPLE, served=srv, env={
        "HTTPS_PROXY": WITH_CREDENTIALS.format(userinfo=f"{USER}:{PASSWORD}@", port=proxy.port)})
    refusal = (f"proxy 127.0.0.1:{proxy.port} refused the connection to {HOST}:{srv.port}: "
               "HTTP 403")
    assert request_failure(result, srv.url) in (refusal, WINE_TUNNEL_REFUSED)
    assert "下载返回 HTTP" not in result.text
    assert proxy.connects() == [f"{HOST}:{srv.port}"]
    assert srv.requests == []
    assert_password_kept(result, srv)


# A "/" in the password would otherwise end the address there: the proxy
# would be "ann:12" and the start of the password a host name to look up.
# WinHTTP reads its proxy argument as a list (";" or blanks, "scheme=" before
# each): a host that is more than a name would send the credentials to a proxy
# that no message names.
@pytest.mark.parametrize("value, reason", [
    ("socks5://ann:s3cret@127.0.0.1:1080", 'proxy: unsupported scheme "socks5"'),
    ("http://ann:s3/cret@127.0.0.1:1080", "proxy: invalid address"),
    ("ann:s3?cret@127.0.0.1:1080", "proxy: invalid address"),
    ("http://ann:s3cret@corp=x;127.0.0.1:1080", "proxy: invalid address"),
    ("http://ann:s3cret@127.0.0.1;other.test:1080", "proxy: invalid address"),
], ids=["scheme", "slash-in-password", "question-mark-in-password", "scheme-list-host",
        "list-host"])
def test_unusable_proxy_setting_fails_without_showing_it(install, server, user, value, reason):
    srv = server(SAMPLE)
    result = install(SAMPLE, served=srv, env={"HTTPS_PROXY": value})
    assert request_failure(result, srv.url) == reason
    assert "s3" not in result.text and "cret" not in result.text
    assert "corp" not in result.text and "other.test" not in result.text
    assert srv.requests == []


# --- every wait within the limits -----------------------------------------------
# A server, or a proxy, that stops or sends a byte now and then at each point
# where the installer waits for the network. Each case has servers and a user
# of its own, and all run at once, each in a console of its own: one after
# another, their waits would add up to a minute. What counts is the download
# step, from the banner to the line that ends it, as the user sees it: Wine's
# start, slow when many start at once, is no part of it.

# The margin holds what the download step does before its limits start (the
# loading of WinHTTP and BCrypt), slow while a dozen Wine processes start.
LIMIT_S, CONNECT_S, MARGIN_S = 3, 1.5, 4
SHORT_LIMIT = {"TOLVANE_TEST_TOTAL_TIMEOUT_MS": str(LIMIT_S * 1000)}
# Long past any margin, and then over: where the installer cannot end them,
# the trickles below end on their own.
TRICKLE_S = LIMIT_S + MARGIN_S + 4
# A TLS record that announces 16 KiB; a proxy's answer whose head never ends.
TLS_RECORD = b"\x16\x03\x03\x40\x00" + bytes(16384)
CONNECT_ANSWER = b"HTTP/1.1 200 Connection established\r\nX-Padding: " + b"a" * 16384


def served(make, env=SHORT_LIMIT):
    return lambda started: (started(make()), env)


def through_proxy(answer):
    """A download server behind a "proxy" that answers CONNECT with `answer`."""
    def start(started):
        srv = started(DownloadServer(SANDBOX, SAMPLE))
        proxy = started(answer())
        return srv, {**SHORT_LIMIT, "HTTPS_PROXY": f"127.0.0.1:{proxy.port}"}
    return start


# case: (its servers and environment, the seconds its wait must end within)
WAITS = {
    "connect-stall": (served(StalledListener, {"TOLVANE_TEST_TOTAL_TIMEOUT_MS": "60000",
                                               "TOLVANE_TEST_CONNECT_TIMEOUT_MS": "1500"}),
                      CONNECT_S),
    "handshake-stall": (served(RawServer), LIMIT_S),
    "handshake-trickle": (served(lambda: RawServer(TLS_RECORD, 0.1, TRICKLE_S)), LIMIT_S),
    "connect-answer-stall": (through_proxy(RawServer), LIMIT_S),
    "connect-answer-trickle": (through_proxy(lambda: RawServer(CONNECT_ANSWER, 0.1, TRICKLE_S)),
                               LIMIT_S),
    "head-stall": (served(lambda: DownloadServer(SANDBOX, SAMPLE, stall_before_head=60)),
                   LIMIT_S),
    "head-trickle": (served(lambda: DownloadServer(SANDBOX, SAMPLE, trickle_head=0.08)), LIMIT_S),
    "body-stall": (served(lambda: DownloadServer(SANDBOX, SAMPLE, stall=60, stall_after=4096)),
                   LIMIT_S),
    # Every read is quick; only the whole is too slow.
    "body-trickle": (served(lambda: DownloadServer(SANDBOX, SAMPLE, trickle=0.4, piece=1024)),
                     LIMIT_S),
    # A stall late in the limit (after 6 s of an 8 s one) ends with the limit,
    # not a whole limit later.
    "body-stall-late": (served(lambda: DownloadServer(SANDBOX, SAMPLE, trickle=0.4, piece=1024,
                                                      stall=60, stall_after=15 * 1024),
                               {"TOLVANE_TEST_TOTAL_TIMEOUT_MS": "8000"}), 8),
}
# The same at a redirect on the same host, whose body the installer reads so
# that the next hop can use the connection: the installation goes on, and
# the next hop follows within a moment.
for body in ("stall", "trickle", "with_head"):
    WAITS[f"redirect-body-{body}"] = (
        served(lambda body=body: DownloadServer(SANDBOX, SAMPLE, redirects=1, redirect_body=body),
               {"TOLVANE_TEST_TOTAL_TIMEOUT_MS": "12000"}), 2)


@dataclass
class Outcome:
    lines: list     # the console's lines at the end
    seconds: float  # from the banner to the line that ends the download step
    status: int
    server: object  # what the installer was pointed at
    user: UserDirs

    @property
    def text(self):
        """What the console showed, its lines joined: the console breaks a
        long line at its width."""
        return "".join(self.lines)

    def failure(self):
        """The reason after `安装失败：Get "<address>": `, asserting the frame
        around it."""
        frame = f'安装失败：Get "{self.server.url}": '
        assert self.text.startswith(banner(self.server.url).replace("\n", "")), self.lines
        assert self.text.endswith(SUPPORT_LINE.strip()) and frame in self.text, self.lines
        return self.text[self.text.index(frame) + len(frame):-len(SUPPORT_LINE.strip())]


def download_step(console, url, timeout=120):
    """Seconds from the banner that names `url` to the line that ends the
    download step: its failure, or the extraction's first line."""
    console.read_until(url)
    began = time.monotonic()
    while not any(line.startswith(("安装失败", "正在安装到"))
                  for line in finished_lines(console.output)):
        if time.monotonic() - began > timeout:
            raise TimeoutError(console.state())
        console.read(1)
    return time.monotonic() - began


@pytest.fixture(scope="module")
def waits():
    """Every case of WAITS run at once: {case: Outcome}."""
    with ExitStack() as closing:
        def started(thing):
            closing.callback(thing.close)
            return thing

        def run(case):
            start, _ = WAITS[case]
            srv, env = start(started)
            user = make_user(DRIVE_C / "e2e" / __name__ / f"wait-{case}")
            env = {**user.env(), "PATH": SYSTEM_PATH, "TOLVANE_TEST_DOWNLOAD_URL": srv.url,
                   "TOLVANE_TEST_ARCHIVE_SHA256": sha256(SAMPLE), **env}
            console = started(Console(wine_command(TEST_INSTALLER, env)))
            if not console.shows_something(timeout=60):
                # As the console fixture does: started once more.
                console.kill_session()
                console = started(Console(wine_command(TEST_INSTALLER, env)))
            seconds = download_step(console, srv.url)
            console.read_until("按 Enter 退出")
            time.sleep(1)  # Wine takes Enter as Enter only once the program reads
            console.press_enter()
            status = console.wait()
            return case, Outcome(finished_lines(console.output), seconds, status, srv, user)

        with ThreadPoolExecutor(len(WAITS)) as pool:
            yield dict(pool.map(run, WAITS))


WINE_TRICKLED_HEAD = (
    "Wine 8 limits each receive of an answer's head, not the head: "
    "WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, which Windows documents as the limit on all "
    "the headers, does not end a head that comes a byte at a time (one every 0.2 s held the "
    "installer 91.7 s on a 12 s limit), nor a proxy's answer to CONNECT that does")
WINE_TRICKLED_HANDSHAKE = (
    "Wine 8 limits each receive of the TLS handshake, not the handshake: a peer that sends a "
    "byte within each limit holds it as long as it goes on (Windows documents no limit on "
    "the whole handshake either, and a synchronous request may not be closed from another "
    "thread)")


@pytest.mark.parametrize("case", [
    "connect-stall",
    "handshake-stall",
    pytest.param("handshake-trickle",
                 marks=pytest.mark.xfail(reason=WINE_TRICKLED_HANDSHAKE, strict=True)),
    "connect-answer-stall",
    pytest.param("connect-answer-trickle",
                 marks=pytest.mark.xfail(reason=WINE_TRICKLED_HEAD, strict=True)),
    "head-stall",
    pytest.param("head-trickle", marks=pytest.mark.xfail(reason=WINE_TRICKLED_HEAD, strict=True)),
    "body-stall",
    "body-trickle",
    "body-stall-late",
])
def test_every_wait_ends_within_its_limit(waits, case):
    outcome = waits[case]
    assert "timed out" in outcome.failure().lower()
    assert outcome.seconds < WAITS[case][1] + MARGIN_S, outcome.seconds
    assert outcome.status == 0
    assert not outcome.user.install_dir.exists()
    if case.startswith("body"):
        # The partial file stays for the user to see; the next run truncates it.
        assert 0 < outcome.user.archive.stat().st_size < len(SAMPLE)


@pytest.mark.parametrize("body", ["stall", "trickle", "with_head"])
def test_a_redirects_body_never_costs_the_installation(waits, body):
    outcome = waits[f"redirect-body-{body}"]
    assert outcome.text.startswith(banner(outcome.server.url).replace("\n", "")), outcome.lines
    assert installing(outcome.user).strip() in outcome.text, outcome.lines
    assert outcome.user.archive.read_bytes() == SAMPLE
    redirect, archive = outcome.server.requests
    # The body is worth a moment's wait at most: sent with its head, as nginx
    # sends it, it frees the connection for the next hop; else the next hop
    # goes on a connection of its own.
    assert archive["at"] - redirect["at"] < WAITS[f"redirect-body-{body}"][1]
    assert (archive["connection"] == redirect["connection"]) == (body == "with_head")
