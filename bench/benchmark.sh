#!/usr/bin/env bash
# The benchmark: prints figures, judges nothing.
#
# A package of 1 GiB in about 5,000 files of mixed sizes and compressibility
# (bench/make_bench_package.py), served by nginx in the sandbox, installed end
# to end by the installer under Wine (the test build pointed at it with
# TOLVANE_TEST_*, the same code as the shipped one): wall time, peak memory,
# and the time of each phase from the console lines' timestamps. Beside it, in
# the same run, the floors: the archive fetched with curl -o and hashed with
# sha256sum natively, unzipped natively, and its files merely written under
# Wine by fixtures/write_files.exe (Wine's file system alone); then the
# installer's ratio to each. A 100 MiB package gives the peak memory once more.
#
# usage: bench/benchmark.sh        (TOLVANE_BUILD_DIR as for scripts/build.sh)
# The packages are made once into BUILD_DIR/bench and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}
build=$(realpath -m "$TOLVANE_BUILD_DIR")
bench=$build/bench
PACKAGES=("1024 5000" "100 500")  # MiB files

make_package() {  # MiB files: the folder, its write list and its archive, made once
  local dir=$bench/pkg-$1 generator_stamp
  generator_stamp=$(cat "$root/bench/make_bench_package.py" "$root/tools/make_package.py" | sha256sum | cut -c1-16)
  if [[ -f $dir/tolvane-windows-latest.zip && $(cat "$dir/stamp" 2>/dev/null) == "$generator_stamp" ]]; then
    return
  fi
  echo "benchmark: making the $1 MiB package ($2 files) in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 "$root/bench/make_bench_package.py" "$dir/app" "$dir/files.list" "$1" "$2" \
    "$build/fixtures/Tolvane.exe"
  python3 "$root/tools/make_package.py" "$dir/app" "$dir/tolvane-windows-latest.zip"
  echo "$generator_stamp" > "$dir/stamp"
}

if [[ -z ${TOLVANE_SANDBOX:-} ]]; then
  bash "$root/scripts/build.sh" >/dev/null
  for p in "${PACKAGES[@]}"; do
    read -r mib files <<<"$p"
    make_package "$mib" "$files"
  done
  exec bash "$root/scripts/sandbox.sh" "$build" bash "$0" "$@"
fi

drive_c=$WINEPREFIX/drive_c
runs=$bench/runs
rm -rf "$runs" "$drive_c/bench"
mkdir -p "$runs" "$bench/www"
for p in "${PACKAGES[@]}"; do
  read -r mib _ <<<"$p"
  mkdir -p "$bench/www/$mib"
  ln -f "$bench/pkg-$mib/tolvane-windows-latest.zip" "$bench/www/$mib/tolvane-windows-latest.zip"
done
serve_https "$bench/www" "$runs/nginx" 443 https://download.tolvane.test/100/tolvane-windows-latest.zip

measure() {  # NAME WATCH -- COMMAND...: wall time and peak memory into $runs/NAME.json
  local name=$1 watch=$2
  shift 3
  python3 "$root/bench/measure.py" --json "$runs/$name.json" ${watch:+--watch "$watch"} -- "$@"
}

install_package() {  # MiB
  local mib=$1 user=$drive_c/bench/user-$1
  local archive=$bench/pkg-$1/tolvane-windows-latest.zip
  make_user "$user"
  user_command "$build" "$user" \
    "TOLVANE_TEST_DOWNLOAD_URL=https://download.tolvane.test/$mib/tolvane-windows-latest.zip" \
    "TOLVANE_TEST_ARCHIVE_SHA256=$(sha256_of "$archive")" -- "$build/bin/Tolvane-Setup-test.exe"
  measure "install-$mib" Tolvane-Setup-test.exe -- \
    python3 "$root/tools/console_run.py" --auto-enter --enter-after "按 Enter 退出" \
    --transcript "$runs/install-$mib.transcript" --timeline "$runs/install-$mib.timeline" -- \
    "${USER_COMMAND[@]}" >/dev/null
  # What was installed must be the package, or the figures mean nothing.
  local expected actual
  expected=$(find "$bench/pkg-$mib/app" -type f | wc -l)
  actual=$(find "$user/AppData/Local/Tolvane" -type f | wc -l)
  if [[ $expected != "$actual" ]]; then
    echo "benchmark: the $mib MiB installation holds $actual files, not $expected" >&2
    cat "$runs/install-$mib.transcript" >&2
    exit 1
  fi
  rm -rf "$user"
}

