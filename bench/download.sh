#!/usr/bin/env bash
# usage: bench/download.sh [SIZE_MIB...]   (default: 64 1024)
#
# Downloads an archive of each size, served by nginx in the sandbox, with the
# test installer under Wine in a console, and prints the download's time and
# throughput (from the console lines' times: the address shown, then the
# extraction's line once the digest is verified) and the installer's peak
# memory (VmHWM, read once while it waits for Enter). The archive is random
# data, not a package: the installer fails at the extraction, after what is
# measured. Peak memory must not grow with the archive's size. Not a test: it
# prints figures and asserts nothing. TOLVANE_BUILD_DIR as for scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
build=$(realpath -m "$TOLVANE_BUILD_DIR")
if [[ -z ${TOLVANE_SANDBOX:-} ]]; then
  bash "$root/scripts/build.sh" >/dev/null
  exec bash "$root/scripts/sandbox.sh" "$build" bash "$0" "$@"
fi

sizes=("$@")
((${#sizes[@]})) || sizes=(64 1024)
work=$build/bench/download
user=$WINEPREFIX/drive_c/bench-download
rm -rf "$work"
mkdir -p "$work/www"
touch "$work/www/ready"
serve_https "$work/www" "$work/nginx" 443 https://download.tolvane.test/ready

printf '%10s %8s %8s %12s\n' archive seconds MiB/s "peak memory"
for mib in "${sizes[@]}"; do
  archive=$work/www/$mib/tolvane-windows-latest.zip
  mkdir -p "$(dirname "$archive")"
  head -c "$((mib << 20))" /dev/urandom > "$archive"
  make_user "$user"
  user_command "$build" "$user" \
    "TOLVANE_TEST_DOWNLOAD_URL=https://download.tolvane.test/$mib/tolvane-windows-latest.zip" \
    "TOLVANE_TEST_ARCHIVE_SHA256=$(sha256_of "$archive")" -- "$build/bin/Tolvane-Setup-test.exe"
  python3 "$root/tools/console_run.py" --auto-enter --enter-after "按 Enter 退出" \
    --transcript "$work/$mib.transcript" --timeline "$work/$mib.timeline" \
    --memory Tolvane-Setup-test.exe "$work/$mib.memory" -- "${USER_COMMAND[@]}" >/dev/null
  # The address is the banner's second line; the next line comes once the
  # body is on disk and its digest verified.
  if ! seconds=$(awk '/^[0-9.]+ https:\/\// { start = $1 } / 正在安装到 / { print $1 - start; found = 1; exit }
                      END { exit !found }' "$work/$mib.timeline"); then
    cat "$work/$mib.transcript" >&2
    echo "download: the $mib MiB download failed" >&2
    exit 1
  fi
  # The installer's peak (VmHWM), read once while it waits for Enter.
  awk -v mib="$mib" -v s="$seconds" -v kib="$(awk '$1 == "peak" { print $2 }' "$work/$mib.memory")" \
    'BEGIN { printf "%6d MiB %8.1f %8.1f %8.1f MiB\n", mib, s, (s > 0 ? mib / s : 0), kib / 1024 }'
  rm -rf "$archive" "$user"
done
