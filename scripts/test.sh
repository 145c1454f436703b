#!/usr/bin/env bash
# Sets everything up, builds, and runs every test (unit tests and end-to-end
# tests, all under Wine) inside the sandbox. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
exec bash "$root/scripts/sandbox.sh" "$root/build/mingw-cross" \
  ctest --test-dir "$root/build/mingw-cross" --output-on-failure "$@"
