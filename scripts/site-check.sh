#!/usr/bin/env bash
# usage (inside scripts/sandbox.sh): site-check.sh BUILD_DIR SITE URL
#
# The release's check of a whole download site: nginx serves SITE as its
# root with SITE/nginx/tolvane.conf included, over HTTPS at URL's host and
# port; then every installer in the site (SITE/download/releases/*/) is run
# under Wine as a user would run it (scripts/install-check.sh) and must
# install its own version's archive; and a browser's request of URL must get
# the newest archive (SITE/download/tolvane-windows-latest.zip). Exits
# non-zero when any of these fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
if [[ $# -ne 3 || -z ${TOLVANE_SANDBOX:-} ]]; then
  sed -n '2,2s/^# //p' "$0" >&2
  exit 2
fi
build=$(realpath "$1")
site=$(realpath "$2")
url=$3
mapfile -t where < <(url_parts "$url")
port=${where[1]:-}
[[ -n $port ]] || exit 2

rm -rf "$build/site-check"
serve_https "$site" "$build/site-check/nginx" "$port" "$url" "$site/nginx/tolvane.conf" || exit 1

failed=()
number=0
for release in "$site"/download/releases/*/; do
  version=$(basename "$release")
  number=$((number + 1))
  printf '\n==== Version %s: its installer, as published\n' "$version"
  if ! TOLVANE_ALREADY_SERVED=1 bash "$root/scripts/install-check.sh" "$build" \
      "$release/tolvane-windows-latest.zip" "$release/Tolvane-Setup.exe" "$url" "site-check-$number"; then
    failed+=("the installer of version $version did not install its own archive")
  fi
done

printf '\n==== A browser at %s\n' "$url"
browser="Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
got=$(curl -sf --cacert "$TOLVANE_SANDBOX/ca.pem" -A "$browser" "$url" | sha256sum | cut -d' ' -f1)
newest=$(sha256_of "$site/download/tolvane-windows-latest.zip")
echo "  got SHA-256 $got; the newest archive is $newest"
[[ $got == "$newest" ]] || failed+=("a browser does not get the newest archive")

printf '\n==== Summary\n'
if ((${#failed[@]})); then
  printf '  FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "  every installer in the site installs its own version; a browser gets the newest"