floors() {  # MiB
  local mib=$1 work=$bench/floor
  local archive=$bench/pkg-$1/tolvane-windows-latest.zip
  rm -rf "$work" "$drive_c/bench/write"
  mkdir -p "$work" "$drive_c/bench"
  measure "curl-$mib" "" -- curl -sf --cacert "$TOLVANE_SANDBOX/ca.pem" -o "$work/download.zip" \
    "https://download.tolvane.test/$mib/tolvane-windows-latest.zip"
  measure "sha256sum-$mib" "" -- sha256sum "$work/download.zip" >/dev/null
  measure "unzip-$mib" "" -- unzip -q "$archive" -d "$work/unzipped"
  measure "wine-write-$mib" write_files.exe -- wine "$build/fixtures/write_files.exe" \
    "$(winpath "$bench/pkg-$mib/files.list")" "$(winpath "$drive_c/bench/write")" >/dev/null
  rm -rf "$work" "$drive_c/bench/write"
}

install_package 1024
floors 1024
install_package 100

python3 - "$runs" "$bench" <<'PY'
import json, os, sys
runs, bench = sys.argv[1], sys.argv[2]

def load(name):
    with open(os.path.join(runs, name + ".json")) as f:
        return json.load(f)

def timeline(mib):
    """Seconds at which each console line was complete."""
    result = {}
    for line in open(os.path.join(runs, f"install-{mib}.timeline"), encoding="utf-8"):
        seconds, text = line.rstrip("\n").split(" ", 1)
        for key, start in (("banner", "https://"), ("downloaded", "已下载"), ("installing", "正在安装到"),
                           ("installed", "岚舟已安装"), ("hint", "如果没有自动启动")):
            if text.startswith(start) and key not in result:
                result[key] = float(seconds)
    return result

def package(mib):
    folder = os.path.join(bench, f"pkg-{mib}")
    archive = os.path.getsize(os.path.join(folder, "tolvane-windows-latest.zip"))
    files, size = 0, 0
    for line in open(os.path.join(folder, "files.list"), encoding="utf-8"):
        kind = line.split("\t", 1)[0]
        if kind != "D":
            files, size = files + 1, size + int(kind)
    return files, size, archive

MiB = 1024 * 1024
t = timeline(1024)
install = load("install-1024")
startup = t["banner"]
download = t["installing"] - t["banner"]
extract = t["installed"] - t["installing"]
launch = t["hint"] - t["installed"]
total = t["hint"]
curl, sha, unzip, write = (load(n)["wall"] for n in ("curl-1024", "sha256sum-1024", "unzip-1024", "wine-write-1024"))
files, size, archive = package(1024)

print(f"Package: {files} files, {size / MiB:.0f} MiB unpacked, archive {archive / MiB:.0f} MiB")
print()
print("Installer, end to end (Wine, console, nginx over HTTPS on loopback)")
print(f"  until it waits for Enter    {total:7.2f} s")
print(f"    Wine start to banner      {startup:7.2f} s")
print(f"    download + verify         {download:7.2f} s   ({archive / MiB / download:.0f} MiB/s)")
print(f"    extraction + shortcut     {extract:7.2f} s   ({size / MiB / extract:.0f} MiB/s unpacked)")
print(f"    launch                    {launch:7.2f} s")
print(f"  peak memory (VmHWM)         {install['peak_kib'] / 1024:7.1f} MiB")
print()
print("Floors in the same run")
print(f"  curl -o (native)            {curl:7.2f} s")
print(f"  sha256sum (native)          {sha:7.2f} s")
print(f"  unzip (native)              {unzip:7.2f} s")
print(f"  files written under Wine    {write:7.2f} s   (peak {load('wine-write-1024')['peak_kib'] / 1024:.1f} MiB)")
print()
print("Ratios (installer / floor)")
print(f"  download + verify / (curl + sha256sum)        {download / (curl + sha):6.2f}")
print(f"  extraction + shortcut / unzip                 {extract / unzip:6.2f}")
print(f"  extraction + shortcut / writes under Wine     {extract / write:6.2f}")
print(f"  whole installation / all native floors        {total / (curl + sha + unzip):6.2f}")
print(f"  whole installation / curl + sha256sum + Wine writes {total / (curl + sha + write):6.2f}")
print()
small = load("install-100")
files_s, size_s, archive_s = package(100)
print("Peak memory against package size")
print(f"  {size_s / MiB:5.0f} MiB, {files_s:5d} files: {small['peak_kib'] / 1024:7.1f} MiB"
      f"   (until Enter {timeline(100)['hint']:.2f} s)")
print(f"  {size / MiB:5.0f} MiB, {files:5d} files: {install['peak_kib'] / 1024:7.1f} MiB")
PY
