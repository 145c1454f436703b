#!/usr/bin/env bash
# Extraction memory: prints figures, judges nothing.
#
# Extracts, with fixtures/extract_tool.exe under Wine (the installer's own
# extraction code), an archive holding one 2 GiB deflated entry, and for
# comparison one holding a 1 MiB entry; prints each run's wall time and the
# peak resident memory of the extracting process. Streaming in fixed-size
# pieces shows as the same peak for both.
#
# usage: bench/extract.sh        (TOLVANE_BUILD_DIR as for scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
build=$(realpath -m "$TOLVANE_BUILD_DIR")
work=$build/bench/extract

make_archive() {  # MiB output: one entry of that size, made once
  [[ -f $2 ]] && return
  echo "extract: writing a $1 MiB entry into $2" >&2
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys, zipfile
mib, output = int(sys.argv[1]), sys.argv[2]
# Text-like data: the archive stays small, the entry is full size.
block = b"".join(b"%08d tolvane extraction benchmark line\n" % i for i in range(1 << 15))[:1 << 20]
with zipfile.ZipFile(output + ".tmp", "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    with z.open("Tolvane/big.bin", "w", force_zip64=True) as entry:
        for _ in range(mib):
            entry.write(block)
import os
os.replace(output + ".tmp", output)
EOF
}

if [[ -z ${TOLVANE_SANDBOX:-} ]]; then
  bash "$root/scripts/build.sh" >/dev/null
  mkdir -p "$work"
  make_archive 2048 "$work/big.zip"
  make_archive 1 "$work/small.zip"
  exec bash "$root/scripts/sandbox.sh" "$build" bash "$0" "$@"
fi
trap 'rm -rf "$work/dest-"*' EXIT

run() {  # label archive
  rm -rf "$work/dest-$1"
  /usr/bin/python3 "$root/bench/measure.py" --json "$work/$1.json" -- \
    wine "$build/fixtures/extract_tool.exe" "$(winpath "$2")" "$(winpath "$work/dest-$1")" >/dev/null
  awk -v label="$1" -v size="$(stat -c %s "$work/dest-$1/big.bin")" \
    -v wall="$(json_value "$work/$1.json" wall)" -v kib="$(json_value "$work/$1.json" peak_kib)" \
    'BEGIN { printf "%6s: entry %8.1f MiB  wall %6.1f s  peak resident %6.1f MiB\n", label, size / 2^20, wall, kib / 1024 }'
}

run small "$work/small.zip"
run big "$work/big.zip"
