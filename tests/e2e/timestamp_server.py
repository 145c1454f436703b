"""A time-stamp authority of our own for the signing tests: RFC 3161 over
HTTP, the answers made by `openssl ts -reply` with a time-stamping certificate
issued by the sandbox's CA."""
import http.server
import subprocess
import tempfile
import threading
from pathlib import Path

from certificates import issue_with_openssl

CONFIG = """\
[ tsa ]
default_tsa = tsa_config

[ tsa_config ]
dir = {dir}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/chain.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def _make_tsa(sandbox_dir, work):
    issue_with_openssl(sandbox_dir, work, "tsa", "/CN=Tolvane Test Time-Stamping",
                       ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
                        "extendedKeyUsage=critical,timeStamping"])
    (work / "chain.pem").write_bytes((Path(sandbox_dir) / "ca.pem").read_bytes())
    (work / "serial").write_text("01\n")
    (work / "tsa.cnf").write_text(CONFIG.format(dir=work))


class TimestampServer:
    """Answers time-stamp requests POSTed to its url; `requests` counts them."""

    def __init__(self, sandbox_dir):
        self._work = tempfile.TemporaryDirectory(prefix="tsa-")
        work = Path(self._work.name)
        _make_tsa(sandbox_dir, work)
        self.requests = 0
        server = self
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with lock:  # one serial file, one answer at a time
                    server.requests += 1
                    (work / "query.der").write_bytes(query)
                    made = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", work / "tsa.cnf",
                         "-queryfile", work / "query.der", "-out", work / "reply.der"],
                        capture_output=True)
                    reply = (work / "reply.der").read_bytes() if made.returncode == 0 else None
                if reply is None:
                    self.send_error(400, "not a time-stamp request")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._httpd.server_port}/tsa"
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._work.cleanup()
