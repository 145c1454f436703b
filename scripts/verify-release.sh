#!/usr/bin/env bash
# usage: verify-release.sh [--build-dir DIR] INSTALLER [ARCHIVE]
#
# Checks with one command that a published installer is what these sources
# make: rebuilds the commit it names, with the settings it names, and
# compares it byte for byte with the installer, its signature removed.
# Prints "identical" and exits 0, or says what differs and exits 1
# (tools/tolvane_release/verify.py; --help tells more).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH="$root/tools${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m tolvane_release.verify "$@"
