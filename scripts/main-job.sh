#!/usr/bin/env bash
# The main job: a complete installation as a user would see it, in one command.
#
# Sets the machine up, builds, and then inside the sandbox (scripts/sandbox.sh):
# serves the sample package from nginx over HTTPS as download.tolvane.test,
# puts the PowerShell stand-in on PATH, and runs the shipped Tolvane-Setup.exe
# (pinned to the sample package) under Wine in a pseudo-terminal, that is in a
# console window. Enter is pressed for the user when this does not run in a
# terminal. Afterwards it shows the console, the install directory, the desktop
# shortcut and its target, and the record the application left when it started.
#
# Exits non-zero when any of these is missing. TOLVANE_BUILD_DIR as for build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}

if [[ -z ${TOLVANE_MAIN_JOB_INSIDE:-} ]]; then
  bash "$root/scripts/build.sh"
  export TOLVANE_MAIN_JOB_INSIDE=1
  exec bash "$root/scripts/sandbox.sh" "$TOLVANE_BUILD_DIR" bash "$0" "$@"
fi

build=$(realpath "$TOLVANE_BUILD_DIR")
job=$build/main-job
package=$build/sample/tolvane-windows-latest.zip
installer=$build/bin/Tolvane-Setup.exe
drive_c=$WINEPREFIX/drive_c

source "$root/scripts/wine-path.sh"

section() { printf '\n== %s\n' "$1"; }

rm -rf "$job"
mkdir -p "$job/www/download"
cp "$package" "$job/www/download/tolvane-windows-latest.zip"
digest=$(sha256sum "$package" | cut -d' ' -f1)
if ! grep -qa "$digest" "$installer"; then
  echo "main-job: $installer is not pinned to $package ($digest)" >&2
  exit 1
fi

# The maker's download server: nginx serving files, nothing else.
bash "$root/scripts/nginx-serve.sh" "$job/www" "$job/nginx" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true' EXIT
url=https://download.tolvane.test/download/tolvane-windows-latest.zip
for _ in $(seq 50); do
  curl -sf --cacert "$TOLVANE_SANDBOX/ca.pem" -o /dev/null "$url" && break
  sleep 0.1
done
curl -sf --cacert "$TOLVANE_SANDBOX/ca.pem" -o /dev/null "$url" || {
  echo "main-job: nginx does not serve $url" >&2
  cat "$job/nginx/logs/error.log" >&2 || true
  exit 1
}

# A user of our own on the Wine drive, fresh for every run.
user=$drive_c/main-job
rm -rf "$user"
mkdir -p "$user/AppData/Local" "$user/Desktop" "$user/Temp"
install_dir=$user/AppData/Local/Tolvane
shortcut=$user/Desktop/岚舟.lnk
app_record=$user/app-started.txt
powershell_dir=$build/fixtures/powershell

section "Console of Tolvane-Setup.exe"
start=$(date +%s.%N)
status=0
/usr/bin/python3 "$root/scripts/console_run.py" \
  --enter-after "按 Enter 退出安装器。" --enter-after "按 Enter 退出。" \
  --transcript "$job/transcript.txt" -- \
  wine "$build/fixtures/envrun.exe" \
  "LOCALAPPDATA=$(winpath "$user/AppData/Local")" "USERPROFILE=$(winpath "$user")" \
  "TEMP=$(winpath "$user/Temp")" "TMP=$(winpath "$user/Temp")" \
  "PATH=$(winpath "$powershell_dir");C:\\windows\\system32;C:\\windows" \
  "TOLVANE_POWERSHELL_RECORD=$(winpath "$user/powershell-ran.txt")" \
  "TOLVANE_APP_RECORD=$(winpath "$app_record")" \
  -- "$(winpath "$installer")" || status=$?
end=$(date +%s.%N)

problems=()
[[ $status -eq 0 ]] || problems+=("the installer exited with status $status")
grep -qx "岚舟已安装，正在启动。" "$job/transcript.txt" || problems+=("the installation did not complete")

section "Install directory $(winpath "$install_dir")"
if [[ -d $install_dir ]]; then
  /usr/bin/python3 - "$install_dir" <<'PY'
import os, sys
def show(folder, depth):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            print("  " * depth + name + "\\")
            show(path, depth + 1)
        else:
            print("  " * depth + f"{name}  ({os.path.getsize(path)} bytes)")
show(sys.argv[1], 1)
PY
else
  echo "  (missing)"
  problems+=("no install directory")
fi
[[ -f $install_dir/Tolvane.exe ]] || problems+=("no Tolvane.exe installed")

section "Desktop shortcut $(winpath "$shortcut")"
if [[ -f $shortcut ]]; then
  wine "$build/fixtures/shortcut_tool.exe" read "$(winpath "$shortcut")" 2>/dev/null | tr -d '\r' | sed 's/^/  /'
else
  echo "  (missing)"
  problems+=("no desktop shortcut")
fi

section "The application's record of its start"
for _ in $(seq 100); do
  [[ -s $app_record ]] && break
  sleep 0.1
done
if [[ -s $app_record ]]; then
  tr -d '\r' < "$app_record" | sed 's/^/  /'
else
  echo "  (Tolvane.exe did not start)"
  problems+=("the application did not start")
fi

section "Summary"
printf '  package %s (SHA-256 %s) served by nginx at %s\n' "$(basename "$package")" "$digest" "$url"
awk -v s="$start" -v e="$end" 'BEGIN { printf "  the installer ran for %.1f s\n", e - s }'
if ((${#problems[@]})); then
  printf '  FAILED: %s\n' "${problems[@]}"
  exit 1
fi
echo "  installed, shortcut made, application started"
