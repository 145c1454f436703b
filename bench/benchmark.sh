#!/usr/bin/env bash
# The benchmark: prints figures, judges nothing.
#
# Each package (bench/make_bench_package.py) is served by nginx in the sandbox
# and installed end to end by the test installer under Wine in a console (the
# test build pointed at it with TOLVANE_TEST_*, the same code as the shipped
# one): the time of each phase from the console lines' timestamps, the
# resident memory as each line appears, and the peak (VmHWM) read once while
# the installer waits for Enter. Beside it, in the same run, the floors:
#   under Wine   the body fetched with WinHTTP and thrown away
#                (fixtures/winhttp_read.exe), the archive's SHA-256 with BCrypt
#                (bcrypt_sha256.exe), the package's files merely written
#                (write_files.exe), its entries inflated and CRC-checked in
#                memory (inflate_archive.exe), each reporting its own
#                seconds (the Wine start excluded); and the PowerShell
#                stand-in making the shortcut once (its whole run: starting
#                it is the work). Their peak memory is taken when they end;
#   native       curl -o, sha256sum, unzip;
# and the installer's ratio to each. A cold Wine start (after wineserver -k)
# is reported apart from the warm ones that every other figure has.
#
# usage: bench/benchmark.sh [--quick] [--installer EXE] [PACKAGE...]
#   PACKAGE     100 (100 MiB, 500 files), 1024 (1 GiB, 5,000 files),
#               tiny (40 MiB, 10,000 files of at most 8 KiB), single (1 GiB in
#               one entry); all four when none is named; also text (240 MiB of
#               text in 1,200 files: what compresses well, where inflate counts)
#   --quick     100 and tiny only
#   --installer another build's Tolvane-Setup-test.exe (an older commit's, to
#               compare), measured against this tree's fixtures
# TOLVANE_BUILD_DIR as for scripts/build.sh. The packages are made once into
# BUILD_DIR/bench and reused; all four need about 8 GiB of disk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

packages=()
installer=$build/bin/Tolvane-Setup-test.exe
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) packages+=(100 tiny) ;;
    --installer) installer=$(realpath "$2"); shift ;;
    *) [[ -n ${SHAPE[$1]:-} ]] || { sed -n '/^# usage/,/^# TOLVANE/p' "$0" >&2; exit 2; }
       packages+=("$1") ;;
  esac
  shift
done
((${#packages[@]})) || packages=(100 1024 tiny single)

if [[ -z ${TOLVANE_SANDBOX:-} ]]; then
  bash "$root/scripts/build.sh" >/dev/null
  for p in "${packages[@]}"; do
    make_package "$p"
  done
  exec bash "$root/scripts/sandbox.sh" "$build" bash "$0" --installer "$installer" "${packages[@]}"
fi

drive_c=$WINEPREFIX/drive_c
runs=$bench/runs
fixtures=$build/fixtures
rm -rf "$runs" "$drive_c/bench"
mkdir -p "$runs" "$bench/www" "$drive_c/bench"
for p in "${packages[@]}"; do
  mkdir -p "$bench/www/$p"
  ln -f "$bench/pkg-$p/tolvane-windows-latest.zip" "$bench/www/$p/tolvane-windows-latest.zip"
done
serve_https "$bench/www" "$runs/nginx" 443 "https://download.tolvane.test/${packages[0]}/tolvane-windows-latest.zip"

url_of() {  # PACKAGE
  printf 'https://download.tolvane.test/%s/tolvane-windows-latest.zip\n' "$1"
}

install_package() {  # PACKAGE RUN_NAME
  local user=$drive_c/bench/user archive=$bench/pkg-$1/tolvane-windows-latest.zip run=$runs/$2
  make_user "$user"
  user_command "$build" "$user" "TOLVANE_TEST_DOWNLOAD_URL=$(url_of "$1")" \
    "TOLVANE_TEST_ARCHIVE_SHA256=$(sha256_of "$archive")" -- "$installer"
  measure "$2" -- python3 "$root/tools/console_run.py" --auto-enter --enter-after "按 Enter 退出" \
    --transcript "$run.transcript" --timeline "$run.timeline" \
    --memory "$(basename "$installer")" "$run.memory" -- "${USER_COMMAND[@]}"
  installed_in_full "$1" "$user" "$run"
  rm -rf "$user"
}

floors() {  # PACKAGE
  local p=$1 work=$bench/floor
  local archive=$bench/pkg-$1/tolvane-windows-latest.zip
  rm -rf "$work"
  mkdir -p "$work"
  measure "winhttp-$p" -- wine "$fixtures/winhttp_read.exe" "$(url_of "$p")"
  measure "bcrypt-$p" -- wine "$fixtures/bcrypt_sha256.exe" "$(winpath "$archive")"
  extraction_floors "$p" "$p"
  measure "curl-$p" -- curl -sf --cacert "$TOLVANE_SANDBOX/ca.pem" -o "$work/download.zip" "$(url_of "$p")"
  measure "sha256sum-$p" -- sha256sum "$work/download.zip"
  measure "unzip-$p" -- unzip -q "$archive" -d "$work/unzipped"
  rm -rf "$work"
}

wine_start() {  # NAME: a bare program's start and end (nothing to write)
  : > "$runs/empty.list"
  measure "$1" -- wine "$fixtures/write_files.exe" "$(winpath "$runs/empty.list")" \
    "$(winpath "$drive_c/bench/empty")"
}

stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# Cold starts first: the bare program, then the installer (its banner), each
# after the prefix's wineserver has gone; then a persistent one for the rest.
stop_wine
wine_start start-cold
stop_wine
install_package "${packages[0]}" "install-cold-${packages[0]}"
stop_wine
wineserver -p
wineboot -i >/dev/null 2>&1 || true
for _ in 1 2 3; do  # the last of these counts: the first ones still wake the prefix
  wine_start start-warm
done

for p in "${packages[@]}"; do
  install_package "$p" "install-$p"
  floors "$p"
done

commit=$(git -C "$(dirname "$installer")" rev-parse --short HEAD 2>/dev/null || echo "?")
python3 "$root/bench/report.py" "$runs" "$bench" "$installer ($commit)" "${packages[@]}"
