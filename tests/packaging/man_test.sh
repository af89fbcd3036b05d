#!/usr/bin/env bash
# Every generated man page renders without warnings, and its synopsis is the usage of the program's
# --help (the page is made from that text, so a drift would mean the generation broke).
#   man_test.sh <man dir> <program>=<path> ...
set -euo pipefail
mandir=$1
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-man.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export MANWIDTH=200 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
status=0
for arg in "$@"; do
  name=${arg%%=*}
  bin=${arg#*=}
  page="$mandir/$name.1.gz"
  if [ ! -f "$page" ]; then echo "FAIL $name: no page $page"; status=1; continue; fi
  if ! man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/warn.txt" || [ -s "$tmp/warn.txt" ]; then
    echo "FAIL $name: man -l: $(cat "$tmp/warn.txt")"; status=1; continue
  fi
  for section in NAME SYNOPSIS DESCRIPTION; do
    grep -q "^$section" "$tmp/page.txt" || { echo "FAIL $name: no $section section"; status=1; }
  done
  # Usage lines of --help: "Usage: prog ARGS" and the "or: prog ARGS" lines that follow it.
  "$bin" --help | /usr/bin/python3 -c '
import re, sys
lines = sys.stdin.read().splitlines()
out = []
for i, l in enumerate(lines):
    m = re.match(r"\s*usage:\s*(.*)$", l, re.I)
    if not m:
        continue
    if m.group(1):
        out.append(m.group(1))
    for more in lines[i + 1:]:
        m = re.match(r"\s+or:\s*(.*)$", more)
        if not m:
            break
        out.append(m.group(1))
    break
print("\n".join(" ".join(x.split()) for x in out))' >"$tmp/usage.txt"
  sed -n '/^SYNOPSIS/,/^[A-Z]/{/^[A-Z]/d;p}' "$tmp/page.txt" | sed 's/^ *//; /^$/d; s/  */ /g' >"$tmp/synopsis.txt"
  if [ ! -s "$tmp/usage.txt" ] || ! diff -u "$tmp/usage.txt" "$tmp/synopsis.txt"; then
    echo "FAIL $name: the synopsis is not the usage of --help"; status=1; continue
  fi
  echo "ok $name: $(head -1 "$tmp/synopsis.txt")"
done
exit $status
