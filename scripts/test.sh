#!/usr/bin/env bash
# Sets everything up, builds, and runs every test (unit tests and end-to-end
# tests, all under Wine) inside the sandbox. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
bash "$root/scripts/build.sh"
exec bash "$root/scripts/sandbox.sh" "$TOLVANE_BUILD_DIR" \
  ctest --test-dir "$TOLVANE_BUILD_DIR" --output-on-failure "$@"
