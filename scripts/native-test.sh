#!/usr/bin/env bash
# Builds the text logic (windows-installer/src/text) natively with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs its unit tests.
# Extra arguments go to ctest. Build folder: $TOLVANE_NATIVE_BUILD_DIR
# (default build/native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_NATIVE_BUILD_DIR:-$root/build/native}
bash "$root/scripts/setup.sh"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root/windows-installer/native" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure "$@"
