"""Debian's tinyproxy as the real proxy of the proxy tests."""
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path


class Tinyproxy:
    """Debian's tinyproxy on a loopback port, logging each CONNECT; with
    `credentials` ("user:password") it demands Basic authentication; with
    `connect_port` it opens tunnels to that port only, refusing any other
    CONNECT with 403."""

    def __init__(self, work_dir, credentials=None, connect_port=None):
        self.work_dir = Path(work_dir)
        self.work_dir.mkdir(parents=True, exist_ok=True)
        with socket.create_server(("127.0.0.1", 0)) as probe:
            self.port = probe.getsockname()[1]
        self.log = self.work_dir / "tinyproxy.log"
        config = self.work_dir / "tinyproxy.conf"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Allow 127.0.0.1",
                 f"LogFile \"{self.log}\"", "LogLevel Connect", "MaxClients 20", "Timeout 60"]
        if credentials:
            user, password = credentials.split(":", 1)
            lines.append(f"BasicAuth {user} {password}")
        if connect_port:
            lines.append(f"ConnectPort {connect_port}")
        config.write_text("\n".join(lines) + "\n")
        self._process = subprocess.Popen([shutil.which("tinyproxy") or "/usr/bin/tinyproxy",
                                          "-d", "-c", str(config)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("tinyproxy did not start")

    def connects(self):
        """The CONNECT targets that tinyproxy's log shows."""
        if not self.log.exists():
            return []
        # "... Request (file descriptor 6): CONNECT host:port HTTP/1.1"
        return re.findall(r": CONNECT (\S+) HTTP/", self.log.read_text(errors="replace"))

    def close(self):
        self._process.terminate()
        try:
            self._process.wait(5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
