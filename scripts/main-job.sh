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
# Exits non-zero when any of these is missing (scripts/install-check.sh does
# the installation and the checks). TOLVANE_BUILD_DIR as for build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TOLVANE_BUILD_DIR=${TOLVANE_BUILD_DIR:-$root/build/mingw-cross}

bash "$root/scripts/build.sh"
build=$(realpath "$TOLVANE_BUILD_DIR")
exec bash "$root/scripts/sandbox.sh" "$build" \
  bash "$root/scripts/install-check.sh" "$build" "$build/sample/tolvane-windows-latest.zip" \
  "$build/bin/Tolvane-Setup.exe" https://download.tolvane.test/download/tolvane-windows-latest.zip main-job
