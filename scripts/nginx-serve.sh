#!/usr/bin/env bash
# usage: nginx-serve.sh ROOT WORK_DIR [PORT]
#
# Inside the sandbox: serves the files below ROOT as static files over HTTPS
# on 127.0.0.1:PORT (default 443), that is on download.tolvane.test and the
# sandbox's other hosts, with the sandbox's server certificate, in the
# foreground (Debian's nginx as a plain static server). The configuration,
# logs and temporary files go to WORK_DIR. Stop it with SIGTERM.
set -euo pipefail
if [[ $# -lt 2 || $# -gt 3 || -z ${TOLVANE_SANDBOX:-} ]]; then
  echo "usage (inside scripts/sandbox.sh): nginx-serve.sh ROOT WORK_DIR [PORT]" >&2
  exit 2
fi
root=$(realpath "$1")
work=$(realpath -m "$2")
port=${3:-443}
mkdir -p "$work/logs" "$work/tmp"
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 64; }
http {
  types { application/zip zip; }
  default_type application/octet-stream;
  access_log $work/logs/access.log;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $TOLVANE_SANDBOX/server.pem;
    ssl_certificate_key $TOLVANE_SANDBOX/server.key;
    root $root;
  }
}
CONF
exec nginx -e "$work/logs/error.log" -p "$work" -c "$work/nginx.conf"
