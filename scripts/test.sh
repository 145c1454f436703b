#!/usr/bin/env bash
# Sets everything up, builds, checks the layout of the C++ sources and the
# shell scripts (scripts/lint.sh), and runs every test (unit tests and
# end-to-end tests, all under Wine) inside the sandbox, two at a time (what
# two tests must not share is in tests/CMakeLists.txt). Extra arguments go to
# ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
bash "$root/scripts/build.sh"
if ! bash "$root/scripts/lint.sh"; then
  echo "test: no tests run: the files above fail the checks of scripts/lint.sh" >&2
  exit 1
fi
exec bash "$root/scripts/sandbox.sh" "$TOLVANE_BUILD_DIR" \
  ctest --test-dir "$TOLVANE_BUILD_DIR" --output-on-failure --parallel 2 "$@"
