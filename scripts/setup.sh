#!/usr/bin/env bash
# usage: setup.sh [GROUP...]
#
# Installs what the build, the tests, the main job and the release need on a
# Debian 12 machine (as root), and builds libzip once as a static MinGW
# library into a cache outside the repository. Quick when everything is
# already there. GROUPs (default: all): build, sign, checker, check, sync,
# test. Safe to run twice at once (two releases, each with its own build
# folder): one setup at a time per cache, the other waiting; what it makes in
# the cache is made in a temporary folder there and renamed into place, and
# its records are replaced at once, never seen half-written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

cache_root=$(deps_cache)
if [[ -z ${TOLVANE_SETUP_LOCKED:-} ]]; then
  mkdir -p "$cache_root"
  export TOLVANE_SETUP_LOCKED=1
  # The lock held by flock itself (-o), so that no daemon a package's
  # installation starts keeps it.
  status=0
  flock -n -E 200 -o "$cache_root/setup.lock" bash "$0" "$@" || status=$?
  ((status == 200)) || exit "$status"
  echo "setup: another setup is running; waiting for it"
  exec flock -o "$cache_root/setup.lock" bash "$0" "$@"
fi

# record FILE TEXT: FILE holds TEXT and a line end, replaced at once: a build
# or a release reading it meanwhile reads the old or the new, never a part.
record() {
  printf '%s\n' "$2" > "$1.new"
  mv -f "$1.new" "$1"
}

# What each use needs. With no GROUP given, every group.
declare -A groups=(
  # the installer's build: the cross toolchain, CMake, and libzip for MinGW (below)
  [build]="cmake ninja-build make pkg-config g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
           binutils-mingw-w64-x86-64 dpkg-dev patch python3"
  # Authenticode: signing (with a .pfx, or a key in a PKCS#11 token through
  # OpenSSL's pkcs11 engine), and reading program files and their signatures
  # (the verifier, a site's newest installer) with parsers made for hostile input
  [sign]="osslsigncode openssl libengine-pkcs11-openssl python3-pefile python3-asn1crypto"
  # the release's package checker, built natively on the extraction core and
  # libzip's source (below)
  [checker]="cmake ninja-build g++ zlib1g-dev dpkg-dev patch"
  # an installation under Wine in the sandbox
  [check]="wine wine64 nginx-light openssl ca-certificates curl iproute2 util-linux python3"
  # uploading a download site (scripts/sync-site.sh)
  [sync]="rsync"
  # the tests besides: Varnish as the standard cache in front of a site;
  # Unicode's data and ntfs-3g's mkntfs for the model's upcase table; SoftHSM
  # as a PKCS#11 token, and OpenSC's pkcs11-tool to make a key in it
  [test]="googletest python3-pytest python3-cryptography tinyproxy varnish unzip zip icoutils
          softhsm2 opensc
          clang-format shellcheck clang libclang-rt-14-dev zlib1g-dev
          unicode-data ntfs-3g"
)
wanted=("$@")
if ((${#wanted[@]} == 0)); then
  wanted=(build sign checker check sync test)
fi
packages=()
for group in "${wanted[@]}"; do
  [[ -n ${groups[$group]+set} ]] || { echo "setup: no group $group (${!groups[*]})" >&2; exit 2; }
  # shellcheck disable=SC2206  # a list of names
  packages+=(${groups[$group]})
done

missing=()
declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "setup: these Debian packages are missing, and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}" >/dev/null
fi
# libzip, from Debian's own source package, unpacked once into the cache: the
# MinGW build below, the native tests and fuzz targets (built with the
# sanitizers) and the release's package checker all compile this one source,
# with the patches in scripts/libzip-patches applied.
if [[ " ${wanted[*]} " != *" build "* && " ${wanted[*]} " != *" checker "* &&
      " ${wanted[*]} " != *" test "* ]]; then
  exit 0
fi
# What a setup killed meanwhile left; none runs now.
rm -rf "$cache_root"/.work.*
# On the cache's file system, so that what is made here is renamed into place.
work=$(mktemp -d "$cache_root/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Debian's current version of libzip, asked of apt only when its package lists
# changed since the last time (asking takes a second, and every release runs
# this).
lists_stamp=$(stat -c %Y /var/lib/apt/lists 2>/dev/null || echo none)
version_record=$cache_root/libzip-version
libzip_version=""
if [[ -f $version_record && $(sed -n 1p "$version_record") == "$lists_stamp" ]]; then
  libzip_version=$(sed -n 2p "$version_record")
fi
if [[ -z "$libzip_version" ]]; then
  libzip_version=$(apt-cache show --no-all-versions libzip-dev 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
fi
if [[ -z "$libzip_version" ]]; then
  apt-get update -qq
  lists_stamp=$(stat -c %Y /var/lib/apt/lists)
  libzip_version=$(apt-cache show --no-all-versions libzip-dev | sed -n 's/^Version: //p' | head -n1)
fi
record "$version_record" "$lists_stamp"$'\n'"$libzip_version"
patches=("$root"/scripts/libzip-patches/*.patch)
[[ -e ${patches[0]} ]] || patches=()
# Patched sources get names of their own, so that a change of patches rebuilds.
patched=""
if ((${#patches[@]})); then
  patched=-p$(cat "${patches[@]}" | sha256sum | cut -c1-12)
fi
source_dir="$cache_root/libzip-$libzip_version$patched-src"
if [[ ! -f "$source_dir/.complete" ]]; then
  echo "setup: unpacking libzip $libzip_version from Debian's source package into $source_dir"
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/debian-src.sources
    apt-get update -qq
  fi
  (cd "$work" && apt-get source -qq libzip >/dev/null 2>&1)
  unpacked=$(find "$work" -maxdepth 1 -type d -name 'libzip-*' | head -n1)
  for p in "${patches[@]}"; do
    patch -s -p1 -d "$unpacked" < "$p"
  done
  # The exact source package, for the release's record of what went into a build.
  dsc=$(find "$work" -maxdepth 1 -name 'libzip_*.dsc' | head -n1)
  sed -n 's/^Version: //p' "$dsc" > "$unpacked/debian-source-version"
  touch "$unpacked/.complete"
  rm -rf "$source_dir"
  mv "$unpacked" "$source_dir"
fi
record "$cache_root/libzip-source" "$source_dir"

if [[ " ${wanted[*]} " != *" build "* ]]; then
  exit 0
fi

# libzip for MinGW: Debian ships no MinGW build.
prefix="$cache_root/libzip-$libzip_version$patched-mingw64"
if [[ ! -f "$prefix/.complete" ]]; then
  echo "setup: building libzip $libzip_version for MinGW into $prefix"
  toolchain=$root/cmake/mingw-w64-x86_64.cmake
  cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DENABLE_COMMONCRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >/dev/null
  cmake --build "$work/build" >/dev/null
  # Installed below the work folder for the prefix named above (the paths
  # libzip's CMake files hold), then renamed into place whole.
  DESTDIR="$work/install" cmake --install "$work/build" >/dev/null
  cp "$source_dir/debian-source-version" "$work/install$prefix/debian-source-version"
  touch "$work/install$prefix/.complete"
  rm -rf "$prefix"
  mv "$work/install$prefix" "$prefix"
fi
record "$cache_root/libzip-prefix" "$prefix"
