#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh) and builds the cross preset into
# $TOLVANE_BUILD_DIR (default build/mingw-cross).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
bash scripts/setup.sh
cache_root=${TOLVANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-deps}
export TOLVANE_LIBZIP_PREFIX=$(cat "$cache_root/libzip-prefix")
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset mingw-cross -B "$build" >/dev/null
fi
cmake --build "$build"
