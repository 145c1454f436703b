#!/usr/bin/env bash
# Builds what runs without Windows (the text logic, the extraction core with
# libzip and ISA-L from their sources, the model of a Windows file system)
# natively with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs its unit tests: the extraction's also on ISA-L's base code path
# (base.*).
# Extra arguments go to ctest. Build folder: $TOLVANE_NATIVE_BUILD_DIR
# (default build/native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_NATIVE_BUILD_DIR:-$root/build/native}
bash "$root/scripts/setup.sh"
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
configure_native "$build"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure "$@"
