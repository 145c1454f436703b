"""The stand-in for the maker's download server: HTTPS on the sandbox's test
host, serving one archive at /download/tolvane-windows-latest.zip and
recording every request's headers."""
import http.server
import ssl
import threading

ARCHIVE_PATH = "/download/tolvane-windows-latest.zip"
HOST = "download.tolvane.test"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output to the point
        pass

    def do_GET(self):
        server = self.server.owner
        server.requests.append({"path": self.path, "headers": dict(self.headers.items())})
        if self.path != ARCHIVE_PATH:
            self._reply(404, b"not found")
            return
        self._reply(200, server.archive, "application/zip")

    def _reply(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DownloadServer:
    """Serves `archive` over HTTPS with the sandbox's server certificate."""

    def __init__(self, sandbox_dir, archive=b"", cert="server"):
        self.archive = archive
        self.requests = []
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        self._httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{sandbox_dir}/{cert}.pem", f"{sandbox_dir}/{cert}.key")
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"https://{HOST}:{self.port}{ARCHIVE_PATH}"

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
