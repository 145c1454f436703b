"""The download step end to end: the test installer under Wine against the
stand-in server, one fault per test."""
import os

import pytest

from download_server import ARCHIVE_PATH, HOST
from messages import SUPPORT_LINE, assert_downloaded, banner, failed
from project import sample_package, sha256, version
from wine import windows_path

USER_AGENT = f"Tolvane-Setup/{version()}"
SAMPLE = sample_package()
# Headers a request may carry: the installer's own three and WinHTTP's.
ALLOWED_HEADERS = {"host", "user-agent", "accept-encoding", "referer", "connection",
                   "cache-control", "pragma"}


def test_banner_headers_and_archive(install, user):
    result = install(SAMPLE)
    assert_downloaded(result, user)
    [request] = result.server.requests
    assert request["path"] == ARCHIVE_PATH
    headers = {k.lower(): v for k, v in request["headers"].items()}
    assert headers["user-agent"] == USER_AGENT
    assert headers["accept-encoding"] == "gzip"
    assert "referer" not in headers
    assert set(headers) <= ALLOWED_HEADERS, headers
    assert result.returncode == 0


def test_digest_compares_without_regard_to_case(install, user):
    assert_downloaded(install(SAMPLE, digest=sha256(SAMPLE).upper()), user)


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_ten_redirects_are_followed_with_referer_and_user_agent(install, server, user, relative):
    srv = server(SAMPLE, redirects=10, relative=relative)
    result = install(SAMPLE, served=srv)
    assert_downloaded(result, user)
    paths = [r["path"] for r in srv.requests]
    assert paths == [ARCHIVE_PATH] + [f"/hop/{k}" for k in range(9, -1, -1)]
    addresses = [srv.url] + [srv.hop_url(k) for k in range(9, -1, -1)]
    for i, request in enumerate(srv.requests):
        assert request["headers"].get("User-Agent") == USER_AGENT
        assert request["headers"].get("Accept-Encoding") == "gzip"
        assert request["headers"].get("Referer") == (addresses[i - 1] if i else None), i
    # A chain on one host needs one TCP and TLS handshake, not one per hop.
    assert len({r["connection"] for r in srv.requests}) == 1


def test_a_redirect_to_another_host_gets_a_connection_of_its_own(install, server, user, certs):
    srv = server(SAMPLE, cert=certs["hosts"], redirects=2, redirect_host="mirror.tolvane.test")
    assert_downloaded(install(SAMPLE, served=srv), user)
    hosts = [r["headers"]["Host"].split(":")[0] for r in srv.requests]
    assert hosts == [HOST, "mirror.tolvane.test", "mirror.tolvane.test"]
    first, second, last = (r["connection"] for r in srv.requests)
    assert first != second == last


def test_eleventh_redirect_fails(install, server):
    srv = server(SAMPLE, redirects=11)
    result = install(SAMPLE, served=srv)
    assert result.text == failed(srv.url, f'Get "{srv.hop_url(0)}": stopped after 10 redirects')
    assert len(srv.requests) == 11


def test_no_referer_from_https_to_http(install, server, user):
    srv = server(SAMPLE, redirects=2, to_http=True)
    result = install(SAMPLE, served=srv)
    assert_downloaded(result, user)
    first, second, last = srv.requests
    assert second["headers"].get("Referer") == srv.url
    assert last["scheme"] == "http"
    assert first["connection"] == second["connection"] != last["connection"]
    assert "Referer" not in last["headers"]
    assert last["headers"].get("User-Agent") == USER_AGENT


@pytest.mark.parametrize("status", [404, 500, 300, 304])
def test_failed_status_leaves_an_earlier_archive_untouched(install, server, user, status):
    earlier = b"archive of an earlier run"
    user.archive.write_bytes(earlier)
    srv = server(SAMPLE, status=status)
    result = install(SAMPLE, served=srv)
    assert result.text == failed(srv.url, f"下载返回 HTTP {status}")
    assert user.archive.read_bytes() == earlier
    assert not user.install_dir.exists()
    assert result.returncode == 0


# A length that does not fit in 64 bits once ended the process without a word,
# also from a plain-http hop after a redirect.
@pytest.mark.parametrize("content_length, to_http", [
    ("99999999999999999999999", False), ("18446744073709551616", False), ("12abc", False),
    ("-1", False), ("99999999999999999999999", True)])
