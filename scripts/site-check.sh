#!/usr/bin/env bash
# usage (inside scripts/sandbox.sh): site-check.sh BUILD_DIR SITE URL [VERSION]...
#
# The release's check of a whole download site: nginx serves SITE as its
# root with SITE/nginx/tolvane.conf included, over HTTPS at URL's host and
# port. The installer of each VERSION given (the new one and the one it
# replaces as the newest) is run under Wine as a user would run it
# (scripts/install-check.sh) and must install its own version's archive;
# every other version's route is asked with that version's User-Agent and
# must answer the archive whose SHA-256 its release.json records, as its
# installers would check it; an installer of a version removed from the site
# (SITE/nginx/versions.json) must get 410 at once, and one of a version the
# site never had 404; and a browser must get the newest archive at URL and
# the newest installer at Tolvane-Setup.exe beside it (the files of
# SITE/download/). Redirects are followed as the installer follows them (at
# most 10). Exits non-zero when any of these fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
if [[ $# -lt 3 || -z ${TOLVANE_SANDBOX:-} ]]; then
  sed -n '2,2s/^# //p' "$0" >&2
  exit 2
fi
build=$(realpath "$1")
site=$(realpath "$2")
url=$3
shift 3
declare -A installed=()
for version in "$@"; do
  installed[$version]=1
done
mapfile -t where < <(url_parts "$url")
port=${where[1]:-}
[[ -n $port ]] || exit 2

# fetched USER_AGENT URL: the SHA-256 of what URL answers, its redirects
# followed as the installer follows them; fails on an answer outside 2xx.
fetched() {
  curl -sf -L --max-redirs 10 --cacert "$TOLVANE_SANDBOX/ca.pem" -A "$1" "$2" | sha256sum | cut -d' ' -f1
}

rm -rf "$build/site-check"
serve_https "$site" "$build/site-check/nginx" "$port" "$url" "$site/nginx/tolvane.conf" || exit 1

failed=()
number=0
for release in "$site"/download/releases/*/; do
  version=$(basename "$release")
  number=$((number + 1))
  if [[ -n ${installed[$version]+set} ]]; then
    printf '\n==== Version %s: its installer, as published\n' "$version"
    if ! TOLVANE_ALREADY_SERVED=1 bash "$root/scripts/install-check.sh" "$build" \
        "$release/tolvane-windows-latest.zip" "$release/Tolvane-Setup.exe" "$url" "site-check-$number"; then
      failed+=("the installer of version $version did not install its own archive")
    fi
  else
    printf '\n==== Version %s: its route, as its installers ask it\n' "$version"
    recorded=$(json_value "$release/release.json" archive_sha256)
    got=$(fetched "Tolvane-Setup/$version" "$url") || got="no archive"
    echo "  got SHA-256 $got; its release.json records $recorded"
    [[ $got == "$recorded" ]] || failed+=("version $version's installers do not get its archive")
  fi
done

# status USER_AGENT: the status URL answers USER_AGENT with, no redirect followed.
status() {
  curl -s -o /dev/null -w '%{http_code}' --cacert "$TOLVANE_SANDBOX/ca.pem" -A "$1" "$url"
}

mapfile -t removed < <(/usr/bin/python3 -c '
import json, sys
try:
    print(*json.load(open(sys.argv[1]))["removed"], sep="\n")
except FileNotFoundError:
    pass' "$site/nginx/versions.json")
for version in "${removed[@]}" "0.0.0-never-released"; do
  [[ -n $version ]] || continue
  expected=404
  [[ $version == 0.0.0-never-released ]] || expected=410
  printf '\n==== An installer of version %s, which the site does not hold\n' "$version"
  got=$(status "Tolvane-Setup/$version") || got="no answer"
  echo "  got HTTP $got; expected $expected"
  [[ $got == "$expected" ]] || failed+=("an installer of version $version does not get $expected")
done

browser="Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
for name in tolvane-windows-latest.zip Tolvane-Setup.exe; do
  printf '\n==== A browser at %s\n' "${url%/*}/$name"
  got=$(fetched "$browser" "${url%/*}/$name") || got="nothing"
  newest=$(sha256_of "$site/download/$name")
  echo "  got SHA-256 $got; the newest $name is $newest"
  [[ $got == "$newest" ]] || failed+=("a browser does not get the newest $name")
done

printf '\n==== Summary\n'
if ((${#failed[@]})); then
  printf '  FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "  every installer in the site gets its own version's archive; a browser gets the newest"
