#!/usr/bin/env bash
# usage: check-site.sh SITE
#
# Checks a download site made by the release, offline, as every release into
# it does first: each version's files against its release.json, the include
# and routes.json against the versions, the newest pair. Prints each finding
# and exits 1, or exits 0 (tools/tolvane_release/site_check.py; --help tells
# more). Needs no build and no root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH="$root/tools${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m tolvane_release.site_check "$@"
