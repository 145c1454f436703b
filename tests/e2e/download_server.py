"""The stand-in for the maker's download server: HTTPS on the sandbox's test
host, serving one archive at /download/tolvane-windows-latest.zip, with the
fault to inject chosen per test, and recording every request's headers,
connection and time.

Also here: servers below HTTP that stall or trickle where the download
server cannot (a TLS handshake, a proxy's answer to CONNECT), and a listener
whose connections never complete."""
import gzip as gzip_module
import http.server
import os
import socket
import ssl
import threading
import time

from project import ARCHIVE_NAME

ARCHIVE_PATH = f"/download/{ARCHIVE_NAME}"
HOST = "download.tolvane.test"
# The header that comes with each status that asks for credentials.
CHALLENGES = {401: "WWW-Authenticate", 407: "Proxy-Authenticate"}
# The body of a redirect with `redirect_body`: a line of HTML, as servers send.
REDIRECT_BODY = (b"<html><head><title>302 Found</title></head><body><h1>302 Found</h1>"
                 + b"<p>The archive has moved.</p>" + b" " * 300 + b"</body></html>\r\n")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output to the point
        pass

    def do_GET(self):
        server = self.server.owner
        target = self.path
        if self.path.startswith(("http://", "https://")):
            # The absolute form, which servers must accept (RFC 9112 3.2.2);
            # Wine's WinHTTP sends it inside a proxy's tunnel.
            self.path = "/" + self.path.split("/", 3)[3] if self.path.count("/") >= 3 else "/"
        server.requests.append({
            "connection": self.client_address,  # the client's end: one per TCP connection
            "scheme": self.server.scheme,
            "path": self.path,
            "target": target,
            "headers": dict(self.headers.items()),
            "at": time.monotonic(),
        })
        server.pause(server.stall_before_head)
        if self.path == ARCHIVE_PATH:
            if server.redirects:
                self._redirect_to_hop(server.redirects - 1, relative_prefix="../hop/")
            else:
                self._final()
        elif self.path.startswith("/hop/") and self.path[5:].isdigit():
            hop = int(self.path[5:])
            if hop > 0:
                self._redirect_to_hop(hop - 1, relative_prefix="")
            else:
                self._final()
        else:
            self._reply(404, b"not found")

    def _redirect_to_hop(self, hop, relative_prefix):
        server = self.server.owner
        if hop == 0 and server.to_http:
            location = f"http://{HOST}:{server.http_port}/hop/0"
        elif server.relative:
            location = f"{relative_prefix}{hop}"
        else:
            location = f"https://{server.redirect_host}:{server.port}/hop/{hop}"
        body = REDIRECT_BODY if server.redirect_body else b""
        self.send_response(server.redirect_status)
        self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        if server.redirect_body == "with_head":
            self._end_headers_with(body)  # in one TLS record, as nginx sends it
            return
        self.end_headers()
        if server.redirect_body == "stall":
            server.pause(server.hold)
            self.close_connection = True
        elif server.redirect_body == "trickle":
            self._trickle(body, server.trickle_each)

    def _final(self):
        server = self.server.owner
        status = server.status
        if status is not None and status not in (200, 206):
            if 300 <= status < 400:
                self.send_response(status)
                if server.location is not None:
                    self.send_header("Location", server.location)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif status == 204:
                self.send_response(204)
                self.end_headers()
            elif status in CHALLENGES:
                # A demand for credentials, as a proxy or a login would make it.
                body = f"status {status}".encode()
                self.send_response(status)
                self.send_header(CHALLENGES[status], 'Basic realm="tolvane"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self._reply(status, f"status {status}".encode())
            return
        body = server.archive_bytes()
        self.send_response(status or 200)
        self.send_header("Content-Type", "application/zip")
        encoded = server.gzip and "gzip" in self.headers.get("Accept-Encoding", "")
        if encoded:
            body = server.gzipped(body)
            self.send_header("Content-Encoding", "gzip")
        size = server.archive_size() if body is None else len(body)
        if status == 206:
            self.send_header("Content-Range", f"bytes 0-{size - 1}/{size}")
        self.send_header("Content-Length", server.content_length or str(size))
        if server.trickle_head:
            self._trickle(b"".join(self._headers_buffer) + b"\r\n", server.trickle_head)
            self._headers_buffer = []
        else:
            self.end_headers()
        self._send_body(body, size)
        if server.content_length is not None:
            self.close_connection = True  # the body's end is the connection's

    def _send_body(self, body, size):
        server = self.server.owner
        limit = size if server.truncate is None else min(server.truncate, size)
        sent = 0
        stalled = False
        for piece in server.pieces(body):
            piece = piece[:limit - sent]
            if server.stall and not stalled and sent + len(piece) > server.stall_after:
                stalled = True
                before = max(server.stall_after - sent, 0)
                self.wfile.write(piece[:before])
                self.wfile.flush()
                server.pause(server.stall)
                piece = piece[before:]
                sent += before
            self.wfile.write(piece)
            sent += len(piece)
            if server.trickle:
                self.wfile.flush()
                server.pause(server.trickle)
            if sent >= limit:
                break
        self.wfile.flush()
        if sent < size:
            self.close_connection = True  # the body ends short of its Content-Length

    def _end_headers_with(self, data):
        self._headers_buffer.append(b"\r\n" + data)
        self.flush_headers()

    def _trickle(self, data, every):
        """`data` a byte at a time, `every` seconds apart: a TLS record each."""
        server = self.server.owner
        for i in range(len(data)):
            self.wfile.write(data[i:i + 1])
            self.wfile.flush()
            server.pause(every)

    def _reply(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-body is what several tests do


class DownloadServer:
    """Serves `archive` (bytes, or the file `archive_file`) over HTTPS with the
    sandbox's server certificate, or with `cert`: a name in the sandbox folder
    or a (certificate, key) pair of paths.

    Faults, all off by default:
      status         the final answer's status (404, 500, 204, 206, 3xx...; 401
                     and 407 with a Basic challenge)
      location       the Location of a 3xx `status`; None sends none
      redirects      redirects before the archive; redirect_status their code
      relative       relative Location headers ("../hop/4", "3")
      to_http        the last redirect goes to a plain-http listener
      redirect_host  host name in absolute Location headers
      gzip           gzip-encode the body when the client accepts it
      corrupt_gzip   ... and damage the encoded data
      truncate       send only this many body bytes, then close
      content_length the Content-Length header's text in place of the size
      stall_before_head  seconds of silence before the answer
      stall, stall_after seconds of silence after `stall_after` body bytes
      trickle        seconds of silence after each `piece` bytes of body
      trickle_head   the final answer's head a byte at a time, this many
                     seconds apart
      redirect_body  the redirects announce a body (REDIRECT_BODY) and send
                     it "with_head" (in the head's TLS record), "trickle" (a
                     byte every `trickle_each` seconds) or "stall" (none of it
                     for `hold` seconds, then close)
    """

    def __init__(self, sandbox_dir, archive=b"", cert="server", *, archive_file=None,
                 status=None, location=None, redirects=0, redirect_status=302, relative=False,
                 to_http=False, redirect_host=HOST, gzip=False, corrupt_gzip=False,
                 truncate=None, content_length=None, stall_before_head=0, stall=0, stall_after=0, trickle=0,
                 piece=64 * 1024, trickle_head=0, redirect_body=None, trickle_each=0.2, hold=60):
        self.archive = archive
        self.archive_file = archive_file
        self.requests = []
        self.status, self.location = status, location
        self.redirects, self.redirect_status = redirects, redirect_status
        self.relative, self.to_http, self.redirect_host = relative, to_http, redirect_host
        self.gzip, self.corrupt_gzip = gzip or corrupt_gzip, corrupt_gzip
        self.truncate = truncate
        self.content_length = content_length
        self.stall_before_head, self.stall, self.stall_after = stall_before_head, stall, stall_after
        self.trickle, self.piece = trickle, piece
        self.trickle_head = trickle_head
        self.redirect_body, self.trickle_each, self.hold = redirect_body, trickle_each, hold
        self._closing = threading.Event()
        self._gzipped = None

        if isinstance(cert, str):
            cert = (f"{sandbox_dir}/{cert}.pem", f"{sandbox_dir}/{cert}.key")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*cert)
        self._servers = [self._start(context, "https")]
        self.port = self._servers[0].server_address[1]
        self.http_port = None
        if to_http:
            self._servers.append(self._start(None, "http"))
            self.http_port = self._servers[1].server_address[1]

    def _start(self, context, scheme):
        httpd = _QuietServer(("127.0.0.1", 0), _Handler)
        httpd.owner = self
        httpd.scheme = scheme
        if context is not None:
            httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
        # Polled often, so that closing the server costs a test no time.
        threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
        return httpd

    @property
    def url(self):
        return f"https://{HOST}:{self.port}{ARCHIVE_PATH}"

    def hop_url(self, hop):
        return f"https://{self.redirect_host}:{self.port}/hop/{hop}"

    def archive_bytes(self):
        """The archive's bytes, or None when it is streamed from a file."""
        return None if self.archive_file else self.archive

    def archive_size(self):
        return os.path.getsize(self.archive_file)

    def pieces(self, body):
        if body is not None:
            for start in range(0, len(body), self.piece):
                yield body[start:start + self.piece]
            return
        with open(self.archive_file, "rb") as f:
            while chunk := f.read(max(self.piece, 1 << 20) if not self.trickle else self.piece):
                yield chunk

    def gzipped(self, body):
        if self._gzipped is None:
            data = bytearray(gzip_module.compress(body, mtime=0))
            if self.corrupt_gzip:
                middle = len(data) // 2
                for i in range(middle, min(middle + 16, len(data) - 8)):
                    data[i] ^= 0x5A
            self._gzipped = bytes(data)
        return self._gzipped

    def pause(self, seconds):
        if seconds:
            self._closing.wait(seconds)

    def close(self):
        self._closing.set()
        for httpd in self._servers:
            httpd.shutdown()
            httpd.server_close()


class RawServer:
    """A TCP listener on the test host that answers each connection, once the
    client has spoken, with `reply`: at once, or a byte every `trickle`
    seconds for at most `for_seconds`; then it holds the connection until
    closed. Without a reply it never says a word (a TLS handshake, or a
    proxy's answer to CONNECT, that never comes). `spoken` counts the
    connections whose client spoke."""

    def __init__(self, reply=b"", trickle=0, for_seconds=60):
        self._socket = socket.create_server(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self.reply, self.trickle, self.for_seconds = reply, trickle, for_seconds
        self.spoken = 0
        self._connections = []
        self._closing = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._closing.is_set():
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            self._connections.append(connection)
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        try:
            if not connection.recv(65536):
                return
            self.spoken += 1
            ends = time.monotonic() + self.for_seconds
            if not self.trickle:
                connection.sendall(self.reply)
                return
            for i in range(len(self.reply)):
                if time.monotonic() > ends or self._closing.wait(self.trickle):
                    connection.close()
                    return
                connection.sendall(self.reply[i:i + 1])
        except OSError:
            pass  # the client hung up

    @property
    def url(self):
        return f"https://{HOST}:{self.port}{ARCHIVE_PATH}"

    def close(self):
        self._closing.set()
        self._socket.close()
        for c in self._connections:
            c.close()


class SilentServer(RawServer):
    """Accepts TCP connections on the test host and never says a word: a TLS
    handshake that never completes."""


class StalledListener:
    """A port on the test host whose connections never complete: its queue of
    connections is full (filled here), so the system drops each new SYN."""

    def __init__(self):
        self._socket = socket.create_server(("127.0.0.1", 0), backlog=0)
        self.port = self._socket.getsockname()[1]
        self._fillers = []
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self._fillers.append(filler)

    @property
    def url(self):
        return f"https://{HOST}:{self.port}{ARCHIVE_PATH}"

    def close(self):
        for s in (*self._fillers, self._socket):
            s.close()
