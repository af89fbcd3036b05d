#!/usr/bin/env bash
# Fails (and names the files) when a tracked C++ file does not follow .clang-format.
#   scripts/check-format.sh [clang-format]
set -euo pipefail
cd "$(dirname "$0")/.."
cf="${1:-clang-format}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
present=()
for f in "${files[@]}"; do
  [ -f "$f" ] && present+=("$f")
done
# One clang-format for all the files (xargs splits only what one command line cannot hold): starting
# it once per file took over a minute, and several on a loaded machine.
rc=0
out=$(printf '%s\0' "${present[@]}" | xargs -0 -r "$cf" --dry-run -Werror 2>&1) || rc=$?
if [ "$rc" -ne 0 ]; then
  mapfile -t bad < <(printf '%s\n' "$out" |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
  if [ ${#bad[@]} -eq 0 ]; then
    echo "check-format: $cf failed:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  echo "check-format: ${#bad[@]} file(s) differ from .clang-format (run clang-format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#present[@]} files follow .clang-format"
