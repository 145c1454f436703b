#!/usr/bin/env bash
# usage: setup.sh [GROUP...]
#
# Installs what the build, the tests, the main job and the release need on a
# Debian 12 machine (as root), and builds libzip and ISA-L once as static
# MinGW libraries into a cache outside the repository. Quick when everything is
# already there. GROUPs (default: all): build, sign, checker, check, sync,
# test. Safe to run twice at once (two releases, each with its own build
# folder): one setup at a time per cache, the other waiting; what it makes in
# the cache is made in a temporary folder there and renamed into place, and
# its records are replaced at once, never seen half-written.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) stops setup too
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
  # the installer's build: the cross toolchain, CMake, and libzip and ISA-L
  # for MinGW (below; ISA-L's assembly needs nasm)
  [build]="cmake ninja-build make pkg-config g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
           binutils-mingw-w64-x86-64 dpkg-dev patch python3 nasm"
  # Authenticode: signing (with a .pfx, or a key in a PKCS#11 token through
  # OpenSSL's pkcs11 engine), and reading program files and their signatures
  # (the verifier, a site's newest installer) with parsers made for hostile input
  [sign]="osslsigncode openssl libengine-pkcs11-openssl python3-pefile python3-asn1crypto"
  # the release's package checker, built natively on the extraction core and
  # the sources of libzip and ISA-L (below)
  [checker]="cmake ninja-build g++ zlib1g-dev dpkg-dev patch nasm"
  # an installation under Wine in the sandbox
  [check]="wine wine64 nginx-light openssl ca-certificates curl iproute2 util-linux python3"
  # uploading a download site (scripts/sync-site.sh)
  [sync]="rsync"
  # the tests besides: Varnish as the standard cache in front of a site;
  # Unicode's data and ntfs-3g's mkntfs for the model's upcase table; SoftHSM
  # as a PKCS#11 token, and OpenSC's pkcs11-tool to make a key in it
  [test]="googletest python3-pytest python3-cryptography tinyproxy varnish unzip zip icoutils
          softhsm2 opensc
          clang-format shellcheck clang libclang-rt-14-dev zlib1g-dev nasm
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
# libzip and ISA-L, each from Debian's own source package, unpacked once into
# the cache: the MinGW builds below, the native tests and fuzz targets (built
# with the sanitizers) and the release's package checker all compile this one
# source, with the patches in scripts/<name>-patches applied.
if [[ " ${wanted[*]} " != *" build "* && " ${wanted[*]} " != *" checker "* &&
      " ${wanted[*]} " != *" test "* ]]; then
  exit 0
