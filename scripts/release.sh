#!/usr/bin/env bash
# usage: release.sh [--output DIR] [--build-dir DIR] [--version V] [--sign CERT.pfx --sign-password-file FILE [--timestamp-url URL]] [--no-check] SOURCE URL
#
# The maker's release: packs SOURCE (the application folder, or a ready
# package .zip) into tolvane-windows-latest.zip, takes its SHA-256 and builds
# Tolvane-Setup.exe pinned to that digest and to URL, the https address the
# package will be served from. Both files land in DIR (default build/release)
# and are published together: the installer refuses every other archive.
#
# The same folder always gives the same archive, and the same sources and
# settings the same installer, byte for byte: anyone can rebuild a release and
# compare (see the README).
#
# --sign signs the installer with Authenticode (SHA-256) with the certificate
# and key of CERT.pfx, whose password is the first line of FILE (read from the
# file only, never shown); --timestamp-url adds an RFC 3161 time-stamp from
# that server. Removing the signature gives back the unsigned build exactly.
#
# Before publishing, the release installs its own pair once under Wine in the
# sandbox (scripts/install-check.sh: the package served over HTTPS on URL's
# host, the installer run, its files and the application's start checked);
# --no-check skips that. A release that cannot be built, signed or installed
# publishes nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

usage() {
  sed -n '2,2s/^# //p' "$0" >&2
  exit 2
}
die() {  # status message...
  local status=$1
  shift
  printf 'release: %s\n' "$*" >&2
  echo "release: nothing published" >&2
  exit "$status"
}

output=$root/build/release
build=$root/build/release-build
version=
certificate=
password_file=
timestamp_url=
check=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --output) output=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --sign) certificate=$2; shift 2 ;;
    --sign-password-file) password_file=$2; shift 2 ;;
    --timestamp-url) timestamp_url=$2; shift 2 ;;
    --no-check) check=; shift ;;
    -h|--help) usage ;;
    --*) echo "release: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[[ $# -eq 2 ]] || usage
source=$1
url=$2

# The characters an address may hold unescaped, and nothing else: the build
# refuses the others too, but only after everything before it has run.
address_characters="^[][A-Za-z0-9._~:/?#@!\$&'()*+,=%-]*\$"
if ! LC_ALL=C grep -qE "$address_characters" <<<"$url" || [[ $url == *$'\n'* ]]; then
  die 2 "the address '$url' holds a character that an address may not hold as it is (only ASCII letters, digits and -._~:/?#[]@!\$&'()*+,=% are accepted)"
