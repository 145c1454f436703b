#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh) and builds the cross preset into
# $TOLVANE_BUILD_DIR (default build/mingw-cross).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
cd "$root"
build=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
bash scripts/setup.sh
use_deps
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset mingw-cross -B "$build" >/dev/null
fi
cmake --build "$build"