fi
# What a setup killed meanwhile left; none runs now.
rm -rf "$cache_root"/.work.*
# On the cache's file system, so that what is made here is renamed into place.
work=$(mktemp -d "$cache_root/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
lists_stamp=$(stat -c %Y /var/lib/apt/lists 2>/dev/null || echo none)

# debian_version NAME BINARY: Debian's current version of the binary package
# BINARY, asked of apt only when its package lists changed since the last time
# (asking takes a second, and every release runs this).
debian_version() {
  local record=$cache_root/$1-version version=""
  if [[ -f $record && $(sed -n 1p "$record") == "$lists_stamp" ]]; then
    version=$(sed -n 2p "$record")
  fi
  if [[ -z $version ]]; then
    version=$(apt-cache show --no-all-versions "$2" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
  fi
  if [[ -z $version ]]; then
    apt-get update -qq
    lists_stamp=$(stat -c %Y /var/lib/apt/lists)
    version=$(apt-cache show --no-all-versions "$2" | sed -n 's/^Version: //p' | head -n1)
  fi
  record "$record" "$lists_stamp"$'\n'"$version"
  printf '%s\n' "$version"
}

# unpack_source NAME SOURCE_PACKAGE BINARY: the source folder of NAME in the
# cache (printed), unpacked once from Debian's source package with the
# patches of scripts/NAME-patches applied, and recorded in NAME-source.
unpack_source() {
  local name=$1 package=$2 version patches patched="" source_dir unpacked dsc p
  version=$(debian_version "$name" "$3")
  patches=("$root/scripts/$name-patches"/*.patch)
  [[ -e ${patches[0]} ]] || patches=()
  # Patched sources get names of their own, so that a change of patches rebuilds.
  if ((${#patches[@]})); then
    patched=-p$(cat "${patches[@]}" | sha256sum | cut -c1-12)
  fi
  source_dir="$cache_root/$name-$version$patched-src"
  if [[ ! -f "$source_dir/.complete" ]]; then
    echo "setup: unpacking $name $version from Debian's source package into $source_dir" >&2
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/; then
      sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        > /etc/apt/sources.list.d/debian-src.sources
      apt-get update -qq
    fi
    mkdir -p "$work/$name"
    (cd "$work/$name" && apt-get source -qq "$package" >/dev/null 2>&1)
    unpacked=$(find "$work/$name" -mindepth 1 -maxdepth 1 -type d | head -n1)
    for p in "${patches[@]}"; do
      patch -s -p1 -d "$unpacked" < "$p"
    done
    # The exact source package, for the release's record of what went into a build.
    dsc=$(find "$work/$name" -maxdepth 1 -name "${package}_*.dsc" | head -n1)
    sed -n 's/^Version: //p' "$dsc" > "$unpacked/debian-source-version"
    touch "$unpacked/.complete"
    rm -rf "$source_dir"
    mv "$unpacked" "$source_dir"
  fi
  record "$cache_root/$name-source" "$source_dir"
  printf '%s\n' "$source_dir"
}

# install_prefix STAGED PREFIX SOURCE: the build installed below STAGED (for
# PREFIX, the paths its files may hold) renamed into place whole, with the
# source's record of its version.
install_prefix() {
  cp "$3/debian-source-version" "$1$2/debian-source-version"
  touch "$1$2/.complete"
  rm -rf "$2"
  mv "$1$2" "$2"
}

libzip_source=$(unpack_source libzip libzip libzip-dev)
isal_source=$(unpack_source isal libisal libisal-dev)

if [[ " ${wanted[*]} " != *" build "* ]]; then
  exit 0
fi

# libzip for MinGW: Debian ships no MinGW build.
prefix="${libzip_source%-src}-mingw64"
if [[ ! -f "$prefix/.complete" ]]; then
  echo "setup: building $(basename "${libzip_source%-src}") for MinGW into $prefix"
  toolchain=$root/cmake/mingw-w64-x86_64.cmake
  cmake -S "$libzip_source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DENABLE_COMMONCRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >/dev/null
  cmake --build "$work/build" >/dev/null
  # Installed below the work folder for the prefix named above (the paths
  # libzip's CMake files hold), then renamed into place whole.
  DESTDIR="$work/install" cmake --install "$work/build" >/dev/null
  install_prefix "$work/install" "$prefix" "$libzip_source"
fi
record "$cache_root/libzip-prefix" "$prefix"

# ISA-L for MinGW, by its own makefile (arch=mingw) with Debian's nasm: its
# compression and CRC units only (the inflate and CRC-32 the extraction
# uses), no debug information, as a static library with its headers.
prefix="${isal_source%-src}-mingw64"
if [[ ! -f "$prefix/.complete" ]]; then
  echo "setup: building $(basename "${isal_source%-src}") for MinGW into $prefix"
  cp -a "$isal_source" "$work/isal-build"  # its makefile builds inside the tree
  # Its check for pthreads prints compiler errors whatever the answer: only
  # a failed build is shown. DEBUG_nasm is its slot for nasm's own flags: no
  # time stamp in the objects, so that two setups make the same library (the
  # installer's bytes never held one either way).
  if ! make -C "$work/isal-build" -f Makefile.unx -j"$(nproc)" arch=mingw units=igzip \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar AS=nasm DEBUG= \
    DEBUG_nasm=--reproducible lib \
    > "$work/isal-build.log" 2>&1; then
    tail -n 40 "$work/isal-build.log" >&2
    exit 1
  fi
  staged=$work/isal-install$prefix
  mkdir -p "$staged/lib" "$staged/include/isa-l"
  cp "$work/isal-build/bin/isa-l.a" "$staged/lib/libisal.a"
  cp "$work/isal-build/include"/{igzip_lib.h,crc.h,types.h} "$staged/include/isa-l/"
  install_prefix "$work/isal-install" "$prefix" "$isal_source"
fi
record "$cache_root/isal-prefix" "$prefix"
