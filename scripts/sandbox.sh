#!/usr/bin/env bash
# usage: sandbox.sh BUILD_DIR COMMAND [ARG]...
#
# Runs COMMAND in a fresh mount and network namespace: only the loopback is up,
# the test hosts below resolve to 127.0.0.1, and a CA made for this run is added
# to the CA bundle that Wine takes its trusted roots from, so WinHTTP trusts the
# test servers and still refuses everything else. Wine runs with the prefix
# BUILD_DIR/wineprefix, kept warm by one wineserver for the whole run.
#
# TOLVANE_SANDBOX_HOSTS may name more host names (blank-separated) that then
# resolve to 127.0.0.1 as well and are in the server certificate.
#
# Inside, TOLVANE_SANDBOX names the folder with this run's certificates:
#   ca.pem, ca.key           the test CA
#   server.pem, server.key   download.tolvane.test (and the extra hosts), signed by the test CA
set -euo pipefail

TEST_HOSTS="download.tolvane.test mirror.tolvane.test other.tolvane.test proxy.tolvane.test"
EXTRA_HOSTS=${TOLVANE_SANDBOX_HOSTS:-}

if [[ $# -lt 2 ]]; then
  echo "usage: sandbox.sh BUILD_DIR COMMAND [ARG]..." >&2
  exit 2
fi

if [[ -z "${TOLVANE_SANDBOX_INSIDE:-}" ]]; then
  export TOLVANE_SANDBOX_INSIDE=1
  exec unshare --mount --net --propagation private -- "$0" "$@"
fi

build=$(realpath "$1")
shift
sandbox="$build/sandbox"
rm -rf "$sandbox"
mkdir -p "$sandbox"

ip link set lo up

make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3 \
    -keyout "$sandbox/ca.key" -out "$sandbox/ca.pem" -subj "/CN=Tolvane Test CA $(date +%s%N)" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_server_cert() {  # name...
  local names
  names=$(printf 'DNS:%s,' "$@")
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$sandbox/server.key" \
    -out "$sandbox/server.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -sha256 -days 3 -in "$sandbox/server.csr" -CA "$sandbox/ca.pem" \
    -CAkey "$sandbox/ca.key" -CAcreateserial -out "$sandbox/server.pem" \
    -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "${names%,}") 2>/dev/null
}

make_ca
# shellcheck disable=SC2086  # a list of names
make_server_cert download.tolvane.test $EXTRA_HOSTS
cat /etc/ssl/certs/ca-certificates.crt "$sandbox/ca.pem" > "$sandbox/ca-bundle.crt"
mount --bind "$sandbox/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt
{ cat /etc/hosts; echo "127.0.0.1 $TEST_HOSTS $EXTRA_HOSTS"; } > "$sandbox/hosts"
mount --bind "$sandbox/hosts" /etc/hosts

export TOLVANE_SANDBOX="$sandbox"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"  # no Mono or Gecko prompts

if [[ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]]; then
  echo "sandbox: preparing the Wine prefix $WINEPREFIX" >&2
  # Let a new prefix finish setting itself up before the first test runs.
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
wineboot -i >/dev/null 2>&1 || true  # also starts this prefix's wineserver in the sandbox
wineserver -p 2>/dev/null || true    # keep it running between the tests
status=0
"$@" || status=$?
wineserver -k 2>/dev/null || true
exit $status
