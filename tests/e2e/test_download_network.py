"""The download's network conditions end to end: refused certificates, the
proxy from the environment (Debian's tinyproxy), and the one deadline of the
whole exchange."""
import pytest

from download_server import HOST, SilentServer
from messages import SUPPORT_LINE, assert_downloaded, banner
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


# An authenticating proxy (tinyproxy with BasicAuth): the user:password of
# HTTPS_PROXY opens the tunnel from the first CONNECT and never travels inside
# it; without them, or with wrong ones, the failure names the proxy (a 407 is
# never the download server's status) and shows no password.
@pytest.mark.parametrize("userinfo, refusal", [
    ("ann:s3cret@", None),
    ("ann:wrong-pw@", "refused the credentials of HTTPS_PROXY"),
    ("", "asks for credentials that HTTPS_PROXY does not hold"),
], ids=["right", "wrong", "missing"])
def test_authenticating_proxy(install, server, user, tinyproxy, userinfo, refusal):
    proxy = tinyproxy(credentials="ann:s3cret")
    srv = server(SAMPLE)
    result = install(SAMPLE, served=srv,
                     env={"HTTPS_PROXY": f"http://{userinfo}127.0.0.1:{proxy.port}"})
    assert "s3cret" not in result.text and "wrong-pw" not in result.text
    if refusal is None:
        assert_downloaded(result, user)
        assert proxy.connects() == [f"{HOST}:{srv.port}"]
        for request in srv.requests:
            assert "proxy-authorization" not in {k.lower() for k in request["headers"]}
    else:
        assert request_failure(result, srv.url) == f"proxy 127.0.0.1:{proxy.port} {refusal}"
        assert srv.requests == []


def test_unusable_proxy_setting_fails_without_showing_it(install, server, user):
    srv = server(SAMPLE)
    result = install(SAMPLE, served=srv, env={"HTTPS_PROXY": "socks5://ann:s3cret@127.0.0.1:1080"})
    assert request_failure(result, srv.url) == 'proxy: unsupported scheme "socks5"'
    assert "s3cret" not in result.text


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
