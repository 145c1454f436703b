#!/usr/bin/env bash
# usage: sync-site.sh [--reload 'COMMAND'] SITE DEST
#
# Uploads a download site made by the release to DEST (a folder, or an rsync
# destination such as host:/srv/tolvane-site) in the order that keeps every
# published installer working: the versions' folders, nginx/ (the include),
# the server's reload (COMMAND), the newest archive, the newest installer,
# then the folders of versions removed from the site. Checks the site first
# (tools/tolvane_release/sync.py; --help tells more).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH="$root/tools${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m tolvane_release.sync "$@"
