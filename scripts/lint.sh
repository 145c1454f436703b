#!/usr/bin/env bash
# usage: lint.sh
#
# The checks that need no build: every C++ file of the tree laid out as the
# checked-in .clang-format says (Debian's clang-format), every shell script
# without shellcheck findings. Lists the files that fail, with the command
# that shows or fixes what is wrong, and exits non-zero when there are any.
# scripts/test.sh runs it before the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
cd "$root"

for tool in clang-format shellcheck; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

failed=0
mapfile -t sources < <(tree_files '*.cpp' '*.h' '*.hpp')
# One run over all files (each start of clang-format costs a fifth of a
# second); each difference is reported as "FILE:LINE:COLUMN: error: ...".
if ! report=$(clang-format --dry-run --Werror "${sources[@]}" 2>&1); then
  failed=1
  mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
  if ((${#unformatted[@]})); then
    echo "lint: ${#unformatted[@]} C++ files differ from .clang-format:" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "  (see: clang-format --dry-run FILE; fix: clang-format -i FILE)" >&2
  else
    printf 'lint: clang-format failed:\n%s\n' "$report" >&2
  fi
fi

mapfile -t scripts < <(tree_files '*.sh' '.ci/run')
mapfile -t flagged < <(shellcheck -x -f gcc "${scripts[@]}" | cut -d: -f1 | sort -u)
if ((${#flagged[@]})); then
  failed=1
  echo "lint: ${#flagged[@]} shell scripts have shellcheck findings:" >&2
  printf '  %s\n' "${flagged[@]}" >&2
  echo "  (see: shellcheck -x FILE)" >&2
fi
exit "$failed"
