#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh) and builds the cross preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cache_root=${TOLVANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-deps}
export TOLVANE_LIBZIP_PREFIX=$(cat "$cache_root/libzip-prefix")
if [[ ! -f build/mingw-cross/CMakeCache.txt ]]; then
  cmake --preset mingw-cross >/dev/null
fi
cmake --build --preset mingw-cross
