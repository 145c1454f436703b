#!/usr/bin/env bash
# usage (inside scripts/sandbox.sh): install-check.sh BUILD_DIR PACKAGE INSTALLER URL NAME
#
# One installation of a package and its installer as a user would see it:
# nginx serves PACKAGE over HTTPS at URL (its host must be one of the
# sandbox's), the PowerShell stand-in is on PATH, and INSTALLER runs under Wine
# in a pseudo-terminal, that is in a console window, for a fresh user C:\NAME.
# Enter is pressed for the user when this does not run in a terminal.
# Afterwards it shows the console, the install directory, the desktop shortcut
# and its target, and whether the application started.
#
# BUILD_DIR holds the fixtures (envrun.exe, the PowerShell stand-in,
# shortcut_tool.exe); the work files go to BUILD_DIR/NAME. Exits non-zero when
# anything is missing. Used by the main job and by the release's check.
# With TOLVANE_ALREADY_SERVED set, URL is served already (scripts/site-check.sh
# serves a whole download site) and PACKAGE is only what to compare with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
if [[ $# -ne 5 || -z ${TOLVANE_SANDBOX:-} ]]; then
  sed -n '2,2s/^# //p' "$0" >&2
  exit 2
fi
build=$(realpath "$1")
package=$(realpath "$2")
installer=$(realpath "$3")
url=$4
name=$5
job=$build/$name
drive_c=$WINEPREFIX/drive_c

section() { printf '\n== %s\n' "$1"; }

digest=$(sha256_of "$package")
if ! pinned_to "$installer" "$digest"; then
  echo "install-check: $installer is not pinned to $package ($digest)" >&2
  exit 1
fi

# Where nginx must serve the package for the address to reach it.
mapfile -t where < <(url_parts "$url")
host=${where[0]} port=${where[1]} path=${where[2]}
if ! awk -v host="$host" '{ for (i = 2; i <= NF; i++) if ($i == host) found = 1 } END { exit !found }' /etc/hosts ||
   [[ -z $path || $path == */ ]]; then
  echo "install-check: cannot serve $url here: it needs a host name of the sandbox and a file name" >&2
  exit 2
fi

rm -rf "$job"
mkdir -p "$job"
if [[ -z ${TOLVANE_ALREADY_SERVED:-} ]]; then
  mkdir -p "$job/www$(dirname "$path")"
  cp "$package" "$job/www$path"
  # The maker's download server: nginx serving files, nothing else.
  serve_https "$job/www" "$job/nginx" "$port" "$url" || exit 1
fi

# A user of our own on the Wine drive, fresh for every run.
user=$drive_c/$name
make_user "$user"
install_dir=$user/AppData/Local/Tolvane
shortcut=$user/Desktop/岚舟.lnk
app_record=$user/app-started.txt
app_seen=$job/app-seen.txt
user_command "$build" "$user" -- "$installer"

section "Console of $(basename "$installer")"
start=$(date +%s.%N)
status=0
# The stand-in application records its start; a real one is seen running.
/usr/bin/python3 "$root/tools/console_run.py" \
  --enter-after "按 Enter 退出安装器。" --enter-after "按 Enter 退出。" \
  --watch-process "$(winpath "$install_dir/Tolvane.exe")" "$app_seen" \
  --transcript "$job/transcript.txt" -- "${USER_COMMAND[@]}" || status=$?
end=$(date +%s.%N)

problems=()
[[ $status -eq 0 ]] || problems+=("the installer exited with status $status")
grep -qx "岚舟已安装，正在启动。" "$job/transcript.txt" || problems+=("the installation did not complete")

section "Install directory $(winpath "$install_dir")"
if [[ -d $install_dir ]]; then
  # The tree as installed, then every file of the package checked in place.
  /usr/bin/python3 - "$install_dir" "$package" <<'PY' || problems+=("the installed files differ from the package")
import os, sys, zipfile
def show(folder, depth):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            print("  " * depth + name + "\\")
            show(path, depth + 1)
        else:
            print("  " * depth + f"{name}  ({os.path.getsize(path)} bytes)")
show(sys.argv[1], 1)
top = os.path.dirname(sys.argv[1])
differ = []
# Names are UTF-8 whatever the archive's language-encoding flag says: the
# installer reads them so.
archive = zipfile.ZipFile(sys.argv[2], metadata_encoding="utf-8")
for entry in archive.infolist():
    path = os.path.join(top, entry.filename)
    if entry.is_dir():
        ok = os.path.isdir(path)
    elif os.path.isfile(path):
        with open(path, "rb") as installed:
            ok = installed.read() == archive.read(entry)
    else:
        ok = False
    if not ok:
        differ.append(entry.filename)
for name in differ:
    print(f"  not as packed: {name}")
sys.exit(1 if differ else 0)
PY
else
  echo "  (missing)"
  problems+=("no install directory")
fi
# Found as Windows finds it, whatever the case of its name.
[[ -n $(find "$install_dir" -maxdepth 1 -type f -iname Tolvane.exe 2>/dev/null) ]] ||
  problems+=("no Tolvane.exe installed")

section "Desktop shortcut $(winpath "$shortcut")"
if [[ -f $shortcut ]]; then
  wine "$build/fixtures/shortcut_tool.exe" read "$(winpath "$shortcut")" 2>/dev/null | tr -d '\r' | sed 's/^/  /'
else
  echo "  (missing)"
  problems+=("no desktop shortcut")
fi

section "The application's start"
for _ in $(seq 100); do
  [[ -s $app_record || -s $app_seen ]] && break
  sleep 0.1
done
if [[ -s $app_record ]]; then
  tr -d '\r' < "$app_record" | sed 's/^/  /'
elif [[ -s $app_seen ]]; then
  sed 's/^/  running: /' "$app_seen"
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
