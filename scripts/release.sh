#!/usr/bin/env bash
# usage: release.sh [options] SOURCE URL   (release.sh --help tells them all)
#
# The maker's release: packs SOURCE (the application folder, or a ready
# package .zip) into tolvane-windows-latest.zip and builds Tolvane-Setup.exe
# pinned to that archive's SHA-256 and to URL, signs it, installs the pair
# once under Wine, and publishes both together, or nothing at all. The release
# itself is the Python program tools/tolvane_release, on Debian's python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH="$root/tools${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m tolvane_release "$@"
