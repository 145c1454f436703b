# shellcheck shell=bash
# What the benchmarks share. Sourced, never run:
#   source "$root/bench/lib.sh"
# The caller sets root (the source tree); this sets build (the build folder,
# TOLVANE_BUILD_DIR as for scripts/build.sh) and bench (BUILD_DIR/bench),
# with scripts/lib.sh sourced. Inside the sandbox the caller also sets runs
# (where the figures go), fixtures (BUILD_DIR/fixtures) and drive_c (the Wine
# prefix's C:).
# shellcheck disable=SC2154  # those variables are the caller's

# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
build=$(realpath -m "$TOLVANE_BUILD_DIR")
bench=$build/bench

# The benchmark packages: profile, MiB unpacked, files (bench/make_bench_package.py).
# shellcheck disable=SC2034  # read by the scripts that source this
declare -A SHAPE=([100]="mixed 100 500" [1024]="mixed 1024 5000" [tiny]="tiny 40 10000"
                  [single]="single 1024 1" [paced]="mixed 540 2700" [text]="text 240 1200")

# make_package NAME: the folder, its write list and its archive in
# BUILD_DIR/bench/pkg-NAME, made once (again when the generators or the
# package's shape change).
make_package() {
  local dir=$bench/pkg-$1 generator_stamp profile mib files
  read -r profile mib files <<<"${SHAPE[$1]}"
  generator_stamp=$({ cat "$root/bench/make_bench_package.py" "$root/tools/make_package.py"
                      echo "${SHAPE[$1]}"; } | sha256sum | cut -c1-16)
  if [[ -f $dir/tolvane-windows-latest.zip && $(cat "$dir/stamp" 2>/dev/null) == "$generator_stamp" ]]; then
    return
  fi
  echo "benchmark: making the package $1 ($mib MiB, $files files) in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 "$root/bench/make_bench_package.py" --profile "$profile" "$dir/app" "$dir/files.list" \
    "$mib" "$files" "$build/fixtures/Tolvane.exe"
  python3 "$root/tools/make_package.py" "$dir/app" "$dir/tolvane-windows-latest.zip"
  echo "$generator_stamp" > "$dir/stamp"
}

# measure NAME -- COMMAND...: wall time and peak memory into $runs/NAME.json,
# standard output into $runs/NAME.out (bench/measure.py).
measure() {
  local name=$1
  shift 2
  python3 "$root/bench/measure.py" --json "$runs/$name.json" -- "$@" > "$runs/$name.out"
}

# extraction_floors PACKAGE NAME: what the extraction cannot go below under
# Wine, into $runs/{write,inflate,isal,shortcut}-NAME.*: the package's files
# merely written, its entries inflated and CRC-checked in memory (by zlib, and
# by ISA-L as the installer inflates them), and the PowerShell stand-in
# started once with the installer's shortcut script (its whole run, since
# starting it is the work).
extraction_floors() {
  local archive=$bench/pkg-$1/tolvane-windows-latest.zip write=$drive_c/bench/write
  rm -rf "$write"
  measure "inflate-$2" -- wine "$fixtures/inflate_archive.exe" "$(winpath "$archive")"
  measure "isal-$2" -- wine "$fixtures/inflate_archive.exe" --isal "$(winpath "$archive")"
  measure "write-$2" -- wine "$fixtures/write_files.exe" "$(winpath "$bench/pkg-$1/files.list")" \
    "$(winpath "$write")"
  mkdir -p "$write"
  measure "shortcut-$2" -- env TOLVANE_POWERSHELL_RECORD="$(winpath "$write/powershell-ran.txt")" \
    wine "$fixtures/powershell/powershell.exe" -NoProfile \
    -ExecutionPolicy Bypass -Command "\$s=(New-Object -COM WScript.Shell).CreateShortcut('$(winpath "$write")\\岚舟.lnk');\$s.TargetPath='C:\\bench\\Tolvane.exe';\$s.WorkingDirectory='C:\\bench';\$s.Save()"
  rm -rf "$write"
}

# installed_in_full PACKAGE USER RUN: fails, showing the run's transcript,
# unless the user's installation holds as many files as the package: figures
# of an installation that did not happen mean nothing.
installed_in_full() {
  local expected actual
  expected=$(find "$bench/pkg-$1/app" -type f | wc -l)
  actual=$(find "$2/AppData/Local/Tolvane" -type f 2>/dev/null | wc -l)
  if [[ $expected != "$actual" ]]; then
    echo "benchmark: the installation of package $1 holds $actual files, not $expected" >&2
    cat "$3.transcript" >&2
    return 1
  fi
}
