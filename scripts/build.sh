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
# Configured again whenever setup.sh built another libzip or ISA-L (another
# version or patch set): a build folder made before keeps the prefixes it was
# first given.
prefixes="$TOLVANE_LIBZIP_PREFIX;$TOLVANE_ISAL_PREFIX"
if [[ ! -f "$build/CMakeCache.txt" ]] ||
  ! grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$prefixes" "$build/CMakeCache.txt"; then
  cmake --preset mingw-cross -B "$build" -DCMAKE_PREFIX_PATH="$prefixes" \
    -Ulibzip_DIR -UISAL_LIBRARY -UISAL_INCLUDE_DIR >/dev/null
fi
cmake --build "$build"
