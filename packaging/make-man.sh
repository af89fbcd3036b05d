#!/bin/sh
# Makes <page>.gz from the --help text of <program> with help2man.
#   make-man.sh <program> <page> <version> <summary> [<include file>]
# A program that does not answer --help within a minute gets no page and a warning instead of a hung or
# broken build; the man page test names it.
set -u
program=$1 page=$2 version=$3 summary=$4 include=${5:-}
rm -f "$page" "$page.gz"
mkdir -p "$(dirname "$page")"
# The Qt programs must answer --help without a display.
if QT_QPA_PLATFORM=offscreen timeout 60 help2man --no-info --no-discard-stderr --section=1 \
    --version-string="$version" --name="$summary" ${include:+--include="$include"} \
    --output="$page" "$program" </dev/null; then
  gzip -9nf "$page"
else
  rm -f "$page"
  echo "make-man.sh: warning: $(basename "$program") did not answer --help; it has no man page" >&2
fi
exit 0
