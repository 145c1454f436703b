#!/usr/bin/env bash
# The download on a paced link: prints figures, judges nothing.
#
# A user's link is slower than everything else the installer does, so what
# they wait for after the last byte is what is left to do then. nginx in the
# sandbox sends the archive (the package "paced", about 300 MiB) at a fixed
# rate per connection (limit_rate) behind a same-host redirect at the fixed
# address, as the download site does. Each run installs it end to end with a
# test installer under Wine in a console, and takes:
#   the last byte sent -> "正在安装到"   (nginx's $msec for the archive against
#                                        the console line, both wall clock):
#                                        what the verification adds, beside
#                                        the same for the bare WinHTTP reader
#                                        (the tail any client still reads);
#   the last byte sent -> "岚舟已安装"   beside the extraction floor of the
#                                        same archive under Wine, measured in
#                                        the same round (files written +
#                                        entries inflated + the shortcut
#                                        stand-in, as bench/benchmark.sh does);
#   the peak memory (VmHWM at the prompt);
#   the TCP connections, and so TLS handshakes, nginx saw for the
#   installation ($connection of the redirect and the archive).
# Rounds alternate the installers given, so that load on the machine falls on
# all of them alike; it prints each one's medians.
#
# usage: bench/paced.sh [--runs N] [--rate MIB_PER_S] [--installer EXE]...
#   --runs       rounds (default 3)
#   --rate       the link's rate in MiB/s (default 40)
#   --installer  a build's Tolvane-Setup-test.exe; more than once to compare
#                builds (default: this tree's)
# TOLVANE_BUILD_DIR as for scripts/build.sh. The package is made once into
# BUILD_DIR/bench/pkg-paced (about 900 MiB of disk with its files).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

rounds=3
rate=40
installers=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) rounds=$2; shift ;;
    --rate) rate=$2; shift ;;
    --installer) installers+=("$(realpath "$2")"); shift ;;
    *) sed -n '/^# usage/,/^# TOLVANE/p' "$0" >&2; exit 2 ;;
  esac
  shift
done
((${#installers[@]})) || installers=("$build/bin/Tolvane-Setup-test.exe")

if [[ -z ${TOLVANE_SANDBOX:-} ]]; then
  bash "$root/scripts/build.sh" >/dev/null
  make_package paced
  args=(--runs "$rounds" --rate "$rate")
  for installer in "${installers[@]}"; do
    args+=(--installer "$installer")
  done
  exec bash "$root/scripts/sandbox.sh" "$build" bash "$0" "${args[@]}"
fi

drive_c=$WINEPREFIX/drive_c
runs=$bench/paced-runs
fixtures=$build/fixtures
www=$bench/www-paced
archive=$bench/pkg-paced/tolvane-windows-latest.zip
rm -rf "$runs" "$www" "$drive_c/bench"
mkdir -p "$runs" "$www/paced" "$drive_c/bench"
ln -f "$archive" "$www/paced/tolvane-windows-latest.zip"
# The fixed address answers with a redirect to the archive on the same host.
cat > "$runs/site.conf" <<CONF
absolute_redirect off;
location = /download/tolvane-windows-latest.zip { return 302 /paced/tolvane-windows-latest.zip; }
location /paced/ { limit_rate $((rate << 20)); }
CONF
serve_https "$www" "$runs/nginx" 443 https://download.tolvane.test/paced/tolvane-windows-latest.zip \
  "$runs/site.conf"
log=$runs/nginx/logs/access.log

served() {  # RUN_NAME COMMAND...: runs it; what nginx logged meanwhile into $runs/RUN_NAME.log
  local name=$1 before
  shift
  before=$(wc -l < "$log")
  "$@"
  tail -n "+$((before + 1))" "$log" > "$runs/$name.log"
}

install_once() {  # INSTALLER RUN_NAME
  local user=$drive_c/bench/user run=$runs/$2
  make_user "$user"
  sync  # no step pays for the writes of the one before
  user_command "$build" "$user" \
    "TOLVANE_TEST_DOWNLOAD_URL=https://download.tolvane.test/download/tolvane-windows-latest.zip" \
    "TOLVANE_TEST_ARCHIVE_SHA256=$(sha256_of "$archive")" -- "$1"
  served "$2" python3 "$root/tools/console_run.py" --auto-enter --enter-after "按 Enter 退出" \
    --transcript "$run.transcript" --timeline "$run.timeline" --epoch \
    --memory "$(basename "$1")" "$run.memory" -- "${USER_COMMAND[@]}" >/dev/null
  installed_in_full paced "$user" "$run"
  rm -rf "$user"
}

for round in $(seq "$rounds"); do
  for i in "${!installers[@]}"; do
    install_once "${installers[$i]}" "install-$i-$round"
  done
  # What any client still has to read once nginx has sent the last byte: the
  # bare WinHTTP reader on the same link, the body thrown away.
  served "reader-$round" measure "reader-$round" -- \
    wine "$fixtures/winhttp_read.exe" https://download.tolvane.test/paced/tolvane-windows-latest.zip
  sync
  extraction_floors paced "$round"
done

python3 "$root/bench/paced_report.py" "$runs" "$archive" "$rate" "$rounds" "${installers[@]}"
