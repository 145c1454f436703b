# shellcheck shell=bash
# What the scripts share. Sourced, never run:
#   source "$root/scripts/lib.sh"

# deps_cache: the folder outside the tree where setup.sh keeps what it builds
# once (the sources of libzip and ISA-L, and their MinGW builds).
deps_cache() {
  printf '%s\n' "${TOLVANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-deps}"
}

# use_deps: exports TOLVANE_LIBZIP_PREFIX and TOLVANE_ISAL_PREFIX, the MinGW
# builds that setup.sh made, for CMake's presets.
use_deps() {
  TOLVANE_LIBZIP_PREFIX=$(cat "$(deps_cache)/libzip-prefix")
  TOLVANE_ISAL_PREFIX=$(cat "$(deps_cache)/isal-prefix")
  export TOLVANE_LIBZIP_PREFIX TOLVANE_ISAL_PREFIX
}

# libzip_source, isal_source: the source folders that setup.sh unpacked (and
# patched), which the native builds compile with their own flags.
libzip_source() {
  cat "$(deps_cache)/libzip-source"
}
isal_source() {
  cat "$(deps_cache)/isal-source"
}

# configure_native BUILD [CMAKE_OPTION...]: configures the native build
# (windows-installer/native, clang) into BUILD, again whenever setup.sh
# unpacked another source of libzip or ISA-L (another patch set).
configure_native() {
  local build=$1 root libzip isal
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  libzip=$(libzip_source)
  isal=$(isal_source)
  if [[ -f "$build/CMakeCache.txt" ]] &&
    grep -qxF "TOLVANE_LIBZIP_SOURCE:PATH=$libzip" "$build/CMakeCache.txt" &&
    grep -qxF "TOLVANE_ISAL_SOURCE:PATH=$isal" "$build/CMakeCache.txt"; then
    return
  fi
  cmake -S "$root/windows-installer/native" -B "$build" -G Ninja "$@" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_LIBZIP_SOURCE="$libzip" \
    -DTOLVANE_ISAL_SOURCE="$isal" >/dev/null
}

# tree_files PATTERN...: the files of the source tree (in a git checkout the
# tracked ones and the new ones git does not ignore; elsewhere all but build/)
# whose paths below the tree match a PATTERN ("*" matches "/" too), one a line.
tree_files() {
  local root file pattern
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  {
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git -C "$root" ls-files --cached --others --exclude-standard
    else
      (cd "$root" && find . -path ./build -prune -o -type f -printf '%P\n')
    fi
  } | while IFS= read -r file; do
    for pattern in "$@"; do
      # shellcheck disable=SC2053  # a glob, on purpose
      if [[ $file == $pattern && -f $root/$file ]]; then
        printf '%s\n' "$file"
        break
      fi
    done
  done
}

# sha256_of FILE: the file's SHA-256 in hexadecimal.
sha256_of() {
  sha256sum "$1" | cut -d' ' -f1
}

# pinned_to INSTALLER DIGEST: whether INSTALLER was built to install only the
# archive whose SHA-256 is DIGEST (it carries the digest as text).
pinned_to() {
  grep -qa "$2" "$1"
}

# url_parts URL: the host, the port (443 when none is given) and the path
# (percent-decoded) of an https address, one a line. Fails for a path that
# could lead anywhere once decoded: a "." or ".." element, an encoded "/" or a
# backslash.
url_parts() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
from urllib.parse import unquote, urlsplit
address = urlsplit(sys.argv[1])
path = unquote(address.path)
if ("%2f" in address.path.lower() or "\\" in path or "\0" in path
        or any(element in (".", "..") for element in path.split("/"))):
    sys.exit(f"url_parts: the path of {sys.argv[1]} does not stay where it says")
print(address.hostname or "", address.port or 443, path, sep="\n")
PY
}

# json_value FILE KEY: one value of the JSON object in FILE (as bench/measure.py
# writes them).
json_value() {
  /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}

