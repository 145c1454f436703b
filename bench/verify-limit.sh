#!/usr/bin/env bash
# The verifier's time limit: prints figures, judges nothing.
#
# Runs scripts/verify-release.sh on a small signed program whose signature
# carries 60,000 certificates (45 MB: a stranger's file made to keep the
# readers busy), three times, and prints each run's wall time and exit
# status. The verifier stops what it does with such a file at its limit
# (tools/tolvane_release/verify.py, EXAMINATION_LIMIT), the osslsigncode
# and openssl runs included; the run should end within 15 s with status 2.
#
# usage: bench/verify-limit.sh        (TOLVANE_BUILD_DIR as for scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
work=$bench/verify-limit
installer=$work/download/Tolvane-Setup.exe
mkdir -p "$work/download"
if [[ ! -f $installer ]]; then
  echo "verify-limit: making a program signed with 60,000 certificates in $work" >&2
  (cd "$root/tests/e2e" && TOLVANE_BUILD_DIR=$build /usr/bin/python3 - "$work" <<'PY'
import subprocess, sys
from pathlib import Path
sys.path.insert(0, "../../tools")
from programs import make_program, with_certificates, with_signature
from tolvane_release import pe
work = Path(sys.argv[1])
program = make_program(work / "program")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-days", "2", "-subj", "/CN=Tolvane Bench", "-keyout", work / "key.pem",
                "-out", work / "cert.pem"], check=True, capture_output=True)
signed = work / "signed.exe"
subprocess.run(["osslsigncode", "sign", "-certs", work / "cert.pem", "-key", work / "key.pem",
                "-h", "sha256", "-in", program, "-out", signed], check=True, capture_output=True)
signature = pe.read_program(signed.read_bytes()).signature
big = with_signature(signed.read_bytes(), with_certificates(signature, 60000))
(work / "download" / "Tolvane-Setup.exe").write_bytes(big)
PY
  )
fi
echo "verify-limit: $(stat -c %s "$installer") bytes, signature of 60,000 certificates"
for run in 1 2 3; do
  started=$(date +%s%N)
  status=0
  bash "$root/scripts/verify-release.sh" --build-dir "$work/verify-build" "$installer" \
    >/dev/null 2>"$work/stderr" || status=$?
  ended=$(date +%s%N)
  printf 'run %d: %d ms, exit %d: %s\n' "$run" $(((ended - started) / 1000000)) "$status" \
    "$(tail -n1 "$work/stderr")"
done
