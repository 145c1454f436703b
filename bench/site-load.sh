#!/usr/bin/env bash
# usage: bench/site-load.sh [REQUESTS] [ARCHIVE_KIB]   (default: 1000 1024)
#
# A download site of five versions behind a standard cache, on the loopback
# in the sandbox: a TLS front (nginx), Varnish with its builtin VCL, the
# origin nginx with the site's include (scripts/lib.sh's serve_behind_cache).
# About REQUESTS users at once through eight connections, a mix of
# installers of every version (the newer the more), browsers at the download
# address and browsers that download the installer and run it, each with a
# User-Agent of its own. It prints the share of archive and installer bytes
# that the origin sent, the wrong and failed answers, and the redirects the
# origin answered per second; then the same behind a Varnish that drops Vary
# from every answer, and behind nginx's proxy_cache with the lines that
# docs/releasing.md gives. The site is made by the release with its slow steps
# stood in for (tests/e2e/fake_release.py: the archives are ARCHIVE_KIB of
# filler, the installers a few bytes). Prints figures, judges nothing; stops
# at REQUESTS users or after 120 seconds a cache, whichever comes first.
# TOLVANE_BUILD_DIR as for scripts/build.sh (the sandbox's Wine prefix and
# the work folder, BUILD_DIR/bench/site-load).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
build=$(realpath -m "$TOLVANE_BUILD_DIR")
if [[ -z ${TOLVANE_SANDBOX:-} ]]; then
  mkdir -p "$build"
  exec bash "$root/scripts/sandbox.sh" "$build" bash "$0" "$@"
fi
work=$build/bench/site-load
rm -rf "$work"
mkdir -p "$work"
PYTHONPATH="$root/tests/e2e:$root/tools" exec /usr/bin/python3 "$root/bench/site_load.py" \
  "$work" "${1:-1000}" "${2:-1024}"