# --- Under Wine (inside scripts/sandbox.sh, which sets WINEPREFIX) ----------

# winpath PATH: the Windows name of a Linux path: C: for the prefix's drive_c,
# Z: for everything else.
winpath() {
  local path drive_c
  path=$(realpath -m "$1")
  drive_c=$(realpath "$WINEPREFIX/drive_c")
  if [[ $path == "$drive_c"/* ]]; then
    path=C:${path#"$drive_c"}
  else
    path=Z:$path
  fi
  printf '%s\n' "${path//\//\\}"
}

# make_user DIR: a fresh user of our own in DIR (whatever was there is
# removed): DIR\AppData\Local, DIR\Desktop and DIR\Temp.
make_user() {
  rm -rf "$1"
  mkdir -p "$1/AppData/Local" "$1/Desktop" "$1/Temp"
}

# user_command BUILD USER [NAME=VALUE]... -- PROGRAM [ARG]...
# Sets the array USER_COMMAND to the command that runs the Windows program
# PROGRAM under Wine as the user of make_user USER. Wine replaces LOCALAPPDATA,
# USERPROFILE, TEMP and TMP with values of its own, so BUILD/fixtures/envrun.exe
# sets them on the Windows side: the user's folders; PATH with the PowerShell
# stand-in before the system folders (Wine's own PATH names a powershell.exe of
# Wine's); the stand-ins' records USER/powershell-ran.txt and
# USER/app-started.txt; then each NAME=VALUE given.
user_command() {
  local build=$1 user=$2
  shift 2
  # shellcheck disable=SC2034  # the caller's
  USER_COMMAND=(wine "$build/fixtures/envrun.exe"
    "LOCALAPPDATA=$(winpath "$user/AppData/Local")" "USERPROFILE=$(winpath "$user")"
    "TEMP=$(winpath "$user/Temp")" "TMP=$(winpath "$user/Temp")"
    "PATH=$(winpath "$build/fixtures/powershell");C:\\windows\\system32;C:\\windows"
    "TOLVANE_POWERSHELL_RECORD=$(winpath "$user/powershell-ran.txt")"
    "TOLVANE_APP_RECORD=$(winpath "$user/app-started.txt")")
  while [[ $# -gt 0 && $1 != -- ]]; do
    USER_COMMAND+=("$1")
    shift
  done
  [[ $# -ge 2 ]] || { echo "user_command: no program after --" >&2; return 2; }
  USER_COMMAND+=(-- "$(winpath "$2")" "${@:3}")
}

# serve_https ROOT WORK_DIR PORT PROBE_URL [INCLUDE]
# Debian's nginx serves the files below ROOT as static files over HTTPS on
# 127.0.0.1:PORT (that is on the sandbox's hosts) with the sandbox's server
# certificate, in the background, until this shell exits (an EXIT trap stops
# it), with the file INCLUDE included in its server block (a download site's
# configuration). Its configuration, logs and temporary files go to WORK_DIR;
# the access log names each request's connection (nginx's $connection) and
# the time its last byte went out ($msec).
# Returns once PROBE_URL answers; fails, showing nginx's error log, when it
# does not.
serve_https() {
  local root work port=$3 probe=$4 include=${5:-}
  root=$(realpath "$1")
  work=$(realpath -m "$2")
  [[ -z $include ]] || include=$(realpath "$include")
  quotable "$root" "$work" "$TOLVANE_SANDBOX" "$include" || return 1
  serve_nginx "$work" "$probe" "
    listen 127.0.0.1:$port ssl;
    ssl_certificate \"$TOLVANE_SANDBOX/server.pem\";
    ssl_certificate_key \"$TOLVANE_SANDBOX/server.key\";
    root \"$root\";
    ${include:+include \"$include\";}"
}

# Where serve_behind_cache listens, on 127.0.0.1: the origin (plain HTTP) and
# the cache; the TLS front takes 443, the port of the sandbox's addresses.
ORIGIN_PORT=8080
CACHE_PORT=6081

# serve_behind_cache SITE WORK_DIR [CACHE [VCL_LINES]]
# A download site served as a maker serves one behind a CDN, each a standard
# component, in the background until this shell exits:
#   https://download.tolvane.test/ (443)   nginx, TLS only: proxies every
#                                          request to the cache, the client's
#                                          Host forwarded, nothing rewritten
#   the cache (CACHE_PORT)                 CACHE "varnish" (the default):
#                                          Debian's Varnish with its builtin
#                                          VCL, only the origin declared (and
#                                          VCL_LINES, if given); "nginx": nginx's
#                                          proxy_cache with the lines the guide
#                                          gives (nginx_cache_lines)
#   the origin (ORIGIN_PORT)               nginx serving SITE as its root with
#                                          SITE/nginx/tolvane.conf included
# Configurations and logs go to WORK_DIR/{front,cache,varnish,origin}; the
# origin's access log is WORK_DIR/origin/logs/access.log. Returns once the
# site's address answers through all three.
serve_behind_cache() {
  local site work cache=${3:-varnish} address=/download/tolvane-windows-latest.zip
  site=$(realpath "$1")
  work=$(realpath -m "$2")
  quotable "$site" "$work" "$TOLVANE_SANDBOX" || return 1
  serve_nginx "$work/origin" "http://127.0.0.1:$ORIGIN_PORT$address" "
    listen 127.0.0.1:$ORIGIN_PORT;
    root \"$site\";
    include \"$site/nginx/tolvane.conf\";" || return 1
  case $cache in
    varnish)
      mkdir -p "$work/varnish"
      printf 'vcl 4.1;\nbackend origin { .host = "127.0.0.1"; .port = "%s"; }\n%s\n' \
        "$ORIGIN_PORT" "${4:-}" > "$work/varnish.vcl"
      varnishd -F -j none -a "127.0.0.1:$CACHE_PORT" -f "$work/varnish.vcl" -n "$work/varnish" \
        -s malloc,256m >"$work/varnish.out" 2>&1 &
      SERVING_PIDS+=($!)
      if ! answers "http://127.0.0.1:$CACHE_PORT$address"; then
        echo "Varnish does not answer" >&2
        cat "$work/varnish.out" >&2
        return 1
      fi
      ;;
    nginx)
      local lines
      lines=$(nginx_cache_lines "$work/cache/store" "127.0.0.1:$ORIGIN_PORT") || return 1
      serve_nginx "$work/cache" "http://127.0.0.1:$CACHE_PORT$address" "
    listen 127.0.0.1:$CACHE_PORT;
    ${lines#*$'\n'}" "${lines%%$'\n'*}" || return 1
      ;;
    *)
      echo "serve_behind_cache: no cache $cache (varnish or nginx)" >&2
      return 1
      ;;
  esac
  serve_nginx "$work/front" "https://download.tolvane.test$address" "
    listen 127.0.0.1:443 ssl;
    ssl_certificate \"$TOLVANE_SANDBOX/server.pem\";
    ssl_certificate_key \"$TOLVANE_SANDBOX/server.key\";
    location / {
      proxy_pass http://127.0.0.1:$CACHE_PORT;
      proxy_set_header Host \$http_host;
      proxy_redirect off;
    }"
}

# nginx_cache_lines STORE ORIGIN: the lines that docs/releasing.md gives for
# nginx's proxy_cache in front of a site (the block after its line "<!--
# nginx proxy_cache -->"), with STORE for its cache folder and ORIGIN for the
# origin's HOST:PORT: the http block's lines joined into the first line, the
# server block's (from the comment "# In the server block") after it.
nginx_cache_lines() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  /usr/bin/python3 - "$root/docs/releasing.md" "$1" "$2" <<'PY'
import re, sys
guide, store, origin = sys.argv[1:]
text = open(guide, encoding="utf-8").read()
found = re.search(r"<!-- nginx proxy_cache -->\n```nginx\n(.*?)```", text, re.S)
if not found:
    sys.exit(f"nginx_cache_lines: {guide} has no nginx proxy_cache block")
block = found[1].replace("/var/cache/nginx/tolvane", store).replace("ORIGIN:PORT", origin)
http, server = block.split("\n# In the server block", 1)
print(" ".join(line.split("#")[0].strip() for line in http.splitlines()
               if not line.startswith("#")).strip())
print("# In the server block" + server)
PY
}

# quotable PATH...: whether nginx can be given each PATH in quotes (a blank
# would end it unquoted); says which it cannot.
quotable() {
  local path
  # nginx has no way to quote a "$", a quote or a backslash in all of them.
  for path in "$@"; do
    if [[ $path == *[\$\"\\]* || $path == *$'\n'* ]]; then
      echo "serve: nginx cannot be given the path $path (it holds a \$, a quote, a backslash or a line break)" >&2
      return 1
    fi
  done
}

# serve_nginx WORK_DIR PROBE_URL SERVER_LINES [HTTP_LINES]
# Debian's nginx with one server block of SERVER_LINES (and HTTP_LINES in
# its http block before it), in the background
# until this shell exits (an EXIT trap stops it, and all else started here);
# its configuration, logs and temporary files go to WORK_DIR. Returns once
# PROBE_URL answers below 400; fails, showing nginx's error log, when it does
# not.
serve_nginx() {
  local work=$1 probe=$2
  mkdir -p "$work/logs" "$work/tmp"
  cat > "$work/nginx.conf" <<CONF
daemon off;
# A master and its worker, as nginx runs on a server: a reload (nginx -s
# reload) then starts a new worker and lets the old one finish its answers.
# The worker runs as root: the tests' folders are their own.
user root;
worker_processes 1;
pid "$work/nginx.pid";
error_log "$work/logs/error.log" warn;
events { worker_connections 512; }
http {
  types { application/zip zip; }
  default_type application/octet-stream;
  # What each answer sent (its body's bytes), which connection served it,
  # when its last byte went out, and who asked (last: it may hold blanks).
  log_format timing '\$remote_addr [\$time_local] "\$request" \$status \$body_bytes_sent '
                    'connection=\$connection request=\$connection_requests '
                    'tls_reused=\$ssl_session_reused end=\$msec took=\$request_time '
                    '"\$http_user_agent"';
  access_log "$work/logs/access.log" timing;
  client_body_temp_path "$work/tmp/body";
  proxy_temp_path "$work/tmp/proxy";
  fastcgi_temp_path "$work/tmp/fastcgi";
  uwsgi_temp_path "$work/tmp/uwsgi";
  scgi_temp_path "$work/tmp/scgi";
  sendfile on;
  ${4:-}
  server {$3
  }
}
CONF
  nginx -e "$work/logs/error.log" -p "$work" -c "$work/nginx.conf" >"$work/logs/nginx.out" 2>&1 &
  SERVING_PIDS+=($!)
  trap stop_serving EXIT
  answers "$probe" && return 0
  echo "nginx does not serve $probe" >&2
  cat "$work/logs/error.log" "$work/logs/nginx.out" >&2 || true
  return 1
}

# answers URL: whether URL answers (below 400: a redirect is an answer) within
# ten seconds.
answers() {
  for _ in $(seq 100); do
    curl -sf --cacert "$TOLVANE_SANDBOX/ca.pem" -r 0-0 -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

# stop_serving: stops what serve_nginx and serve_behind_cache started, the
# latest first.
stop_serving() {
  local i
  for ((i = ${#SERVING_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${SERVING_PIDS[i]}" 2>/dev/null || true
    wait "${SERVING_PIDS[i]}" 2>/dev/null || true
  done
  SERVING_PIDS=()
}
SERVING_PIDS=()