fi
if [[ $url != https://* ]]; then
  die 2 "the address must be https: $url"
fi
if [[ $url != */tolvane-windows-latest.zip ]]; then
  echo "release: warning: the address does not end in /tolvane-windows-latest.zip" >&2
fi

# --- The signing certificate, checked before anything is built.
if [[ -n $certificate ]]; then
  [[ -n $password_file ]] || die 2 "--sign needs --sign-password-file FILE (the password is read from a file only)"
  [[ -f $certificate && -r $certificate ]] || die 2 "cannot read the certificate $certificate"
  [[ -f $password_file && -r $password_file ]] || die 2 "cannot read the password file $password_file"
  command -v osslsigncode >/dev/null || bash "$root/scripts/setup.sh"
  # The password travels as a file name only (openssl's file:, osslsigncode's
  # -readpass): a command line is visible to every user of the machine.
  signer_pem=$(openssl pkcs12 -in "$certificate" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null ||
               openssl pkcs12 -legacy -in "$certificate" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null) ||
    die 1 "cannot sign: $certificate does not open with the password in $password_file (wrong password, or not a PKCS#12 file)"
  signer=$(openssl x509 -noout -subject -nameopt oneline,-esc_msb <<<"$signer_pem") ||
    die 1 "cannot sign: $certificate holds no certificate for its key"
  signer=${signer#subject=}
  if ! openssl x509 -noout -ext extendedKeyUsage <<<"$signer_pem" 2>/dev/null | grep -q 'Code Signing'; then
    die 1 "cannot sign: the certificate of $signer is not for code signing (its extended key usage does not include Code Signing)"
  fi
  openssl x509 -noout -checkend 0 <<<"$signer_pem" >/dev/null ||
    die 1 "cannot sign: the certificate of $signer has expired ($(openssl x509 -noout -enddate <<<"$signer_pem"))"
elif [[ -n $password_file || -n $timestamp_url ]]; then
  die 2 "--sign-password-file and --timestamp-url go with --sign CERT.pfx"
fi
if [[ -n $timestamp_url && $timestamp_url != http://* && $timestamp_url != https://* ]]; then
  die 2 "the time-stamp server's address must be http or https: $timestamp_url"
fi

# --- Everything is made in a staging folder and moves to DIR only at the end.
mkdir -p "$build"
build=$(cd "$build" && pwd)
stage=$build/stage
rm -rf "$stage"
mkdir -p "$stage/unsigned"
archive=$stage/tolvane-windows-latest.zip
unsigned=$stage/unsigned/Tolvane-Setup.exe
installer=$stage/Tolvane-Setup.exe

if [[ -d $source ]]; then
  python3 "$root/tools/make_package.py" "$source" "$archive" || die 1 "cannot pack $source"
elif [[ -f $source ]]; then
  # A ready package must already be laid out as the installer expects.
  python3 - "$source" <<'PY' || die 2 "$source is not a package of the installer"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
outside = [n for n in names if not n.startswith("Tolvane/")]
if not names or outside:
    sys.exit(f"release: {sys.argv[1]}: entries outside Tolvane/: {outside[:5] or 'no entries'}")
if "Tolvane/Tolvane.exe" not in names:
    print("release: warning: the package has no Tolvane/Tolvane.exe", file=sys.stderr)
PY
  cp "$source" "$archive"
else
  die 2 "$source is neither a folder nor a file"
fi
digest=$(sha256_of "$archive")

# --- The installer, pinned to the archive and the address.
bash "$root/scripts/setup.sh"
use_libzip
settings=(-DTOLVANE_DOWNLOAD_URL="$url" -DTOLVANE_ARCHIVE_SHA256="$digest" -DTOLVANE_ARCHIVE=)
if [[ -n $version ]]; then
  settings+=(-DTOLVANE_VERSION="$version")
else
  settings+=(-UTOLVANE_VERSION)  # back to the default, whatever an earlier release used
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
  (cd "$root" && cmake --preset mingw-cross -B "$build" -DTOLVANE_BUILD_TESTS=OFF "${settings[@]}" >/dev/null) ||
    die 1 "cannot configure the build in $build"
else
  cmake -S "$root" -B "$build" "${settings[@]}" >/dev/null || die 1 "cannot configure the build in $build"
fi
targets=(tolvane_setup)
if [[ -n $check ]]; then
  targets+=(tolvane_envrun tolvane_powershell_stub tolvane_shortcut_tool)  # what the check runs
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null || die 1 "the build failed (run cmake --build $build)"
cp "$build/bin/Tolvane-Setup.exe" "$unsigned"

# The digest the installer will check must be the one just computed.
pinned_to "$unsigned" "$digest" || die 1 "$unsigned does not carry the digest $digest"

# --- Authenticode.
if [[ -n $certificate ]]; then
  description=$(sed -n 's/.*VALUE "FileDescription", "\(.*\)".*/\1/p' "$root/windows-installer/src/installer.rc")
  sign=(osslsigncode sign -pkcs12 "$certificate" -readpass "$password_file" -h sha256 -n "$description")
  if [[ -n $timestamp_url ]]; then
    sign+=(-ts "$timestamp_url")
  fi
  if ! "${sign[@]}" -in "$unsigned" -out "$installer" >"$stage/sign.log" 2>&1; then
    sed 's/^/  /' "$stage/sign.log" >&2
    die 1 "signing failed${timestamp_url:+ (time-stamp server $timestamp_url)}"
  fi
  # The promise to whoever rebuilds: without its signature the published
  # installer is exactly the reproducible build.
  if ! osslsigncode remove-signature -in "$installer" -out "$stage/removed.exe" >/dev/null 2>&1 ||
     ! cmp -s "$stage/removed.exe" "$unsigned"; then
    die 1 "removing the signature does not give the unsigned build back"
  fi
else
  cp "$unsigned" "$installer"
fi

# --- The pair installs, or it is not released.
if [[ -n $check ]]; then
  mapfile -t where < <(url_parts "$url")
  host=${where[0]:-}
  [[ $host =~ ^[A-Za-z0-9.-]+$ && $host =~ [A-Za-z] ]] ||
    die 2 "the check serves the package on a host name, not on $host: release with --no-check"
  echo "release: installing the pair once under Wine (log: $build/release-check.log)"
  # A sandbox of its own, even when this release itself runs in one.
  if ! env -u TOLVANE_SANDBOX_INSIDE -u TOLVANE_SANDBOX TOLVANE_SANDBOX_HOSTS="$host" \
      bash "$root/scripts/sandbox.sh" "$build" \
      bash "$root/scripts/install-check.sh" "$build" "$archive" "$installer" "$url" release-check \
      </dev/null >"$build/release-check.log" 2>&1; then
    sed 's/^/  /' "$build/release-check.log" >&2
    die 1 "the released installer did not install its package (above)"
  fi
fi

# --- Publish: both files, or none.
mkdir -p "$output"
output=$(cd "$output" && pwd)
installer_digest=$(sha256_of "$installer")
unsigned_digest=$(sha256_of "$unsigned")
cp "$archive" "$output/.tolvane-windows-latest.zip.new"
cp "$installer" "$output/.Tolvane-Setup.exe.new"
mv "$output/.tolvane-windows-latest.zip.new" "$output/tolvane-windows-latest.zip"
mv "$output/.Tolvane-Setup.exe.new" "$output/Tolvane-Setup.exe"

echo "package:    $output/tolvane-windows-latest.zip"
echo "  SHA-256:  $digest"
echo "installer:  $output/Tolvane-Setup.exe"
echo "  SHA-256:  $installer_digest"
echo "address:    $url"
echo "version:    $(sed -n 's/^TOLVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")"
# What a rebuild needs besides the package and the address.
if commit=$(git -C "$root" rev-parse HEAD 2>/dev/null); then
  [[ -z $(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null) ]] ||
    commit+=" with uncommitted changes: a rebuild from that commit will differ"
  echo "sources:    git commit $commit"
fi
echo "toolchain:  $(x86_64-w64-mingw32-g++-posix --version | head -n1), libzip ${TOLVANE_LIBZIP_PREFIX##*/libzip-}"
if [[ -n $certificate ]]; then
  echo "signed by:  $signer${timestamp_url:+, time-stamped by $timestamp_url}"
  echo "  unsigned build SHA-256: $unsigned_digest (what a rebuild gives, signature removed)"
else
  echo "UNSIGNED:   the installer carries no signature (release with --sign to sign it)"
fi
if [[ -n $check ]]; then
  echo "checked:    installed under Wine from $url, files in place, application started"
else
  echo "NOT CHECKED: --no-check: the pair was not installed before release"
fi
echo "Publish both together: the installer installs only this package."