def test_unusable_content_length_fails_and_leaves_an_earlier_archive(install, server, user,
                                                                     content_length, to_http):
    earlier = b"archive of an earlier run"
    user.archive.write_bytes(earlier)
    srv = server(SAMPLE, content_length=content_length, redirects=int(to_http), to_http=to_http)
    result = install(SAMPLE, served=srv)
    address = f"http://{HOST}:{srv.http_port}/hop/0" if to_http else srv.url
    assert result.text == failed(srv.url, f'Get "{address}": bad Content-Length "{content_length}"')
    assert user.archive.read_bytes() == earlier
    assert result.returncode == 0


@pytest.mark.parametrize("location", [None, "", "ftp://download.tolvane.test/x"])
def test_redirect_without_usable_location_is_a_status_error(install, server, location):
    srv = server(SAMPLE, status=302, location=location)
    result = install(SAMPLE, served=srv)
    assert result.text == failed(srv.url, "下载返回 HTTP 302")


def test_partial_content_answer_is_accepted(install, server, user):
    assert_downloaded(install(SAMPLE, served=server(SAMPLE, status=206)), user)


def test_no_content_answer_writes_an_empty_archive_that_fails_verification(install, server, user):
    srv = server(SAMPLE, status=204)
    result = install(SAMPLE, served=srv)
    empty = sha256(b"")
    assert result.text == failed(srv.url, f"安装包校验失败：应为 {sha256(SAMPLE)}，实际为 {empty}")
    assert user.archive.read_bytes() == b""


def test_gzip_encoded_answer_installs(install, server, user):
    srv = server(SAMPLE, gzip=True)
    assert_downloaded(install(SAMPLE, served=srv), user)


@pytest.mark.parametrize("fault", [{"corrupt_gzip": True}, {"truncate": len(SAMPLE) // 2}],
                         ids=["corrupt-gzip", "cut-short"])
def test_damaged_body_fails_with_a_reason_and_is_not_extracted(install, server, user, fault):
    srv = server(SAMPLE, **fault)
    result = install(SAMPLE, served=srv)
    prefix = banner(srv.url) + f'安装失败：Get "{srv.url}": '
    assert result.text.startswith(prefix), result.text
    reason = result.text[len(prefix):].split("\n")[0]
    assert reason.strip(), result.text
    assert result.text.endswith(SUPPORT_LINE)
    assert not user.install_dir.exists()


def test_cut_short_body_names_what_arrived(install, server):
    srv = server(SAMPLE, truncate=1000)
    result = install(SAMPLE, served=srv)
    assert result.text == failed(
        srv.url, f'Get "{srv.url}": the connection closed after 1000 of {len(SAMPLE)} bytes')


def test_digest_mismatch_stops_before_extraction_and_keeps_the_archive(install, server, user):
    other = SAMPLE + b"another archive"
    srv = server(other)
    result = install(SAMPLE, served=srv)
    assert result.text == failed(
        srv.url, f"安装包校验失败：应为 {sha256(SAMPLE)}，实际为 {sha256(other)}")
    assert user.archive.read_bytes() == other
    assert not user.install_dir.exists()


def test_read_only_archive_file_fails_to_open(install, server, user):
    user.archive.write_bytes(b"locked")
    os.chmod(user.archive, 0o444)  # Wine shows a file without write bits as read-only
    try:
        srv = server(SAMPLE)
        result = install(SAMPLE, served=srv)
    finally:
        os.chmod(user.archive, 0o644)
    prefix = banner(srv.url) + f"安装失败：open {windows_path(user.archive)}: "
    assert result.text.startswith(prefix), result.text
    assert result.text[len(prefix):].split("\n")[0].strip()
    assert user.archive.read_bytes() == b"locked"


def test_unparsable_address_fails_with_the_address(install, user):
    result = install(SAMPLE, env={"TOLVANE_TEST_DOWNLOAD_URL": "ftp://download.tolvane.test/x"})
    url = "ftp://download.tolvane.test/x"
    assert result.text == failed(url, f'Get "{url}": unsupported protocol scheme "ftp"')


def test_unknown_host_fails_with_a_reason(install, user):
    url = f"https://nowhere.tolvane.invalid{ARCHIVE_PATH}"
    result = install(SAMPLE, env={"TOLVANE_TEST_DOWNLOAD_URL": url})
    prefix = banner(url) + f'安装失败：Get "{url}": '
    assert result.text.startswith(prefix), result.text
    assert result.text[len(prefix):].split("\n")[0].strip()
    assert HOST not in result.text
