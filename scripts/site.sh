#!/usr/bin/env bash
# usage: site.sh SITE list | newest VERSION | withdraw VERSION | remove VERSION --yes
#
# Which of a download site's versions browsers get, changed as a release
# changes the site (under its lock and journal, the site checked first):
# list them, make one the newest (a rollback), withdraw one from browsers,
# or remove one for good, its installers then answered 410 Gone
# (tools/tolvane_release/site_commands.py; --help tells more). Needs no
# build and no root; upload the change with scripts/sync-site.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH="$root/tools${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m tolvane_release.site_commands "$@"
