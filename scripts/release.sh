#!/usr/bin/env bash
# usage: release.sh [--output DIR] [--build-dir DIR] [--version V] SOURCE URL
#
# The maker's release: packs SOURCE (the application folder, or a ready
# package .zip) into tolvane-windows-latest.zip, takes its SHA-256 and builds
# Tolvane-Setup.exe pinned to that digest and to URL, the https address the
# package will be served from. Both files land in DIR (default build/release)
# and are published together: the installer refuses every other archive.
#
# The same folder always gives the same archive, byte for byte, so a rebuilt
# release that changed nothing keeps its digest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,2s/^# //p' "$0" >&2
  exit 2
}

output=$root/build/release
build=$root/build/release-build
version=
while [[ $# -gt 0 ]]; do
  case $1 in
    --output) output=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    -h|--help) usage ;;
    --*) echo "release: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[[ $# -eq 2 ]] || usage
source=$1
url=$2

if [[ $url != https://* ]]; then
  echo "release: the address must be https: $url" >&2
  exit 2
fi
if [[ $url != */tolvane-windows-latest.zip ]]; then
  echo "release: warning: the address does not end in /tolvane-windows-latest.zip" >&2
fi

mkdir -p "$output"
output=$(cd "$output" && pwd)
archive=$output/tolvane-windows-latest.zip
installer=$output/Tolvane-Setup.exe

if [[ -d $source ]]; then
  python3 "$root/tools/make_package.py" "$source" "$archive"
elif [[ -f $source ]]; then
  # A ready package must already be laid out as the installer expects.
  python3 - "$source" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
outside = [n for n in names if not n.startswith("Tolvane/")]
if not names or outside:
    sys.exit(f"release: {sys.argv[1]}: entries outside Tolvane/: {outside[:5] or 'no entries'}")
if "Tolvane/Tolvane.exe" not in names:
    print("release: warning: the package has no Tolvane/Tolvane.exe", file=sys.stderr)
PY
  if [[ $(realpath "$source") != "$archive" ]]; then
    cp "$source" "$archive.tmp"
    mv "$archive.tmp" "$archive"
  fi
else
  echo "release: $source is neither a folder nor a file" >&2
  exit 2
fi
digest=$(sha256sum "$archive" | cut -d' ' -f1)

bash "$root/scripts/setup.sh"
cache_root=${TOLVANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-deps}
export TOLVANE_LIBZIP_PREFIX=$(cat "$cache_root/libzip-prefix")
settings=(-DTOLVANE_DOWNLOAD_URL="$url" -DTOLVANE_ARCHIVE_SHA256="$digest" -DTOLVANE_ARCHIVE=)
if [[ -n $version ]]; then
  settings+=(-DTOLVANE_VERSION="$version")
else
  settings+=(-UTOLVANE_VERSION)  # back to the default, whatever an earlier release used
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
  (cd "$root" && cmake --preset mingw-cross -B "$build" -DTOLVANE_BUILD_TESTS=OFF "${settings[@]}" >/dev/null)
else
  cmake -S "$root" -B "$build" "${settings[@]}" >/dev/null
fi
cmake --build "$build" --target tolvane_setup >/dev/null
cp "$build/bin/Tolvane-Setup.exe" "$installer.tmp"
mv "$installer.tmp" "$installer"

# The digest the installer will check must be the one just computed.
if ! grep -qa "$digest" "$installer"; then
  echo "release: $installer does not carry the digest $digest" >&2
  exit 1
fi

echo "package:   $archive"
echo "SHA-256:   $digest"
echo "installer: $installer"
echo "address:   $url"
echo "Publish both together: the installer installs only this package."
