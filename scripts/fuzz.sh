#!/usr/bin/env bash
# Builds the libFuzzer targets of windows-installer/fuzz (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer, libzip and ISA-L's C
# included) and runs each for SECONDS (default 10), starting from its seeds
# in windows-installer/fuzz/corpus, with the dictionary <target>.dict beside
# it where there is one; the extraction also starts from the archives of
# libzip's own regression tests, in its source, and takes inputs up to 64 KiB.
# The differential inflate target (ISA-L against zlib) runs on the code ISA-L
# picks for this CPU; its corpus is then replayed on ISA-L's base code path
# (inflate_base, plain C), which can also be fuzzed by name and shares the
# corpus. Fails when a target crashes or a sanitizer reports; the input that
# did it is kept in $build/artifacts. What the runs find beyond the seeds
# stays in $build/corpus for the next run. Build folder: $TOLVANE_FUZZ_BUILD_DIR
# (default build/fuzz).
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${1:-10}
shift || true
bash "$root/scripts/setup.sh"
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
configure_native "$build" -DTOLVANE_FUZZ=ON
cmake --build "$build"

seeds=$root/windows-installer/fuzz/corpus
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$root"/windows-installer/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
mkdir -p "$build/artifacts"
failed=()
for target in "${targets[@]}"; do
  corpus=${target%_base}  # the base code path's target shares its corpus
  mkdir -p "$build/corpus/$corpus"
  log=$build/$target.log
  options=()
  dictionary=$root/windows-installer/fuzz/$corpus.dict
  [[ -f $dictionary ]] && options+=(-dict="$dictionary")
  extra=()
  if [[ $target == extraction ]]; then
    # Inputs stay small, so that the fuzzer runs thousands a second: larger
    # seeds (one of libzip's holds thousands of entries) are cut to this.
    options+=(-max_len=65536)
    extra+=("$(libzip_source)/regress")
  fi
  echo "fuzz: $target for ${seconds}s"
  if "$build/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${options[@]}" \
    "$build/corpus/$corpus" "$seeds/$corpus" "${extra[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "  runs: $runs ($((runs / seconds)) a second)"
  else
    tail -n 40 "$log"
    echo "fuzz: $target FAILED (log: $log)"
    failed+=("$target")
    continue
  fi
  if [[ $target == inflate ]]; then
    # Every input found so far, once, on the base code path.
    if "$build/inflate_base_fuzz" -runs=0 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/inflate_base-" "$build/corpus/inflate" "$seeds/inflate" \
      >"$build/inflate_base.log" 2>&1; then
      echo "  the corpus on ISA-L's base code path: $(find "$build/corpus/inflate" "$seeds/inflate" -type f | wc -l) inputs"
    else
      tail -n 40 "$build/inflate_base.log"
      echo "fuzz: inflate on the base code path FAILED (log: $build/inflate_base.log)"
      failed+=(inflate_base)
    fi
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}; the inputs are in $build/artifacts"
  exit 1
fi
