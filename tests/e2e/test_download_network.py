"""The download's network conditions end to end: refused certificates, the
proxy from the environment (Debian's tinyproxy), and the one deadline of the
whole exchange."""
import base64

import pytest

from download_server import HOST, SilentServer
from messages import SUPPORT_LINE, assert_downloaded, banner, failed
from project import sample_package

SAMPLE = sample_package()
SHORT_LIMIT = {"TOLVANE_TEST_TOTAL_TIMEOUT_MS": "3000"}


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


# --- the deadline -------------------------------------------------------------------

@pytest.mark.parametrize("fault", [
    {"stall_before_head": 60},
    {"stall": 60, "stall_after": 4096},
    {"trickle": 0.4, "piece": 1024},  # every read is quick; only the whole is too slow
], ids=["head", "body", "trickle"])
def test_total_limit_ends_a_slow_exchange(install, server, user, fault):
    srv = server(SAMPLE, **fault)
    result = install(SAMPLE, served=srv, env=SHORT_LIMIT)
    assert "timed out" in request_failure(result, srv.url).lower()
    assert result.seconds < 15
    assert not user.install_dir.exists()
    if "stall_before_head" not in fault:
        # The partial file stays for the user to see; the next run truncates it.
        assert 0 < user.archive.stat().st_size < len(SAMPLE)


def test_total_limit_ends_a_handshake_that_never_completes(install, user):
    silent = SilentServer()
    try:
        result = install(SAMPLE, env={**SHORT_LIMIT, "TOLVANE_TEST_DOWNLOAD_URL": silent.url})
    finally:
        silent.close()
    prefix = banner(silent.url) + f'安装失败：Get "{silent.url}": '
    assert result.text.startswith(prefix), result.text
    assert "timed out" in result.text[len(prefix):].lower()
    assert result.seconds < 15
